#include "core/simulator.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace vx {

namespace {

using u64 = std::uint64_t;

// Below this many loop iterations a kernel runs on one thread: spawning costs more.
constexpr u64 kParallelMin = u64{1} << 13;

// Runs f(i) for i in [0, count): on all cores for large loops, inline (no OpenMP region,
// which costs about a microsecond even when it does not fork) for small ones.
template <class F>
inline void pfor(u64 count, F&& f) {
    if (count >= kParallelMin) {
#pragma omp parallel for schedule(static)
        for (u64 i = 0; i < count; ++i) f(i);
    } else {
        for (u64 i = 0; i < count; ++i) f(i);
    }
}

inline u64 insert_zero(u64 i, int pos) {
    const u64 low = (u64{1} << pos) - 1;
    return ((i & ~low) << 1) | (i & low);
}

// Inserts zero bits at the ascending positions pos[0..k).
inline u64 insert_zeros(u64 i, const int* pos, int k) {
    for (int j = 0; j < k; ++j) i = insert_zero(i, pos[j]);
    return i;
}

u64 mask_of(const std::vector<int>& qs) {
    u64 m = 0;
    for (int q : qs) m |= u64{1} << q;
    return m;
}

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// The number after `key` on a line of a "key value" file (/proc/meminfo, memory.stat).
std::size_t field_of(const std::string& path, const std::string& key) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            (line[key.size()] == ' ' || line[key.size()] == ':'))
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return kUnlimited;
}

// A file holding one number ("max" means no limit); kUnlimited when absent.
std::size_t number_in(const std::string& path) {
    std::ifstream f(path);
    std::string word;
    if (!(f >> word) || word == "max") return kUnlimited;
    return std::strtoull(word.c_str(), nullptr, 10);
}

// Room left under the memory cgroup's limits, from our own cgroup up to the mount root:
// inside a container /proc/meminfo shows the host's memory, not the container's.
std::size_t cgroup_room() {
    std::size_t room = kUnlimited;
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        const auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string ctrl = line.substr(a + 1, b - a - 1);
        const bool v2 = line.compare(0, a, "0") == 0 && ctrl.empty();
        const bool v1 = (',' + ctrl + ',').find(",memory,") != std::string::npos;
        if (!v1 && !v2) continue;
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        std::string rel = line.substr(b + 1);
        for (;;) {
            const std::string dir = root + (rel == "/" ? "" : rel);
            const std::size_t limit = number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
            const std::size_t used = number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            if (limit != kUnlimited && used != kUnlimited) {
                // Inactive page cache is given back on demand: it does not count as used.
                std::size_t cache = field_of(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
                if (cache == kUnlimited || cache > used) cache = 0;
                const std::size_t in_use = used - cache;
                room = std::min(room, limit > in_use ? limit - in_use : 0);
            }
            if (rel.empty() || rel == "/") break;
            rel.erase(rel.rfind('/'));
        }
    }
    return room;
}

// Room left under the address-space and data-segment limits of this process.
std::size_t rlimit_room() {
    std::size_t room = kUnlimited;
    std::ifstream f("/proc/self/statm");
    std::size_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (!(f >> size >> resident >> shared >> text >> lib >> data)) return room;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::pair<int, std::size_t> limits[] = {{RLIMIT_AS, size * page}, {RLIMIT_DATA, data * page}};
    for (const auto& [which, used] : limits) {
        rlimit rl{};
        if (getrlimit(which, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        const auto cap = static_cast<std::size_t>(rl.rlim_cur);
        room = std::min(room, cap > used ? cap - used : 0);
    }
    return room;
}

// Memory a new state may take now: what the system has available, within this process's
// cgroup and resource limits.
std::size_t available_bytes() {
    std::size_t avail = field_of("/proc/meminfo", "MemAvailable");
    if (avail != kUnlimited) {
        avail *= 1024;
    } else {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) avail = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    }
    return std::min({avail, cgroup_room(), rlimit_room()});
}

}  // namespace

