// The dispatching entry point of the gate kernels.
#include "core/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/simulator.hpp"
#include "core/thresholds.hpp"

namespace vx::sim {

#ifdef VX_X86
namespace {

// The walk single gates take on states of each size (beyond the caches). Which walk moves
// memory faster depends on the machine: the streaming one keeps more reads in flight on one
// core of an Intel Xeon (a quarter faster), while on AMD EPYC its four walks, a power of two
// apart, share cache sets and run 3-8x slower. So the first gate on a state of a size measures
// both, part by part of its own work, and that size keeps the answer for the process.
enum Walk : std::uint8_t { kUnknown, kMeasuring, kPlain, kStream };
std::atomic<std::uint8_t> walk_of[kMaxQubits + 1];

// Streaming must win by this much: a walk that measures only a little faster may not be, and a
// choice that load tips either way then costs little.
constexpr double kStreamMargin = 0.9;

// The first measured parts of a gate: plain and streaming in turn, each walk first as often as
// last, so that a trend in the load over the parts favours neither. The fastest part of each
// walk counts: a part that the system preempted, or that ran beside a burst of another
// process's traffic, only ever takes longer.
constexpr bool kPartStreams[] = {false, true, true, false, false, true};
constexpr int kParts = sizeof kPartStreams / sizeof kPartStreams[0];

void report(int nq, bool stream, const char* why) {
    std::fprintf(stderr, "VX_SIM_THRESHOLDS: single gates on %d qubits walk %s (%s)\n", nq,
                 stream ? "streaming" : "plain", why);
}

// Runs the steps [0, steps) with run(lo, hi, stream), measuring both walks on the first parts
// and recording the faster for states of nq qubits. Parts of 1/64 of the gate (at least 2^14
// steps, about 1 MiB, when the gate has them): the slower walk runs on 3/64 of one gate, so
// that even a walk 8x slower costs a third of one gate, once per size and process.
template <class Run>
void measure_walks(int nq, u64 steps, Run&& run) {
    const Thresholds& th = thresholds();
    const u64 part = std::max(steps >> 6, std::min(steps >> 3, u64{1} << 14));
    if (steps < 8) {  // too few steps to measure: the next gate of this size will
        run(u64{0}, steps, false);
        walk_of[nq].store(kUnknown, std::memory_order_release);
        return;
    }
    double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int j = 0; j < kParts; ++j) {
        const auto t0 = std::chrono::steady_clock::now();
        run(j * part, (j + 1) * part, kPartStreams[j]);
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best[kPartStreams[j]] = std::min(best[kPartStreams[j]], dt.count());
    }
    const bool injected = th.walk_times[0] > 0;
    if (injected) {
        best[0] = th.walk_times[0];
        best[1] = th.walk_times[1];
    }
    const bool stream = best[1] < kStreamMargin * best[0];
    walk_of[nq].store(stream ? kStream : kPlain, std::memory_order_release);
    if (th.report) {
        char why[96];
        if (injected) std::snprintf(why, sizeof why, "walk_times: plain %g, streaming %g", best[0], best[1]);
        else std::snprintf(why, sizeof why, "measured: plain %.4g ms, streaming %.4g ms", best[0] * 1e3, best[1] * 1e3);
        report(nq, stream, why);
    }
    run(kParts * part, steps, stream);
}

// Runs the steps [0, steps) of a single gate on a state of nq qubits with the walk for it.
template <class Run>
void walk(int nq, u64 steps, Run&& run) {
    const Thresholds& th = thresholds();
    if (th.stream_qubits > 0 || nq < th.measure_qubits) {
        const bool stream = th.stream_qubits > 0 && nq >= th.stream_qubits;
        if (th.report && nq >= th.measure_qubits && walk_of[nq].load(std::memory_order_relaxed) == kUnknown &&
            walk_of[nq].exchange(stream ? kStream : kPlain) == kUnknown)
            report(nq, stream, "stream_qubits");
        run(u64{0}, steps, stream);
        return;
    }
    std::uint8_t w = walk_of[nq].load(std::memory_order_acquire);
    if (w == kUnknown && walk_of[nq].compare_exchange_strong(w, kMeasuring, std::memory_order_acq_rel)) {
        measure_walks(nq, steps, run);
        return;
    }
    // While another thread measures, plain loops: either walk gives the same amplitudes.
    run(u64{0}, steps, w == kStream);
}

}  // namespace
#endif

void apply_kop(const KOp& k, cplx* a, int nq, bool par) {
    int pos[64];
    const int np = bit_positions(k.qmask, pos);
    const u64 count = (u64{1} << nq) >> np;  // groups of amplitudes to visit
#ifdef VX_X86
    static const bool avx2 = kHaveAvx2 && !thresholds().scalar;
    if (avx2 && avx2_fits(k, pos, count)) {
        walk(nq, avx2_steps(pos, count),
             [&](u64 lo, u64 hi, bool stream) { avx2_apply(k, a, pos, np, lo, hi, par, stream); });
        return;
    }
#endif
    scalar_apply(k, a, pos, np, count, par);
}

}  // namespace vx::sim
