// Diagonal runs: several diagonal operations applied in one pass over the state.
#include <vector>

#include "core/kernels.hpp"
#include "core/parallel.hpp"

namespace vx::sim {

namespace {

// Runs visit(i) for every amplitude index i of a state of n qubits whose bits `ones` are all
// 1, in parallel when `par`: a run whose operations all need those bits set leaves every other
// amplitude as it is, so its pass reads and writes only those blocks (a quarter of the state
// for controlled phases on two shared qubits).
template <class F>
void for_ones(u64 ones, int n, bool par, F&& visit) {
    int pos[64];
    const int k = bit_positions(ones, pos);
    prange(u64{1} << (n - k), par, [&](u64 lo, u64 hi) {
        if (k == 0) {
            for (u64 i = lo; i < hi; ++i) visit(i);
        } else {
            for (u64 i = lo; i < hi; ++i) visit(insert_zeros(i, pos, k) | ones);
        }
    });
}

// A diagonal run with several controlled terms as one table over the k qubits it touches:
// each term multiplies the entry of the set of qubits that must all be 1 for it to act, and
// a product over subsets (one pass per qubit, k 2^(k-1) products) gives every entry its
// whole phase. Then one pass over the state, instead of one test per term per amplitude
// (phase encodings of integer forms bring hundreds of such terms).
void apply_diagonal_table(const KOp* ks, std::size_t count, u64 used, u64 ones, cplx* a, int n, bool par) {
    int pos[64];
    const int kq = bit_positions(used, pos);
    auto compress = [&](u64 m) {
        u64 r = 0;
        for (int j = 0; j < kq; ++j) r |= ((m >> pos[j]) & 1) << j;
        return r;
    };
    const u64 size = u64{1} << kq;
    std::vector<cplx> table(size, cplx{1.0});
    cplx* d = table.data();
    for (std::size_t j = 0; j < count; ++j) {
        const KOp& k = ks[j];
        const u64 all = compress(k.cmask | (u64{1} << k.t));
        if (k.type == KT::Phase) {
            d[all] *= k.m[3];
        } else {  // unit-modulus entries: m[3] = m[0] * (m[3] / m[0])
            d[compress(k.cmask)] *= k.m[0];
            d[all] *= k.m[3] / k.m[0];
        }
    }
    for (int b = 0; b < kq; ++b) {
        const u64 bit = u64{1} << b;
        prange(size / 2, par, [=](u64 lo, u64 hi) {
            for (u64 j = lo; j < hi; ++j) {
                const u64 i0 = insert_zero(j, b);
                d[i0 | bit] *= d[i0];
            }
        });
    }
    if (kq == n) {
        for_ones(ones, n, par, [=](u64 i) { a[i] *= d[i]; });
        return;
    }
    // Table index of an amplitude: its touched bits, packed, looked up byte by byte.
    const int nbytes = (n + 7) / 8;
    std::vector<u64> lut(static_cast<std::size_t>(nbytes) * 256);
    for (int b = 0; b < nbytes; ++b)
        for (u64 v = 0; v < 256; ++v) lut[256 * b + v] = compress(v << (8 * b));
    const u64* lp = lut.data();
    for_ones(ones, n, par, [=](u64 i) {
        u64 key = 0;
        for (int b = 0; b < nbytes; ++b) key |= lp[256 * b + ((i >> (8 * b)) & 255)];
        a[i] *= d[key];
    });
}

}  // namespace

// Several diagonal operations in one pass. Uncontrolled single-qubit phases are folded into
// tables of 256 entries per byte of the index; controlled ones are tested per amplitude, or,
// when there are several, all go into one table over the qubits they touch.
void apply_diagonal_run(const KOp* ks, std::size_t count, cplx* a, int n, bool par) {
    u64 ones = ~u64{0};  // bits every operation of the run needs set
    {
        u64 used = 0;
        std::size_t controlled = 0;
        for (std::size_t j = 0; j < count; ++j) {
            used |= ks[j].qmask;
            controlled += ks[j].cmask != 0;
            ones &= diag_acts_where(ks[j]);
        }
        const Thresholds& th = thresholds();
        if (controlled >= static_cast<std::size_t>(th.diag_table_terms) && std::popcount(used) <= th.diag_table_qubits) {
            apply_diagonal_table(ks, count, used, ones, a, n, par);
            return;
        }
    }
    const int nbytes = (n + 7) / 8;
    std::vector<cplx> table(static_cast<std::size_t>(nbytes) * 256, cplx{1.0});
    std::vector<char> used(static_cast<std::size_t>(nbytes), 0);
    struct Term {
        u64 cmask, tbit;
        cplx d0, d1;
    };
    std::vector<Term> terms;
    for (std::size_t j = 0; j < count; ++j) {
        const KOp& k = ks[j];
        const cplx d0 = k.type == KT::Phase ? cplx{1.0} : k.m[0];
        if (k.cmask) {
            terms.push_back({k.cmask, u64{1} << k.t, d0, k.m[3]});
            continue;
        }
        const int b = k.t / 8, bit = k.t % 8;
        used[b] = 1;
        cplx* tb = table.data() + 256 * b;
        for (int v = 0; v < 256; ++v) tb[v] *= (v >> bit & 1) ? k.m[3] : d0;
    }
    std::vector<int> bytes;
    for (int b = 0; b < nbytes; ++b)
        if (used[b]) bytes.push_back(b);
    const cplx* tp = table.data();
    const int* bp = bytes.data();
    const int nb = static_cast<int>(bytes.size());
    const Term* te = terms.data();
    const std::size_t nt = terms.size();
    for_ones(ones, n, par, [=](u64 i) {
        cplx f = 1.0;
        for (int j = 0; j < nb; ++j) f *= tp[256 * bp[j] + ((i >> (8 * bp[j])) & 255)];
        for (std::size_t j = 0; j < nt; ++j) {
            const Term& d = te[j];
            if ((i & d.cmask) == d.cmask) f *= (i & d.tbit) ? d.d1 : d.d0;
        }
        a[i] *= f;
    });
}

}  // namespace vx::sim
