// Random numbers and sampling.
#include "core/sampling.hpp"

#include <algorithm>
#include <random>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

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

// Sorts v as std::sort does, with a poll for signals every few milliseconds: runs of
// kPollPiece values sorted, then merged pairwise, each merge of a level in pieces. Sorting
// millions of uniforms takes a second. Values only: equal ones are alike, so the order
// comes out as std::sort's.
void sorted_in_pieces(std::vector<double>& v) {
    const std::size_t n = v.size();
    in_polled_pieces(n, [&](std::size_t lo, std::size_t hi) { std::sort(v.begin() + lo, v.begin() + hi); });
    if (n <= kPollPiece) return;
    std::vector<double> tmp = filled_in_pieces<double>(n);
    for (std::size_t width = kPollPiece; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            // A merge of two runs, kPollPiece outputs at a time.
            std::size_t i = lo, j = mid, k = lo;
            while (k < hi) {
                poll_interrupt();
                const std::size_t stop = std::min(hi, k + kPollPiece);
                for (; k < stop; ++k) tmp[k] = (j >= hi || (i < mid && v[i] <= v[j])) ? v[i++] : v[j++];
            }
        }
        v.swap(tmp);
    }
}

// Many outcomes, fewer shots: sorted uniforms swept along the cumulative sum. The sweep goes
// chunk by chunk: the sums of the chunks first (spread over the threads), then every chunk
// sweeps, on its own thread, the uniforms that fall inside it, starting from the sum of the
// chunks before it. The chunks are the same on any number of threads, and so are the counts.
template <class P>
std::vector<std::pair<u64, u64>> draw_sorted(P&& p, u64 size, u64 shots, Rng& rng) {
    const u64 len = kChunkMin;
    const u64 nch = (size + len - 1) / len;
    const int threads = size >= thresholds().parallel_min ? max_threads() : 1;
    std::vector<double> start(nch + 1, 0.0);  // start[c]: sum of the chunks before c
    double* sp = start.data();
    constexpr u64 kPolledChunks = kPollPass / len;
    polled_chunks(nch, threads, kPolledChunks, [&](u64 c, int) {
        double s = 0.0;
        const u64 hi = std::min(size, (c + 1) * len);
        for (u64 j = c * len; j < hi; ++j) s += p(j);
        sp[c + 1] = s;
    });
    for (u64 c = 0; c < nch; ++c) sp[c + 1] += sp[c];
    const double total = sp[nch];
    std::vector<double> u = filled_in_pieces<double>(shots);
    in_polled_pieces(shots, [&](u64 lo, u64 hi) {
        for (u64 k = lo; k < hi; ++k) u[k] = rng.uniform() * total;
    });
    sorted_in_pieces(u);
    // first[c]: the first uniform inside chunk c. Those rounded up to the total or beyond
    // belong to the last chunk with any weight.
    std::vector<u64> first(nch + 1, 0);
    u64 last = 0;
    u64 j = 0;
    for (u64 c = 0; c < nch; ++c) {
        first[c] = j;
        if (sp[c + 1] > sp[c]) last = c;
        while (j < shots && u[j] < sp[c + 1]) ++j;
    }
    for (u64 c = last + 1; c <= nch; ++c) first[c] = shots;
    std::vector<std::vector<std::pair<u64, u64>>> found(nch);
    const double* up = u.data();
    const u64* fp = first.data();
    auto* out = found.data();
    // A chunk sweeps its outcomes up to its last uniform: a pass over the state at most.
    polled_chunks(nch, threads, kPolledChunks, [&](u64 c, int) {
        const u64 b = fp[c], e = fp[c + 1];
        if (b == e) return;
        auto& hits = out[c];
        const u64 hi = std::min(size, (c + 1) * len);
        double acc = sp[c];
        u64 o = c * len;
        u64 last_nz = o;  // last outcome seen with p > 0: where rounding at the far end lands
        bool seen = false;
        for (u64 j = b; j < e; ++j) {
            const double x = up[j];
            while (o + 1 < hi) {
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
    });
    std::vector<std::pair<u64, u64>> hits;
    in_polled_pieces(nch, [&](u64 lo, u64 hi) {
        for (u64 c = lo; c < hi; ++c)
            for (auto& h : found[c]) {
                if (!hits.empty() && hits.back().first == h.first)
                    hits.back().second += h.second;
                else
                    hits.push_back(h);
            }
    });
    return hits;
}

// Multinomial draw of `shots` outcomes from the (unnormalised) distribution p(0..size), in
// O(size + shots): a chain of binomials when outcomes are few, else sorted uniforms swept
// once along the cumulative sum. Returns (outcome, hits) for outcomes hit, ascending.
template <class P>
std::vector<std::pair<u64, u64>> draw_counts(P&& p, u64 size, u64 shots, Rng& rng) {
    std::vector<std::pair<u64, u64>> hits;
    if (size <= shots || shots > (u64{1} << 24)) {
        const double total = psum(size, p, true);
        u64 rem = shots;
        double rem_p = total;
        u64 last = 0;
        for (u64 j = size; j-- > 0;) {
            if (((size - j) & (kPollPiece - 1)) == 0) poll_interrupt();
            if (p(j) > 0) {
                last = j;
                break;
            }
        }
        for (u64 j = 0; j < size && rem > 0; ++j) {
            if ((j & (kPollPiece - 1)) == kPollPiece - 1) poll_interrupt();  // a binomial draw: some 100 ns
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
    return draw_sorted(p, size, shots, rng);
}

}  // namespace

std::vector<std::pair<u64, u64>> sample_counts(const cplx* amps, u64 size, u64 shots, Rng& rng) {
    return draw_counts([amps](u64 j) { return std::norm(amps[j]); }, size, shots, rng);
}

std::vector<std::pair<u64, u64>> sample_counts(const double* probs, u64 size, u64 shots, Rng& rng) {
    return draw_counts([probs](u64 j) { return probs[j]; }, size, shots, rng);
}

}  // namespace sim

}  // namespace vx
