// Fourier transform and other small register blocks shared by several modules.
#pragma once

#include <vector>

#include "core/circuit.hpp"

namespace vx::alg {

// |k> -> 2^(-n/2) sum_j e^(+2 pi i jk / 2^n) |j>, qubits[0] the least significant bit of
// both k and j; the final qubit reversal is done with SWAPs. Empty list: empty circuit.
Circuit qft(const std::vector<int>& qubits);

// One gate of `kind` (a one-qubit constructor such as H, X, Z) on every listed qubit.
Circuit apply_each(Kind kind, const std::vector<int>& qubits);

}  // namespace vx::alg
