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

// insert_zeros at the positions pos[0..np), unrolled when their number NP > 0 is known at
// compile time (NP == 0: any number).
template <int NP>
struct ZeroInserter {
    int pos[NP > 0 ? NP : 1];
    const int* all;
    int np;
    ZeroInserter(const int* p, int n) : pos{}, all(p), np(NP > 0 ? NP : n) {
        if constexpr (NP > 0)
            for (int j = 0; j < NP; ++j) pos[j] = p[j];
    }
    u64 operator()(u64 i) const {
        if constexpr (NP > 0) {
            for (int j = 0; j < NP; ++j) i = insert_zero(i, pos[j]);
            return i;
        } else {
            return insert_zeros(i, all, np);
        }
    }
};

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
