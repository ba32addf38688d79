// Parallel loops over amplitudes: on all cores when a loop is large enough to pay for the
// threads, inline otherwise. Shared by the simulator and the algorithms' own state loops.
#pragma once

#include <omp.h>

#include <algorithm>

#include "core/bits.hpp"

namespace vx::sim {

// Below this many loop iterations a kernel runs on one thread: spawning costs more.
constexpr u64 kParallelMin = u64{1} << 13;

// Runs f(i) for i in [0, count): on all cores for large loops, inline (no OpenMP region,
// which costs about a microsecond even when it does not fork) for small ones.
template <class F>
inline void pfor(u64 count, F&& f) {
    if (count >= kParallelMin) {
#pragma omp parallel for schedule(static)
        for (u64 i = 0; i < count; ++i) f(i);
    } else {
        for (u64 i = 0; i < count; ++i) f(i);
    }
}

// Sum of f(i) over [0, count), on all cores for large loops. Small ones never enter an
// OpenMP region: even one whose `if` clause is false allocates a team, every time.
template <class F>
inline double psum(u64 count, F&& f) {
    double s = 0.0;
    if (count >= kParallelMin) {
        const long long n = static_cast<long long>(count);
#pragma omp parallel for reduction(+ : s) schedule(static)
        for (long long i = 0; i < n; ++i) s += f(static_cast<u64>(i));
    } else {
        for (u64 i = 0; i < count; ++i) s += f(i);
    }
    return s;
}

// Runs f(lo, hi) over [0, count): in chunks handed out to the threads as they come free
// when `par` and the loop is large (a thread that the system preempts then holds up only
// its chunk, not the whole loop), otherwise inline.
template <class F>
inline void prange(u64 count, bool par, F&& f) {
    if (par && count >= kParallelMin && omp_get_max_threads() > 1) {
        const u64 nt = static_cast<u64>(omp_get_max_threads());
        const u64 chunk = std::max<u64>(kParallelMin / 2, count / (4 * nt));
        const long long nchunks = static_cast<long long>((count + chunk - 1) / chunk);
#pragma omp parallel for schedule(dynamic, 1)
        for (long long c = 0; c < nchunks; ++c) {
            const u64 lo = static_cast<u64>(c) * chunk;
            f(lo, std::min(count, lo + chunk));
        }
    } else {
        f(u64{0}, count);
    }
}

}  // namespace vx::sim
