// The thread pool behind the parallel loops (see parallel.hpp).
//
// One loop at a time is open. Its chunks are claimed through one 64-bit word holding the
// loop's number (high half) and the next chunk (low half): a pool thread claims with a
// compare-and-swap that fails once the loop it read about has ended, so a thread that wakes
// late never touches a later loop's work with an earlier loop's description, and the caller
// never waits for such a thread. The caller waits only for chunks that were claimed.
#include "core/parallel.hpp"

#include "core/cores.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vx::sim {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

using Call = void (*)(void*, u64, int);
constexpr u64 kClosed = 0xFFFFFFFFu;
using Clock = std::chrono::steady_clock;

// How long an idle pool thread keeps polling for the next loop before it sleeps: long enough
// to catch the next gate of a circuit, short enough not to take a busy machine's cores.
constexpr auto kSpinFor = std::chrono::microseconds(50);

struct Pool {
    std::mutex use;  // held by the thread running a loop; others run theirs inline
    // The open loop's description, written before its number is published in `word`.
    std::atomic<Call> call{nullptr};
    std::atomic<void*> ctx{nullptr};
    std::atomic<u64> nchunks{0};
    std::atomic<int> helpers{0};      // pool threads allowed to join
    std::atomic<u64> word{0};         // loop number << 32 | next chunk
    std::atomic<u64> done{0};         // chunks finished in the open loop
    std::atomic<std::uint32_t> bell{0};  // rung (and futex-woken) when a loop opens
    std::atomic<int> sleepers{0};
    int started = 0;                  // pool threads running (under `use`)
    // Threads a loop may use on our cores now (under `use`), and when that was read.
    CoreLoad load;
    int free_threads = INT_MAX, free_before = 1;
    Clock::time_point free_read{};
    Clock::time_point woke{};          // when sleeping pool threads were last woken (under `use`)
};

std::atomic<Pool*> g_pool{nullptr};
// Set on a thread running a loop while it runs chunks. Pool threads never touch it: a
// module's thread-local block is allocated with malloc in each thread that first uses it, and
// glibc then gives that thread an arena of its own (64 MiB of address space, which a process
// under an address-space limit cannot spare). A loop inside a pool thread's chunk runs inline
// because the pool is busy.
thread_local bool t_in_chunk = false;

// Stack of a pool thread: chunks need little, and the default (often 8 MiB) is address space
// that a process under a limit may need for its states.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

Pool* pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p) return p;
    static std::once_flag once;
    std::call_once(once, [] {
        // A forked child has none of the parent's threads: it starts an empty pool of its own.
        pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Pool, std::memory_order_release); });
        g_pool.store(new Pool, std::memory_order_release);  // never freed: threads may outlive exit
    });
    return g_pool.load(std::memory_order_acquire);
}

// Claims and runs chunks of the open loop as `worker`; a pool thread (index >= 0) only while
// the loop admits it. Returns when no chunk is left or the loop it saw has ended.
void work(Pool* p, int index) {
    const int worker = index + 1;
    u64 v = p->word.load(std::memory_order_acquire);
    for (;;) {
        const u64 n = p->nchunks.load(std::memory_order_relaxed);
        const Call call = p->call.load(std::memory_order_relaxed);
        void* ctx = p->ctx.load(std::memory_order_relaxed);
        const int helpers = p->helpers.load(std::memory_order_relaxed);
        const u64 c = v & kClosed;
        if (c >= n || index >= helpers) return;
        // Succeeds only while the word still names the loop the fields above were read for.
        if (!p->word.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        call(ctx, c, index < 0 ? 0 : worker);
        p->done.fetch_add(1, std::memory_order_release);
        v = p->word.load(std::memory_order_acquire);
    }
}

struct Start {
    Pool* p;
    int index;
    std::uint32_t seen;
};

void helper_main(Pool* p, int index, std::uint32_t seen) {
    for (;;) {
        std::uint32_t b = p->bell.load(std::memory_order_acquire);
        if (b == seen) {
            const auto until = Clock::now() + kSpinFor;
            int polls = 0;
            while ((b = p->bell.load(std::memory_order_acquire)) == seen) {
                cpu_relax();
                if (++polls % 64 == 0 && Clock::now() > until) {
                    p->sleepers.fetch_add(1, std::memory_order_seq_cst);
                    if (p->bell.load(std::memory_order_seq_cst) == seen) p->bell.wait(seen, std::memory_order_seq_cst);
                    p->sleepers.fetch_sub(1, std::memory_order_relaxed);
                }
            }
        }
        seen = b;
        work(p, index);
    }
}

void* helper_entry(void* arg) {
    const Start st = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    helper_main(st.p, st.index, st.seen);
    return nullptr;
}

// Starts pool thread `index`, detached; false when the system has no thread to give.
bool start_helper(Pool* p, int index) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackBytes);
    auto* st = new (std::nothrow) Start{p, index, p->bell.load()};
    pthread_t th;
    const bool ok = st && pthread_create(&th, &attr, helper_entry, st) == 0;
    if (!ok) delete st;
    pthread_attr_destroy(&attr);
    return ok;
}

