#include "core/simulator.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define VX_X86 1
#include <immintrin.h>
#endif
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

// Sum of f(i) over [0, count), on all cores for large loops. Small ones never enter an
// OpenMP region: even one whose `if` clause is false allocates a team, every time.
template <class F>
inline double psum(u64 count, F&& f) {
    double s = 0.0;
    if (count >= kParallelMin) {
        const long long n = static_cast<long long>(count);
#pragma omp parallel for reduction(+ : s) schedule(static)
        for (long long i = 0; i < n; ++i) s += f(static_cast<u64>(i));
    } else {
        for (u64 i = 0; i < count; ++i) s += f(i);
    }
    return s;
}

// Runs f(lo, hi) over [0, count): in chunks handed out to the threads as they come free
// when `par` and the loop is large (a thread that the system preempts then holds up only
// its chunk, not the whole loop), otherwise inline.
template <class F>
inline void prange(u64 count, bool par, F&& f) {
    if (par && count >= kParallelMin && omp_get_max_threads() > 1) {
        const u64 nt = static_cast<u64>(omp_get_max_threads());
        const u64 chunk = std::max<u64>(kParallelMin / 2, count / (4 * nt));
        const long long nchunks = static_cast<long long>((count + chunk - 1) / chunk);
#pragma omp parallel for schedule(dynamic, 1)
        for (long long c = 0; c < nchunks; ++c) {
            const u64 lo = static_cast<u64>(c) * chunk;
            f(lo, std::min(count, lo + chunk));
        }
    } else {
        f(u64{0}, count);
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

namespace {
bool drop_spare();
}  // namespace

void check_state_fits(int n) {
    if (n < 0) throw ValueError("qubit count must be non-negative");
    if (n > kMaxQubits)
        throw MemoryError("a state of " + std::to_string(n) + " qubits is too large to simulate (limit " +
                          std::to_string(kMaxQubits) + ")");
    if (n < 20) return;  // at most 16 MiB: not worth reading the memory figures for
    check_bytes_fit((std::size_t{1} << n) * sizeof(cplx), "a state of " + std::to_string(n) + " qubits");
}

void check_bytes_fit(std::size_t need, const std::string& what) {
    std::size_t avail = available_bytes();
    if (need > avail && drop_spare()) avail = available_bytes();  // a kept state counts as used
    if (need > avail) {
        std::ostringstream msg;
        msg << what << " needs " << static_cast<double>(need) / (1 << 30) << " GiB, but only "
            << static_cast<double>(avail) / (1 << 30) << " GiB of memory is available";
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

// One freed large state is kept for the next state of the same size: a program run in a
// loop then reuses warm, mapped memory instead of faulting in fresh pages every run (which
// costs more than the run itself for shallow circuits).
constexpr u64 kSpareMin = u64{1} << 16, kSpareMax = u64{1} << 24;
struct Spare {
    std::mutex mu;
    cplx* p = nullptr;
    u64 dim = 0;
};
Spare& spare() {
    static Spare* s = new Spare;  // never destroyed: states may be freed during interpreter exit
    return *s;
}

// A kept buffer of exactly `dim` amplitudes, or null (then any kept buffer is released, so
// that the memory check that follows sees it as available).
cplx* take_spare(u64 dim) {
    if (dim < kSpareMin || dim > kSpareMax) return nullptr;
    Spare& s = spare();
    cplx* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.p && s.dim == dim) {
            cplx* p = s.p;
            s.p = nullptr;
            return p;
        }
        drop = s.p;
        s.p = nullptr;
    }
    std::free(drop);
    return nullptr;
}

// Frees the kept buffer, if any; true when there was one.
bool drop_spare() {
    Spare& s = spare();
    cplx* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        std::swap(drop, s.p);
    }
    const bool had = drop != nullptr;
    std::free(drop);
    return had;
}

// Uninitialised storage for 2^n amplitudes; the caller fills it (in parallel for large
// states, so pages are first touched by the threads that will work on them).
cplx* alloc_amps(u64 dim) {
    if (cplx* p = take_spare(dim)) return p;
    void* p = std::aligned_alloc(64, std::max<u64>(dim * sizeof(cplx), 64));
    if (!p) throw MemoryError("cannot allocate a state of " + std::to_string(dim) + " amplitudes");
    return static_cast<cplx*>(p);
}

}  // namespace

