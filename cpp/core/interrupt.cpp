#include "core/interrupt.hpp"

#include "core/parallel.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace vx {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};

// Asking the host may mean taking its lock: a few times a second is enough for Ctrl-C.
constexpr std::chrono::steady_clock::rep kDefaultMs = 20;
std::atomic<std::chrono::steady_clock::rep> g_interval{std::chrono::steady_clock::duration(std::chrono::milliseconds(kDefaultMs)).count()};

// VX_SIGNAL_CHECK_MS: milliseconds between two questions to the host instead (0: at every
// poll, for tests that measure how far apart a loop's polls are). Anything but a number of
// at most a minute leaves the default.
std::chrono::steady_clock::rep interval_from_environment() {
    long ms = kDefaultMs;
    if (const char* s = std::getenv("VX_SIGNAL_CHECK_MS")) {
        char* end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (end != s && *end == '\0' && v >= 0 && v <= 60000) ms = v;
    }
    return std::chrono::steady_clock::duration(std::chrono::milliseconds(ms)).count();
}

}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept {
    g_interval.store(interval_from_environment(), std::memory_order_relaxed);
    g_check.store(check, std::memory_order_relaxed);
}

void poll_interrupt() {
    const InterruptCheck check = g_check.load(std::memory_order_relaxed);
    // An exception must not leave a chunk of a parallel loop: inside one, the code that
    // started the loop polls once it is over.
    if (!check || sim::in_chunk()) return;
    // The first poll of a thread asks at once: a run whose polls all fall in its last
    // few milliseconds (its first ones spent walking a long program) still sees a signal.
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if ((now - last).count() < g_interval.load(std::memory_order_relaxed)) return;
    last = now;
    if (check()) throw Interrupted();
}

}  // namespace vx
