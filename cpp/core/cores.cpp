// How many cores the parallel loops may use: the affinity set, OMP_NUM_THREADS and the CPU
// quota (once), and what other tasks run on those cores (every few milliseconds).
#include "core/cores.hpp"

#include <omp.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/parallel.hpp"
#include "core/sysfile.hpp"

namespace vx::sim {

namespace {

// A whole decimal number (after blanks, before a newline or the end); false otherwise.
bool whole_number(const char* s, long long& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || errno != 0) return false;
    while (*end == ' ' || *end == '\n') ++end;
    out = v;
    return *end == '\0';
}

// Cores a quota of `quota` per `period` allows, rounded up; 0 for no limit.
long long cores_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return quota / period + (quota % period != 0);
}

// cgroup v2: cpu.max holds "max PERIOD" or "QUOTA PERIOD".
long long v2_limit(const std::string& dir) {
    std::string text;
    if (!read_small(dir + "/cpu.max", text, kAttributeBytes)) return 0;
    const auto space = text.find(' ');
    if (space == std::string::npos || text.compare(0, space, "max") == 0) return 0;
    long long quota = 0, period = 0;
    if (!whole_number(text.substr(0, space).c_str(), quota) || !whole_number(text.c_str() + space + 1, period)) return 0;
    return cores_of(quota, period);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
long long v1_limit(const std::string& dir) {
    std::string text;
    long long quota = 0, period = 0;
    if (!read_small(dir + "/cpu.cfs_quota_us", text, kAttributeBytes) || !whole_number(text.c_str(), quota)) return 0;
    if (!read_small(dir + "/cpu.cfs_period_us", text, kAttributeBytes) || !whole_number(text.c_str(), period)) return 0;
    return cores_of(quota, period);
}

// The lowest limit set on the cgroup `path` (as /proc/self/cgroup names it) or on one of its
// ancestors, under the hierarchy mounted at `base`; 0 for none. A path that does not exist
// under `base` (a container that sees its own cgroup at the root) leads up to the root.
long long lowest_limit(const std::string& base, std::string path, long long (*limit)(const std::string&)) {
    long long best = 0;
    for (;;) {
        const long long l = limit(base + path);
        if (l > 0 && (best == 0 || l < best)) best = l;
        if (path.empty() || path == "/") return best;
        path.resize(path.rfind('/'));
    }
}

// Cores the process's CPU quota allows, rounded up; 0 when no quota is set or none is known.
long long quota_cores() {
    const char* fake = std::getenv("VX_SIM_QUOTA_ROOT");
    const std::string root = fake ? fake : "";
    const std::string mount = root + "/sys/fs/cgroup";
    // Where the process sits in the unified (v2) hierarchy and in the v1 one that has the cpu
    // controller; the roots when that is not known.
    std::string v2 = "/", v1 = "/", text;
    if (read_small(root + "/proc/self/cgroup", text, kListBytes)) {
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const auto c1 = line.find(':');
            const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
            if (c2 == std::string::npos) continue;
            std::string controllers(1, ',');
            controllers.append(line, c1 + 1, c2 - c1 - 1).push_back(',');
            if (line.compare(0, c1, "0") == 0 && controllers == ",,")
                v2 = line.substr(c2 + 1);
            else if (controllers.find(",cpu,") != std::string::npos)
                v1 = line.substr(c2 + 1);
        }
    }
    long long best = lowest_limit(mount, v2, v2_limit);
    const std::string v1_mount = ::access((mount + "/cpu").c_str(), F_OK) == 0 ? mount + "/cpu" : mount + "/cpu,cpuacct";
    const long long l1 = lowest_limit(v1_mount, v1, v1_limit);
    if (l1 > 0 && (best == 0 || l1 < best)) best = l1;
    return best;
}

