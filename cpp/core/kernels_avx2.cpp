// AVX2 gate kernels: two amplitudes per register.
#include "core/kernels.hpp"

#ifdef VX_X86
#include <immintrin.h>

#include "core/parallel.hpp"

namespace vx::sim {

const bool kHaveAvx2 = [] {
    __builtin_cpu_init();  // static initialisers may run before the compiler's own
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

namespace {

// Used when no touched qubit is qubit 0, so that the groups of steps i and i+1 lie next to
// each other in memory.

#define VX_AVX2 __attribute__((target("avx2,fma")))

// v * m for two complex numbers in v and one complex m given as broadcast (re, im).
VX_AVX2 inline __m256d cmul(__m256d v, __m256d mr, __m256d mi) {
    return _mm256_fmaddsub_pd(v, mr, _mm256_mul_pd(_mm256_permute_pd(v, 5), mi));
}

// NP > 0: that many touched qubits, known at compile time (the index arithmetic unrolls);
// NP == 0: `np` of them.
template <int NP>
VX_AVX2 void avx2_range(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi) {
    double* d = reinterpret_cast<double*>(a);
    const ZeroInserter<NP> insert_zeros(pos_in, np_in);
    const u64 tbit = u64{1} << k.t, cm = k.cmask;
    __m256d mr[4], mi[4];
    for (int j = 0; j < 4; ++j) {
        mr[j] = _mm256_set1_pd(k.m[j].real());
        mi[j] = _mm256_set1_pd(k.m[j].imag());
    }
    // i runs over pairs of steps: step 2i and 2i + 1.
    switch (k.type) {
        case KT::Mat:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(2 * i) | cm;
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, _mm256_add_pd(cmul(x0, mr[0], mi[0]), cmul(x1, mr[1], mi[1])));
                _mm256_storeu_pd(p1, _mm256_add_pd(cmul(x0, mr[2], mi[2]), cmul(x1, mr[3], mi[3])));
            }
            break;
        case KT::MatReal:  // real entries (H, RY, ...): two products per output
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(2 * i) | cm;
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, _mm256_fmadd_pd(x0, mr[0], _mm256_mul_pd(x1, mr[1])));
                _mm256_storeu_pd(p1, _mm256_fmadd_pd(x0, mr[2], _mm256_mul_pd(x1, mr[3])));
            }
            break;
        case KT::Diag:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(2 * i) | cm;
                double* p0 = d + 2 * i0;
                double* p1 = d + 2 * (i0 | tbit);
                _mm256_storeu_pd(p0, cmul(_mm256_loadu_pd(p0), mr[0], mi[0]));
                _mm256_storeu_pd(p1, cmul(_mm256_loadu_pd(p1), mr[3], mi[3]));
            }
            break;
        case KT::Phase:
            for (u64 i = lo; i < hi; ++i) {
                double* p1 = d + 2 * (insert_zeros(2 * i) | cm | tbit);
                _mm256_storeu_pd(p1, cmul(_mm256_loadu_pd(p1), mr[3], mi[3]));
            }
            break;
        case KT::Flip:
        case KT::Swap: {
            const u64 b0 = k.type == KT::Flip ? 0 : tbit;
            const u64 b1 = k.type == KT::Flip ? tbit : u64{1} << k.t2;
            for (u64 i = lo; i < hi; ++i) {
                const u64 b = insert_zeros(2 * i) | cm;
                double* p0 = d + 2 * (b | b0);
                double* p1 = d + 2 * (b | b1);
                const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
                _mm256_storeu_pd(p0, x1);
                _mm256_storeu_pd(p1, x0);
            }
            break;
        }
    }
}

// An operation whose target is qubit 0 (controls elsewhere): each register holds one pair
// (a[i0], a[i0 + 1]) of a group.
template <int NP>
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
            for (u64 i = lo; i < hi; ++i) {
                double* p = d + 2 * (insert_zeros(i) | cm);
                const __m256d x = _mm256_loadu_pd(p);
                const __m256d xs = _mm256_permute2f128_pd(x, x, 1);
                _mm256_storeu_pd(p, _mm256_add_pd(cmul(x, dr, di), cmul(xs, orr, oi)));
            }
            break;
        case KT::Diag:
        case KT::Phase:
            for (u64 i = lo; i < hi; ++i) {
                double* p = d + 2 * (insert_zeros(i) | cm);
                _mm256_storeu_pd(p, cmul(_mm256_loadu_pd(p), dr, di));
            }
            break;
        case KT::Flip:
            for (u64 i = lo; i < hi; ++i) {
                double* p = d + 2 * (insert_zeros(i) | cm);
                const __m256d x = _mm256_loadu_pd(p);
                _mm256_storeu_pd(p, _mm256_permute2f128_pd(x, x, 1));
            }
            break;
        case KT::Swap: break;  // never sent here (avx2_fits)
    }
}

}  // namespace

void avx2_apply(const KOp& k, cplx* a, const int* pos, int np, u64 count, bool par) {
    if (pos[0] >= 1) {
        prange(count / 2, par, [&](u64 lo, u64 hi) {
            switch (np) {
                case 1: avx2_range<1>(k, a, pos, np, lo, hi); break;
                case 2: avx2_range<2>(k, a, pos, np, lo, hi); break;
                case 3: avx2_range<3>(k, a, pos, np, lo, hi); break;
                default: avx2_range<0>(k, a, pos, np, lo, hi); break;
            }
        });
    } else {
        prange(count, par, [&](u64 lo, u64 hi) {
            switch (np) {
                case 1: avx2_q0<1>(k, a, pos, np, lo, hi); break;
                case 2: avx2_q0<2>(k, a, pos, np, lo, hi); break;
                case 3: avx2_q0<3>(k, a, pos, np, lo, hi); break;
                default: avx2_q0<0>(k, a, pos, np, lo, hi); break;
            }
        });
    }
}

}  // namespace vx::sim

#endif  // VX_X86
