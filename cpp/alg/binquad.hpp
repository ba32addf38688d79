// Module veltrix_alg.Binquad.Binquad (binding: bind/binquad.cpp).
// Quadratic forms over binary variables: Q(x) = sum_jk A[j][k] x_j x_k + sum_k b[k] x_k + c.
// Phase encoding of Q into a result register, register sizing, evaluation and traversal.
#pragma once

#include <cstdint>
#include <vector>

#include "core/circuit.hpp"
#include "core/pauli.hpp"

namespace vx::alg::binquad {

// A coefficient matrix as it was given: rows may differ in length.
using Rows = std::vector<std::vector<double>>;

// The terms the phase encoder writes, one group per kind of monomial.
struct EncodeTerms {
    double constant = 0.0;      // a term only when != 0
    std::vector<double> var;    // var[i] = b[i] + A[i][i]
    std::vector<double> pair;   // pair[i * n + j], i < j: A[i][j] + A[j][i]
    bool has_pairs = true;      // false when the form has no matrix at all
};

// Terms of the first n variables; nullptr for a missing matrix or vector (counted as zero).
// IndexError when the coefficients hold fewer than n variables.
EncodeTerms encode_terms(const Rows* A, const std::vector<double>* b, double c, int n);

// |x>|0> -> |x>|Q(x) mod 2^m>, built in Fourier space on the result register: Hadamards,
// one U1 per term and result qubit (controlled by the term's variables), inverse QFT.
// Exactly-zero coefficients add no gate. q_key.size() must equal the terms' variable count.
Circuit phase_encode(const EncodeTerms& t, const std::vector<int>& q_key,
                     const std::vector<int>& q_res);

// Phase flip of every key whose encoded value sets the sign (last) qubit of q_res, the
// result register returned to zero. An empty result register has no sign qubit to test,
// so nothing is marked and the circuit is empty.
Circuit sign_flip_oracle(const EncodeTerms& t, const std::vector<int>& q_key,
                         const std::vector<int>& q_res);

// Result-register size for a form: enough bits for the largest positive value (no sign
// bit on that side) and a two's complement for the most negative one. Sums run in the
// order rows, then vector, then constant, each row on its own, entries as given.
// OverflowError (std::overflow_error) when a bound is infinite.
int result_qubits(const Rows& A, const std::vector<double>& b, double c);

// Q at x as the form's evaluation defines it: the vector part pairs b with x element by
// element (a length-1 side spreads over the other, as numpy broadcasting does; any other
// length mismatch is a ValueError), the matrix part runs over every (i, j) < len(x)
// (IndexError on short rows), and the result is (c + linear) + quadratic.
double form_value(const Rows& A, const std::vector<double>& b, double c,
                  const std::vector<double>& x);

// Exhaustive minimum over n = b.size() variables, assignments enumerated with x_0 the most
// significant bit of the counter. Ties keep enumeration order; NaN values never enter.
// More than kMaxTraversalVariables variables (2^n evaluations, and up to 2^n minimisers) are
// refused before any work (ValueError); more than `max_ties` minimisers, which the caller
// could not hold, raise MemoryError as soon as they are found. Polls for interrupts.
struct TraversalResult {
    double minimum;
    std::vector<std::uint64_t> argmin;  // counters; bit (n-1-k) is x_k
};
constexpr int kMaxTraversalVariables = 39;
TraversalResult traverse_minimum(const Rows& A, const std::vector<double>& b, double c,
                                 std::uint64_t max_ties = UINT64_MAX);

// The form as a QAOA cost Hamiltonian on n = A.size() qubits, x_i the binary variable of
// qubit n-1-i: sum_i (b[i] + A[i][i]) x_i + sum_{j<k} (A[j][k] + A[k][j]) x_j x_k + c,
// every term kept (zero coefficients too). A missing vector counts as zeros; IndexError
// when a row or the vector is shorter than n.
PauliOperator hamiltonian(const Rows& A, const std::vector<double>* b, double c);

}  // namespace vx::alg::binquad
