// State buffers: allocation checked against the memory available, and one freed large
// buffer kept for the next state of the same size.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bits.hpp"
#include "core/circuit.hpp"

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

// Uninitialised storage for `dim` amplitudes, 64-byte aligned; the caller fills it (in
// parallel for large states, so pages are first touched by the threads that will work on them).
cplx* alloc_amps(u64 dim);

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
