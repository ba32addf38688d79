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

// A contest between two ways of running single gates: the first (plain loops; an option not
// taken) and the second (streaming; the option taken). Its record: the measurements made
// (bits 0-2), those that the second won (bits 3-4), those that the first won (bits 5-6), and
// kBusy while a thread measures.
using Record = std::atomic<std::uint8_t>;
constexpr std::uint8_t kBusy = 0x80;
constexpr int kMeasurements = 6;
constexpr int made(std::uint8_t s) { return s & 7; }
constexpr int won_by_second(std::uint8_t s) { return (s >> 3) & 3; }
constexpr int won_by_first(std::uint8_t s) { return (s >> 5) & 3; }
constexpr bool decided(std::uint8_t s) {
    return won_by_second(s) >= 2 || won_by_first(s) >= 2 || made(s) >= kMeasurements;
}
constexpr bool takes_second(std::uint8_t s) { return won_by_second(s) >= 2; }

// The walk of single gates on states of each size, and whether those of each size and qubit
// take each option (Feature). Which walk moves memory faster depends on the machine: the
// streaming one keeps more reads in flight on one core of an Intel Xeon (a quarter faster),
// while on AMD EPYC its four places, far apart in memory, run 3-8x slower. Blocks and reads of
// the gaps pay on an AMD EPYC (pairs walked one by one there run at a quarter to a half of
// memory speed), while on an Intel Xeon with a large shared cache the same gates ran up to
// 1.9x slower with them; a dense phase wins on the Xeon where its lowest qubit is 2-5 and
// loses where it is 7-9. So each is a contest of its own, measured once the contests it
// stands on (the walk, then the gaps) are decided.
// Gates measure both ways, part by part of their own work, until one has won twice (a burst of
// load that spoils one measurement does not decide), and the contest keeps the answer for the
// process. A gate whose ways come out about as fast gives neither a win; after kMeasurements
// without a decision, the first way. The second is taken only once it has won twice: a single
// win may be noise (parts of a state that threads run at once measure both walks alike), and
// the wrong choice costs far more on one machine than the right one gains on the other.
// The walk is a contest per size and kind of kernel: on an Intel Xeon streaming took a quarter
// off pairs and doubled the time of phases on the same state.
enum WalkKind : std::uint8_t { kPairsWalk, kPhaseWalk, kCtl0Walk, kSwap0Walk, kQ0Walk, kDiagonalWalk, kWalkKinds };
constexpr const char* kWalkName[kWalkKinds] = {"pairs", "phases", "pairs controlled on qubit 0", "swaps with qubit 0",
                                               "gates on qubit 0", "diagonal passes"};
WalkKind walk_kind(const KOp& k, const Avx2Plan& plan) {
    switch (plan.shape) {
        case Avx2Plan::Pairs: return k.type == KT::Phase ? kPhaseWalk : kPairsWalk;
        case Avx2Plan::Ctl0Pairs: return kCtl0Walk;
        case Avx2Plan::Swap0: return kSwap0Walk;
        case Avx2Plan::Q0: return kQ0Walk;
        case Avx2Plan::Diagonal: break;
    }
    return kDiagonalWalk;
}
Record walk_of[kWalkKinds][kMaxQubits + 1];
Record option_of[kFeatures][kMaxQubits + 1][kMaxQubits];
constexpr const char* kFeatureName[kFeatures] = {"gaps", "blocks", "dense phase"};

// A contest's second way wins a measurement when it takes at most this share of the first's
// time, and the first likewise: one that measures only a little faster may not be, and a
// choice that load tips either way then costs little.
constexpr double kWinMargin = 0.9;

// A walk over a gate's steps takes four places a quarter of the steps apart, columns [0, Q) of
// that walk (the steps beyond 4Q, fewer than four, go last): streaming takes the four places in
// turn, plain loops and blocks one after another. The measuring parts are columns of the same
// walk, so a part meets what the whole gate meets (on AMD EPYC streaming's four places, far
// apart in memory, cost 3-8x over a whole gate, while a part shaped as a small gate of its own,
// its places close together, measured both walks alike). The first parts of the measuring gate,
// 1/256 of it each (at least 2^13 steps, or 1/32 of a smaller gate), go the first way and the
// second in turn, each first as often as last, so that a trend in the load favours neither. The
// slower way runs on 1/32 of each measuring gate: even 8x slower, it costs a quarter of a gate
// per measurement, which is made twice per contest where one way is clearly faster (more often
// only where neither is, and then costs nothing). The parts run on the measuring thread alone,
// timed in its own CPU time: a part that the system preempted then costs nothing, and one that
// ran beside a burst of another process's traffic only takes longer, so each way's fastest
// part counts.
constexpr int kPartShift = 8, kParts = 16;
constexpr bool part_second(int j) { return (j + 1) / 2 % 2 == 1; }

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The walk's lines keep their words; an option's name its contest.
void report_walk(int nq, WalkKind w, bool stream, const char* why) {
    std::fprintf(stderr, "VX_SIM_THRESHOLDS: single gates on %d qubits, %s: walk %s (%s)\n", nq, kWalkName[w],
                 stream ? "streaming" : "plain", why);
}
void report_option(Feature f, int nq, int q, bool take, const char* why) {
    std::fprintf(stderr, "VX_SIM_THRESHOLDS: %s on %d qubits, qubit %d: %s (%s)\n", kFeatureName[f], nq, q,
                 take ? "taken" : "not taken", why);
}

