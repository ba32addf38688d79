// Fusion and execution plan.
//
// A circuit is first lowered to kernel operations: single-qubit gates that follow each other
// on a qubit (with nothing else touching it in between) are multiplied into one 2x2 matrix,
// controls become a bit mask, and each operation is classified by the shape of its matrix.
// On large states, runs of operations that act on low qubits only are applied block by
// block, so each block stays in the core's cache while the whole run is applied to it,
// instead of streaming the state through memory once per gate.
#include "core/plan.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/simulator.hpp"

namespace vx::sim {

u64 control_mask(const Op& op) {
    u64 m = 0;
    switch (op.kind) {
        case Kind::CNOT:
        case Kind::CZ:
        case Kind::CR: m |= u64{1} << op.qubits[0]; break;
        case Kind::TOFFOLI: m |= (u64{1} << op.qubits[0]) | (u64{1} << op.qubits[1]); break;
        default: break;
    }
    for (int q : op.controls) m |= u64{1} << q;
    return m;
}

bool make_kop(const Mat2& m, int t, u64 cmask, KOp& k) {
    k.t = t;
    k.cmask = cmask;
    k.qmask = cmask | (u64{1} << t);
    for (int j = 0; j < 4; ++j) k.m[j] = m[j];
    if (m[1] == 0.0 && m[2] == 0.0) {
        if (m[0] == 1.0 && m[3] == 1.0) return false;
        k.type = m[0] == 1.0 ? KT::Phase : KT::Diag;
    } else if (m[0] == 0.0 && m[3] == 0.0 && m[1] == 1.0 && m[2] == 1.0) {
        k.type = KT::Flip;
    } else {
        bool real = true;
        for (int j = 0; j < 4; ++j) real = real && m[j].imag() == 0.0;
        k.type = real ? KT::MatReal : KT::Mat;
    }
    return true;
}

KOp swap_kop(int qa, int qb, u64 cmask) {
    KOp k;
    k.type = KT::Swap;
    k.t = qa;
    k.t2 = qb;
    k.cmask = cmask;
    k.qmask = cmask | (u64{1} << qa) | (u64{1} << qb);
    return k;
}

namespace {

// Fewer qubits than this: the whole state is one cache block. Larger states are split into
// blocks of this many qubits (1 MiB) for runs of low-qubit operations.
constexpr int kBlockQubits = 16;
// Sub-blocks of this many qubits (32 KiB) fit the first level cache.
constexpr int kL1Qubits = 11;
// Smallest state whose sub-blocks are spread over threads.
constexpr int kParallelQubits = 17;

Mat2 mat_mul(const Mat2& x, const Mat2& y) {  // x * y: y acts first
    return {x[0] * y[0] + x[1] * y[2], x[0] * y[1] + x[1] * y[3], x[2] * y[0] + x[3] * y[2],
            x[2] * y[1] + x[3] * y[3]};
}

// Lowers ops to kernel operations, fusing consecutive single-qubit gates per qubit.
void lower(const Op* ops, std::size_t nops, bool skip_measure, int n, std::vector<KOp>& out) {
    out.clear();
    out.reserve(nops);
    if (n > kMaxQubits) throw MemoryError("a state of " + std::to_string(n) + " qubits is too large to simulate");
    Mat2 pend[kMaxQubits];
    char has[kMaxQubits] = {};
    auto flush = [&](int q) {
        if (!has[q]) return;
        has[q] = 0;
        KOp k;
        if (make_kop(pend[q], q, 0, k)) out.push_back(k);
    };
    auto flush_mask = [&](u64 m) {
        while (m) {
            flush(std::countr_zero(m));
            m &= m - 1;
        }
    };
    for (std::size_t j = 0; j < nops; ++j) {
        const Op& op = ops[j];
        if (op.is_noop()) continue;
        if (op.kind == Kind::MEASURE) {
            if (skip_measure) continue;
            throw ValueError("measurements cannot be applied to a state vector");
        }
        const u64 cmask = control_mask(op);
        if (op.kind == Kind::SWAP) {
            const KOp k = swap_kop(op.qubits[0], op.qubits[1], cmask);
            flush_mask(k.qmask);
            out.push_back(k);
            continue;
        }
        const int t = op.target();
        if (cmask == 0) {
            const Mat2 m = op.matrix();
            pend[t] = has[t] ? mat_mul(m, pend[t]) : m;
            has[t] = 1;
            continue;
        }
        flush_mask(cmask | (u64{1} << t));
        KOp k;
        if (make_kop(op.matrix(), t, cmask, k)) out.push_back(k);
    }
    for (int q = 0; q < n; ++q) flush(q);
}

// Cache levels, outermost first: blocks of 2^16 amplitudes (1 MiB, the second level
// cache) and within them 2^11 (32 KiB, the first level).
constexpr int kLevels[] = {kBlockQubits, kL1Qubits};
constexpr int kNumLevels = 2;

// Runs cnt kernel operations, all on qubits below nq, on the block of nq qubits at `a`, on
// this thread. Runs of operations on qubits below the next cache level go block by block of
// that level, so each block stays in cache while the whole run is applied to it.
void run_level(const KOp* ks, std::size_t cnt, cplx* a, int nq, int level) {
    while (level < kNumLevels && nq <= kLevels[level]) ++level;
    if (level == kNumLevels) {
        for (std::size_t r = 0; r < cnt; ++r) apply_kop(ks[r], a, nq, false);
        return;
    }
    const int bq = kLevels[level];
    const u64 low = (u64{1} << bq) - 1;
    std::size_t i = 0;
    while (i < cnt) {
        std::size_t j = i;
        while (j < cnt && (ks[j].qmask & ~low) == 0) ++j;
        if (j - i >= 2) {
            const u64 blocks = u64{1} << (nq - bq);
            for (u64 b = 0; b < blocks; ++b) run_level(ks + i, j - i, a + (b << bq), bq, level + 1);
            i = j;
            continue;
        }
        if (level == 0 && is_diag(ks[i])) {  // diagonal operations on high qubits: one pass
            while (j < cnt && is_diag(ks[j])) ++j;
            if (j - i >= 2) {
                apply_diagonal_run(ks + i, j - i, a, nq, false);
                i = j;
                continue;
            }
        }
        apply_kop(ks[i], a, nq, false);
        ++i;
    }
}

// Runs kernel operations on the whole state of n qubits. With T threads the state is cut
// into T parts by its top ceil(log2 T) qubits: a run of operations on the qubits below goes
// part by part, each thread through the whole run on its own part with no barrier between
// operations. Only operations on the top qubits are spread over the threads one at a time.
// Barriers are what a busy machine punishes: a thread that the system preempts holds up
// every other thread at the next one.
void execute(const std::vector<KOp>& ks, cplx* a, int n) {
    const std::size_t nk = ks.size();
    const int threads = max_threads();
    if (threads <= 1 || n < kParallelQubits) {
        run_level(ks.data(), nk, a, n, 0);
        return;
    }
    int split = 0;
    while ((1 << split) < threads) ++split;
    const int part = std::max(n - split, kL1Qubits);
    const u64 low = (u64{1} << part) - 1;
    std::size_t i = 0;
    while (i < nk) {
        std::size_t j = i;
        while (j < nk && (ks[j].qmask & ~low) == 0) ++j;
        if (j > i) {
            const KOp* kp = ks.data() + i;
            const std::size_t cnt = j - i;
            for_chunks(u64{1} << (n - part), threads,
                       [=](u64 b, int) { run_level(kp, cnt, a + (b << part), part, 0); });
            i = j;
            continue;
        }
        if (n > kBlockQubits && is_diag(ks[i])) {
            while (j < nk && is_diag(ks[j])) ++j;
            if (j - i >= 2) {
                apply_diagonal_run(ks.data() + i, j - i, a, n, true);
                i = j;
                continue;
            }
        }
        apply_kop(ks[i], a, n, true);
        ++i;
    }
}

}  // namespace

// The lowered form goes into a buffer kept per thread: a fresh one of a few KiB for every
// small run costs more than the run, not least because an allocation of that size makes
// malloc consolidate its free lists.
void run_ops(const Op* ops, std::size_t nops, bool skip_measure, cplx* a, int n) {
    thread_local std::vector<KOp> ks;
    lower(ops, nops, skip_measure, n, ks);
    execute(ks, a, n);
    if (ks.capacity() > 4096) std::vector<KOp>().swap(ks);  // keep only a small buffer
}

}  // namespace vx::sim