// Cores in the calling thread's affinity set; the cores online where that is not known.
int allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Tasks the system is running or has ready to run right now (the fourth field of
// /proc/loadavg, this reader included); -1 where that is not known. `text`: room to read into.
int runnable_now(std::string& text) {
    if (!read_small("/proc/loadavg", text, 128)) return -1;
    const char* f = text.c_str();
    for (int skip = 0; skip < 3 && f; ++skip) {
        f = std::strchr(f, ' ');
        if (f) ++f;
    }
    return f ? std::atoi(f) : -1;
}

double process_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Per CPU, the seconds it has spent on anything but idling (user, nice, system, irq, softirq,
// steal: the "cpuN" lines of /proc/stat), indexed by CPU number; false where not known.
bool busy_seconds(std::string& text, std::vector<double>& busy) {
    // The cpu lines come first, at most about 220 bytes each; those of CPUs past CPU_SETSIZE,
    // and the lines after them (one number per interrupt line), are not needed.
    if (!read_head("/proc/stat", text, std::size_t{256} * (CPU_SETSIZE + 1))) return false;
    static const double tick = 1.0 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
    busy.clear();
    const char* line = text.c_str();
    while (std::strncmp(line, "cpu", 3) == 0) {
        char* p = nullptr;
        // "cpuN", not the sum over all of them ("cpu" and blanks)
        const long cpu = line[3] >= '0' && line[3] <= '9' ? std::strtol(line + 3, &p, 10) : -1;
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            // user nice system idle iowait irq softirq steal (guest time is inside user)
            unsigned long long f[8] = {};
            for (auto& x : f) x = std::strtoull(p, &p, 10);
            if (busy.size() <= static_cast<std::size_t>(cpu)) busy.resize(static_cast<std::size_t>(cpu) + 1, -1.0);
            busy[static_cast<std::size_t>(cpu)] = tick * static_cast<double>(f[0] + f[1] + f[2] + f[5] + f[6] + f[7]);
        }
        line = std::strchr(line, '\n');
        if (!line) break;
        ++line;
    }
    return !busy.empty();
}

}  // namespace

int max_threads() {
    static const int cap = [] {
        int n = allowed_cores();
        const char* omp = std::getenv("OMP_NUM_THREADS");
        if (omp && *omp) n = omp_get_max_threads();
        const long long quota = quota_cores();
        if (quota > 0 && quota < n) n = static_cast<int>(quota);
        return std::max(1, n);
    }();
    return cap;
}

int CoreLoad::free_cores(int ours_runnable) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 1) return -1;
    const int allowed = CPU_COUNT(&set);
    Reading& now = kept_[next_];
    const int runnable = runnable_now(text_);
    if (runnable < 0 || !busy_seconds(text_, now.busy)) return -1;
    now.at = std::chrono::steady_clock::now();
    now.ours = process_seconds();
    next_ = (next_ + 1) % kKept;
    count_ = std::min(count_ + 1, kKept);
    const double others_ready = std::max(0, runnable - ours_runnable);
    // Other tasks that want our cores, in cores. Before there are two readings, all that are
    // ready to run anywhere.
    double others = others_ready;
    if (count_ > 1) {
        // Over the window of readings kept (some tens of milliseconds: /proc/stat counts in
        // ticks), the other tasks' time on our cores and on the rest.
        const Reading& old = kept_[(next_ + kKept - count_) % kKept];
        double here = 0.0, elsewhere = 0.0;
        const std::size_t cpus = std::min(now.busy.size(), old.busy.size());
        for (std::size_t c = 0; c < cpus; ++c) {
            if (now.busy[c] < 0 || old.busy[c] < 0) continue;
            const double d = std::max(0.0, now.busy[c] - old.busy[c]);
            (CPU_ISSET(c, &set) ? here : elsewhere) += d;
        }
        const double span = std::chrono::duration<double>(now.at - old.at).count();
        if (span > 0.0) {
            // Up to a core of our cores left idle: nothing else waits for them.
            const double idle = std::clamp(allowed - here / span, 0.0, 1.0);
            here = std::max(0.0, here - std::max(0.0, now.ours - old.ours)) / span;
            elsewhere /= span;
            // Busy time shows no more demand than the cores can serve: where other tasks keep
            // our cores busy, those waiting for a core count too, as many per core the others
            // hold here as they hold anywhere (/proc/loadavg does not say where they wait).
            others = here;
            if (here + elsewhere > 0.0 && others_ready > here + elsewhere)
                others += (1.0 - idle) * here * (others_ready / (here + elsewhere) - 1.0);
        }
    }
    return std::clamp(allowed - static_cast<int>(std::lround(others)), 1, allowed);
}

}  // namespace vx::sim
