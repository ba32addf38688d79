// Amplitude encoding: a state-preparation circuit from a normalised vector.
#pragma once

#include <vector>

#include "core/circuit.hpp"

namespace vx {

// Circuit taking |0...0> to sum_i data[i] |i> where bit j of i belongs to qubits[j].
// data must have 2^len(qubits) entries and unit norm (ValueError otherwise).
Circuit amplitude_encode(const std::vector<int>& qubits, const std::vector<cplx>& data);

}  // namespace vx
