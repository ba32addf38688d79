#include "alg/sparsamp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "alg/qft.hpp"
#include "core/encode.hpp"
#include "core/walsh.hpp"

namespace vx::alg::sparsamp {

namespace {

template <class T>
std::vector<T> walsh_divided(std::vector<T> v, double divisor) {
    if (v.size() >= 2) {
        v.resize(std::bit_ceil(v.size()), T(0));
        walsh_hadamard(v.data(), v.size());
    }
    for (T& x : v) x /= divisor;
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
    std::vector<std::size_t> order(magnitudes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n >= order.size()) return order;
    // Strict weak order with NaN above every number.
    auto below = [&](std::size_t a, std::size_t b) {
        const double x = magnitudes[a], y = magnitudes[b];
        if (std::isnan(x)) return false;
        return std::isnan(y) || x < y;
    };
    std::stable_sort(order.begin(), order.end(), below);
    return std::vector<std::size_t>(order.end() - static_cast<std::ptrdiff_t>(n), order.end());
}

std::vector<cplx> truncated_unit(const std::vector<cplx>& coeffs, std::size_t n) {
    std::vector<double> mags(coeffs.size());
    for (std::size_t i = 0; i < coeffs.size(); ++i) mags[i] = std::abs(coeffs[i]);
    std::vector<cplx> kept(coeffs.size(), cplx(0.0, 0.0));
    for (std::size_t i : top_n_positions(mags, n)) kept[i] = coeffs[i];
    double sq = 0.0;
    for (const cplx& x : kept) sq += std::norm(x);
    const double norm = std::sqrt(sq);
    if (!(norm > 0.0) || !std::isfinite(norm))
        throw ValueError("the kept coefficients have no finite, non-zero norm");
    for (cplx& x : kept) x /= norm;
    return kept;
}

Circuit sparse_state_circuit(const std::vector<int>& qubits, const std::vector<cplx>& v, SparseBasis basis) {
    Circuit c = amplitude_encode(qubits, v);
    c.append(basis == SparseBasis::Walsh ? apply_each(Kind::H, qubits) : qft(qubits));
    return c;
}

}  // namespace vx::alg::sparsamp