void State::FreeAmps::operator()(cplx* p) const noexcept {
    if (p && dim >= kSpareMin && dim <= kSpareMax) {
        Spare& s = spare();
        cplx* drop = p;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            std::swap(drop, s.p);  // keep the most recent one
            s.dim = dim;
        }
        std::free(drop);
        return;
    }
    std::free(p);
}

State::State(int n) : n_(n) {
    if (n >= 0 && n <= kMaxQubits) {
        size_ = u64{1} << n;
        cplx* p = take_spare(size_);
        if (p) amp_ = std::unique_ptr<cplx[], FreeAmps>(p, FreeAmps{size_});
    }
    if (!amp_) {
        check_state_fits(n);
        size_ = u64{1} << n;
        amp_ = std::unique_ptr<cplx[], FreeAmps>(alloc_amps(size_), FreeAmps{size_});
    }
    cplx* a = amp_.get();
    // Written, not read, first: a page first read would map the shared zero page, and the
    // copy on the first write then flushes the TLBs of every thread.
    prange(size_, true, [a](u64 lo, u64 hi) { std::memset(static_cast<void*>(a + lo), 0, (hi - lo) * sizeof(cplx)); });
    a[0] = 1.0;
}

State::State(const State& o) : n_(o.n_), size_(o.size_) {
    amp_ = std::unique_ptr<cplx[], FreeAmps>(alloc_amps(size_), FreeAmps{size_});
    cplx* a = amp_.get();
    const cplx* b = o.amp_.get();
    pfor(size_, [a, b](u64 i) { a[i] = b[i]; });
}

// ---------------------------------------------------------------- kernels
//
// A circuit is first lowered to kernel operations: single-qubit gates that follow each other
// on a qubit (with nothing else touching it in between) are multiplied into one 2x2 matrix,
// controls become a bit mask, and each operation is classified by the shape of its matrix
// (general, diagonal, phase on |1> only, bit flip, swap). The kernels then touch only the
// amplitudes they must. On large states, runs of operations that act on low qubits only are
// applied block by block, so each block stays in the core's cache while the whole run is
// applied to it, instead of streaming the state through memory once per gate.

namespace {

enum class KT : std::uint8_t { Mat, MatReal, Diag, Phase, Flip, Swap };

struct KOp {
    KT type = KT::Mat;
    int t = 0, t2 = 0;  // target; for Swap the other qubit
    u64 cmask = 0;      // control bits
    u64 qmask = 0;      // every qubit touched
    cplx m[4];          // row-major 2x2 (Mat, Diag: m[0], m[3]; Phase: m[3])
};

// Fewer qubits than this: the whole state is one cache block. Larger states are split into
// blocks of this many qubits (1 MiB) for runs of low-qubit operations.
constexpr int kBlockQubits = 16;
// Sub-blocks of this many qubits (32 KiB) fit the first level cache.
constexpr int kL1Qubits = 11;
// Smallest state whose sub-blocks are spread over threads.
constexpr int kParallelQubits = 14;

#ifdef VX_X86
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

// Sorted positions of the target(s) and controls; returns how many.
inline int positions(const KOp& k, int* pos) {
    int n = 0;
    u64 m = k.qmask;
    while (m) {
        pos[n++] = std::countr_zero(m);
        m &= m - 1;
    }
    return n;
}

// ---- portable kernels: one group of amplitudes per step

void scalar_range(const KOp& k, cplx* a, const int* pos, int np, u64 lo, u64 hi) {
    const u64 tbit = u64{1} << k.t, cm = k.cmask;
    const cplx m0 = k.m[0], m1 = k.m[1], m2 = k.m[2], m3 = k.m[3];
    switch (k.type) {
        case KT::Mat:
        case KT::MatReal:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(i, pos, np) | cm;
                const cplx x0 = a[i0], x1 = a[i0 | tbit];
                a[i0] = m0 * x0 + m1 * x1;
                a[i0 | tbit] = m2 * x0 + m3 * x1;
            }
            break;
        case KT::Diag:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(i, pos, np) | cm;
                a[i0] *= m0;
                a[i0 | tbit] *= m3;
            }
            break;
        case KT::Phase:
            for (u64 i = lo; i < hi; ++i) a[insert_zeros(i, pos, np) | cm | tbit] *= m3;
            break;
        case KT::Flip:
            for (u64 i = lo; i < hi; ++i) {
                const u64 i0 = insert_zeros(i, pos, np) | cm;
                std::swap(a[i0], a[i0 | tbit]);
            }
            break;
        case KT::Swap: {
            const u64 b1 = u64{1} << k.t2;
            for (u64 i = lo; i < hi; ++i) {
                const u64 b = insert_zeros(i, pos, np) | cm;
                std::swap(a[b | tbit], a[b | b1]);
            }
            break;
        }
    }
}

