// Sampling of measurement outcomes from a final distribution.
#pragma once

#include <utility>
#include <vector>

#include "core/bits.hpp"
#include "core/simulator.hpp"

namespace vx::sim {

// Multinomial draw of `shots` outcomes j in [0, size) with probability p_j / sum(p), in
// O(size + shots); returns (outcome, hits) for the outcomes hit, ascending. p_j = |amps[j]|^2
// for the first form, probs[j] for the second.
std::vector<std::pair<u64, u64>> sample_counts(const cplx* amps, u64 size, u64 shots, Rng& rng);
std::vector<std::pair<u64, u64>> sample_counts(const double* probs, u64 size, u64 shots, Rng& rng);

}  // namespace vx::sim