// One way of running a gate: its steps, and run(lo, hi, spacing, stream, threads) over them.
// Two ways of one gate may count their steps differently (a phase's pairs of registers, or
// every register of its runs); they cover the same amplitudes in every `grain` steps of the
// first (a period of the bits below the phase's lowest qubit), and parts are cut on those.
template <class Run>
struct Way {
    u64 steps;
    bool stream;  // the layout of its walk
    Run& run;
    u64 grain = 1;
};
template <class Run>
Way(u64, bool, Run&) -> Way<Run>;
template <class Run>
Way(u64, bool, Run&, u64) -> Way<Run>;

// Runs the columns [from, Q) of the walk over the steps [0, steps) (Q = steps / 4) and the steps
// beyond 4Q. Plain loops take each quarter as one range (the whole walk as one, when it starts
// at 0), so that threads share out long runs.
template <class Run>
void walk_rest(const Way<Run>& way, u64 from, bool threads) {
    const u64 steps = way.steps, q = steps / 4;
    if (!way.stream && from == 0) {
        way.run(u64{0}, steps, u64{0}, false, threads);
        return;
    }
    if (way.stream) {
        if (from < q) way.run(from, q, q, true, threads);
    } else {
        for (u64 w = 0; w < 4 * q; w += q)
            if (from < q) way.run(w + from, w + q, u64{0}, false, threads);
    }
    if (4 * q < steps) way.run(4 * q, steps, u64{0}, way.stream, threads);
}

// Runs the gate, measuring its two ways on its first parts, and adds the measurement to
// `was`, the record of the contest; report(second taken, why) where the knob is set. The two
// ways' steps are powers of two: a part covers the same share of each.
template <class R0, class R1, class Report>
void measure(Record& record, std::uint8_t was, const Way<R0>& first, const Way<R1>& second, const double* injected,
             const char* names[2], Report&& report) {
    const Thresholds& th = thresholds();
    const u64 q = first.steps / 4, grain = first.grain;
    u64 part = std::max<u64>({q >> kPartShift, std::min(q >> 5, u64{1} << 11), 1});
    part = (part + grain - 1) / grain * grain;
    const u64 part2 = part * (second.steps / first.steps);  // second.steps >= first.steps
    if (q < kParts * part || q % grain != 0) {  // too few steps to measure: a later gate will
        if (takes_second(was)) walk_rest(second, 0, true);
        else walk_rest(first, 0, true);
        record.store(was, std::memory_order_release);
        return;
    }
    double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int j = 0; j < kParts; ++j) {
        const double t0 = thread_seconds();
        if (part_second(j)) second.run(j * part2, (j + 1) * part2, second.steps / 4, second.stream, false);
        else first.run(j * part, (j + 1) * part, q, first.stream, false);
        best[part_second(j)] = std::min(best[part_second(j)], thread_seconds() - t0);
    }
    if (injected[0] > 0) {
        best[0] = injected[0];
        best[1] = injected[1];
    }
    const std::uint8_t now = was + 1 + (best[1] < kWinMargin * best[0] ? 8 : 0) + (best[0] < kWinMargin * best[1] ? 32 : 0);
    // Reported before the contest is released: the next measurement's line comes after this one.
    if (th.report) {
        char why[224];
        if (injected[0] > 0) std::snprintf(why, sizeof why, "%s: %s %g, %s %g", names[2], names[0], best[0], names[1], best[1]);
        else std::snprintf(why, sizeof why, "measured: %s %.4g ms, %s %.4g ms", names[0], best[0] * 1e3, names[1], best[1] * 1e3);
        // Only the measuring thread changes a claimed record. A line printed once the record
        // is released follows the next measurement's only when another thread measures in
        // between, which is rare: the line says so itself.
        const bool held = record.load(std::memory_order_relaxed) == (was | kBusy);
        const std::size_t len = std::strlen(why);
        std::snprintf(why + len, sizeof why - len, "; won by %s %d, %s %d of %d%s%s", names[1], won_by_second(now),
                      names[0], won_by_first(now), made(now), decided(now) ? ", decided" : "",
                      held ? "" : "; printed after the size was released");
        report(takes_second(now), why);
    }
    record.store(now, std::memory_order_release);
    if (takes_second(now)) walk_rest(second, kParts * part2, true);
    else walk_rest(first, kParts * part, true);
}

