// AVX2 gate kernels: two amplitudes per register.
#include "core/kernels.hpp"

#ifdef VX_X86
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/parallel.hpp"

namespace vx::sim {

const bool kHaveAvx2 = [] {
    __builtin_cpu_init();  // static initialisers may run before the compiler's own
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

namespace {

#define VX_AVX2 __attribute__((target("avx2,fma")))
// The step of a kernel loop. Forced inline: a streaming walk calls its step from five places,
// and GCC then leaves the larger steps out of line, a call per step with every operand reloaded
// from the closure, which held a phase on two high qubits to half the memory's rate.
#define VX_STEP __attribute__((target("avx2,fma"), always_inline))

// Software prefetch this many loop steps ahead (32 bytes per stream each: 3 KiB), at the very
// amplitudes those steps will touch. One thread cannot keep enough reads in flight to reach the
// memory's rate on its own, and the hardware prefetchers stop at every page boundary and lose
// the thread of the strided walks a gate makes (runs of 2^t amplitudes with gaps between).
constexpr u64 kAhead = 96;

// Steps near the end fetch past the state: a prefetch never faults, and the address is
// formed as an integer, not by pointer arithmetic beyond the array. Forced inline like the
// steps: left out of line, GCC takes a function that only prefetches for one without effects
// and drops the calls.
template <bool Stream>
VX_STEP inline void fetch(const double* d, u64 idx) {
    if constexpr (Stream)
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(d) + 16 * idx), _MM_HINT_T0);
}

// Runs step(i) for i in the columns [lo, hi) of a walk whose four places lie `spacing` steps
// apart: the steps lo + w * spacing + j for w in 0..3 and j in [0, hi - lo) (spacing 0: the
// steps [lo, hi) alone). Streaming takes the four places in turn: a thread walking several
// distant places in memory keeps more reads in flight than one sequential walk does (a quarter
// to a third more memory rate on one core of an Intel Xeon; on AMD EPYC they cost 3-8x, so each
// process measures which walk to take, kernels.cpp); plain loops take them one after another.
template <bool Stream, class F>
VX_AVX2 __attribute__((always_inline)) inline void walks(u64 lo, u64 hi, u64 spacing, F&& step) {
    if (spacing == 0) {
        for (u64 i = lo; i < hi; ++i) step(i);
    } else if constexpr (Stream) {
        for (u64 i = lo; i < hi; ++i) {
            step(i);
            step(i + spacing);
            step(i + 2 * spacing);
            step(i + 3 * spacing);
        }
    } else {
        for (u64 w = 0; w < 4 * spacing; w += spacing)
            for (u64 i = lo; i < hi; ++i) step(w + i);
    }
}

// Runs op(p0, p1) on the register pairs of the steps [lo, hi) block by block: a block of up to
// kBlockSteps steps whose first registers (at `first(i)`, of the pair's side b0) lie next to
// each other, copied to a buffer, changed there beside their partners (side b1) in place, and
// copied back. The state is then read and written in runs of kilobytes on each side. Pairs
// walked step by step instead run at a fraction of the memory's rate where their two sides are
// a few kilobytes apart (they compete for the same first level cache sets and store buffer
// slots) or hundreds of megabytes apart (the same memory banks, a row opened for each access):
// a quarter of it on an AMD EPYC, a third to a half where they are 4 KiB apart.
constexpr u64 kBlockSteps = 256;  // 8 KiB of registers per side

template <class First, class Op>
VX_AVX2 __attribute__((always_inline)) inline void blocks(double* d, u64 lo, u64 hi, u64 run_steps, u64 b0, u64 b1,
                                                          First&& first, Op&& op) {
    alignas(64) double buf[4 * kBlockSteps];
    for (u64 i = lo; i < hi;) {
        const u64 end = std::min({hi, (i / run_steps + 1) * run_steps, i + kBlockSteps});
        const u64 n = end - i, base = first(i);
        double* p0 = d + 2 * (base | b0);
        double* p1 = d + 2 * (base | b1);
        std::memcpy(buf, p0, 32 * n);
        for (u64 j = 0; j < n; ++j) op(buf + 4 * j, p1 + 4 * j);
        std::memcpy(p0, buf, 32 * n);
        i = end;
    }
}

// v * m for two complex numbers in v and one complex m given as broadcast (re, im).
VX_AVX2 inline __m256d cmul(__m256d v, __m256d mr, __m256d mi) {
    return _mm256_fmaddsub_pd(v, mr, _mm256_mul_pd(_mm256_permute_pd(v, 5), mi));
}

// Keeps the low amplitude of `old` (bit 0 clear) and takes the high one from `now`: an
// operation controlled on qubit 0 changes only the amplitudes whose bit 0 is set.
template <bool Ctl0>
VX_AVX2 inline __m256d keep_low(__m256d old, __m256d now) {
    if constexpr (Ctl0) return _mm256_blend_pd(old, now, 0xC);
    return now;
}

// Steps i pair the groups of two neighbouring amplitudes: no touched qubit among pos_in is
// qubit 0. Ctl0: the operation is also controlled on qubit 0 (not among pos_in, not in k.cmask).
// NP > 0: that many touched qubits, known at compile time (the index arithmetic unrolls);
// NP == 0: `np` of them. Walk::Blocks only for pairs (not a phase, which has none).
template <int NP, bool Ctl0, Walk W, bool Gaps>
VX_AVX2 void avx2_range(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi, u64 spacing) {
    constexpr bool kS = W == Walk::Stream;
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 tbit = u64{1} << k.t, cm = k.cmask & ~u64{Ctl0};
    __m256d mr[4], mi[4];
    for (int j = 0; j < 4; ++j) {
        mr[j] = _mm256_set1_pd(k.m[j].real());
        mi[j] = _mm256_set1_pd(k.m[j].imag());
    }
    // The two sides of a pair: the target's 0 and 1, or the two qubits a swap trades.
    const u64 b0 = k.type == KT::Swap ? tbit : 0;
    const u64 b1 = k.type == KT::Swap ? u64{1} << k.t2 : tbit;
    const u64 low = u64{1} << pos_in[0];
    const auto pairs = [&](auto&& op) VX_STEP {
        if constexpr (W == Walk::Blocks) {
            blocks(d, lo, hi, u64{1} << (pos_in[0] - 1), b0, b1, [&](u64 i) VX_STEP { return insert_zeros(2 * i) | cm; },
                   op);
        } else {
            walks<kS>(lo, hi, spacing, [&](u64 i) VX_STEP {
                const u64 i0 = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
                fetch<kS>(d, f | b0);
                fetch<kS>(d, f | b1);
                if constexpr (Gaps) {  // the lines between the changed runs too (Avx2Plan::gaps)
                    fetch<true>(d, (i0 | b0) ^ low);
                    fetch<true>(d, (i0 | b1) ^ low);
                }
                op(d + 2 * (i0 | b0), d + 2 * (i0 | b1));
            });
        }
    };
    switch (k.type) {
        case KT::Mat:
            pairs([=](double* p0, double* p1) VX_STEP {
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                const __m256d y0 = _mm256_add_pd(cmul(x0, mr[0], mi[0]), cmul(x1, mr[1], mi[1]));
                const __m256d y1 = _mm256_add_pd(cmul(x0, mr[2], mi[2]), cmul(x1, mr[3], mi[3]));
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, y0));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, y1));
            });
            break;
        case KT::MatReal:  // real entries (H, RY, ...): two products per output
            pairs([=](double* p0, double* p1) VX_STEP {
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                const __m256d y0 = _mm256_fmadd_pd(x0, mr[0], _mm256_mul_pd(x1, mr[1]));
                const __m256d y1 = _mm256_fmadd_pd(x0, mr[2], _mm256_mul_pd(x1, mr[3]));
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, y0));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, y1));
            });
            break;
        case KT::Diag:  // controlled on qubit 0 (otherwise diagonal_pass)
            pairs([=](double* p0, double* p1) VX_STEP {
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, cmul(x0, mr[0], mi[0])));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, cmul(x1, mr[3], mi[3])));
            });
            break;
        case KT::Flip:
        case KT::Swap:
            pairs([=](double* p0, double* p1) VX_STEP {
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, x1));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, x0));
            });
            break;
        case KT::Phase:
            if constexpr (W != Walk::Blocks) {
                // Only the blocks where all the phase's qubits are 1 (its lowest qubit is 1 or
                // from dense_phase on; in between, diagonal_pass).
                walks<kS>(lo, hi, spacing, [&](u64 i) VX_STEP {
                    fetch<kS>(d, insert_zeros(2 * (i + kAhead)) | cm | tbit);
                    double* p1 = d + 2 * (insert_zeros(2 * i) | cm | tbit);
                    const __m256d x1 = _mm256_loadu_pd(p1);
                    _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, cmul(x1, mr[3], mi[3])));
                });
            }
            break;
    }
}

