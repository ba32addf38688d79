// AVX2 gate kernels: two amplitudes per register.
#include "core/kernels.hpp"

#ifdef VX_X86
#include <immintrin.h>

#include <cstdint>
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

// Runs step(i) for i in [lo, hi) as four interleaved walks over the quarters of the range: a
// thread walking several distant places in memory keeps more reads in flight than one
// sequential walk does (a quarter to a third more memory rate on one core of an Intel Xeon; on
// AMD EPYC they cost 3-8x, so each process measures which walk to take, kernels.cpp).
template <bool Stream, class F>
VX_AVX2 __attribute__((always_inline)) inline void walks(u64 lo, u64 hi, F&& step) {
    if constexpr (Stream) {
        const u64 q = (hi - lo) / 4;
        for (u64 j = 0; j < q; ++j) {
            step(lo + j);
            step(lo + q + j);
            step(lo + 2 * q + j);
            step(lo + 3 * q + j);
        }
        lo += 4 * q;
    }
    for (u64 i = lo; i < hi; ++i) step(i);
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
// NP == 0: `np` of them.
template <int NP, bool Ctl0, bool Stream>
VX_AVX2 void avx2_range(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi) {
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 tbit = u64{1} << k.t, cm = k.cmask & ~u64{Ctl0};
    __m256d mr[4], mi[4];
    for (int j = 0; j < 4; ++j) {
        mr[j] = _mm256_set1_pd(k.m[j].real());
        mi[j] = _mm256_set1_pd(k.m[j].imag());
    }
    switch (k.type) {
        case KT::Mat:
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                const u64 i0 = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
                fetch<Stream>(d, f);
                fetch<Stream>(d, f | tbit);
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                const __m256d y0 = _mm256_add_pd(cmul(x0, mr[0], mi[0]), cmul(x1, mr[1], mi[1]));
                const __m256d y1 = _mm256_add_pd(cmul(x0, mr[2], mi[2]), cmul(x1, mr[3], mi[3]));
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, y0));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, y1));
            });
            break;
        case KT::MatReal:  // real entries (H, RY, ...): two products per output
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                const u64 i0 = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
                fetch<Stream>(d, f);
                fetch<Stream>(d, f | tbit);
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                const __m256d y0 = _mm256_fmadd_pd(x0, mr[0], _mm256_mul_pd(x1, mr[1]));
                const __m256d y1 = _mm256_fmadd_pd(x0, mr[2], _mm256_mul_pd(x1, mr[3]));
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, y0));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, y1));
            });
            break;
        case KT::Diag:
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                const u64 i0 = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
                fetch<Stream>(d, f);
                fetch<Stream>(d, f | tbit);
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, cmul(x0, mr[0], mi[0])));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, cmul(x1, mr[3], mi[3])));
            });
            break;
        case KT::Phase: {
            // Only the blocks where all the phase's qubits are 1. With the lowest on qubit 2
            // or 3, those are runs of one or two cache lines between gaps as long: fetching
            // the unchanged lines too keeps the reads one sequential stream, which costs less
            // than the broken pattern, so such a phase reads every line of the blocks its
            // other qubits select (and writes only the changed ones).
            const bool both = k.t <= 3;
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                const u64 f = insert_zeros(2 * (i + kAhead)) | cm;
                if (both) fetch<Stream>(d, f);
                fetch<Stream>(d, f | tbit);
                double* p1 = d + 2 * (insert_zeros(2 * i) | cm | tbit);
                const __m256d x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, cmul(x1, mr[3], mi[3])));
            });
            break;
        }
        case KT::Flip:
        case KT::Swap: {
            const u64 b0 = k.type == KT::Flip ? 0 : tbit;
            const u64 b1 = k.type == KT::Flip ? tbit : u64{1} << k.t2;
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                const u64 b = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
                fetch<Stream>(d, f | b0);
                fetch<Stream>(d, f | b1);
                double* p0 = d + 2 * (b | b0);
                double* p1 = d + 2 * (b | b1);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, keep_low<Ctl0>(x0, x1));
                _mm256_storeu_pd(p1, keep_low<Ctl0>(x1, x0));
            });
            break;
        }
    }
}

