// Memory limits and state buffers.
#include "core/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "core/simulator.hpp"
#include "core/sysfile.hpp"

namespace vx {

namespace {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// The text of a /proc, /sys or cgroup file of at most `cap` bytes; empty when it cannot be read
// (sysfile.hpp: what stands at such a path may be a FIFO or an endless device).
std::string text_of(const std::string& path, std::size_t cap) {
    std::string text;
    sim::read_small(path, text, cap);
    return text;
}

// The number after `key` on a line of a "key value" file (/proc/meminfo: "Key:   N kB", in
// KiB; memory.stat: "key N", in bytes), in bytes; kUnlimited when there is no such line or it
// holds no number.
std::size_t field_of(const std::string& path, std::string_view key, bool kib = false) {
    const std::string text = text_of(path, sim::kListBytes);
    const std::string name = kib ? std::string(key) + ':' : std::string(key);
    const std::size_t unit = kib ? 1024 : 1;
    for (const std::string_view line : sim::lines_of(text)) {
        const auto w = sim::words_of(line);
        if (w.empty() || w[0] != name) continue;
        std::size_t v = 0;
        if (w.size() != 2u + kib || (kib && w[2] != "kB") || !sim::decimal(w[1], v) || v > kUnlimited / unit)
            return kUnlimited;
        return v * unit;
    }
    return kUnlimited;
}

// A file holding one number ("max" means no limit); kUnlimited when absent or holding anything
// else.
std::size_t number_in(const std::string& path) {
    const std::string text = text_of(path, sim::kAttributeBytes);
    const auto w = sim::words_of(text);
    std::size_t v = 0;
    return w.size() == 1 && sim::decimal(w[0], v) ? v : kUnlimited;
}

// Room left under the limits of one memory cgroup hierarchy (mounted at `mount`), from the
// process's cgroup `path` (as own_cgroup gives it) up to the mount root.
std::size_t room_under(const std::string& mount, std::string path, bool v2) {
    std::size_t room = kUnlimited;
    do {
        const std::string dir = sim::cgroup_dir(mount, path);
        const std::size_t limit = number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        const std::size_t used = number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
        if (limit == kUnlimited) continue;
        // Where the usage is not known, the limit still bounds the room.
        std::size_t in_use = 0;
        if (used != kUnlimited) {
            // Inactive page cache is given back on demand: it does not count as used.
            std::size_t cache = field_of(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
            if (cache == kUnlimited || cache > used) cache = 0;
            in_use = used - cache;
        }
        room = std::min(room, limit > in_use ? limit - in_use : 0);
    } while (sim::parent_cgroup(path));
    return room;
}

// Room left under the memory cgroup's limits, from our own cgroup up to the mount root:
// inside a container /proc/meminfo shows the host's memory, not the container's.
std::size_t cgroup_room() {
    const sim::OwnCgroup own = sim::own_cgroup(text_of("/proc/self/cgroup", sim::kListBytes), "memory");
    return std::min(room_under("/sys/fs/cgroup", own.v2, true), room_under("/sys/fs/cgroup/memory", own.v1, false));
}

// Room left under the address-space and data-segment limits of this process (which count
// what is reserved, touched or not).
std::size_t rlimit_room() {
    std::size_t room = kUnlimited;
    const std::string statm = text_of("/proc/self/statm", sim::kAttributeBytes);
    const auto w = sim::words_of(statm);
    // size resident shared text lib data, in pages
    std::size_t size = 0, data = 0;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (w.size() < 6 || !sim::decimal(w[0], size) || !sim::decimal(w[5], data) || size > kUnlimited / page ||
        data > kUnlimited / page)
        return room;
    const std::pair<int, std::size_t> limits[] = {{RLIMIT_AS, size * page}, {RLIMIT_DATA, data * page}};
    for (const auto& [which, used] : limits) {
        rlimit rl{};
        if (getrlimit(which, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        const auto cap = static_cast<std::size_t>(rl.rlim_cur);
        room = std::min(room, cap > used ? cap - used : 0);
    }
    return room;
}

// Memory a new buffer of `need` bytes (0: any) may take now: what the system has available,
// within this process's cgroup and resource limits, the latter less the address space its
// allocation reserves beyond `need`. (A huge page of a buffer that is written whole is no
// more memory than the small pages it replaces.)
std::size_t available_bytes(std::size_t need = 0) {
    std::size_t avail = field_of("/proc/meminfo", "MemAvailable", true);
    if (avail == kUnlimited) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) avail = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    }
    const std::size_t extra = sim::reserved_bytes(need) - need;
    const std::size_t limits = rlimit_room();
    return std::min({avail, cgroup_room(), limits > extra ? limits - extra : 0});
}

}  // namespace

std::size_t available_memory() { return available_bytes(); }

void check_circuit_fits(double ops, const std::string& what) {
    const double need = ops * static_cast<double>(sizeof(Op));
    if (need < double(1 << 26)) return;  // 64 MiB: not worth reading the memory figures for
    const auto avail = static_cast<double>(available_bytes());
    if (need <= avail) return;
    std::ostringstream msg;
    msg << std::fixed;
    msg.precision(0);
    msg << what << " has " << ops << " operations, which need ";
    msg.precision(1);
    msg << need / (1 << 30) << " GiB, but only " << avail / (1 << 30) << " GiB of memory is available";
    throw MemoryError(msg.str());
}

void check_state_fits(int n) {
    if (n < 0) throw ValueError("qubit count must be non-negative");
    if (n > kMaxQubits)
        throw MemoryError("a state of " + std::to_string(n) + " qubits is too large to simulate (limit " +
                          std::to_string(kMaxQubits) + ")");
    if (n < 20) return;  // at most 16 MiB: not worth reading the memory figures for
    check_bytes_fit((std::size_t{1} << n) * sizeof(cplx), "a state of " + std::to_string(n) + " qubits");
}

void check_bytes_fit(std::size_t need, const std::string& what) {
    std::size_t avail = available_bytes(need);
    if (need > avail && sim::drop_spare()) avail = available_bytes(need);  // a kept state counts as used
    if (need > avail) {
        std::ostringstream msg;
        msg << what << " needs " << static_cast<double>(need) / (1 << 30) << " GiB, but only "
            << static_cast<double>(avail) / (1 << 30) << " GiB of memory is available";
        throw MemoryError(msg.str());
    }
}

namespace sim {

namespace {

// One freed large state is kept for the next state of the same size: a program run in a
// loop then reuses warm, mapped memory instead of faulting in fresh pages every run (which
// costs more than the run itself for shallow circuits).
struct Spare {
    std::mutex mu;
    cplx* p = nullptr;
    u64 dim = 0;
};
Spare& spare() {
    static Spare* s = new Spare;  // never destroyed: states may be freed during interpreter exit
    return *s;
}

}  // namespace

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

void keep_spare(cplx* p, u64 dim) noexcept {
    Spare& s = spare();
    cplx* drop = p;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        std::swap(drop, s.p);  // keep the most recent one
        s.dim = dim;
    }
    std::free(drop);
}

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

cplx* alloc_amps(u64 dim) {
    if (cplx* p = take_spare(dim)) return p;
    void* p = alloc_big(dim * sizeof(cplx));
    if (!p) throw MemoryError("cannot allocate a state of " + std::to_string(dim) + " amplitudes");
    return static_cast<cplx*>(p);
}

bool huge_pages_offered() {
#ifdef __linux__
    // "always [madvise] never": the bracketed word is the mode in force. Read once: the
    // setting is the administrator's, and a buffer's alignment must not change under a
    // running program.
    static const bool offered = []() noexcept {
        try {
            const std::string text = text_of("/sys/kernel/mm/transparent_hugepage/enabled", kAttributeBytes);
            return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
        } catch (...) {  // asked from allocations that must not throw: no memory, no huge pages
            return false;
        }
    }();
    return offered;
#else
    return false;
#endif
}

namespace {

bool on_huge_pages(std::size_t bytes) { return bytes >= kHugeMin && huge_pages_offered(); }

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

void* alloc_big(std::size_t bytes) noexcept {
    if (!on_huge_pages(bytes)) return std::aligned_alloc(64, round_up(std::max<std::size_t>(bytes, 64), 64));
    if (bytes > kUnlimited - kHugePage) return nullptr;
    const std::size_t whole = round_up(bytes, kHugePage);
    void* p = std::aligned_alloc(kHugePage, whole);
    if (p) advise_huge(p, whole);
    return p;
}

std::size_t reserved_bytes(std::size_t bytes) {
    if (!on_huge_pages(bytes) || bytes > kUnlimited / 2) return bytes;
    // malloc serves the alignment from a block one huge page (and a header page) larger.
    return round_up(bytes, kHugePage) + kHugePage + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void advise_huge(void* p, std::size_t bytes) noexcept {
#ifdef __linux__
    if (!p || !on_huge_pages(bytes)) return;
    const auto lo = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = round_up(lo, kHugePage), last = (lo + bytes) / kHugePage * kHugePage;
    // Advice is no promise: where it is refused the buffer stays on small pages.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace sim

void State::FreeAmps::operator()(cplx* p) const noexcept {
    if (p && dim >= sim::kSpareMin && dim <= sim::kSpareMax) {
        sim::keep_spare(p, dim);
        return;
    }
    std::free(p);
}

}  // namespace vx
