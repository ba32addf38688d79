// How many cores the parallel loops may use: the affinity set, OMP_NUM_THREADS and the CPU
// quota (once), and what other tasks run on those cores (every few milliseconds).
#include "core/cores.hpp"

#include <omp.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/parallel.hpp"
#include "core/sysfile.hpp"

namespace vx::sim {

namespace {

// Cores a quota of `quota` per `period` allows, rounded up; 0 for no limit.
long long cores_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return quota / period + (quota % period != 0);
}

// cgroup v2: cpu.max holds "max PERIOD" or "QUOTA PERIOD".
long long v2_limit(const std::string& dir) {
    std::string text;
    if (!read_small(dir + "/cpu.max", text, kAttributeBytes)) return 0;
    const auto w = words_of(text);
    long long quota = 0, period = 0;
    if (w.size() != 2 || !decimal(w[0], quota) || !decimal(w[1], period)) return 0;
    return cores_of(quota, period);
}

// The one number a cgroup attribute file holds; false when it holds anything else.
bool attribute(const std::string& path, std::string& text, long long& out) {
    if (!read_small(path, text, kAttributeBytes)) return false;
    const auto w = words_of(text);
    return w.size() == 1 && decimal(w[0], out);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
long long v1_limit(const std::string& dir) {
    std::string text;
    long long quota = 0, period = 0;
    if (!attribute(dir + "/cpu.cfs_quota_us", text, quota) || !attribute(dir + "/cpu.cfs_period_us", text, period))
        return 0;
    return cores_of(quota, period);
}

// The lowest limit set on the cgroup `path` (as own_cgroup gives it) or on one of its
// ancestors, under the hierarchy mounted at `base`; 0 for none. A path that does not exist
// under `base` (a container that sees its own cgroup at the root) leads up to the root.
long long lowest_limit(const std::string& base, std::string path, long long (*limit)(const std::string&)) {
    long long best = 0;
    do {
        const long long l = limit(cgroup_dir(base, path));
        if (l > 0 && (best == 0 || l < best)) best = l;
    } while (parent_cgroup(path));
    return best;
}

// Cores the process's CPU quota allows, rounded up; 0 when no quota is set or none is known.
long long quota_cores() {
    const char* fake = std::getenv("VX_SIM_QUOTA_ROOT");
    const std::string root = fake ? fake : "";
    const std::string mount = root + "/sys/fs/cgroup";
    // Where the process sits in the unified (v2) hierarchy and in the v1 one that has the cpu
    // controller.
    std::string text;
    read_small(root + "/proc/self/cgroup", text, kListBytes);
    const OwnCgroup own = own_cgroup(text, "cpu");
    long long best = lowest_limit(mount, own.v2, v2_limit);
    const std::string v1_mount = ::access((mount + "/cpu").c_str(), F_OK) == 0 ? mount + "/cpu" : mount + "/cpu,cpuacct";
    const long long l1 = lowest_limit(v1_mount, own.v1, v1_limit);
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
// /proc/loadavg, "RUNNABLE/ALL", this reader included); -1 where that is not known. `text`:
// room to read into.
int runnable_now(std::string& text) {
    if (!read_small("/proc/loadavg", text, 128)) return -1;
    const auto w = words_of(text);
    int runnable = -1;
    if (w.size() < 4 || !decimal(w[3].substr(0, w[3].find('/')), runnable) || runnable < 0) return -1;
    return runnable;
}

double process_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Per CPU, the seconds it has spent on anything but idling (user, nice, system, irq, softirq,
// steal: the "cpuN" lines of /proc/stat), indexed by CPU number; false where not known. A line
// that is not as the kernel writes it leaves its CPU unknown (-1).
bool busy_seconds(std::string& text, std::vector<double>& busy) {
    // The cpu lines come first, at most about 220 bytes each; those of CPUs past CPU_SETSIZE,
    // and the lines after them (one number per interrupt line), are not needed.
    if (!read_head("/proc/stat", text, std::size_t{256} * (CPU_SETSIZE + 1))) return false;
    static const double tick = 1.0 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
    busy.clear();
    for (const std::string_view line : lines_of(text)) {
        if (line.substr(0, 3) != "cpu") break;
        const auto w = words_of(line);
        // "cpuN", not the sum over all of them ("cpu"); then user nice system idle iowait irq
        // softirq steal (guest time is inside user)
        int cpu = -1;
        unsigned long long f[8] = {};
        if (w.size() < 9 || !decimal(w[0].substr(3), cpu) || cpu < 0 || cpu >= CPU_SETSIZE) continue;
        bool ok = true;
        for (int i = 0; i < 8 && ok; ++i) ok = decimal(w[1 + i], f[i]);
        if (!ok) continue;
        if (busy.size() <= static_cast<std::size_t>(cpu)) busy.resize(static_cast<std::size_t>(cpu) + 1, -1.0);
        double sum = 0.0;
        for (const int i : {0, 1, 2, 5, 6, 7}) sum += static_cast<double>(f[i]);
        busy[static_cast<std::size_t>(cpu)] = tick * sum;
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