// A swap of qubit 0 with qubit `other` >= 1 (controls elsewhere; pos_in: the touched qubits
// but qubit 0): the registers at b and b | 2^other hold (b, b|1) and (b|2^other, b|2^other|1),
// and the swap trades their high and low halves.
template <int NP, bool Stream>
VX_AVX2 void avx2_swap0(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi) {
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 cm = k.cmask, obit = u64{1} << (k.t == 0 ? k.t2 : k.t);
    walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
        const u64 b = insert_zeros(2 * i) | cm, f = insert_zeros(2 * (i + kAhead)) | cm;
        fetch<Stream>(d, f);
        fetch<Stream>(d, f | obit);
        double* p0 = d + 2 * b;
        double* p1 = d + 2 * (b | obit);
        const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
        _mm256_storeu_pd(p0, _mm256_permute2f128_pd(x0, x1, 0x20));
        _mm256_storeu_pd(p1, _mm256_permute2f128_pd(x0, x1, 0x31));
    });
}

// An operation whose target is qubit 0 (controls elsewhere): each register holds one pair
// (a[i0], a[i0 + 1]) of a group.
template <int NP, bool Stream>
VX_AVX2 void avx2_q0(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi) {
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
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                fetch<Stream>(d, insert_zeros(i + kAhead) | cm);
                double* p = d + 2 * (insert_zeros(i) | cm);
                const __m256d x = _mm256_loadu_pd(p);
                const __m256d xs = _mm256_permute2f128_pd(x, x, 1);
                _mm256_storeu_pd(p, _mm256_add_pd(cmul(x, dr, di), cmul(xs, orr, oi)));
            });
            break;
        case KT::Diag:
        case KT::Phase:
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
                fetch<Stream>(d, insert_zeros(i + kAhead) | cm);
                double* p = d + 2 * (insert_zeros(i) | cm);
                _mm256_storeu_pd(p, cmul(_mm256_loadu_pd(p), dr, di));
            });
            break;
        case KT::Flip:
            walks<Stream>(lo, hi, [&](u64 i) VX_STEP {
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

void avx2_apply(const KOp& k, cplx* a, const int* pos, int np, u64 lo, u64 hi, bool par, bool stream) {
    auto run = [&](auto S) {
        constexpr bool kS = decltype(S)::value;
        const auto steps = [&](auto&& kern) { prange(hi - lo, par, [&](u64 l, u64 h) { kern(lo + l, lo + h); }); };
        if (pos[0] >= 1) {
            steps([&](u64 l, u64 h) {
                by_np(np, [&](auto N) { avx2_range<decltype(N)::value, false, kS>(k, a, pos, np, l, h); });
            });
        } else if (k.cmask & 1) {
            // Controlled on qubit 0: the register pairs of the operation without that control,
            // with their low halves kept; one step per group.
            steps([&](u64 l, u64 h) {
                by_np(np - 1, [&](auto N) { avx2_range<decltype(N)::value, true, kS>(k, a, pos + 1, np - 1, l, h); });
            });
        } else if (k.type == KT::Swap) {
            steps([&](u64 l, u64 h) {
                by_np(np - 1, [&](auto N) { avx2_swap0<decltype(N)::value, kS>(k, a, pos + 1, np - 1, l, h); });
            });
        } else {
            steps([&](u64 l, u64 h) {
                by_np(np, [&](auto N) { avx2_q0<decltype(N)::value, kS>(k, a, pos, np, l, h); });
            });
        }
    };
    if (stream) run(std::true_type{});
    else run(std::false_type{});
}

}  // namespace vx::sim

#endif  // VX_X86
