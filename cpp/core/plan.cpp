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
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/simulator.hpp"
#include "core/thresholds.hpp"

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
        // A controlled phase acts where all its qubits are 1, whichever is called the target:
        // the lowest one is, so that a control on qubit 0 still gets the vector kernels.
        if (k.type == KT::Phase) {
            k.t = std::countr_zero(k.qmask);
            k.cmask = k.qmask & ~(u64{1} << k.t);
        }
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
        if ((j & 0xFFFF) == 0xFFFF) poll_interrupt();  // circuits of millions of gates (encodings)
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

constexpr int kNumLevels = 2;

// Amplitude updates (an amplitude under one operation, in the caches) that a thread makes
// between two looks for a pending signal: some milliseconds.
constexpr u64 kPollUpdates = u64{1} << 23;

// Chunks of 2^q amplitudes under cnt operations each that a thread runs between two looks.
// On several threads a piece ends when its last chunk does, which a thread that the system
// preempted may hold up: there pieces are eight times longer, of 32 chunks a thread at least,
// so that the threads wait for each other rarely.
u64 chunks_between_polls(int q, std::size_t cnt, int threads) {
    if (threads <= 1) return std::max<u64>(1, (kPollUpdates >> q) / cnt);
    return std::max<u64>(32, ((kPollUpdates << 3) >> q) / cnt);
}

