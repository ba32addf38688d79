// Quantum support vector regression: the two-qubit fidelity kernel and its matrix.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "core/circuit.hpp"

namespace vx::alg::regkern {

// Encoding of the angles cs on the n qubits of qb: H on each, RY(qb[i], cs[i]), one
// CZ(qb[0], qb[1]), then RX(qb[i], cs[n - 1 - i]) (the first n angles in reverse order).
// IndexError when qb has fewer than two qubits or cs fewer than n angles.
Circuit cir_real(std::span<const int> qb, std::span<const double> cs);

// Exact probabilities over qubits 0 and 1 (index bit 0 = qubit 0) after `prog` runs on a
// register of max(2, highest qubit + 1) qubits; `prog` holds no measurement.
std::array<double, 4> pair_probabilities(const Circuit& prog);

// The kernel program of two vectors: the encoding of x, then the inverse of the encoding of
// y, on qubits 0 and 1.
Circuit fidelity_program(std::span<const double> x, std::span<const double> y);

// |<psi(y)|psi(x)>|^2: the probability of 00 after fidelity_program(x, y).
double fidelity(std::span<const double> x, std::span<const double> y);

// out[i * ny + j] = fidelity(row i of X, row j of Y) for every cell, X and Y row-major with
// `cols` columns each; cells spread over the threads. Rows of fewer than two entries throw
// IndexError (before any cell is computed).
void kernel_matrix(const double* X, std::size_t nx, const double* Y, std::size_t ny, std::size_t cols,
                   double* out);

// Rows [r0, r1) of the kernel matrix of the n rows of X (row-major, `cols` columns) with
// themselves, the cells on and above the diagonal only: out[i * n + j] for j >= i, out being
// the whole n x n matrix. mirror_upper then completes it, exactly symmetric (the fidelity
// computed both ways can differ in the last place).
void kernel_rows_upper(const double* X, std::size_t n, std::size_t cols, std::size_t r0, std::size_t r1,
                       double* out);
void mirror_upper(double* out, std::size_t n);

}  // namespace vx::alg::regkern
