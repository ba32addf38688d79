// The cores this process may run on, and how many of them other tasks leave free. (The most
// threads a loop may use, max_threads() of parallel.hpp, is worked out in cores.cpp too.)
//
// The CPU quota is read from the process's cgroup: cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us`
// over `cpu.cfs_period_us`, the lowest along the path from the process's cgroup up to the root.
// What is not a regular file there, is longer than such a file can be, or does not hold what
// the kernel writes there (sysfile.hpp) sets no limit.
// The environment variable VX_SIM_QUOTA_ROOT, read once, names a directory that stands in for
// / there (its proc/self/cgroup and sys/fs/cgroup): a test knob, for fake cgroup trees.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vx::sim {

// Reads how busy the cores this process may run on are. Not thread-safe: the caller holds
// the pool's lock.
class CoreLoad {
public:
    // Cores of the affinity set that no other task wants now, at least 1. `ours_runnable`:
    // threads of this process running or ready to run now (they are not other tasks).
    // Each call reads /proc/stat and /proc/loadavg (some microseconds): call it every few
    // milliseconds at most. Returns -1 where the system does not say.
    int free_cores(int ours_runnable);

private:
    struct Reading {
        std::chrono::steady_clock::time_point at;
        double ours = 0;            // CPU seconds of this process
        std::vector<double> busy;   // per CPU: seconds spent on anything but idling
    };
    static constexpr int kKept = 8;  // readings kept: the window is the oldest to the newest
    Reading kept_[kKept];
    int count_ = 0, next_ = 0;
    std::string text_;  // room the /proc files are read into, kept from call to call
};

}  // namespace vx::sim