// A diagonal operation as one sequential pass over the registers whose bits `cm` are all 1
// (pos_in: their positions), each multiplied by the operation's entry for its bit `sel`: a
// diagonal gate has no pairs to walk. For a phase (entry 1 where `sel` is 0) the registers it
// leaves alone are only read, so that the pass stays one sequential stream where the changed
// runs are a few lines long (a phase whose lowest qubit is 2 to dense_phase); it writes only
// the changed lines.
template <int NP, bool Stream>
VX_AVX2 void diagonal_pass(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 cm, u64 sel, u64 lo, u64 hi,
                           u64 spacing) {
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const __m256d r0 = _mm256_set1_pd(k.m[0].real()), i0 = _mm256_set1_pd(k.m[0].imag());
    const __m256d r1 = _mm256_set1_pd(k.m[3].real()), i1 = _mm256_set1_pd(k.m[3].imag());
    if (k.type != KT::Phase) {
        walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
            fetch<Stream>(d, insert_zeros(2 * (i + kAhead)) | cm);
            const u64 idx = insert_zeros(2 * i) | cm;
            const bool one = (idx & sel) != 0;
            double* p = d + 2 * idx;
            _mm256_storeu_pd(p, cmul(_mm256_loadu_pd(p), one ? r1 : r0, one ? i1 : i0));
        });
    } else if (sel <= 8) {
        // Changed and unchanged lines take turns (one or two lines each): every line is
        // written, the unchanged ones as they were, which runs at the rate of a plain pass.
        walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
            fetch<Stream>(d, insert_zeros(2 * (i + kAhead)) | cm);
            const u64 idx = insert_zeros(2 * i) | cm;
            double* p = d + 2 * idx;
            const __m256d x = _mm256_loadu_pd(p);
            const __m256d keep = _mm256_castsi256_pd(_mm256_set1_epi64x((idx & sel) ? 0 : -1));
            _mm256_storeu_pd(p, _mm256_blendv_pd(cmul(x, r1, i1), x, keep));
        });
    } else {
        // Runs of lines: the unchanged ones are read (a load that goes nowhere: a prefetch may
        // be dropped), so that the reads stay one sequential stream, and not written.
        __m256d sink = _mm256_setzero_pd();
        walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
            fetch<Stream>(d, insert_zeros(2 * (i + kAhead)) | cm);
            const u64 idx = insert_zeros(2 * i) | cm;
            double* p = d + 2 * idx;
            if (idx & sel) _mm256_storeu_pd(p, cmul(_mm256_loadu_pd(p), r1, i1));
            else sink = _mm256_or_pd(sink, _mm256_loadu_pd(p));
        });
        asm volatile("" : : "x"(sink));
    }
}

