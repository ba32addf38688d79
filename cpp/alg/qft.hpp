// Fourier transform and other small register blocks shared by several modules (served to
// Python by veltrix_alg.plugin, bind/plugin.cpp).
//
// Names in cpp/alg: a file serving one module is named after the module and declares its
// names in vx::alg::<module> (ampsearch, binquad, ordlet, ...); a block shared by several
// modules is named by its subject, in vx::alg::<subject> (dicke, spsa). The circuit
// vocabulary below, which every module uses, sits in vx::alg itself.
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
