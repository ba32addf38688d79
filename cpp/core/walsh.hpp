// Unnormalised fast Walsh-Hadamard transform in natural (Hadamard) order.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/interrupt.hpp"

namespace vx {

// In place over n entries, n a power of two: out[k] = sum_j (-1)^popcount(j & k) v[j], by
// butterflies of sums and differences, the pairs of distance 1 first. A large transform looks
// for an interrupt every kPollPiece pairs: one pass over millions of entries takes long.
template <class T>
void walsh_hadamard(T* v, std::size_t n) {
    const bool large = n >= (std::size_t{1} << 16);
    const std::size_t pairs = n / 2;
    for (std::size_t h = 1; h < n; h <<= 1) {
        // Pair k joins j and j + h, j = k with a 0 inserted at bit log2(h); runs of up to h
        // consecutive pairs have consecutive j.
        const std::size_t run = std::min(h, kPollPiece);
        for (std::size_t k0 = 0; k0 < pairs; k0 += kPollPiece) {
            if (large) poll_interrupt();
            const std::size_t k1 = std::min(pairs, k0 + kPollPiece);
            for (std::size_t k = k0; k < k1; k += run) {
                const std::size_t first = ((k & ~(h - 1)) << 1) | (k & (h - 1));
                for (std::size_t j = first; j < first + run; ++j) {
                    const T a = v[j], b = v[j + h];
                    v[j] = a + b;
                    v[j + h] = a - b;
                }
            }
        }
    }
}

}  // namespace vx