#ifdef VX_X86
// ---- AVX2 kernels: two amplitudes per register. Used when no touched qubit is qubit 0,
// so that the groups of steps i and i+1 lie next to each other in memory.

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
    int pos[NP > 0 ? NP : 1];
    const int np = NP > 0 ? NP : np_in;
    if constexpr (NP > 0)
        for (int j = 0; j < NP; ++j) pos[j] = pos_in[j];
    auto insert_zeros = [&](u64 i) {
        if constexpr (NP > 0) {
            for (int j = 0; j < NP; ++j) i = insert_zero(i, pos[j]);
            return i;
        } else {
            return vx::insert_zeros(i, pos_in, np);
        }
    };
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

// A general 2x2 on qubit 0 without controls: each register holds one pair (a[2i], a[2i+1]).
VX_AVX2 void avx2_mat_q0(const KOp& k, cplx* a, u64 lo, u64 hi) {
    double* d = reinterpret_cast<double*>(a);
    const __m256d dr = _mm256_setr_pd(k.m[0].real(), k.m[0].real(), k.m[3].real(), k.m[3].real());
    const __m256d di = _mm256_setr_pd(k.m[0].imag(), k.m[0].imag(), k.m[3].imag(), k.m[3].imag());
    const __m256d orr = _mm256_setr_pd(k.m[1].real(), k.m[1].real(), k.m[2].real(), k.m[2].real());
    const __m256d oi = _mm256_setr_pd(k.m[1].imag(), k.m[1].imag(), k.m[2].imag(), k.m[2].imag());
    for (u64 i = lo; i < hi; ++i) {
        double* p = d + 4 * i;
        const __m256d x = _mm256_loadu_pd(p);
        const __m256d xs = _mm256_permute2f128_pd(x, x, 1);
        _mm256_storeu_pd(p, _mm256_add_pd(cmul(x, dr, di), cmul(xs, orr, oi)));
    }
}

#endif  // VX_X86

// Applies one kernel operation to a state of nq qubits at `a`; `par` allows threads.
void apply_kop(const KOp& k, cplx* a, int nq, bool par) {
    int pos[64];
    const int np = positions(k, pos);
    const u64 count = (u64{1} << nq) >> np;  // groups of amplitudes to visit
#ifdef VX_X86
    if (has_avx2()) {
        if (pos[0] >= 1 && count >= 2) {
            prange(count / 2, par, [&](u64 lo, u64 hi) {
                switch (np) {
                    case 1: avx2_range<1>(k, a, pos, np, lo, hi); break;
                    case 2: avx2_range<2>(k, a, pos, np, lo, hi); break;
                    case 3: avx2_range<3>(k, a, pos, np, lo, hi); break;
                    default: avx2_range<0>(k, a, pos, np, lo, hi); break;
                }
            });
            return;
        }
        if ((k.type == KT::Mat || k.type == KT::MatReal) && k.t == 0 && k.cmask == 0) {
            prange(count, par, [&](u64 lo, u64 hi) { avx2_mat_q0(k, a, lo, hi); });
            return;
        }
    }
#endif
    prange(count, par, [&](u64 lo, u64 hi) { scalar_range(k, a, pos, np, lo, hi); });
}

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

using Mat2 = std::array<cplx, 4>;

// Kernel operation of a 2x2 matrix on target t under controls cmask; false for the identity.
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

