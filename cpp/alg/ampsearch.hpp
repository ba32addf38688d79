// Module veltrix_alg.Grover.ampsearch (binding: bind/ampsearch.cpp).
// Plain-C++ blocks of Grover search: the reflection about |0...0>, the phase flip of one
// named basis state, and the growth of the adaptive search's rotation bound.
#pragma once

#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::ampsearch {

// X on every qubit, Z on the last one controlled by all others, X on every qubit again:
// multiplies |0...0> of `qubits` by -1. `qubits` must not be empty.
Circuit zero_reflection(const std::vector<int>& qubits);

// Phase flip of the one basis state in which qubits[i] is 0 exactly where zero[i] is true.
// Qubits that must be 1 get a BARRIER in place of the X, so every block has the same
// shape. `qubits` must not be empty; `zero` has the same length.
Circuit mark_state(const std::vector<int>& qubits, const std::vector<bool>& zero);

// Next bound of the adaptive search's rotation count: min(m * 1.34, cap), the product when
// the two are equal.
double grow_rotation_bound(double m, double cap);

}  // namespace vx::alg::ampsearch