// A swap of qubit 0 with qubit `other` >= 1 (controls elsewhere; pos_in: the touched qubits
// but qubit 0): the registers at b and b | 2^other hold (b, b|1) and (b|2^other, b|2^other|1),
// and the swap trades their high and low halves.
template <int NP, Walk W>
VX_AVX2 void avx2_swap0(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi, u64 spacing) {
    constexpr bool kS = W == Walk::Stream;
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 cm = k.cmask, obit = u64{1} << (k.t == 0 ? k.t2 : k.t);
    const auto op = [](double* p0, double* p1) VX_STEP {
        const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
        _mm256_storeu_pd(p0, _mm256_permute2f128_pd(x0, x1, 0x20));
        _mm256_storeu_pd(p1, _mm256_permute2f128_pd(x0, x1, 0x31));
    };
    if constexpr (W == Walk::Blocks) {
        blocks(d, lo, hi, u64{1} << (pos_in[0] - 1), 0, obit, [&](u64 i) VX_STEP { return insert_zeros(2 * i) | cm; },
               op);
    } else {
        walks<kS>(lo, hi, spacing, [&](u64 i) VX_STEP {
            const u64 b = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
            fetch<kS>(d, f);
            fetch<kS>(d, f | obit);
            op(d + 2 * b, d + 2 * (b | obit));
        });
    }
}