bool is_diag(const KOp& k) { return k.type == KT::Diag || k.type == KT::Phase; }

// Largest set of qubits whose joint phase table a diagonal run builds (64 MiB).
constexpr int kDiagTableQubits = 22;

// A diagonal run with several controlled terms as one table over the k qubits it touches:
// each term multiplies the entry of the set of qubits that must all be 1 for it to act, and
// a product over subsets (one pass per qubit, k 2^(k-1) products) gives every entry its
// whole phase. Then one pass over the state, instead of one test per term per amplitude
// (phase encodings of integer forms bring hundreds of such terms).
void apply_diagonal_table(const KOp* ks, std::size_t count, u64 used, cplx* a, int n, bool par) {
    int pos[64];
    int kq = 0;
    for (u64 m = used; m; m &= m - 1) pos[kq++] = std::countr_zero(m);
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
        prange(u64{1} << n, par, [=](u64 lo, u64 hi) {
            for (u64 i = lo; i < hi; ++i) a[i] *= d[i];
        });
        return;
    }
    // Table index of an amplitude: its touched bits, packed, looked up byte by byte.
    const int nbytes = (n + 7) / 8;
    std::vector<u64> lut(static_cast<std::size_t>(nbytes) * 256);
    for (int b = 0; b < nbytes; ++b)
        for (u64 v = 0; v < 256; ++v) lut[256 * b + v] = compress(v << (8 * b));
    const u64* lp = lut.data();
    prange(u64{1} << n, par, [=](u64 lo, u64 hi) {
        for (u64 i = lo; i < hi; ++i) {
            u64 key = 0;
            for (int b = 0; b < nbytes; ++b) key |= lp[256 * b + ((i >> (8 * b)) & 255)];
            a[i] *= d[key];
        }
    });
}

