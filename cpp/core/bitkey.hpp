// Result keys: the bit order of a key, written once. A key of k bits is written most
// significant bit first, so character k-1-j holds bit j of the basis index, and the last
// character belongs to the first listed qubit (bit 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::bitkey {

// Position in a key of k characters of bit j.
constexpr std::size_t position(int j, int k) { return static_cast<std::size_t>(k - 1 - j); }

// The digit (0 or 1) at character c of the k-bit key of `index`.
constexpr int digit(std::uint64_t index, int k, int c) { return static_cast<int>((index >> (k - 1 - c)) & 1U); }

// Writes the k-bit key of `index` into `key` (resized to k), for loops that reuse one buffer.
inline void write_key(std::uint64_t index, int k, std::string& key) {
    key.assign(static_cast<std::size_t>(k), '0');
    for (int j = 0; j < k; ++j)
        if ((index >> j) & 1U) key[position(j, k)] = '1';
}

// The k-bit key of `index`.
inline std::string key_of(std::uint64_t index, int k) {
    std::string key;
    write_key(index, k, key);
    return key;
}

// The basis index a key names: '1' sets its bit, any other character leaves it 0. Keys
// longer than 64 characters keep their last 64.
inline std::uint64_t index_of(std::string_view key) {
    std::uint64_t v = 0;
    const int k = static_cast<int>(key.size());
    for (int j = 0; j < k && j < 64; ++j)
        if (key[position(j, k)] == '1') v |= std::uint64_t{1} << j;
    return v;
}

// The bits of a key per qubit: element j is bit j (read from the key's end); '1' is 1, any
// other character 0.
inline std::vector<int> bits_of(std::string_view key) {
    const int k = static_cast<int>(key.size());
    std::vector<int> bits(key.size());
    for (int j = 0; j < k; ++j) bits[static_cast<std::size_t>(j)] = key[position(j, k)] == '1' ? 1 : 0;
    return bits;
}

// Values given in key order (first character first) rearranged per qubit (element j for bit j).
template <class T>
std::vector<T> per_qubit(const std::vector<T>& key_order) {
    return std::vector<T>(key_order.rbegin(), key_order.rend());
}

}  // namespace vx::bitkey
