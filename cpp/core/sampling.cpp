// Random numbers and sampling.
#include "core/sampling.hpp"

#include <algorithm>
#include <random>

namespace vx {

using sim::u64;

Rng::Rng(std::uint64_t seed) {
    for (auto& w : s) {  // splitmix64 expansion of the seed
        seed += 0x9E3779B97F4A7C15ULL;
        u64 z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        w = z ^ (z >> 31);
    }
}

std::uint64_t Rng::next() {  // xoshiro256**
    const u64 result = std::rotl(s[1] * 5, 7) * 9;
    const u64 t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

namespace sim {

namespace {

// Multinomial draw of `shots` outcomes from the (unnormalised) distribution p(0..size) of
// sum `total`, in O(size + shots): a chain of binomials when outcomes are few, else sorted
// uniforms swept once along the cumulative sum. Returns (outcome, hits) for outcomes hit.
template <class P>
std::vector<std::pair<u64, u64>> draw_counts(P&& p, u64 size, double total, u64 shots, Rng& rng) {
    std::vector<std::pair<u64, u64>> hits;
    if (size <= shots || shots > (u64{1} << 24)) {
        u64 rem = shots;
        double rem_p = total;
        u64 last = 0;
        for (u64 j = 0; j < size; ++j)
            if (p(j) > 0) last = j;
        for (u64 j = 0; j < size && rem > 0; ++j) {
            const double pj = p(j);
            if (pj <= 0) continue;
            const double q = rem_p > pj ? pj / rem_p : 1.0;
            u64 h = rem;
            if (q < 1.0) {
                std::binomial_distribution<u64> bin(rem, q);
                h = bin(rng);
            }
            if (h) hits.emplace_back(j, h);
            rem -= h;
            rem_p -= pj;
        }
        if (rem > 0) {  // rounding left a remainder: it belongs to the last possible outcome
            if (!hits.empty() && hits.back().first == last)
                hits.back().second += rem;
            else
                hits.emplace_back(last, rem);
        }
        return hits;
    }
    std::vector<double> u(shots);
    for (auto& x : u) x = rng.uniform() * total;
    std::sort(u.begin(), u.end());
    double acc = 0.0;
    u64 o = 0;
    u64 last_nz = 0;  // last outcome seen with p > 0: where rounding at the far end lands
    bool seen = false;
    for (double x : u) {
        while (o + 1 < size) {
            const double po = p(o);
            if (po > 0) {
                if (acc + po > x) break;
                last_nz = o;
                seen = true;
            }
            acc += po;
            ++o;
        }
        u64 k = o;
        if (p(o) <= 0 && seen) k = last_nz;
        if (!hits.empty() && hits.back().first == k)
            ++hits.back().second;
        else
            hits.emplace_back(k, 1);
    }
    return hits;
}

}  // namespace

std::vector<std::pair<u64, u64>> sample_counts(const cplx* amps, u64 size, double total, u64 shots, Rng& rng) {
    return draw_counts([amps](u64 j) { return std::norm(amps[j]); }, size, total, shots, rng);
}

std::vector<std::pair<u64, u64>> sample_counts(const double* probs, u64 size, double total, u64 shots, Rng& rng) {
    return draw_counts([probs](u64 j) { return probs[j]; }, size, total, shots, rng);
}

}  // namespace sim

}  // namespace vx