// Claims an undecided contest for a measurement: true with its record in `s`. Otherwise `s` is
// the record as it stands (while another thread measures, the first way unless the second has
// won: either gives the same amplitudes).
bool claim(Record& record, std::uint8_t& s) {
    s = record.load(std::memory_order_acquire);
    if (!(s & kBusy) && !decided(s) && record.compare_exchange_strong(s, s | kBusy, std::memory_order_acq_rel))
        return true;
    s &= static_cast<std::uint8_t>(~kBusy);
    return false;
}

// Runs a single gate on a state of nq qubits beyond the caches: its walk, then each option
// open to it, as decided, forced, or measured now on this gate.
void beyond_caches(const KOp& k, cplx* a, const int* pos, int np, u64 count, int nq, bool par) {
    const Thresholds& th = thresholds();
    const Avx2Options options = avx2_options(k, pos);
    bool take[kFeatures] = {false, false, false};
    auto way_of = [&](const Avx2Plan& plan) {
        return [&k, a, pos, np, par, plan](u64 lo, u64 hi, u64 spacing, bool stream, bool threads) {
            avx2_apply(k, plan, a, pos, np, lo, hi, spacing, par && threads,
                       plan.blocks ? Walk::Blocks : stream ? Walk::Stream : Walk::Plain);
        };
    };
    static const char* walk_names[3] = {"plain", "streaming", "walk_times"};
    static const char* option_names[3] = {"not taken", "taken", "option_times"};
    // The walk first, of the kernel the gate runs without options.
    const Avx2Plan base = avx2_plan(k, pos, np, count, take);
    const WalkKind kind = walk_kind(k, base);
    Record& walk = walk_of[kind][nq];
    bool stream = false, settled = true;
    if (th.stream_qubits > 0 || nq < th.measure_qubits) {
        stream = th.stream_qubits > 0 && nq >= th.stream_qubits;
        if (th.report && nq >= th.measure_qubits && walk.load(std::memory_order_relaxed) == 0 && walk.exchange(kBusy) == 0)
            report_walk(nq, kind, stream, "stream_qubits");
    } else {
        std::uint8_t s;
        if (claim(walk, s)) {
            auto run = way_of(base);
            measure(walk, s, Way{base.steps, false, run}, Way{base.steps, true, run}, th.walk_times, walk_names,
                    [nq, kind](bool second, const char* why) { report_walk(nq, kind, second, why); });
            return;
        }
        stream = takes_second(s);
        settled = decided(s);
    }
    // An option's kernel walks as the gate would without it, but for blocks, and for a phase's
    // one pass, which walks plain loops unless streaming is forced (streaming doubled its time
    // on an Intel Xeon where it took a quarter off pairs).
    const auto streams = [&](const Avx2Plan& p) {
        return stream && !p.blocks && (p.shape != Avx2Plan::Diagonal || k.type != KT::Phase || th.stream_qubits > 0);
    };
    // Then the options, each measured only where what it stands on is settled: its time is
    // weighed against the gate as it would otherwise run.
    for (int f = 0; f < kFeatures; ++f) {
        const int q = options.qubit[f];
        if (q < 0) continue;
        if (!th.measure_options[f == kBlocks ? 0 : 1]) {
            take[f] = true;
            continue;
        }
        if (!settled || nq < th.measure_qubits) continue;  // below: the state sits in the caches
        Record& record = option_of[f][nq][q];
        std::uint8_t s;
        if (claim(record, s)) {
            const Avx2Plan without = avx2_plan(k, pos, np, count, take);
            take[f] = true;
            const Avx2Plan with = avx2_plan(k, pos, np, count, take);
            auto run0 = way_of(without);
            auto run1 = way_of(with);
            const u64 grain = f == kDense ? u64{1} << (pos[0] - 1) : 1;
            measure(record, s, Way{without.steps, streams(without), run0, grain}, Way{with.steps, streams(with), run1},
                    th.option_times, option_names,
                    [f, nq, q](bool second, const char* why) { report_option(Feature(f), nq, q, second, why); });
            return;
        }
        take[f] = takes_second(s);
        settled = decided(s);
    }
    const Avx2Plan plan = avx2_plan(k, pos, np, count, take);
    auto run = way_of(plan);
    walk_rest(Way{plan.steps, streams(plan), run}, 0, true);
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
        // Within the caches every walk is as fast: plain loops over the steps in order, no options.
        if (nq < thresholds().measure_qubits && thresholds().stream_qubits == 0) {
            static constexpr bool none[kFeatures] = {false, false, false};
            const Avx2Plan plan = avx2_plan(k, pos, np, count, none);
            avx2_apply(k, plan, a, pos, np, 0, plan.steps, 0, par, Walk::Cached);
            return;
        }
        beyond_caches(k, a, pos, np, count, nq, par);
        return;
    }
#endif
    scalar_apply(k, a, pos, np, count, par);
}

}  // namespace vx::sim
