// Module veltrix_alg.Sparsamp.Sparsamp (binding: bind/sparsamp.cpp).
// Sparse transform-domain state preparation: keep the largest Walsh or Fourier coefficients
// of an amplitude vector, encode them, and undo the transform on the circuit.
#pragma once

#include <cstddef>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::sparsamp {

enum class SparseBasis { Walsh, Fourier };

// The unnormalised Walsh-Hadamard transform in natural order of v padded with zeros to a
// power of two, each coefficient then divided by `divisor`; fewer than two entries are only
// divided. The butterflies run in the order of sympy's fwht, so the sums round alike.
std::vector<double> walsh_coefficients(std::vector<double> v, double divisor);
std::vector<cplx> walsh_coefficients(std::vector<cplx> v, double divisor);

// Positions of the min(n, size) entries of largest magnitude, in no particular order.
// Magnitudes rank as an ascending stable sort would (NaN above everything), so among equal
// magnitudes the later position ranks higher.
std::vector<std::size_t> top_n_positions(const std::vector<double>& magnitudes, std::size_t n);

// Keeps the n entries of largest modulus, zeroing the rest, and scales the result to unit
// norm (ValueError when nothing but zeros is left).
std::vector<cplx> truncated_unit(const std::vector<cplx>& coeffs, std::size_t n);

// Prepares sum_i v[i] |i> on `qubits` (v of unit norm, 2^len(qubits) entries), then applies
// H to every qubit (Walsh) or the quantum Fourier transform (Fourier).
Circuit sparse_state_circuit(const std::vector<int>& qubits, const std::vector<cplx>& v, SparseBasis basis);

}  // namespace vx::alg::sparsamp