// Several diagonal operations in one pass. Uncontrolled single-qubit phases are folded into
// tables of 256 entries per byte of the index; controlled ones are tested per amplitude, or,
// when there are several, all go into one table over the qubits they touch.
void apply_diagonal_run(const KOp* ks, std::size_t count, cplx* a, int n, bool par) {
    {
        u64 used = 0;
        std::size_t controlled = 0;
        for (std::size_t j = 0; j < count; ++j) {
            used |= ks[j].qmask;
            controlled += ks[j].cmask != 0;
        }
        if (controlled >= 3 && std::popcount(used) <= kDiagTableQubits) {
            apply_diagonal_table(ks, count, used, a, n, par);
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
    prange(u64{1} << n, par, [=](u64 lo, u64 hi) {
        for (u64 i = lo; i < hi; ++i) {
            cplx f = 1.0;
            for (int j = 0; j < nb; ++j) f *= tp[256 * bp[j] + ((i >> (8 * bp[j])) & 255)];
            for (std::size_t j = 0; j < nt; ++j) {
                const Term& d = te[j];
                if ((i & d.cmask) == d.cmask) f *= (i & d.tbit) ? d.d1 : d.d0;
            }
            a[i] *= f;
        }
    });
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
    const int threads = omp_get_max_threads();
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
            const long long parts = static_cast<long long>(u64{1} << (n - part));
#pragma omp parallel for schedule(dynamic, 1)
            for (long long b = 0; b < parts; ++b) run_level(kp, cnt, a + (static_cast<u64>(b) << part), part, 0);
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

// Lowers and runs operations on the state of n qubits at `a`. The lowered form goes into a
// buffer kept per thread: a fresh one of a few KiB for every small run costs more than the
// run, not least because an allocation of that size makes malloc consolidate its free lists.
void run_ops(const Op* ops, std::size_t nops, bool skip_measure, cplx* a, int n) {
    thread_local std::vector<KOp> ks;
    lower(ops, nops, skip_measure, n, ks);
    execute(ks, a, n);
    if (ks.capacity() > 4096) std::vector<KOp>().swap(ks);  // keep only a small buffer
}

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
    const u64 cmask = control_mask(op);
    if (op.kind == Kind::SWAP) {
        apply_kop(swap_kop(op.qubits[0], op.qubits[1], cmask), amp_.get(), n_, true);
        return;
    }
    KOp k;
    if (make_kop(op.matrix(), op.target(), cmask, k)) apply_kop(k, amp_.get(), n_, true);
}

void State::apply(const Circuit& c, bool skip_measure) {
    for (const Op& op : c.ops) check_op_range(op, n_);
    run_ops(c.ops.data(), c.ops.size(), skip_measure, amp_.get(), n_);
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
    const double p1 = psum(size_, [a, bit](u64 i) { return (i & bit) ? std::norm(a[i]) : 0.0; });
    const double total = psum(size_, [a](u64 i) { return std::norm(a[i]); });
    const int outcome = rng.uniform() * total < p1 ? 1 : 0;
    const double keep = outcome ? p1 : total - p1;
    const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
    pfor(size_, [=](u64 i) { a[i] = (((i & bit) != 0) == (outcome == 1)) ? a[i] * scale : cplx{0.0}; });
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

// Multinomial draw of `shots` outcomes from the (unnormalised) distribution p(0..size) of
// sum `total`, in O(size + shots): a chain of binomials when outcomes are few, else sorted
// uniforms swept once along the cumulative sum. Returns (outcome, hits) for outcomes hit.
template <class P>
std::vector<std::pair<u64, u64>> sample_counts(P&& p, u64 size, double total, u64 shots, Rng& rng) {
    std::vector<std::pair<u64, u64>> hits;
    if (size <= shots || shots > (u64{1} << 24)) {
        u64 rem = shots;
        double rem_p = total;
        u64 last = 0;
        for (u64 j = 0; j < size; ++j)
            if (p(j) > 0) last = j;
        for (u64 j = 0; j < size && rem > 0; ++j) {
            const double pj = p(j);
            if (pj <= 0) continue;
            const double q = rem_p > pj ? pj / rem_p : 1.0;
            u64 h = rem;
            if (q < 1.0) {
                std::binomial_distribution<u64> bin(rem, q);
                h = bin(rng);
            }
            if (h) hits.emplace_back(j, h);
            rem -= h;
            rem_p -= pj;
        }
        if (rem > 0) {  // rounding left a remainder: it belongs to the last possible outcome
            if (!hits.empty() && hits.back().first == last)
                hits.back().second += rem;
            else
                hits.emplace_back(last, rem);
        }
        return hits;
    }
    std::vector<double> u(shots);
    for (auto& x : u) x = rng.uniform() * total;
    std::sort(u.begin(), u.end());
    double acc = 0.0;
    u64 o = 0;
    u64 last_nz = 0;  // last outcome seen with p > 0: where rounding at the far end lands
    bool seen = false;
    for (double x : u) {
        while (o + 1 < size) {
            const double po = p(o);
            if (po > 0) {
                if (acc + po > x) break;
                last_nz = o;
                seen = true;
            }
            acc += po;
            ++o;
        }
        u64 k = o;
        if (p(o) <= 0 && seen) k = last_nz;
        if (!hits.empty() && hits.back().first == k)
            ++hits.back().second;
        else
            hits.emplace_back(k, 1);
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
    // Every operation is inside the register (checked above): the kernels run without
    // State::apply's per-operation range check.
    if (!prog.has_measure()) {
        auto st = std::make_shared<State>(nqubits);
        run_ops(prog.ops.data(), prog.ops.size(), false, st->data(), nqubits);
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
        run_ops(prog.ops.data(), prog.ops.size(), /*skip_measure=*/true, st.data(), nqubits);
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
            const cplx* a = st.data();
            const long long size = static_cast<long long>(st.size());
            const double total = psum(static_cast<u64>(size), [a](u64 i) { return std::norm(a[i]); });
            hits = sample_counts([a](u64 j) { return std::norm(a[j]); }, st.size(), total, shots, rng);
        } else {
            const std::vector<double> p = st.marginal(mq);
            double total = 0.0;
            for (double x : p) total += x;
            hits = sample_counts([&p](u64 j) { return p[j]; }, p.size(), total, shots, rng);
        }
        for (auto& [j, h] : hits) {
            u64 w = 0;  // a later measurement into the same bit overwrites it
            for (auto& [idx, c] : slot) w = (w & ~(u64{1} << c)) | (((j >> idx) & 1) << c);
            r.counts[w] += h;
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
