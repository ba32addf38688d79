// Parallel loops over amplitudes: on several cores when a loop is large enough to pay for the
// threads, inline otherwise. Shared by the simulator and the algorithms' own state loops.
//
// The threads are our own small pool (parallel.cpp), not an OpenMP team: a loop is cut into
// chunks that the calling thread and the pool threads claim one at a time, and the loop ends
// when every chunk is done. No thread waits for another to arrive: on a busy machine a pool
// thread that the system has not scheduled yet simply finds nothing left to do, so an
// all-core run costs about what a one-thread run costs. Waiting pool threads sleep after a
// short spin instead of burning the cores that other processes need, and a loop takes only
// the cores of this process that no other task wants at the time (read every few
// milliseconds, cores.hpp): on cores that are all busy, threads that each get a slice of a
// core make a loop slower than the caller alone.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "core/bits.hpp"
#include "core/interrupt.hpp"
#include "core/thresholds.hpp"

namespace vx::sim {

// Below thresholds().parallel_min loop steps (amplitudes or groups of amplitudes) a loop runs
// on the calling thread alone: handing it to other threads costs more than they would save.
//
// Smallest chunk a loop is cut into (or parallel_min, when that is lower), and chunks per
// thread: small enough that a preempted thread holds up little, large enough that claiming a
// chunk costs nothing.
constexpr u64 kChunkMin = u64{1} << 13;
constexpr u64 kChunksPerThread = 8;

// Threads a loop may use: OMP_NUM_THREADS when set, else the cores of this process's affinity
// set; never more than its CPU quota, rounded up (cores.hpp). Read once, when first asked.
int max_threads();

// Runs call(ctx, chunk, worker) for every chunk in [0, nchunks): on the calling thread and up
// to threads - 1 pool threads; `worker` (0 for the caller, below `threads`) names the thread,
// for scratch space of its own. Chunks must not throw. Runs everything inline when threads <=
// 1, inside a chunk (nested loops), or while another thread of the process runs a loop.
void run_chunks(u64 nchunks, int threads, void (*call)(void*, u64, int), void* ctx);
// True on a thread while it runs a chunk of a loop (the caller's own chunks included).
bool in_chunk() noexcept;

template <class F>
inline void for_chunks(u64 nchunks, int threads, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run_chunks(
        nchunks, threads, [](void* c, u64 i, int w) { (*static_cast<Fn*>(c))(i, w); },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// for_chunks in pieces of about `per_thread` chunks for each thread, with a poll for signals
// (interrupt.hpp) between pieces: a chunk may not throw, so a long loop is cut into loops
// short enough for a Ctrl-C. per_thread is sized from the work of a chunk: a piece takes some
// milliseconds, so that a poll (a clock read) and the pieces' ends cost nothing.
template <class F>
inline void polled_chunks(u64 nchunks, int threads, u64 per_thread, F&& f) {
    const u64 piece = std::max<u64>(per_thread, 1) * static_cast<u64>(std::max(threads, 1));
    for (u64 lo = 0; lo < nchunks; lo += piece) {
        if (lo > 0) poll_interrupt();
        for_chunks(std::min(piece, nchunks - lo), threads, [&](u64 c, int w) { f(lo + c, w); });
    }
}

// Steps of a pass over amplitudes in memory (a fill, a copy, a sum of norms) that a thread
// takes between two polls: 2^20 amplitudes (16 MiB), a few milliseconds.
constexpr u64 kPollPass = u64{1} << 20;

// Runs f(lo, hi) over [0, count): in chunks spread over the threads when `par` and the loop is
// large, otherwise in one call.
template <class F>
inline void prange(u64 count, bool par, F&& f) {
    const u64 min = thresholds().parallel_min;
    if (par && count >= min) {
        const int threads = max_threads();
        if (threads > 1) {
            const u64 chunk = std::max<u64>(std::min(kChunkMin, min), count / (kChunksPerThread * static_cast<u64>(threads)));
            for_chunks((count + chunk - 1) / chunk, threads, [&](u64 c, int) {
                const u64 lo = c * chunk;
                f(lo, std::min(count, lo + chunk));
            });
            return;
        }
    }
    f(u64{0}, count);
}

// prange(count, true, f) in pieces of kPollPass steps for each thread (four times that on
// several threads, whose every piece ends with a wait for the slowest), with a poll for
// signals between pieces: for passes over whole states.
template <class F>
inline void polled_prange(u64 count, F&& f) {
    const int threads = count >= thresholds().parallel_min ? max_threads() : 1;
    const u64 piece = threads > 1 ? 4 * kPollPass * static_cast<u64>(threads) : kPollPass;
    for (u64 lo = 0; lo < count; lo += piece) {
        if (lo > 0) poll_interrupt();
        prange(std::min(piece, count - lo), true, [&](u64 l, u64 h) { f(lo + l, lo + h); });
    }
}

// Runs f(i) for i in [0, count), spread over the threads when the loop is large.
template <class F>
inline void pfor(u64 count, F&& f) {
    prange(count, true, [&](u64 lo, u64 hi) {
        for (u64 i = lo; i < hi; ++i) f(i);
    });
}

// Sum of f(i) over [0, count), spread over the threads when the loop is large. The sum goes
// chunk by chunk in a fixed order, so it comes out the same on any number of threads (and
// polled or not). `polled`: with a poll for signals every kPollPass steps of each thread.
template <class F>
inline double psum(u64 count, F&& f, bool polled = false) {
    const u64 nchunks = (count + kChunkMin - 1) / kChunkMin;
    auto chunk_sum = [&](u64 c) {
        double s = 0.0;
        const u64 hi = std::min(count, (c + 1) * kChunkMin);
        for (u64 i = c * kChunkMin; i < hi; ++i) s += f(i);
        return s;
    };
    double s = 0.0;
    const int threads = count >= thresholds().parallel_min ? max_threads() : 1;
    const u64 per_thread = polled ? kPollPass / kChunkMin : nchunks;
    if (threads <= 1) {
        for (u64 c = 0; c < nchunks; ++c) {
            if (polled && c > 0 && c % per_thread == 0) poll_interrupt();
            s += chunk_sum(c);
        }
        return s;
    }
    std::vector<double> part(nchunks);
    double* pp = part.data();
    polled_chunks(nchunks, threads, per_thread, [&](u64 c, int) { pp[c] = chunk_sum(c); });
    for (double x : part) s += x;
    return s;
}

}  // namespace vx::sim
