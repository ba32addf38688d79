// A list of qubit handles that keeps up to four of them inline: a gate's qubits and controls
// need no heap allocation unless the list is long (barriers, many controls).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

// The short-list paths are forced inline: the binding modules are built for size, and a call
// per copy of a gate's handles would cost more than the copy.
#define VX_QL_INLINE [[gnu::always_inline]] inline

namespace vx {

class QubitList {
public:
    using value_type = int;
    using size_type = std::size_t;
    using iterator = int*;
    using const_iterator = const int*;
    using reference = int&;
    using const_reference = const int&;

    static constexpr std::uint32_t kInline = 4;

    VX_QL_INLINE QubitList() noexcept : size_(0), cap_(kInline), u_{} {}
    VX_QL_INLINE QubitList(std::initializer_list<int> il) : QubitList() { append_range(il.begin(), il.size()); }
    QubitList(const std::vector<int>& v) : QubitList() { append_range(v.data(), v.size()); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    QubitList(It first, It last) : QubitList() {
        insert(end(), first, last);
    }
    VX_QL_INLINE QubitList(const QubitList& o) : size_(o.size_), cap_(kInline) {
        if (o.is_heap()) {
            size_ = 0;
            append_range(o.u_.heap, o.size_);
        } else {
            u_ = o.u_;  // a fixed-size copy of the inline buffer
        }
    }
    VX_QL_INLINE QubitList(QubitList&& o) noexcept : size_(o.size_), cap_(o.cap_) {
        if (o.is_heap()) {
            u_.heap = o.u_.heap;
            o.size_ = 0;
            o.cap_ = kInline;
        } else {
            std::memcpy(u_.buf, o.u_.buf, sizeof u_.buf);
        }
    }
    VX_QL_INLINE ~QubitList() {
        if (is_heap()) ::operator delete(u_.heap);
    }

    VX_QL_INLINE QubitList& operator=(const QubitList& o) {
        if (this == &o) return *this;
        if (!is_heap() && !o.is_heap()) {
            size_ = o.size_;
            u_ = o.u_;
        } else {
            size_ = 0;
            append_range(o.data(), o.size());
        }
        return *this;
    }
    VX_QL_INLINE QubitList& operator=(QubitList&& o) noexcept {
        if (this != &o) {
            if (is_heap()) ::operator delete(u_.heap);
            size_ = o.size_;
            cap_ = o.cap_;
            if (o.is_heap()) {
                u_.heap = o.u_.heap;
                o.size_ = 0;
                o.cap_ = kInline;
            } else {
                std::memcpy(u_.buf, o.u_.buf, sizeof u_.buf);
            }
        }
        return *this;
    }
    QubitList& operator=(std::initializer_list<int> il) {
        assign(il);
        return *this;
    }
    QubitList& operator=(const std::vector<int>& v) {
        size_ = 0;
        append_range(v.data(), v.size());
        return *this;
    }

    VX_QL_INLINE void assign(std::initializer_list<int> il) {
        size_ = 0;
        append_range(il.begin(), il.size());
    }

    VX_QL_INLINE size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return cap_; }
    VX_QL_INLINE bool empty() const noexcept { return size_ == 0; }

    VX_QL_INLINE int* data() noexcept { return is_heap() ? u_.heap : u_.buf; }
    VX_QL_INLINE const int* data() const noexcept { return is_heap() ? u_.heap : u_.buf; }
    int& operator[](size_type i) noexcept { return data()[i]; }
    const int& operator[](size_type i) const noexcept { return data()[i]; }
    int& front() noexcept { return data()[0]; }
    const int& front() const noexcept { return data()[0]; }
    int& back() noexcept { return data()[size_ - 1]; }
    const int& back() const noexcept { return data()[size_ - 1]; }

    VX_QL_INLINE iterator begin() noexcept { return data(); }
    VX_QL_INLINE iterator end() noexcept { return data() + size_; }
    VX_QL_INLINE const_iterator begin() const noexcept { return data(); }
    VX_QL_INLINE const_iterator end() const noexcept { return data() + size_; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    void reserve(size_type n) {
        if (n > cap_) grow(n);
    }
    void clear() noexcept { size_ = 0; }

    void push_back(int v) {
        if (size_ == cap_) grow(std::size_t{cap_} * 2);
        data()[size_++] = v;
    }

    // Inserts [first, last) before pos; returns an iterator to the first inserted element.
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last) {
        const std::size_t at = static_cast<std::size_t>(pos - begin());
        if constexpr (std::is_pointer_v<It>) {
            if (first != last && !(first >= end() || last <= begin())) {
                const QubitList copy(first, last);  // a range of this very list
                return insert(pos, copy.begin(), copy.end());
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::distance(first, last));
        if (n == 0) return begin() + at;
        if (size_ + n > cap_) grow(std::max<std::size_t>(size_ + n, std::size_t{cap_} * 2));
        int* d = data();
        std::memmove(d + at + n, d + at, (size_ - at) * sizeof(int));
        std::copy(first, last, d + at);
        size_ += static_cast<std::uint32_t>(n);
        return d + at;
    }

    std::vector<int> to_vector() const { return std::vector<int>(begin(), end()); }
    explicit operator std::vector<int>() const { return to_vector(); }

    friend bool operator==(const QubitList& a, const QubitList& b) noexcept {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const QubitList& a, const QubitList& b) noexcept { return !(a == b); }

private:
    VX_QL_INLINE bool is_heap() const noexcept { return cap_ > kInline; }

    VX_QL_INLINE void append_range(const int* src, std::size_t n) {
        if (size_ + n > cap_) return append_slow(src, n);
        int* d = data() + size_;
        switch (n) {  // a handful of handles: no call to memcpy
            case 4: d[3] = src[3]; [[fallthrough]];
            case 3: d[2] = src[2]; [[fallthrough]];
            case 2: d[1] = src[1]; [[fallthrough]];
            case 1: d[0] = src[0]; [[fallthrough]];
            case 0: break;
            default: std::memcpy(d, src, n * sizeof(int));
        }
        size_ += static_cast<std::uint32_t>(n);
    }

    [[gnu::noinline]] void append_slow(const int* src, std::size_t n) {
        grow(size_ + n);
        std::memcpy(data() + size_, src, n * sizeof(int));
        size_ += static_cast<std::uint32_t>(n);
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        int* p = static_cast<int*>(::operator new(n * sizeof(int)));
        if (size_) std::memcpy(p, data(), size_ * sizeof(int));
        if (is_heap()) ::operator delete(u_.heap);
        u_.heap = p;
        cap_ = static_cast<std::uint32_t>(n);
    }

    std::uint32_t size_;
    std::uint32_t cap_;  // kInline while the elements live in the inline buffer
    union {
        int buf[kInline];
        int* heap;
    } u_;
};

}  // namespace vx

#undef VX_QL_INLINE
