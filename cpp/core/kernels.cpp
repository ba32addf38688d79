// The dispatching entry point of the gate kernels.
#include "core/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <time.h>

#include "core/simulator.hpp"
#include "core/thresholds.hpp"

namespace vx::sim {

#ifdef VX_X86
namespace {

// The walk single gates take on states of each size (beyond the caches). Which walk moves
// memory faster depends on the machine: the streaming one keeps more reads in flight on one
// core of an Intel Xeon (a quarter faster), while on AMD EPYC its four places, far apart in
// memory, run 3-8x slower. So gates on a state of a size measure both, part by part of their
// own work, until one walk has won twice (a burst of load that spoils one measurement does not
// decide), and that size keeps the answer for the process. A gate whose walks come out about as
// fast gives neither a win; after kMeasurements without a decision, plain loops. Streaming is
// taken only once it has won twice: a single win may be noise (parts of a state that threads
// run at once measure both walks alike), and the wrong choice costs far more on one machine
// than the right one gains on the other.
//
// Per size: the measurements made (bits 0-2), those that streaming won (bits 3-4), those that
// plain loops won (bits 5-6), and kBusy while a thread measures.
std::atomic<std::uint8_t> walk_of[kMaxQubits + 1];
constexpr std::uint8_t kBusy = 0x80;
constexpr int kMeasurements = 6;
constexpr int made(std::uint8_t s) { return s & 7; }
constexpr int won_by_stream(std::uint8_t s) { return (s >> 3) & 3; }
constexpr int won_by_plain(std::uint8_t s) { return (s >> 5) & 3; }
constexpr bool decided(std::uint8_t s) {
    return won_by_stream(s) >= 2 || won_by_plain(s) >= 2 || made(s) >= kMeasurements;
}
constexpr bool streams(std::uint8_t s) { return won_by_stream(s) >= 2; }

// A walk wins a measurement when it takes at most this share of the other's time: one that
// measures only a little faster may not be, and a choice that load tips either way then
// costs little.
constexpr double kWinMargin = 0.9;

// A walk over a gate's steps takes four places a quarter of the steps apart, columns [0, Q) of
// that walk (the steps beyond 4Q, fewer than four, go last): streaming takes the four places in
// turn, plain loops one after another. The measuring parts are columns of the same walk, so a
// part meets what the whole gate meets (on AMD EPYC streaming's four places, far apart in
// memory, cost 3-8x over a whole gate, while a part shaped as a small gate of its own, its
// places close together, measured both walks alike). The first parts of the measuring gate,
// 1/256 of it each (at least 2^13 steps, or 1/32 of a smaller gate), go plain and streaming in
// turn, each walk first as often as last, so that a trend in the load favours neither. The
// slower walk runs on 1/32 of each measuring gate: even 8x slower, it costs a quarter of a gate
// per measurement, which is made twice per size where one walk is clearly faster (more often
// only where neither is, and then costs nothing). The parts run on the measuring thread alone,
// timed in its own CPU time: a part that the system preempted then costs nothing, and one that
// ran beside a burst of another process's traffic only takes longer, so each walk's fastest
// part counts.
constexpr int kPartShift = 8, kParts = 16;
constexpr bool part_streams(int j) { return (j + 1) / 2 % 2 == 1; }

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void report(int nq, bool stream, const char* why) {
    std::fprintf(stderr, "VX_SIM_THRESHOLDS: single gates on %d qubits walk %s (%s)\n", nq,
                 stream ? "streaming" : "plain", why);
}

// Runs the columns [from, Q) of the walk over the steps [0, steps) (Q = steps / 4) and the steps
// beyond 4Q with run(lo, hi, spacing, stream, threads).
// Plain loops take each quarter as one range (the whole walk as one, when it starts at 0), so
// that threads share out long runs.
template <class Run>
void walk_rest(u64 steps, u64 from, bool stream, bool threads, Run&& run) {
    const u64 q = steps / 4;
    if (!stream && from == 0) {
        run(u64{0}, steps, u64{0}, false, threads);
        return;
    }
    if (stream) {
        if (from < q) run(from, q, q, true, threads);
    } else {
        for (u64 w = 0; w < 4 * q; w += q)
            if (from < q) run(w + from, w + q, u64{0}, false, threads);
    }
    if (4 * q < steps) run(4 * q, steps, u64{0}, stream, threads);
}

// Runs the steps [0, steps), measuring both walks on the first parts, and adds the measurement
// to `was`, the record of states of nq qubits.
template <class Run>
void measure_walks(int nq, std::uint8_t was, u64 steps, Run&& run) {
    const Thresholds& th = thresholds();
    const u64 q = steps / 4;
    const u64 part = std::max<u64>({q >> kPartShift, std::min(q >> 5, u64{1} << 11), 1});
    if (q < kParts * part) {  // too few steps to measure: a later gate of this size will
        walk_rest(steps, 0, streams(was), true, run);
        walk_of[nq].store(was, std::memory_order_release);
        return;
    }
    double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int j = 0; j < kParts; ++j) {
        const double t0 = thread_seconds();
        run(j * part, (j + 1) * part, q, part_streams(j), false);
        best[part_streams(j)] = std::min(best[part_streams(j)], thread_seconds() - t0);
    }
    const bool injected = th.walk_times[0] > 0;
    if (injected) {
        best[0] = th.walk_times[0];
        best[1] = th.walk_times[1];
    }
    const std::uint8_t now = was + 1 + (best[1] < kWinMargin * best[0] ? 8 : 0) + (best[0] < kWinMargin * best[1] ? 32 : 0);
    // Reported before the size is released: the next measurement's line comes after this one.
    if (th.report) {
        char why[192];
        if (injected) std::snprintf(why, sizeof why, "walk_times: plain %g, streaming %g", best[0], best[1]);
        else std::snprintf(why, sizeof why, "measured: plain %.4g ms, streaming %.4g ms", best[0] * 1e3, best[1] * 1e3);
        // Only the measuring thread changes a claimed size's record. A line printed once the
        // size is released follows the next measurement's only when another thread measures
        // in between, which is rare: the line says so itself.
        const bool held = walk_of[nq].load(std::memory_order_relaxed) == (was | kBusy);
        const std::size_t len = std::strlen(why);
        std::snprintf(why + len, sizeof why - len, "; won by streaming %d, plain %d of %d%s%s", won_by_stream(now),
                      won_by_plain(now), made(now), decided(now) ? ", decided" : "",
                      held ? "" : "; printed after the size was released");
        report(nq, streams(now), why);
    }
    walk_of[nq].store(now, std::memory_order_release);
    walk_rest(steps, kParts * part, streams(now), true, run);
}

// Runs the steps [0, steps) of a single gate on a state of nq qubits with the walk for it.
template <class Run>
void walk(int nq, u64 steps, Run&& run) {
    const Thresholds& th = thresholds();
    if (th.stream_qubits > 0 || nq < th.measure_qubits) {
        const bool stream = th.stream_qubits > 0 && nq >= th.stream_qubits;
        if (th.report && nq >= th.measure_qubits && walk_of[nq].load(std::memory_order_relaxed) == 0 &&
            walk_of[nq].exchange(kBusy) == 0)
            report(nq, stream, "stream_qubits");
        walk_rest(steps, 0, stream, true, run);
        return;
    }
    std::uint8_t s = walk_of[nq].load(std::memory_order_acquire);
    if (!(s & kBusy) && !decided(s) && walk_of[nq].compare_exchange_strong(s, s | kBusy, std::memory_order_acq_rel)) {
        measure_walks(nq, s, steps, run);
        return;
    }
    // While another thread measures, plain loops unless streaming has won: either gives the
    // same amplitudes.
    walk_rest(steps, 0, streams(s & ~kBusy), true, run);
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
        // Within the caches every walk is as fast: plain loops over the steps in order.
        const bool cached = nq < thresholds().measure_qubits && thresholds().stream_qubits == 0;
        const Avx2Plan plan = avx2_plan(k, pos, np, count, cached);
        if (cached || plan.blocks) {
            avx2_apply(k, plan, a, pos, np, 0, plan.steps, 0, par, cached ? Walk::Cached : Walk::Blocks);
            return;
        }
        walk(nq, plan.steps, [&](u64 lo, u64 hi, u64 spacing, bool stream, bool threads) {
            avx2_apply(k, plan, a, pos, np, lo, hi, spacing, par && threads, stream ? Walk::Stream : Walk::Plain);
        });
        return;
    }
#endif
    scalar_apply(k, a, pos, np, count, par);
}

}  // namespace vx::sim
