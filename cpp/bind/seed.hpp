// Sampling seeds drawn from numpy's global generator, so that np.random.seed(s) makes every
// sampled result of the package repeatable. Included by bind/common.hpp.
//
// The seed source is plain state guarded by the GIL: no C++ lock (function-local static
// included) is ever held across a call into Python, since such a call may let another thread
// run and that thread would then wait on the lock while holding the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include "bind/guards.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vxb {

namespace nb = nanobind;

namespace seed_detail {

// numpy's C interface to a bit generator (numpy/random/bitgen.h), reached through the
// "BitGenerator" capsule that every numpy bit generator exposes.
struct NumpyBitgen {
    void* state;
    std::uint64_t (*next_uint64)(void*);
    std::uint32_t (*next_uint32)(void*);
    double (*next_double)(void*);
    std::uint64_t (*next_raw)(void*);
};

// numpy.random and the global generator's bit generator as reached last time (held, so that
// its identity cannot be reused), its C interface and its lock's bound methods. Strong
// references, leaked on purpose: releasing them after the interpreter is gone would crash.
struct Source {
    PyObject* numpy_random = nullptr;
    PyObject* mtrand = nullptr;
    PyObject* bitgen = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    NumpyBitgen* bg = nullptr;
};
inline Source source;

inline void replace(PyObject*& slot, nb::object value) {
    PyObject* old = slot;
    slot = value.release().ptr();
    Py_XDECREF(old);
}

}  // namespace seed_detail

// Imports numpy.random for the seed helpers; call it in NB_MODULE of a module that samples, so
// that no first draw imports (a draw would import it itself, safely, otherwise).
inline void init_seed_source() {
    auto& source = seed_detail::source;
    if (source.mtrand) return;
    nb::object nr = nb::module_::import_("numpy.random");  // may let other threads run
    nb::object mtrand = nr.attr("mtrand");
    if (source.mtrand) return;  // another thread got there first
    source.numpy_random = nr.release().ptr();
    source.mtrand = mtrand.release().ptr();
}

// Runs `draw(bitgen)` on numpy's global bit generator, under the generator's lock as numpy
// does, so the numbers are those numpy's own calls would give at this point of its
// sequence. False (nothing drawn) when the generator cannot be reached so; the caller then
// asks numpy. Call with the GIL held; `draw` must not call into Python.
template <class Draw>
bool with_global_bitgen(Draw&& draw) {
    using seed_detail::source;
    init_seed_source();
    try {
        nb::object bitgen = nb::handle(source.mtrand).attr("_rand").attr("_bit_generator");
        if (bitgen.ptr() != source.bitgen || !source.bg) {
            nb::object capsule = bitgen.attr("capsule");
            auto* bg = static_cast<seed_detail::NumpyBitgen*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
            if (!bg) throw nb::python_error();
            nb::object lock = bitgen.attr("lock");
            nb::object acquire = lock.attr("acquire"), release = lock.attr("release");
            // No Python call from here on: the fields change together.
            source.bg = nullptr;
            seed_detail::replace(source.acquire, std::move(acquire));
            seed_detail::replace(source.release, std::move(release));
            seed_detail::replace(source.bitgen, bitgen);
            source.bg = bg;
        }
        // Local references: another thread may replace the source while the lock is awaited.
        nb::object acquire = nb::borrow(source.acquire), release = nb::borrow(source.release);
        nb::object keep = nb::borrow(source.bitgen);
        seed_detail::NumpyBitgen* bg = source.bg;
        acquire();
        draw(*bg);
        release();
        return true;
    } catch (nb::python_error&) {
        source.bg = nullptr;
        return false;
    }
}

// `n` seeds in [0, 2**62) from numpy's global generator: the values n successive calls of
// np.random.randint(0, 2**62) would give, drawn directly. Call with the GIL held.
inline std::vector<std::uint64_t> draw_seeds(std::size_t n) {
    std::vector<std::uint64_t> out;
    out.reserve(n);
    // np.random.randint(0, 2**62) costs more than a small run itself. Over a power-of-two
    // range it is one 64-bit draw of the global generator, masked. Drawn in blocks, with a
    // look for Ctrl-C between them: a k-means iteration may draw a billion.
    constexpr std::uint64_t mask = (std::uint64_t{1} << 62) - 1;
    constexpr std::size_t block = std::size_t{1} << 22;
    for (std::size_t lo = 0; lo < n; lo += block) {
        if (lo > 0) check_signals();
        const std::size_t hi = std::min(n, lo + block);
        if (with_global_bitgen([&](seed_detail::NumpyBitgen& bg) {
                for (std::size_t i = lo; i < hi; ++i) out.push_back(bg.next_uint64(bg.state) & mask);
            }))
            continue;
        out.resize(lo);
        nb::object randint = nb::handle(seed_detail::source.numpy_random).attr("randint");
        for (std::size_t i = lo; i < hi; ++i)
            out.push_back(nb::cast<std::uint64_t>(nb::int_(randint(0, (1LL << 62)))));
    }
    return out;
}

// What np.random.randint(low, high) gives (low < high, high - low <= 2**32), drawn directly
// from the global generator as its legacy bounded draw does: nothing when the range holds
// one value, else 32-bit draws masked to the range's bit width until one falls inside.
// Call with the GIL held.
inline long long draw_int(long long low, long long high) {
    init_seed_source();
    const std::uint64_t range = static_cast<std::uint64_t>(high - low - 1);
    if (range == 0) return low;
    if (range < 0xFFFFFFFFULL) {
        std::uint64_t mask = range;
        for (int s = 1; s < 64; s <<= 1) mask |= mask >> s;
        std::uint64_t v = 0;
        if (with_global_bitgen([&](seed_detail::NumpyBitgen& bg) {
                while ((v = bg.next_uint32(bg.state) & mask) > range) {
                }
            }))
            return low + static_cast<long long>(v);
    }
    nb::object randint = nb::handle(seed_detail::source.numpy_random).attr("randint");
    return nb::cast<long long>(randint(low, high));
}

// One seed in [0, 2**62) from numpy's global generator (as np.random.randint(0, 2**62)).
// Call with the GIL held.
inline std::uint64_t draw_seed() { return draw_seeds(1)[0]; }

}  // namespace vxb
