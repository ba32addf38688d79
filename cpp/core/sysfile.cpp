// Bounded reads of the small files of /proc, /sys and the cgroup hierarchies.
#include "core/sysfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vx::sim {

// Opens without blocking and refuses anything fstat does not report as a regular file. It then
// reads in a loop that resizes `out` to min(cap, max(2·len, 4096)) before each read: with cap
// 65537 the sizes go 4096, 8192, 16384 and so on up to 65537.
bool read_head(const std::string& path, std::string& out, std::size_t cap) {
    out.clear();
    // Non-blocking, so that opening a FIFO without a writer returns (and is then refused).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t len = 0;
    while (ok && len < cap) {
        // Straight into `out`, whose room a caller reading the same file again keeps.
        out.resize(std::min(cap, std::max<std::size_t>(2 * len, 4096)));
        const ssize_t k = ::read(fd, &out[len], out.size() - len);
        // A zero count is end of file, EINTR retries at the same length, and any other error fails
        // the whole read.
        if (k > 0) len += static_cast<std::size_t>(k);
        else if (k == 0) break;
        else if (errno != EINTR) ok = false;
    }
    ::close(fd);
    // `out` may still be larger than what was read, so it is cut to the bytes read, or emptied on
    // failure.
    out.resize(ok ? len : 0);
    return ok;
}

bool read_small(const std::string& path, std::string& out, std::size_t cap) {
    // Asking for one byte beyond cap tells an over-long file from one of exactly cap bytes: with
    // cap 4096, a 4097-byte file reads 4097 bytes and is refused.
    if (read_head(path, out, cap + 1) && out.size() <= cap) return true;
    out.clear();
    return false;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        // npos on the last line clamps to the end, so a final newline adds no empty line, "a\n\nb"
        // gives a, an empty line and b, and empty text gives none.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    for (;;) {
        // Runs of separators are skipped, so no word is empty.
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos) return words;
        const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
}

namespace {

// "/" or "/a/b": absolute, no empty, "." or ".." step, no NUL byte.
bool plain_cgroup_path(std::string_view path) {
    if (path == "/") return true;
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t at = 1;
    for (;;) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view step = path.substr(at, end - at);
        // A doubled or trailing slash ("//a", "/a/") gives an empty step and is refused.
        if (step.empty() || step == "." || step == "..") return false;
        if (end == path.size()) return true;
        at = end + 1;
    }
}

}  // namespace

OwnCgroup own_cgroup(std::string_view text, std::string_view controller) {
    OwnCgroup own;
    for (const std::string_view line : lines_of(text)) {
        // "ID:CONTROLLERS:PATH"; the path may hold ':' itself.
        const auto c1 = line.find(':');
        const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1), list = line.substr(c1 + 1, c2 - c1 - 1);
        std::string* slot = nullptr;
        // The unified hierarchy's line has ID 0 and no controllers; any other line is matched by
        // splitting its list at commas, e.g. "4:cpu,cpuacct:/x" holds cpuacct.
        if (id == "0" && list.empty()) {
            slot = &own.v2;
        } else {
            for (std::size_t i = 0; i <= list.size();) {
                const std::size_t j = std::min(list.find(',', i), list.size());
                if (list.substr(i, j - i) == controller) slot = &own.v1;
                i = j + 1;
            }
        }
        // Other lines are skipped, a later matching line overwrites an earlier one, and a refused
        // path resets the slot to the root.
        if (!slot) continue;
        const std::string_view path = line.substr(c2 + 1);
        slot->assign(plain_cgroup_path(path) ? path : "/");
    }
    return own;
}

// "/a/b" becomes "/a", "/a" becomes "/" (a slash at 0 keeps the root's one character), and "/" or
// an empty path is left as it is.
bool parent_cgroup(std::string& path) {
    const auto slash = path.rfind('/');
    if (path.size() <= 1 || slash == std::string::npos) return false;
    path.resize(slash == 0 ? 1 : slash);
    return true;
}

// The root maps to the mount itself, so no trailing slash is added.
std::string cgroup_dir(const std::string& mount, const std::string& path) {
    return path == "/" ? mount : mount + path;
}

}  // namespace vx::sim