// An operation whose target is qubit 0 (controls elsewhere): each register holds one pair
// (a[i0], a[i0 + 1]) of a group.
template <int NP, bool Stream>
VX_AVX2 void avx2_q0(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi, u64 spacing) {
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 cm = k.cmask;
    const cplx m0 = k.type == KT::Phase ? cplx{1.0} : k.m[0];
    const __m256d dr = _mm256_setr_pd(m0.real(), m0.real(), k.m[3].real(), k.m[3].real());
    const __m256d di = _mm256_setr_pd(m0.imag(), m0.imag(), k.m[3].imag(), k.m[3].imag());
    const __m256d orr = _mm256_setr_pd(k.m[1].real(), k.m[1].real(), k.m[2].real(), k.m[2].real());
    const __m256d oi = _mm256_setr_pd(k.m[1].imag(), k.m[1].imag(), k.m[2].imag(), k.m[2].imag());
    switch (k.type) {
        case KT::Mat:
        case KT::MatReal:
            walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
                fetch<Stream>(d, insert_zeros(i + kAhead) | cm);
                double* p = d + 2 * (insert_zeros(i) | cm);
                const __m256d x = _mm256_loadu_pd(p);
                const __m256d xs = _mm256_permute2f128_pd(x, x, 1);
                _mm256_storeu_pd(p, _mm256_add_pd(cmul(x, dr, di), cmul(xs, orr, oi)));
            });
            break;
        case KT::Diag:
        case KT::Phase:
            walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
                fetch<Stream>(d, insert_zeros(i + kAhead) | cm);
                double* p = d + 2 * (insert_zeros(i) | cm);
                _mm256_storeu_pd(p, cmul(_mm256_loadu_pd(p), dr, di));
            });
            break;
        case KT::Flip:
            walks<Stream>(lo, hi, spacing, [&](u64 i) VX_STEP {
                fetch<Stream>(d, insert_zeros(i + kAhead) | cm);
                double* p = d + 2 * (insert_zeros(i) | cm);
                const __m256d x = _mm256_loadu_pd(p);
                _mm256_storeu_pd(p, _mm256_permute2f128_pd(x, x, 1));
            });
            break;
        case KT::Swap: break;  // never sent here (avx2_swap0)
    }
}

// kern(std::integral_constant<int, NP>) with NP = np when it is 1 to 3, 0 (any) otherwise.
template <class K>
void by_np(int np, K&& kern) {
    switch (np) {
        case 1: kern(std::integral_constant<int, 1>{}); break;
        case 2: kern(std::integral_constant<int, 2>{}); break;
        case 3: kern(std::integral_constant<int, 3>{}); break;
        default: kern(std::integral_constant<int, 0>{}); break;
    }
}

}  // namespace

Avx2Options avx2_options(const KOp& k, const int* pos) {
    Avx2Options o;
    const Thresholds& th = thresholds();
    const bool ctl0 = (k.cmask & 1) != 0, swap0 = pos[0] == 0 && !ctl0 && k.type == KT::Swap;
    if (pos[0] == 0 && !ctl0 && !swap0) return o;  // a target on qubit 0: a register per pair
    if (k.type == KT::Diag) return o;              // one pass over what it changes, always
    if (k.type == KT::Phase) {
        if (pos[0] >= 2 && pos[0] <= th.dense_phase) o.qubit[kDense] = pos[0];
        return o;
    }
    // The lowest qubit of a pair's runs, and the bits its two sides differ in.
    const int low = pos[0] == 0 ? pos[1] : pos[0];
    const u64 sides = k.type == KT::Swap ? (u64{1} << k.t) | (u64{1} << k.t2) : u64{1} << k.t;
    // Changed runs of one to eight lines with gaps as long between them (the lowest touched
    // qubit from 2 to 5, a control or a qubit a swap trades): reading the lines in the gaps
    // as well keeps the reads one sequential stream on each side. A swap with qubit 0 has no
    // such kernel.
    if (!swap0 && low >= 2 && low <= std::min(5, th.dense_phase) && ((u64{1} << low) & sides) != sides)
        o.qubit[kGaps] = low;
    // Steps of a run of registers lying next to each other: from 16 (512 bytes a side) a block
    // is worth its copies. The distance of a pair's two sides: the farther side's bit.
    const int far = k.type == KT::Swap ? std::max(k.t, k.t2) : k.t;
    if (low >= 5 && ((far >= th.near_pairs[0] && far <= th.near_pairs[1]) || far >= th.far_pairs))
        o.qubit[kBlocks] = far;
    return o;
}

