// Reading the small files of /proc, /sys and the cgroup hierarchies. What is found at such a
// path may be anything (an odd mount, a fake tree): a FIFO without a writer, a device that
// never ends, a file far longer than it should be. Only a regular file is read, never
// blocking on its opening and never past a bound; anything else reads as "cannot be read".
// (stat reports /proc and /sys files as regular files of size 0: their size says nothing.)
#pragma once

#include <cstddef>
#include <string>

namespace vx::sim {

// Sysfs and cgroup attributes ("max 100000", "-1") are at most a page.
constexpr std::size_t kAttributeBytes = 4096;
// Files of a few lines: /proc/self/cgroup, /proc/meminfo, memory.stat.
constexpr std::size_t kListBytes = std::size_t{1} << 16;

// The first `cap` bytes of the regular file `path` (all of it when shorter) into `out`; false
// (and `out` empty) when it is not a regular file or cannot be read.
bool read_head(const std::string& path, std::string& out, std::size_t cap);

// The whole regular file `path` into `out`; false (and `out` empty) when it is not a regular
// file, cannot be read or holds more than `cap` bytes.
bool read_small(const std::string& path, std::string& out, std::size_t cap);

}  // namespace vx::sim