void check_state_fits(int n) {
    if (n < 0) throw ValueError("qubit count must be non-negative");
    if (n > kMaxQubits)
        throw MemoryError("a state of " + std::to_string(n) + " qubits is too large to simulate (limit " +
                          std::to_string(kMaxQubits) + ")");
    if (n < 20) return;  // at most 16 MiB: not worth reading the memory figures for
    const std::size_t need = (std::size_t{1} << n) * sizeof(cplx);
    const std::size_t avail = available_bytes();
    if (need > avail) {
        std::ostringstream msg;
        msg << "a state of " << n << " qubits needs " << static_cast<double>(need) / (1 << 30)
            << " GiB, but only " << static_cast<double>(avail) / (1 << 30) << " GiB of memory is available";
        throw MemoryError(msg.str());
    }
}

// ---------------------------------------------------------------- random numbers

Rng::Rng(std::uint64_t seed) {
    for (auto& w : s) {  // splitmix64 expansion of the seed
        seed += 0x9E3779B97F4A7C15ULL;
        u64 z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        w = z ^ (z >> 31);
    }
}

std::uint64_t Rng::next() {  // xoshiro256**
    const u64 result = std::rotl(s[1] * 5, 7) * 9;
    const u64 t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------- state

namespace {

// Uninitialised storage for 2^n amplitudes; the caller fills it (in parallel for large
// states, so pages are first touched by the threads that will work on them).
cplx* alloc_amps(u64 dim) {
    void* p = std::aligned_alloc(64, std::max<u64>(dim * sizeof(cplx), 64));
    if (!p) throw MemoryError("cannot allocate a state of " + std::to_string(dim) + " amplitudes");
    return static_cast<cplx*>(p);
}

}  // namespace

void State::FreeAmps::operator()(cplx* p) const noexcept { std::free(p); }

State::State(int n) : n_(n) {
    check_state_fits(n);
    size_ = u64{1} << n;
    amp_.reset(alloc_amps(size_));
    cplx* a = amp_.get();
    pfor(size_, [a](u64 i) { a[i] = 0.0; });
    a[0] = 1.0;
}

State::State(const State& o) : n_(o.n_), size_(o.size_) {
    amp_.reset(alloc_amps(size_));
    cplx* a = amp_.get();
    const cplx* b = o.amp_.get();
    pfor(size_, [a, b](u64 i) { a[i] = b[i]; });
}

void State::apply_matrix(const std::array<cplx, 4>& m, int t, u64 cmask) {
    const u64 tbit = u64{1} << t;
    cplx* a = amp_.get();
    int pos[64];
    int k = 0;
    pos[k++] = t;
    for (int q = 0; q < n_; ++q)
        if (cmask >> q & 1) pos[k++] = q;
    std::sort(pos, pos + k);
    const u64 count = size_ >> k;
    const bool diag = m[1] == 0.0 && m[2] == 0.0;
    const bool anti = m[0] == 0.0 && m[3] == 0.0;
    const cplx m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    if (k == 1) {
        // No controls: the index of a pair is the loop index with a zero bit inserted.
        if (diag && m0 == 1.0) {
            pfor(count, [=](u64 i) { a[insert_zero(i, t) | tbit] *= m3; });
        } else if (diag) {
            pfor(count, [=](u64 i) {
                const u64 i0 = insert_zero(i, t);
                a[i0] *= m0;
                a[i0 | tbit] *= m3;
            });
        } else if (anti && m1 == 1.0 && m2 == 1.0) {
            pfor(count, [=](u64 i) {
                const u64 i0 = insert_zero(i, t);
                std::swap(a[i0], a[i0 | tbit]);
            });
        } else {
            pfor(count, [=](u64 i) {
                const u64 i0 = insert_zero(i, t);
                const cplx x0 = a[i0], x1 = a[i0 | tbit];
                a[i0] = m0 * x0 + m1 * x1;
                a[i0 | tbit] = m2 * x0 + m3 * x1;
            });
        }
        return;
    }
    // Controlled: visit only the pairs whose control bits are all 1.
    auto base = [&pos, k, cmask](u64 i) { return insert_zeros(i, pos, k) | cmask; };
    if (diag && m0 == 1.0) {
        pfor(count, [=](u64 i) { a[base(i) | tbit] *= m3; });
    } else if (diag) {
        pfor(count, [=](u64 i) {
            const u64 i0 = base(i);
            a[i0] *= m0;
            a[i0 | tbit] *= m3;
        });
    } else if (anti && m1 == 1.0 && m2 == 1.0) {
        pfor(count, [=](u64 i) {
            const u64 i0 = base(i);
            std::swap(a[i0], a[i0 | tbit]);
        });
    } else {
        pfor(count, [=](u64 i) {
            const u64 i0 = base(i);
            const cplx x0 = a[i0], x1 = a[i0 | tbit];
            a[i0] = m0 * x0 + m1 * x1;
            a[i0 | tbit] = m2 * x0 + m3 * x1;
        });
    }
}

void State::apply_swap(int qa, int qb, u64 cmask) {
    const u64 abit = u64{1} << qa, bbit = u64{1} << qb;
    cplx* a = amp_.get();
    int pos[64];
    int k = 0;
    pos[k++] = qa;
    pos[k++] = qb;
    for (int q = 0; q < n_; ++q)
        if (cmask >> q & 1) pos[k++] = q;
    std::sort(pos, pos + k);
    pfor(size_ >> k, [&pos, k, cmask, a, abit, bbit](u64 i) {
        const u64 b = insert_zeros(i, pos, k) | cmask;
        std::swap(a[b | abit], a[b | bbit]);
    });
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
    const u64 cmask = mask_of(op.all_controls());
    if (op.kind == Kind::SWAP) {
        apply_swap(op.qubits[0], op.qubits[1], cmask);
        return;
    }
    apply_matrix(op.matrix(), op.target(), cmask);
}

namespace {

struct DiagTerm {
    u64 cmask, tbit;
    cplx d0, d1;
};

}  // namespace

void State::apply_diagonal_run(const Op* ops, std::size_t count) {
    std::vector<DiagTerm> terms;
    terms.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        const Op& op = ops[j];
        if (op.is_noop()) continue;
        const auto m = op.matrix();
        terms.push_back({mask_of(op.all_controls()), u64{1} << op.target(), m[0], m[3]});
    }
    cplx* a = amp_.get();
    const DiagTerm* tp = terms.data();
    const std::size_t nt = terms.size();
    pfor(size_, [=](u64 i) {
        cplx f = 1.0;
        for (std::size_t j = 0; j < nt; ++j) {
            const DiagTerm& d = tp[j];
            if ((i & d.cmask) == d.cmask) f *= (i & d.tbit) ? d.d1 : d.d0;
        }
        a[i] *= f;
    });
}

