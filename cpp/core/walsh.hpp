// Unnormalised fast Walsh-Hadamard transform in natural (Hadamard) order.
#pragma once

#include <cstddef>

#include "core/interrupt.hpp"

namespace vx {

// In place over n entries, n a power of two: out[k] = sum_j (-1)^popcount(j & k) v[j], by
// butterflies of sums and differences, the pairs of distance 1 first. A large transform looks
// for an interrupt between its passes.
template <class T>
void walsh_hadamard(T* v, std::size_t n) {
    for (std::size_t h = 1; h < n; h <<= 1) {
        if (n >= (std::size_t{1} << 16)) poll_interrupt();
        for (std::size_t i = 0; i < n; i += h << 1)
            for (std::size_t j = i; j < i + h; ++j) {
                const T a = v[j], b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
    }
}

}  // namespace vx
