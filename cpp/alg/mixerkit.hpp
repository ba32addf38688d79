// Module veltrix_alg.QAOA.mixerkit (binding: bind/mixerkit.cpp).
// XY mixers for Hamming-weight-preserving QAOA: the two-qubit XY rotation and the
// parity-partition and complete mixers built from it.
#pragma once

#include <utility>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::mixerkit {

// exp(-i (angle/2) (XX + YY)) on (q1, q2), as RX/CNOT/RZ gates, with no global phase.
Circuit iswap(int q1, int q2, double angle);

// Parity-partition mixer: iswap(-2 beta) on the even pairs, then the odd pairs; the ring
// closes with (last, first) only for an even count. One qubit gets RX(-2 beta).
Circuit parity_partition_xy_mixer(const std::vector<int>& qlist, double beta);

// Every unordered pair of positions 0..n-1 once, smaller first, grouped by i XOR j over the
// masks ordered by popcount then lexicographically by bit positions.
std::vector<std::pair<int, int>> complete_pairs(int n);

// Complete mixer: iswap(-2 angle) on every pair of complete_pairs.
Circuit complete_xy_mixer(const std::vector<int>& qlist, double angle);

}  // namespace vx::alg::mixerkit
