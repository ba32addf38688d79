// The state vector and programs: a state's own operations, and run_program.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/plan.hpp"
#include "core/sampling.hpp"
#include "core/simulator.hpp"

namespace vx {

using sim::u64;

State::State(int n) : n_(n) {
    if (n >= 0 && n <= kMaxQubits) {
        size_ = u64{1} << n;
        cplx* p = sim::take_spare(size_);
        if (p) amp_ = std::unique_ptr<cplx[], FreeAmps>(p, FreeAmps{size_});
    }
    if (!amp_) {
        check_state_fits(n);
        size_ = u64{1} << n;
        amp_ = std::unique_ptr<cplx[], FreeAmps>(sim::alloc_amps(size_), FreeAmps{size_});
    }
    cplx* a = amp_.get();
    // Written, not read, first: a page first read would map the shared zero page, and the
    // copy on the first write then flushes the TLBs of every thread. Polled: taking a
    // gigabyte's pages from the system takes a good part of a second.
    sim::polled_prange(size_, [a](u64 lo, u64 hi) { std::memset(static_cast<void*>(a + lo), 0, (hi - lo) * sizeof(cplx)); });
    a[0] = 1.0;
}

State::State(const State& o) : n_(o.n_), size_(o.size_) {
    amp_ = std::unique_ptr<cplx[], FreeAmps>(sim::alloc_amps(size_), FreeAmps{size_});
    cplx* a = amp_.get();
    const cplx* b = o.amp_.get();
    sim::polled_prange(size_, [a, b](u64 lo, u64 hi) { std::memcpy(static_cast<void*>(a + lo), b + lo, (hi - lo) * sizeof(cplx)); });
}

void check_unit_norm(const cplx* a, std::size_t n, const std::string& what) {
    // Summed by blocks: the rounding of 2^30 terms in one running sum could reach the
    // tolerance itself.
    constexpr std::size_t kBlock = 65536;
    double norm2 = 0.0;
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
        poll_interrupt();
        const std::size_t hi = std::min(n, lo + kBlock);
        double part = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            if (!std::isfinite(a[i].real()) || !std::isfinite(a[i].imag()))
                throw ValueError(what + " contains a non-finite entry");
            part += std::norm(a[i]);
        }
        norm2 += part;
    }
    const double norm = std::sqrt(norm2);
    if (!(std::abs(norm - 1.0) <= 1e-8))
        throw ValueError(what + " must have unit norm, got norm " + std::to_string(norm));
}

namespace {

void check_op_range(const Op& op, int n) {
    if (op.max_qubit() >= n)
        throw IndexError(std::string(kind_name(op.kind)) + " acts on qubit " + std::to_string(op.max_qubit()) +
                         ", outside a register of " + std::to_string(n) + " qubit(s)");
}

}  // namespace

void State::apply(const Op& op) {
    check_op_range(op, n_);
    if (op.is_noop()) return;
    if (op.kind == Kind::MEASURE) throw ValueError("measurements cannot be applied to a state vector");
    const u64 cmask = sim::control_mask(op);
    if (op.kind == Kind::SWAP) {
        sim::apply_kop(sim::swap_kop(op.qubits[0], op.qubits[1], cmask), amp_.get(), n_, true);
        return;
    }
    sim::KOp k;
    if (sim::make_kop(op.matrix(), op.target(), cmask, k)) sim::apply_kop(k, amp_.get(), n_, true);
}

void State::apply(const Circuit& c, bool skip_measure) {
    for (const Op& op : c.ops) check_op_range(op, n_);
    sim::run_ops(c.ops.data(), c.ops.size(), skip_measure, amp_.get(), n_);
}

std::vector<double> State::probabilities() const {
    std::vector<double> p = filled_in_pieces<double>(size_);
    const cplx* a = amp_.get();
    double* out = p.data();
    sim::polled_prange(size_, [=](u64 lo, u64 hi) {
        for (u64 i = lo; i < hi; ++i) out[i] = std::norm(a[i]);
    });
    return p;
}

