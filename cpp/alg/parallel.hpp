// Independent work items spread over the core's thread pool, with errors reported as a serial
// loop would report them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>

#include "core/parallel.hpp"

namespace vx::alg {

// Runs f(k) for k in [begin, end). When `par` and there are threads to spare, the items run
// on the pool's threads (handed out `chunk` at a time). If items throw, the exception of the
// smallest such k is rethrown once every thread has stopped, and items after it may have been
// skipped: the caller sees the error a serial loop would have stopped at.
template <class F>
void for_each_item(long long begin, long long end, bool par, long long chunk, F&& f) {
    if (begin >= end) return;
    const int threads = par ? sim::max_threads() : 1;
    if (threads < 2 || end - begin < 2) {
        for (long long k = begin; k < end; ++k) f(k);
        return;
    }
    chunk = std::max(1LL, chunk);
    const long long nchunks = (end - begin + chunk - 1) / chunk;
    std::mutex mu;
    std::exception_ptr err;
    std::atomic<long long> err_at{end};
    sim::for_chunks(static_cast<sim::u64>(nchunks), threads, [&](sim::u64 c, int) {
        const long long lo = begin + static_cast<long long>(c) * chunk;
        const long long hi = std::min(end, lo + chunk);
        for (long long k = lo; k < hi; ++k) {
            if (k > err_at.load(std::memory_order_relaxed)) return;
            try {
                f(k);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mu);
                if (k < err_at.load(std::memory_order_relaxed)) {
                    err_at.store(k, std::memory_order_relaxed);
                    err = std::current_exception();
                }
                return;
            }
        }
    });
    if (err) std::rethrow_exception(err);
}

// Runs work(lo, hi) over [begin, end) in consecutive pieces of about `seconds` each and calls
// between() after every piece: where a caller looks for an interrupt. The first piece holds
// `first` items; later ones are sized from the rate measured on the piece before, so the
// looks come as often whatever dominates an item's cost or however busy the machine is.
template <class Work, class Between>
void in_timed_pieces(std::size_t begin, std::size_t end, std::size_t first, double seconds, Work&& work,
                     Between&& between) {
    std::size_t size = std::max<std::size_t>(1, first);
    for (std::size_t lo = begin; lo < end;) {
        const std::size_t hi = lo + std::min(size, end - lo);
        const auto t0 = std::chrono::steady_clock::now();
        work(lo, hi);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        between();
        const double fit = static_cast<double>(hi - lo) * seconds / std::max(took, 1e-6);
        // At most four times the last piece: one fast piece may have been luck.
        size = static_cast<std::size_t>(std::clamp(fit, 1.0, 4.0 * static_cast<double>(hi - lo)));
        lo = hi;
    }
}

}  // namespace vx::alg
