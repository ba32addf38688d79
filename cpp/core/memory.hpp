// State buffers: allocation checked against the memory available, and one freed large
// buffer kept for the next state of the same size. Large buffers (states, and per-call
// vectors of amplitudes or probabilities) lie on transparent huge pages where the kernel
// offers them: a walk over a state beyond the caches otherwise takes a TLB miss every 4 KiB.
#pragma once

#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/bits.hpp"

namespace vx {
using cplx = std::complex<double>;  // as in circuit.hpp, which needs this header
}

namespace vx::sim {

// Freed buffers of this many amplitudes (1 MiB to 256 MiB) are kept for reuse.
constexpr u64 kSpareMin = u64{1} << 16, kSpareMax = u64{1} << 24;

// A kept buffer of exactly `dim` amplitudes, or null (then any kept buffer is released, so
// that the memory check that follows sees it as available).
cplx* take_spare(u64 dim);
// Keeps `p` (of `dim` amplitudes, within the spare sizes) in place of the kept buffer.
void keep_spare(cplx* p, u64 dim) noexcept;
// Frees the kept buffer, if any; true when there was one.
bool drop_spare();

// Uninitialised storage for `dim` amplitudes, 64-byte aligned (alloc_big); the caller fills
// it (in parallel for large states, so pages are first touched by the threads that will work
// on them). Freed with std::free.
cplx* alloc_amps(u64 dim);

// A huge page, and the smallest buffer placed on huge pages: smaller ones fit the TLB anyway.
constexpr std::size_t kHugePage = std::size_t{1} << 21, kHugeMin = 2 * kHugePage;

// True on Linux when the kernel offers transparent huge pages ("always" or "madvise").
bool huge_pages_offered();

// Uninitialised storage for `bytes`, 64-byte aligned, freed with std::free; null when it
// cannot be had. From kHugeMin up, where huge pages are offered, it is 2 MiB-aligned, whole
// huge pages, advised as such before anything touches it.
void* alloc_big(std::size_t bytes) noexcept;

// Address space that alloc_big(bytes) may take: beyond `bytes`, the rounding to whole huge
// pages and the allocator's slack for the alignment (never touched, so no memory).
std::size_t reserved_bytes(std::size_t bytes);

// Advises huge pages for the whole huge pages inside [p, p + bytes) when `bytes` is from
// kHugeMin up: for buffers another allocator placed (vectors), before they are first written.
void advise_huge(void* p, std::size_t bytes) noexcept;

// Room for `n` elements in `v`, advised as huge pages before anything is written there: the
// elements `v` holds move to the new buffer only after the advice.
template <class T>
void reserve_big(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    std::vector<T> fresh;
    fresh.reserve(n);
    advise_huge(fresh.data(), n * sizeof(T));
    for (T& x : v) fresh.push_back(std::move(x));
    v.swap(fresh);
}

// A vector lent for one call from a store that the calling thread keeps (a fresh one for
// every small run costs more than the run). The store is emptied while the vector is lent:
// a call nested on the same thread (a signal handler polled in a long run that runs a
// simulation of its own) gets a fresh vector instead of the one in use. Given back on
// return, unless the store holds a larger one by then or it has grown beyond `keep`
// elements.
template <class T>
class Lent {
public:
    Lent(std::vector<T>& store, std::size_t keep) : store_(store), keep_(keep) { v_.swap(store); }
    ~Lent() {
        if (v_.capacity() <= keep_ && v_.capacity() > store_.capacity()) v_.swap(store_);
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::vector<T>& operator*() { return v_; }
    std::vector<T>* operator->() { return &v_; }

private:
    std::vector<T>& store_;
    std::size_t keep_;
    std::vector<T> v_;
};

}  // namespace vx::sim