// How often the load of our cores is read again (a read costs some microseconds).
constexpr auto kLoadEvery = std::chrono::milliseconds(10);
constexpr auto kWakeSettles = std::chrono::milliseconds(2);

// The calling thread plus one per core of ours that no other task wants now. On cores that
// are all taken, a loop's threads would each get a slice of a core, and the loop would end only
// when the last of them had been given its slice: the caller alone is faster.
int free_threads(Pool* p) {
    if (!thresholds().follow_load) return INT_MAX;
    const auto now = Clock::now();
    // Pool threads just woken are ready to run but still count themselves asleep: a reading
    // then would take them for other tasks.
    if (now - p->free_read < kLoadEvery || now - p->woke < kWakeSettles) return p->free_threads;
    p->free_read = now;
    // Ours: this thread and the pool threads not asleep.
    const int now_free = p->load.free_cores(1 + p->started - p->sleepers.load(std::memory_order_relaxed));
    if (now_free < 0) {
        p->free_threads = INT_MAX;
    } else {
        // The better of two readings: a task that runs for a moment is no reason to give up
        // a core; cores that stay busy show in both.
        p->free_threads = std::max(now_free, p->free_before);
        p->free_before = now_free;
    }
    return p->free_threads;
}

}  // namespace

bool in_chunk() noexcept { return t_in_chunk; }

void run_chunks(u64 nchunks, int threads, Call call, void* ctx) {
    if (threads > 1 && nchunks > 1 && nchunks < kClosed && !t_in_chunk) {
        Pool* p = pool();
        std::unique_lock<std::mutex> lock(p->use, std::try_to_lock);
        if (lock.owns_lock()) threads = std::min(threads, free_threads(p));
        if (lock.owns_lock() && threads > 1) {
            const int helpers = static_cast<int>(std::min<u64>(static_cast<u64>(threads - 1), nchunks - 1));
            // No more threads to be had: run with those there are.
            while (p->started < helpers && start_helper(p, p->started)) ++p->started;
            p->call.store(call, std::memory_order_relaxed);
            p->ctx.store(ctx, std::memory_order_relaxed);
            p->nchunks.store(nchunks, std::memory_order_relaxed);
            p->helpers.store(std::min(helpers, p->started), std::memory_order_relaxed);
            p->done.store(0, std::memory_order_relaxed);
            const u64 loop = (p->word.load(std::memory_order_relaxed) >> 32) + 1;
            p->word.store(loop << 32, std::memory_order_release);
            p->bell.fetch_add(1, std::memory_order_seq_cst);
            if (p->sleepers.load(std::memory_order_seq_cst) > 0) {
                p->bell.notify_all();
                p->woke = Clock::now();
            }
            t_in_chunk = true;
            work(p, -1);
            t_in_chunk = false;
            // Only chunks that pool threads claimed are left; wait for them, giving the core
            // away while waiting (the thread holding one may be waiting for this core).
            int polls = 0;
            while (p->done.load(std::memory_order_acquire) < nchunks) {
                if (++polls < 256)
                    cpu_relax();
                else
                    sched_yield();
            }
            // Closed: a chunk index no loop reaches, so a late claim for this loop fails even
            // while the next loop's description is being written.
            p->word.store((loop << 32) | kClosed, std::memory_order_release);
            return;
        }
    }
    for (u64 c = 0; c < nchunks; ++c) call(ctx, c, 0);
}

}  // namespace vx::sim
