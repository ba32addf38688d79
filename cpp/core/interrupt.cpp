#include "core/interrupt.hpp"

#include "core/parallel.hpp"

#include <atomic>
#include <chrono>

namespace vx {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};

// Asking the host may mean taking its lock: a few times a second is enough for Ctrl-C.
constexpr auto kInterval = std::chrono::milliseconds(20);

}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { g_check.store(check, std::memory_order_relaxed); }

void poll_interrupt() {
    const InterruptCheck check = g_check.load(std::memory_order_relaxed);
    // An exception must not leave a chunk of a parallel loop: inside one, the code that
    // started the loop polls once it is over.
    if (!check || sim::in_chunk()) return;
    // The first poll of a thread asks at once: a run whose polls all fall in its last
    // few milliseconds (its first ones spent walking a long program) still sees a signal.
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kInterval) return;
    last = now;
    if (check()) throw Interrupted();
}

}  // namespace vx