std::vector<double> State::marginal(const std::vector<int>& qubits) const {
    const int k = static_cast<int>(qubits.size());
    for (int q : qubits)
        if (q < 0 || q >= n_)
            throw IndexError("qubit " + std::to_string(q) + " is outside a register of " + std::to_string(n_) +
                             " qubit(s)");
    {
        std::vector<int> s(qubits);
        std::sort(s.begin(), s.end());
        if (std::adjacent_find(s.begin(), s.end()) != s.end()) throw ValueError("a qubit is listed twice");
    }
    bool identity = k == n_;
    for (int j = 0; identity && j < k; ++j) identity = qubits[j] == j;
    if (identity) return probabilities();
    bool low_run = true;  // qubits 0..k-1 in order: the key is a mask of the index
    for (int j = 0; low_run && j < k; ++j) low_run = qubits[j] == j;
    const u64 out_size = u64{1} << k;
    std::vector<double> out = filled_in_pieces<double>(out_size);
    const cplx* a = amp_.get();
    auto key_of = [&](u64 i) {
        if (low_run) return i & (out_size - 1);
        u64 key = 0;
        for (int j = 0; j < k; ++j) key |= ((i >> qubits[j]) & 1) << j;
        return key;
    };
    const sim::Thresholds& th = sim::thresholds();
    if (size_ < th.parallel_min || out_size > (u64{1} << th.marginal_split_qubits)) {
        in_polled_pieces(size_, [&](u64 lo, u64 hi) {
            for (u64 i = lo; i < hi; ++i) out[key_of(i)] += std::norm(a[i]);
        });
        return out;
    }
    // A fixed number of parts, each with a partial table, added up in part order: the same
    // sums on any number of threads. The parts go on together in rounds, with a poll between
    // rounds: each part's sum keeps its order.
    const u64 parts = std::min<u64>(16, size_);
    std::vector<double> local(parts * out_size, 0.0);
    double* lp = local.data();
    const u64 per = size_ / parts;  // both powers of two
    const int threads = sim::max_threads();
    const u64 round = std::max<u64>(1, sim::kPollPass * static_cast<u64>(threads) / parts);
    for (u64 lo = 0; lo < per; lo += round) {
        if (lo > 0) poll_interrupt();
        const u64 hi = std::min(per, lo + round);
        sim::for_chunks(parts, threads, [&](u64 c, int) {
            double* mine = lp + c * out_size;
            for (u64 i = per * c + lo; i < per * c + hi; ++i) mine[key_of(i)] += std::norm(a[i]);
        });
    }
    for (u64 c = 0; c < parts; ++c)
        for (u64 j = 0; j < out_size; ++j) out[j] += lp[c * out_size + j];
    return out;
}

int State::measure(int qubit, Rng& rng) {
    const u64 bit = u64{1} << qubit;
    cplx* a = amp_.get();
    const double p1 = sim::psum(size_, [a, bit](u64 i) { return (i & bit) ? std::norm(a[i]) : 0.0; }, true);
    const double total = sim::psum(size_, [a](u64 i) { return std::norm(a[i]); }, true);
    const int outcome = rng.uniform() * total < p1 ? 1 : 0;
    const double keep = outcome ? p1 : total - p1;
    const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
    sim::polled_prange(size_, [=](u64 lo, u64 hi) {
        for (u64 i = lo; i < hi; ++i) a[i] = (((i & bit) != 0) == (outcome == 1)) ? a[i] * scale : cplx{0.0};
    });
    return outcome;
}

namespace {

// True when no gate touches a qubit after it has been measured: then every shot shares
// one final state and measurements can be sampled from it.
bool measurements_terminal(const Circuit& prog) {
    std::vector<char> measured;
    for (const Op& op : prog.ops) {
        if (op.kind == Kind::MEASURE) {
            const int q = op.qubits[0];
            if (static_cast<int>(measured.size()) <= q) measured.resize(q + 1, 0);
            measured[q] = 1;
            continue;
        }
        if (op.is_noop()) continue;
        auto touched = [&](int q) { return q < static_cast<int>(measured.size()) && measured[q]; };
        for (int q : op.qubits)
            if (touched(q)) return false;
        for (int q : op.controls)
            if (touched(q)) return false;
    }
    return true;
}

std::vector<int> measured_cbits(const Circuit& prog) {
    std::vector<int> cb;
    for (const Op& op : prog.ops)
        if (op.kind == Kind::MEASURE) cb.push_back(op.cbit);
    std::sort(cb.begin(), cb.end());
    cb.erase(std::unique(cb.begin(), cb.end()), cb.end());
    return cb;
}

}  // namespace