void State::apply(const Circuit& c, bool skip_measure) {
    const std::size_t nops = c.ops.size();
    for (const Op& op : c.ops) check_op_range(op, n_);
    const bool fuse = size_ >= (u64{1} << 14);
    std::size_t i = 0;
    while (i < nops) {
        if (fuse && c.ops[i].is_diagonal()) {
            std::size_t j = i;
            int real = 0;
            while (j < nops && c.ops[j].is_diagonal()) {
                real += !c.ops[j].is_noop();
                ++j;
            }
            if (real >= 2) {
                apply_diagonal_run(c.ops.data() + i, j - i);
                i = j;
                continue;
            }
        }
        if (!(skip_measure && c.ops[i].kind == Kind::MEASURE)) apply(c.ops[i]);
        ++i;
    }
}

std::vector<double> State::probabilities() const {
    std::vector<double> p(size_);
    const cplx* a = amp_.get();
    double* out = p.data();
    pfor(size_, [=](u64 i) { out[i] = std::norm(a[i]); });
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
    std::vector<double> out(out_size, 0.0);
    const cplx* a = amp_.get();
    auto key_of = [&](u64 i) {
        if (low_run) return i & (out_size - 1);
        u64 key = 0;
        for (int j = 0; j < k; ++j) key |= ((i >> qubits[j]) & 1) << j;
        return key;
    };
    if (size_ < kParallelMin || out_size > (u64{1} << 16)) {
        for (u64 i = 0; i < size_; ++i) out[key_of(i)] += std::norm(a[i]);
        return out;
    }
#pragma omp parallel
    {
        std::vector<double> local(out_size, 0.0);
#pragma omp for schedule(static) nowait
        for (u64 i = 0; i < size_; ++i) local[key_of(i)] += std::norm(a[i]);
#pragma omp critical
        for (u64 j = 0; j < out_size; ++j) out[j] += local[j];
    }
    return out;
}

