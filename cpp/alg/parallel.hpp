// Independent work items spread over the core's thread pool, with errors reported as a serial
// loop would report them.
#pragma once

#include <algorithm>
#include <atomic>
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

}  // namespace vx::alg
