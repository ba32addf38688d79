// Stopping long work on a signal (Ctrl-C). The core and the algorithms have no Python
// headers: the host installs a check (the bindings install one that asks Python whether a
// signal is pending) and long loops call poll_interrupt() every so often, outside parallel
// regions and never while holding a lock another thread may wait on under the host's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

#include "core/memory.hpp"

namespace vx {

// Thrown by poll_interrupt() when the host asks for the work to stop; the bindings turn it
// into the exception the host's signal handler raised (KeyboardInterrupt for Ctrl-C).
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// True when the host wants the running work stopped. Called from the thread doing the work.
using InterruptCheck = bool (*)();

// Installs the host's check (nullptr: never interrupted), and reads VX_SIGNAL_CHECK_MS (see
// poll_interrupt).
void set_interrupt_check(InterruptCheck check) noexcept;

// Throws Interrupted when the installed check reports a pending signal (never inside an
// OpenMP parallel region, which an exception must not leave). The check itself is
// asked at most every 20 ms (VX_SIGNAL_CHECK_MS=0 in the environment: at every call, for
// tests that measure how far apart the calls are); in between a call costs one clock read,
// so a loop calls this once per iteration when iterations take a microsecond or more, and
// every few thousand iterations otherwise.
void poll_interrupt();

// Steps of a cheap loop (an add, a hypot) between two polls: a few milliseconds of work at
// most, at a cost of one clock read per piece.
constexpr std::size_t kPollPiece = std::size_t{1} << 14;

// Runs f(lo, hi) over [0, count) in pieces of kPollPiece steps, polling before each: for a
// long loop whose steps are too cheap to poll one by one. The inner loop stays a plain one.
template <class F>
void in_polled_pieces(std::size_t count, F&& f) {
    for (std::size_t lo = 0; lo < count; lo += kPollPiece) {
        poll_interrupt();
        f(lo, std::min(count, lo + kPollPiece));
    }
}

// n copies of value, filled in polled pieces: filling a new buffer of hundreds of megabytes
// (its pages taken from the system one by one) takes a good part of a second. On huge pages
// when large.
template <class T>
std::vector<T> filled_in_pieces(std::size_t n, const T& value = T{}) {
    std::vector<T> v;
    sim::reserve_big(v, n);
    in_polled_pieces(n, [&](std::size_t, std::size_t hi) { v.resize(hi, value); });
    return v;
}

// A copy of the n values at p, made in polled pieces (a copy of a state of 2^26 amplitudes
// takes a good part of a second). On huge pages when large.
template <class T>
std::vector<T> copied_in_pieces(const T* p, std::size_t n) {
    std::vector<T> v;
    sim::reserve_big(v, n);
    in_polled_pieces(n, [&](std::size_t lo, std::size_t hi) { v.insert(v.end(), p + lo, p + hi); });
    return v;
}

// Empties v from its end in polled pieces, then frees its storage: destroying millions of
// elements that may own memory (a circuit's operations) reads hundreds of megabytes.
template <class T>
void clear_in_pieces(std::vector<T>& v) {
    while (!v.empty()) {
        poll_interrupt();
        v.erase(v.end() - static_cast<std::ptrdiff_t>(std::min(v.size(), kPollPiece)), v.end());
    }
    std::vector<T>().swap(v);
}

}  // namespace vx