RunResult run_program(const Circuit& prog, int nqubits, std::uint64_t shots, std::uint64_t seed) {
    RunResult r;
    const int maxq = prog.max_qubit();
    if (maxq >= nqubits)
        throw IndexError("program acts on qubit " + std::to_string(maxq) + " but has only " +
                         std::to_string(nqubits) + " qubit(s)");
    check_state_fits(nqubits);  // before any bookkeeping sized by the register
    // Far beyond 2^40 draws the binomial sampler loses its precision: wrong spreads, or a
    // rejection loop that never ends.
    if (shots > (u64{1} << 40)) throw ValueError("shots must be at most 2**40");
    // Every operation is inside the register (checked above): the kernels run without
    // State::apply's per-operation range check.
    if (!prog.has_measure()) {
        auto st = std::make_shared<State>(nqubits);
        sim::run_ops(prog.ops.data(), prog.ops.size(), false, st->data(), nqubits);
        r.state = std::move(st);
        return r;
    }
    if (prog.max_cbit() >= 64) throw IndexError("classical bit addresses must be below 64");
    r.measured = true;
    r.shots = shots;
    r.cbits = measured_cbits(prog);
    if (shots == 0) return r;
    Rng rng(seed);

    if (measurements_terminal(prog)) {
        std::vector<std::pair<int, int>> meas;  // (qubit, cbit), later ones overwrite the bit
        for (const Op& op : prog.ops)
            if (op.kind == Kind::MEASURE) meas.emplace_back(op.qubits[0], op.cbit);
        State st(nqubits);
        sim::run_ops(prog.ops.data(), prog.ops.size(), /*skip_measure=*/true, st.data(), nqubits);
        std::vector<int> mq;  // distinct measured qubits
        std::vector<std::pair<int, int>> slot;  // (index into mq, cbit), in program order
        for (auto& [q, c] : meas) {
            auto it = std::find(mq.begin(), mq.end(), q);
            if (it == mq.end()) it = mq.insert(mq.end(), q);
            slot.emplace_back(static_cast<int>(it - mq.begin()), c);
        }
        bool all_in_order = static_cast<int>(mq.size()) == nqubits;
        for (int j = 0; all_in_order && j < nqubits; ++j) all_in_order = mq[j] == j;
        std::vector<std::pair<u64, u64>> hits;
        if (all_in_order) {
            // Every qubit in order: draw from the amplitudes themselves, with no copy of
            // the distribution.
            hits = sim::sample_counts(st.data(), st.size(), shots, rng);
        } else {
            const std::vector<double> p = st.marginal(mq);
            hits = sim::sample_counts(p.data(), p.size(), shots, rng);
        }
        for (std::size_t k = 0; k < hits.size(); ++k) {
            if (k > 0 && k % kPollPiece == 0) poll_interrupt();  // millions of shots, as many outcomes
            const auto [j, h] = hits[k];
            u64 w = 0;  // a later measurement into the same bit overwrites it
            for (auto& [idx, c] : slot) w = (w & ~(u64{1} << c)) | (((j >> idx) & 1) << c);
            // Keys mostly come in ascending order: then each goes in at the end in O(1).
            if (r.counts.empty() || r.counts.rbegin()->first < w)
                r.counts.emplace_hint(r.counts.end(), w, h);
            else
                r.counts[w] += h;
        }
        return r;
    }

    // A qubit is reused after measurement: simulate every shot, collapsing as we go.
    std::size_t first_meas = 0;
    while (prog.ops[first_meas].kind != Kind::MEASURE) ++first_meas;
    State prefix(nqubits);
    // Operations one at a time: on a large state each is a pass over it, with a poll after.
    const bool large = prefix.size() >= sim::kChunkMin;
    for (std::size_t j = 0; j < first_meas; ++j) {
        if (large || (j & 0xFFFF) == 0xFFFF) poll_interrupt();
        prefix.apply(prog.ops[j]);
    }
    for (u64 s = 0; s < shots; ++s) {
        poll_interrupt();
        State st(prefix);
        u64 w = 0;
        for (std::size_t j = first_meas; j < prog.ops.size(); ++j) {
            if (large || (j & 0xFFFF) == 0xFFFF) poll_interrupt();
            const Op& op = prog.ops[j];
            if (op.kind == Kind::MEASURE) {
                const u64 b = static_cast<u64>(st.measure(op.qubits[0], rng));
                w = (w & ~(u64{1} << op.cbit)) | (b << op.cbit);
            } else {
                st.apply(op);
            }
        }
        ++r.counts[w];
    }
    return r;
}

}  // namespace vx
