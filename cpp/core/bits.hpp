// Bit helpers for indexing amplitudes: a step of a kernel loop becomes the index of an
// amplitude by inserting zero bits at the positions of the qubits the kernel touches.
#pragma once

#include <bit>
#include <cstdint>

namespace vx::sim {

using u64 = std::uint64_t;

inline u64 insert_zero(u64 i, int pos) {
    const u64 low = (u64{1} << pos) - 1;
    return ((i & ~low) << 1) | (i & low);
}

// Inserts zero bits at the ascending positions pos[0..k).
inline u64 insert_zeros(u64 i, const int* pos, int k) {
    for (int j = 0; j < k; ++j) i = insert_zero(i, pos[j]);
    return i;
}

// Ascending positions of the set bits of m; returns how many.
inline int bit_positions(u64 m, int* pos) {
    int n = 0;
    while (m) {
        pos[n++] = std::countr_zero(m);
        m &= m - 1;
    }
    return n;
}

}  // namespace vx::sim
