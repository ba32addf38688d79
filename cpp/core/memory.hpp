// State buffers: allocation checked against the memory available, and one freed large
// buffer kept for the next state of the same size.
#pragma once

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

}  // namespace vx::sim
