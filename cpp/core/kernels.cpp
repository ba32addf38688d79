// The dispatching entry point of the gate kernels.
#include "core/kernels.hpp"

#include "core/thresholds.hpp"

namespace vx::sim {

void apply_kop(const KOp& k, cplx* a, int nq, bool par) {
    int pos[64];
    const int np = bit_positions(k.qmask, pos);
    const u64 count = (u64{1} << nq) >> np;  // groups of amplitudes to visit
#ifdef VX_X86
    static const bool avx2 = kHaveAvx2 && !thresholds().scalar;
    if (avx2 && avx2_fits(k, pos, count)) {
        avx2_apply(k, a, pos, np, count, par, nq >= thresholds().stream_qubits);
        return;
    }
#endif
    scalar_apply(k, a, pos, np, count, par);
}

}  // namespace vx::sim
