// Reading the small files of /proc, /sys and the cgroup hierarchies. What is found at such a
// path may be anything (an odd mount, a fake tree): a FIFO without a writer, a device that
// never ends, a file far longer than it should be. Only a regular file is read, never
// blocking on its opening and never past a bound; anything else reads as "cannot be read".
// (stat reports /proc and /sys files as regular files of size 0: their size says nothing.)
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// What such a file holds is parsed as the kernel writes it, and anything else is no figure:
// never a std:: exception, never a zero read from a word that is not a number.

// The lines of `text`, without their newlines.
std::vector<std::string_view> lines_of(std::string_view text);
// The words of `text`, split at blanks, tabs and newlines (a NUL byte splits nothing: a word
// holding one is no number and no name the kernel writes).
std::vector<std::string_view> words_of(std::string_view text);

// `word` as a whole decimal number within the range of T (a '-' only for a signed T); false
// for anything else.
template <class T>
bool decimal(std::string_view word, T& out) {
    T v{};
    const char* end = word.data() + word.size();
    const auto [p, ec] = std::from_chars(word.data(), end, v);
    if (word.empty() || ec != std::errc{} || p != end) return false;
    out = v;
    return true;
}

// Where this process sits, from the text of /proc/self/cgroup: in the unified (v2) hierarchy
// and in the v1 hierarchy holding `controller`. Either is the root ("/") where not known: no
// such line, or a path the kernel does not write for a process's own cgroup (not absolute,
// with an empty, "." or ".." step, a NUL byte), which would lead elsewhere or out of the
// hierarchy. (A container sees its own cgroup at the root.)
struct OwnCgroup {
    std::string v2 = "/", v1 = "/";
};
OwnCgroup own_cgroup(std::string_view text, std::string_view controller);

// Cuts `path`, a cgroup path as own_cgroup gives it, to its parent's; false at the root.
bool parent_cgroup(std::string& path);
// The directory of the cgroup `path` in the hierarchy mounted at `mount`.
std::string cgroup_dir(const std::string& mount, const std::string& path);

}  // namespace vx::sim