int State::measure(int qubit, Rng& rng) {
    const u64 bit = u64{1} << qubit;
    cplx* a = amp_.get();
    double p1 = 0.0;
#pragma omp parallel for reduction(+ : p1) schedule(static) if (size_ >= kParallelMin)
    for (u64 i = 0; i < size_; ++i)
        if (i & bit) p1 += std::norm(a[i]);
    double total = 0.0;
#pragma omp parallel for reduction(+ : total) schedule(static) if (size_ >= kParallelMin)
    for (u64 i = 0; i < size_; ++i) total += std::norm(a[i]);
    const int outcome = rng.uniform() * total < p1 ? 1 : 0;
    const double keep = outcome ? p1 : total - p1;
    const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
#pragma omp parallel for schedule(static) if (size_ >= kParallelMin)
    for (u64 i = 0; i < size_; ++i) a[i] = (((i & bit) != 0) == (outcome == 1)) ? a[i] * scale : cplx{0.0};
    return outcome;
}

// ---------------------------------------------------------------- programs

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

// Multinomial draw of `shots` outcomes from the (unnormalised) distribution p, in
// O(len(p) + shots): a chain of binomials when outcomes are few, else sorted uniforms swept
// once along the cumulative sum.
std::vector<u64> sample_counts(const std::vector<double>& p, u64 shots, Rng& rng) {
    std::vector<u64> hits(p.size(), 0);
    double total = 0.0;
    for (double x : p) total += x;
    if (p.size() <= shots || shots > (u64{1} << 24)) {
        u64 rem = shots;
        double rem_p = total;
        for (u64 j = 0; j < p.size() && rem > 0; ++j) {
            if (p[j] <= 0) continue;
            const double q = rem_p > p[j] ? p[j] / rem_p : 1.0;
            u64 h = rem;
            if (q < 1.0) {
                std::binomial_distribution<u64> bin(rem, q);
                h = bin(rng);
            }
            hits[j] = h;
            rem -= h;
            rem_p -= p[j];
        }
        if (rem > 0) {  // rounding left a remainder: it belongs to the last possible outcome
            u64 last = 0;
            for (u64 j = 0; j < p.size(); ++j)
                if (p[j] > 0) last = j;
            hits[last] += rem;
        }
        return hits;
    }
    std::vector<double> u(shots);
    for (auto& x : u) x = rng.uniform() * total;
    std::sort(u.begin(), u.end());
    u64 last_nonzero = 0;
    for (u64 j = 0; j < p.size(); ++j)
        if (p[j] > 0) last_nonzero = j;
    double acc = 0.0;
    u64 o = 0;
    for (double x : u) {
        while (o < last_nonzero && acc + p[o] <= x) acc += p[o++];
        ++hits[o];
    }
    return hits;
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
    if (!prog.has_measure()) {
        auto st = std::make_shared<State>(nqubits);
        st->apply(prog);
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
        st.apply(prog, /*skip_measure=*/true);
        std::vector<int> mq;  // distinct measured qubits
        std::vector<std::pair<int, int>> slot;  // (index into mq, cbit), in program order
        for (auto& [q, c] : meas) {
            auto it = std::find(mq.begin(), mq.end(), q);
            if (it == mq.end()) it = mq.insert(mq.end(), q);
            slot.emplace_back(static_cast<int>(it - mq.begin()), c);
        }
        const std::vector<double> p = st.marginal(mq);
        std::vector<u64> hits = sample_counts(p, shots, rng);
        for (u64 j = 0; j < p.size(); ++j) {
            if (!hits[j]) continue;
            u64 w = 0;  // a later measurement into the same bit overwrites it
            for (auto& [idx, c] : slot) w = (w & ~(u64{1} << c)) | (((j >> idx) & 1) << c);
            r.counts[w] += hits[j];
        }
        return r;
    }

    // A qubit is reused after measurement: simulate every shot, collapsing as we go.
    std::size_t first_meas = 0;
    while (prog.ops[first_meas].kind != Kind::MEASURE) ++first_meas;
    State prefix(nqubits);
    for (std::size_t j = 0; j < first_meas; ++j) prefix.apply(prog.ops[j]);
    for (u64 s = 0; s < shots; ++s) {
        State st(prefix);
        u64 w = 0;
        for (std::size_t j = first_meas; j < prog.ops.size(); ++j) {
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
