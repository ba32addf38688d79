/*
 * Prepares sparse states in a transform domain. walsh_coefficients transforms and scales an
 * amplitude vector. truncated_unit uses top_n_positions to keep the n coefficients of largest
 * modulus and rescales them to unit norm. sparse_state_circuit amplitude-encodes the kept vector
 * and then appends H on every qubit or the QFT. Long loops run in polled pieces, so work on large
 * vectors can be interrupted.
 */
#include "alg/sparsamp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "alg/qft.hpp"
#include "core/encode.hpp"
#include "core/interrupt.hpp"
#include "core/walsh.hpp"

namespace vx::alg::sparsamp {

namespace {

template <class T>
std::vector<T> walsh_divided(std::vector<T> v, double divisor) {
    if (v.size() >= 2) {
        // Padding to the next power of two (5 entries become 8) gives the butterflies a full size;
        // a single entry is only divided.
        v.resize(std::bit_ceil(v.size()), T(0));
        walsh_hadamard(v.data(), v.size());
    }
    in_polled_pieces(v.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) v[i] /= divisor;
    });
    return v;
}

}  // namespace

std::vector<double> walsh_coefficients(std::vector<double> v, double divisor) {
    return walsh_divided(std::move(v), divisor);
}

std::vector<cplx> walsh_coefficients(std::vector<cplx> v, double divisor) {
    return walsh_divided(std::move(v), divisor);
}

std::vector<std::size_t> top_n_positions(const std::vector<double>& magnitudes, std::size_t n) {
    std::vector<std::size_t> order;
    // few means n is at most one 64th of the input. An n-entry heap then replaces a full-size
    // index array.
    const bool few = n <= magnitudes.size() / 64;
    if (!few) {
        order.resize(magnitudes.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    // Asking for every entry returns 0..size-1 in order; an empty input returns an empty list.
    if (n >= magnitudes.size()) return order;
    // The last n of an ascending stable sort (NaN above every number) are the n largest under
    // (magnitude, position): a strict total order, so one selection (linear, where a sort of
    // millions of entries took seconds with no look for an interrupt) finds the same set.
    auto above = [&](std::size_t a, std::size_t b) {
        const double x = magnitudes[a], y = magnitudes[b];
        const bool xn = std::isnan(x), yn = std::isnan(y);
        // NaN ranks above every number; two NaNs fall through to the position test.
        if (xn != yn) return xn;
        if (!xn && x != y) return x > y;
        // Ties, two NaNs included, go to the later position, so the ranking is total and the kept
        // set is the same on every run.
        return a > b;
    };
    if (!few) {
        poll_interrupt();
        // Afterwards the first n indices are the n ranked highest under above, in no set order.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), above);
        poll_interrupt();
        order.resize(n);
        return order;
    }
    // Few kept among many: one pass against the lowest-ranked kept entry, which rarely loses.
    std::vector<std::size_t> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < magnitudes.size(); ++i) {
        // Polls for an interrupt once every 65536 entries.
        if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();
        if (kept.size() < n) {
            kept.push_back(i);
            // With above as the comparator, the heap's front is the lowest-ranked kept index, the
            // one a newcomer must beat.
            std::push_heap(kept.begin(), kept.end(), above);
        } else if (n > 0 && above(i, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), above);
            // pop_heap moves the weakest kept index to the back, where i overwrites it before the
            // heap is rebuilt.
            kept.back() = i;
            std::push_heap(kept.begin(), kept.end(), above);
        }
    }
    return kept;
}

std::vector<cplx> truncated_unit(const std::vector<cplx>& coeffs, std::size_t n) {
    std::vector<double> mags = filled_in_pieces<double>(coeffs.size());
    in_polled_pieces(coeffs.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) mags[i] = std::abs(coeffs[i]);
    });
    std::vector<cplx> kept = filled_in_pieces(coeffs.size(), cplx(0.0, 0.0));
    for (std::size_t i : top_n_positions(mags, n)) kept[i] = coeffs[i];
    double sq = 0.0;
    in_polled_pieces(kept.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) sq += std::norm(kept[i]);
    });
    const double norm = std::sqrt(sq);
    // Rejects a zero, NaN or infinite norm, for example when n is 0 or every kept coefficient is
    // zero.
    if (!(norm > 0.0) || !std::isfinite(norm))
        throw ValueError("the kept coefficients have no finite, non-zero norm");
    in_polled_pieces(kept.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) kept[i] /= norm;
    });
    return kept;
}

Circuit sparse_state_circuit(const std::vector<int>& qubits, const std::vector<cplx>& v, SparseBasis basis) {
    Circuit c = amplitude_encode(qubits, v);
    const Circuit back = basis == SparseBasis::Walsh ? apply_each(Kind::H, qubits) : qft(qubits);
    reserve_building(c, c.ops.size() + back.ops.size());  // the encoding may hold millions
    c.append(back);
    return c;
}

}  // namespace vx::alg::sparsamp
