// Independent work items spread over the OpenMP threads, with errors reported as a serial
// loop would report them.
#pragma once

#include <omp.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace vx::alg {

// Runs f(k) for k in [begin, end). When `par` and there are threads to spare, the items run
// on all threads (handed out `chunk` at a time). If items throw, the exception of the
// smallest such k is rethrown once every thread has stopped, and items after it may have been
// skipped: the caller sees the error a serial loop would have stopped at.
template <class F>
void for_each_item(long long begin, long long end, bool par, long long chunk, F&& f) {
    if (begin >= end) return;
    if (!par || end - begin < 2 || omp_get_max_threads() < 2) {
        for (long long k = begin; k < end; ++k) f(k);
        return;
    }
    std::mutex mu;
    std::exception_ptr err;
    std::atomic<long long> err_at{end};
#pragma omp parallel for schedule(dynamic, chunk)
    for (long long k = begin; k < end; ++k) {
        if (k > err_at.load(std::memory_order_relaxed)) continue;
        try {
            f(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (k < err_at.load(std::memory_order_relaxed)) {
                err_at.store(k, std::memory_order_relaxed);
                err = std::current_exception();
            }
        }
    }
    if (err) std::rethrow_exception(err);
}

}  // namespace vx::alg
