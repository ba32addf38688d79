// Bounded reads of the small files of /proc, /sys and the cgroup hierarchies.
#include "core/sysfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vx::sim {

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
        if (k > 0) len += static_cast<std::size_t>(k);
        else if (k == 0) break;
        else if (errno != EINTR) ok = false;
    }
    ::close(fd);
    out.resize(ok ? len : 0);
    return ok;
}

bool read_small(const std::string& path, std::string& out, std::size_t cap) {
    if (read_head(path, out, cap + 1) && out.size() <= cap) return true;
    out.clear();
    return false;
}

}  // namespace vx::sim