// Runs cnt kernel operations, all on qubits below nq, on the block of nq qubits at `a`, on
// this thread. Runs of operations on qubits below the next cache level go block by block of
// that level, so each block stays in cache while the whole run is applied to it. The cache
// levels, outermost first, are blocks of 2^16 amplitudes (1 MiB, the second level cache) and
// within them 2^11 (32 KiB, the first level), by default.
void run_level(const KOp* ks, std::size_t cnt, cplx* a, int nq, int level) {
    const Thresholds& th = thresholds();
    const int levels[kNumLevels] = {th.block_qubits, th.l1_qubits};
    while (level < kNumLevels && nq <= levels[level]) ++level;
    if (level == kNumLevels) {
        for (std::size_t r = 0; r < cnt; ++r) apply_kop(ks[r], a, nq, false);
        return;
    }
    const int bq = levels[level];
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

// Tiles for runs of operations that reach the top qubits: a tile is the 2^kTileHigh (or
// fewer) slices of 2^low contiguous amplitudes picked by the run's high qubits, copied into a
// buffer that stays in the core's cache while the whole run is applied to it. A run of
// operations on a few top qubits then streams the state through memory once, instead of
// once per operation, and the threads share it out tile by tile with no barrier between its
// operations.
constexpr int kTileHigh = 5;
// Tile buffers are kept whatever their size (a tile is at most 2^(l1_qubits + 5) amplitudes
// per thread). Lowered operations only up to kKeepOps: a run's length is the caller's, and a
// long one would hold its copy for the thread's life.
constexpr std::size_t kKeepAll = ~std::size_t{0};
constexpr std::size_t kKeepOps = 4096;

// Longest run from ks[i] touching at most kTileHigh distinct qubits at or above `low`.
std::size_t tile_run_end(const std::vector<KOp>& ks, std::size_t i, int low, u64& high) {
    const u64 lowmask = (u64{1} << low) - 1;
    high = 0;
    std::size_t j = i;
    for (; j < ks.size(); ++j) {
        const u64 h = high | (ks[j].qmask & ~lowmask);
        if (std::popcount(h) > kTileHigh) break;
        high = h;
    }
    return j;
}

void run_tiled(const KOp* ks, std::size_t cnt, u64 high, int low, cplx* a, int n, int threads) {
    int hpos[64];
    const int nh = bit_positions(high, hpos);
    const u64 lowmask = (u64{1} << low) - 1;
    auto map_mask = [&](u64 m) {
        u64 r = m & lowmask;
        for (int j = 0; j < nh; ++j) r |= ((m >> hpos[j]) & 1) << (low + j);
        return r;
    };
    auto map_q = [&](int q) { return std::countr_zero(map_mask(u64{1} << q)); };
    thread_local std::vector<KOp> local_store;
    Lent<KOp> local(local_store, kKeepOps);  // the run with the tile's qubit numbers
    local->assign(ks, ks + cnt);
    for (KOp& k : *local) {
        k.t = map_q(k.t);
        if (k.type == KT::Swap) k.t2 = map_q(k.t2);
        k.cmask = map_mask(k.cmask);
        k.qmask = map_mask(k.qmask);
    }
    const int tq = low + nh;
    const u64 seg = u64{1} << low, segs = u64{1} << nh;
    u64 off[u64{1} << kTileHigh];
    for (u64 s = 0; s < segs; ++s) {
        off[s] = 0;
        for (int j = 0; j < nh; ++j) off[s] |= ((s >> j) & 1) << hpos[j];
    }
    // One tile buffer per thread, kept by the calling thread for its next runs.
    thread_local std::vector<cplx> buffer_store;
    Lent<cplx> buffers(buffer_store, kKeepAll);
    const std::size_t per = std::size_t{1} << tq;
    if (buffers->size() < per * static_cast<std::size_t>(threads)) {
        buffers->clear();  // nothing in them to keep: the new room is advised before it is written
        reserve_big(*buffers, per * static_cast<std::size_t>(threads));
        buffers->resize(per * static_cast<std::size_t>(threads));
    }
    cplx* bp = buffers->data();
    const KOp* lk = local->data();
    polled_chunks(u64{1} << (n - tq), threads, chunks_between_polls(tq, cnt, threads), [=, &off](u64 t, int w) {
        cplx* buf = bp + per * static_cast<std::size_t>(w);
        const u64 base = insert_zeros(t << low, hpos, nh);
        for (u64 s = 0; s < segs; ++s) std::memcpy(static_cast<void*>(buf + (s << low)), a + base + off[s], seg * sizeof(cplx));
        run_level(lk, cnt, buf, tq, 0);
        for (u64 s = 0; s < segs; ++s) std::memcpy(static_cast<void*>(a + base + off[s]), buf + (s << low), seg * sizeof(cplx));
    });
}

// Runs kernel operations on the whole state of n qubits. With T threads the state is cut
// into T parts by its top ceil(log2 T) qubits: a run of operations on the qubits below goes
// part by part, each thread through the whole run on its own part with no barrier between
// operations. Runs that reach the top qubits go tile by tile (run_tiled); a single operation
// on top is spread over the threads on its own. Barriers are what a busy machine punishes: a
// thread that the system preempts holds up every other thread at the next one.
void execute(const std::vector<KOp>& ks, cplx* a, int n) {
    const std::size_t nk = ks.size();
    // Long runs go in pieces, with a look for a pending signal (Ctrl-C) between pieces: about
    // 2^26 amplitude updates each (2^28 over all threads), but enough gates that a blocked
    // pass over a large state still serves many of them. Within a piece, runs over blocks or
    // tiles look between pieces of those, by the work done.
    const auto piece_of = [n](int budget, std::size_t floor) {
        return n >= budget ? floor : std::max(floor, std::size_t{1} << (budget - n));
    };
    const Thresholds& th = thresholds();
    if (n <= th.block_qubits) {  // the state is one cache block
        const std::size_t piece = piece_of(26, 64);
        for (std::size_t i = 0; i < nk; i += piece) {
            if (i > 0) poll_interrupt();
            run_level(ks.data() + i, std::min(piece, nk - i), a, n, 0);
        }
        return;
    }
    const int threads = n >= th.parallel_qubits ? max_threads() : 1;
    int split = 0;
    while ((1 << split) < threads) ++split;
    // Below `top` a run goes part by part (or block by block on one thread).
    const int top = threads > 1 ? std::min(n, std::max(n - split, th.l1_qubits)) : th.block_qubits;
    const u64 low = (u64{1} << top) - 1;
    // Slices of a tile: small enough for several tiles per thread, at most the first level
    // cache's block.
    const int tile_low = std::clamp(n - kTileHigh - split - 2, std::min(6, th.l1_qubits), th.l1_qubits);
    const std::size_t piece = threads > 1 ? piece_of(28, 256) : piece_of(26, 64);
    // A run below `top` goes in parts of 2^span amplitudes, the smallest its qubits allow (a
    // cache block at least): parts that the threads share out, with a look between pieces of
    // them. Where a run's qubits make the parts few (a thread's share of the state), no look
    // splits one: such a run ends at kRunUpdates updates of a part, kMinRun operations at least.
    const int min_span = std::min(top, th.block_qubits);
    const auto span_of = [&](u64 used) { return std::max(static_cast<int>(std::bit_width(used)), min_span); };
    constexpr u64 kRunUpdates = u64{1} << 28;
    constexpr std::size_t kMinRun = 16;
    std::size_t i = 0;
    while (i < nk) {
        if (i > 0) poll_interrupt();
        std::size_t j = i;
        u64 used = 0;
        while (j < nk && j - i < piece && (ks[j].qmask & ~low) == 0) {
            const u64 u = used | ks[j].qmask;
            if (j - i >= kMinRun && static_cast<u64>(j - i + 1) << span_of(u) > kRunUpdates) break;
            used = u;
            ++j;
        }
        if (j - i >= 2) {
            const KOp* kp = ks.data() + i;
            const std::size_t cnt = j - i;
            const int span = span_of(used);
            polled_chunks(u64{1} << (n - span), threads, chunks_between_polls(span, cnt, threads),
                          [=](u64 b, int) { run_level(kp, cnt, a + (b << span), span, 0); });
            i = j;
            continue;
        }
        if (is_diag(ks[i])) {  // diagonal operations reaching the top: one pass
            while (j < nk && j - i < piece && is_diag(ks[j])) ++j;
            if (j - i >= 2) {
                apply_diagonal_run(ks.data() + i, j - i, a, n, threads > 1);
                i = j;
                continue;
            }
        }
        u64 high = 0;
        j = std::min(tile_run_end(ks, i, tile_low, high), i + piece);
        if (j - i >= 2 && n >= th.tile_qubits) {
            run_tiled(ks.data() + i, j - i, high, tile_low, a, n, threads);
            i = j;
            continue;
        }
        apply_kop(ks[i], a, n, threads > 1);
        ++i;
    }
}

}  // namespace

// The lowered form goes into a buffer kept per thread: a fresh one of a few KiB for every
// small run costs more than the run, not least because an allocation of that size makes
// malloc consolidate its free lists. Only a small one is kept.
void run_ops(const Op* ops, std::size_t nops, bool skip_measure, cplx* a, int n) {
    thread_local std::vector<KOp> store;
    Lent<KOp> ks(store, kKeepOps);
    lower(ops, nops, skip_measure, n, *ks);
    execute(*ks, a, n);
}

}  // namespace vx::sim
