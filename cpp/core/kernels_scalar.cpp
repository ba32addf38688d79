// Portable gate kernels: one group of amplitudes per step.
#include <utility>

#include "core/kernels.hpp"
#include "core/parallel.hpp"

namespace vx::sim {

namespace {

// NP > 0: that many touched qubits, known at compile time (the index arithmetic unrolls);
// NP == 0: `np` of them.
template <int NP>
void scalar_range(const KOp& k, cplx* a, const int* pos_in, int np_in, u64 lo, u64 hi) {
    // zeros(i) spreads step i over the bits outside pos_in, giving its group's base index with
    // every touched qubit 0; cm then sets the controls, so only controlled groups are ever
    // visited.
    const ZeroInserter<NP> zeros(pos_in, np_in);
    const u64 tbit = u64{1} << k.t, cm = k.cmask;
    const cplx m0 = k.m[0], m1 = k.m[1], m2 = k.m[2], m3 = k.m[3];
    switch (k.type) {
        case KT::Mat:
        case KT::MatReal:
            for (u64 i = lo; i < hi; ++i) {
                // Example: t = 1, cmask = 4, pos = {1, 2}: step 1 gives base 1, then 1 | 4 = 5,
                // pairing a[5] with a[7].
                const u64 i0 = zeros(i) | cm;
                const cplx x0 = a[i0], x1 = a[i0 | tbit];
                // Both amplitudes are read before either is written, so each output uses the old
                // pair.
                a[i0] = m0 * x0 + m1 * x1;
                a[i0 | tbit] = m2 * x0 + m3 * x1;
            }
            break;
        case KT::Diag:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = zeros(i) | cm;
                a[i0] *= m0;
                a[i0 | tbit] *= m3;
            }
            break;
        case KT::Phase:
            // Only the target-1 amplitude is changed, since a phase's other entry is 1.
            for (u64 i = lo; i < hi; ++i) a[zeros(i) | cm | tbit] *= m3;
            break;
        case KT::Flip:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = zeros(i) | cm;
                std::swap(a[i0], a[i0 | tbit]);
            }
            break;
        case KT::Swap: {
            const u64 b1 = u64{1} << k.t2;
            for (u64 i = lo; i < hi; ++i) {
                const u64 b = zeros(i) | cm;
                // b has both traded qubits 0, so this trades the 10 and 01 amplitudes and leaves
                // 00 and 11 alone.
                std::swap(a[b | tbit], a[b | b1]);
            }
            break;
        }
    }
}

}  // namespace

// prange splits the count steps over threads when par; each piece picks an unrolled kernel for one
// to three touched qubits.
void scalar_apply(const KOp& k, cplx* a, const int* pos, int np, u64 count, bool par) {
    prange(count, par, [&](u64 lo, u64 hi) {
        switch (np) {
            case 1: scalar_range<1>(k, a, pos, np, lo, hi); break;
            case 2: scalar_range<2>(k, a, pos, np, lo, hi); break;
            case 3: scalar_range<3>(k, a, pos, np, lo, hi); break;
            default: scalar_range<0>(k, a, pos, np, lo, hi); break;
        }
    });
}

}  // namespace vx::sim