Avx2Plan avx2_plan(const KOp& k, const int* pos, int np, u64 count, const bool take[kFeatures]) {
    Avx2Plan p;
    p.seq_np = 0;
    p.seq_cm = p.sel = 0;
    p.blocks = p.gaps = false;
    if (pos[0] >= 1 && (k.type == KT::Diag || (k.type == KT::Phase && take[kDense]))) {
        p.shape = Avx2Plan::Diagonal;
        // A phase: every qubit but its lowest must be 1, which picks the entry; any other
        // diagonal operation: its controls, and the target picks.
        const int pick = k.type == KT::Phase ? pos[0] : k.t;
        for (int j = 0; j < np; ++j)
            if (pos[j] != pick) p.seq_pos[p.seq_np++] = pos[j];
        p.sel = u64{1} << pick;
        p.seq_cm = (k.type == KT::Phase ? k.qmask : k.cmask) & ~p.sel;
        p.steps = count;
        return p;
    }
    if (pos[0] >= 1) p.shape = Avx2Plan::Pairs;
    else if (k.cmask & 1) p.shape = Avx2Plan::Ctl0Pairs;
    else if (k.type == KT::Swap) p.shape = Avx2Plan::Swap0;
    else p.shape = Avx2Plan::Q0;
    p.steps = p.shape == Avx2Plan::Pairs ? count / 2 : count;
    // A block reads its runs whole: no gaps between them.
    p.blocks = take[kBlocks] && p.shape != Avx2Plan::Q0 && k.type != KT::Phase;
    p.gaps = take[kGaps] && !p.blocks && (p.shape == Avx2Plan::Pairs || p.shape == Avx2Plan::Ctl0Pairs);
    return p;
}

void avx2_apply(const KOp& k, const Avx2Plan& p, cplx* a, const int* pos, int np, u64 lo, u64 hi, u64 spacing, bool par,
                Walk walk) {
    if (walk == Walk::Blocks && spacing != 0) {  // a measuring part: the four places in turn
        for (u64 w = 0; w < 4 * spacing; w += spacing) avx2_apply(k, p, a, pos, np, lo + w, hi + w, 0, par, walk);
        return;
    }
    auto run = [&](auto W) {
        constexpr Walk kW = decltype(W)::value;
        constexpr bool kS = kW == Walk::Stream;
        const auto steps = [&](auto&& kern) { prange(hi - lo, par, [&](u64 l, u64 h) { kern(lo + l, lo + h); }); };
        switch (p.shape) {
            case Avx2Plan::Diagonal:
                if constexpr (kW != Walk::Blocks)
                    steps([&](u64 l, u64 h) {
                        by_np(p.seq_np, [&](auto N) {
                            diagonal_pass<decltype(N)::value, kS>(k, a, p.seq_pos, p.seq_np, p.seq_cm, p.sel, l, h, spacing);
                        });
                    });
                break;
            case Avx2Plan::Pairs:
            case Avx2Plan::Ctl0Pairs: {
                // Controlled on qubit 0: the register pairs of the operation without that control,
                // with their low halves kept; one step per group. The reads of the gaps in a
                // kernel of their own: a test in the loop, or both loops in one kernel, held a
                // gate on qubit 4 to half its speed.
                const bool c0 = p.shape == Avx2Plan::Ctl0Pairs;
                // Every combination runs a kernel: blocks read whole runs, so they have no gaps.
                const bool gaps = p.gaps && kW != Walk::Blocks;
                steps([&](u64 l, u64 h) {
                    by_np(np - c0, [&](auto N) {
                        constexpr int kN = decltype(N)::value;
                        if (!c0 && !gaps) avx2_range<kN, false, kW, false>(k, a, pos, np, l, h, spacing);
                        else if (c0 && !gaps) avx2_range<kN, true, kW, false>(k, a, pos + 1, np - 1, l, h, spacing);
                        else if constexpr (kW != Walk::Blocks) {
                            if (!c0) avx2_range<kN, false, kW, true>(k, a, pos, np, l, h, spacing);
                            else avx2_range<kN, true, kW, true>(k, a, pos + 1, np - 1, l, h, spacing);
                        }
                    });
                });
                break;
            }
            case Avx2Plan::Swap0:
                steps([&](u64 l, u64 h) {
                    by_np(np - 1, [&](auto N) { avx2_swap0<decltype(N)::value, kW>(k, a, pos + 1, np - 1, l, h, spacing); });
                });
                break;
            case Avx2Plan::Q0:
                if constexpr (kW != Walk::Blocks)
                    steps([&](u64 l, u64 h) {
                        by_np(np, [&](auto N) { avx2_q0<decltype(N)::value, kS>(k, a, pos, np, l, h, spacing); });
                    });
                break;
        }
    };
    switch (walk) {
        case Walk::Cached:  // the plan leaves out what only pays beyond the caches
        case Walk::Plain: run(std::integral_constant<Walk, Walk::Plain>{}); break;
        case Walk::Stream: run(std::integral_constant<Walk, Walk::Stream>{}); break;
        case Walk::Blocks: run(std::integral_constant<Walk, Walk::Blocks>{}); break;
    }
}

}  // namespace vx::sim

#endif  // VX_X86
