/*
 * Finds the lowest eigenvalue of a real symmetric matrix variationally. Problem checks the matrix,
 * pads it to a power-of-two side and keeps it as the Hamiltonian, with its largest absolute row
 * sum as the scale. After construction Problem is only read. energy, residual and
 * energy_and_gradient each rebuild the ansatz state from the parameters and apply H to it.
 * lowest_energy repeats a caller-given local minimiser from fresh starts.
 */
#include "alg/eigsolve.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "core/memory.hpp"
#include "core/simulator.hpp"

namespace vx::alg::eigsolve {

// Example: n = 3 takes 12 angles, nine for the three rotation columns and three for the ring.
std::size_t layer_size(int n) { return n == 1 ? 3 : 4 * static_cast<std::size_t>(n); }

Circuit hardware_efficient_ansatz(int n, const std::vector<double>& para) {
    if (n < 1) throw ValueError("the ansatz needs at least one qubit");
    const std::size_t size = layer_size(n);
    if (para.empty() || para.size() % size != 0)
        throw ValueError(std::to_string(n) + " qubit(s) take a multiple of " + std::to_string(size) +
                         " parameters (one layer is " + std::to_string(size) + "), got " +
                         std::to_string(para.size()));
    const std::size_t layers = para.size() / size;
    check_circuit_fits(static_cast<double>(para.size()),
                       "a hardware-efficient ansatz on " + std::to_string(n) + " qubits");
    constexpr Kind kColumns[3] = {Kind::RZ, Kind::RX, Kind::RZ};
    Circuit c;
    // Exactly one gate per parameter. For n = 2, p[0..1] drive RZ, p[2..3] RX, p[4..5] RZ, p[6]
    // the RY on qubit 1 controlled by 0, and p[7] the RY on qubit 0 controlled by 1.
    c.ops.reserve(para.size());
    for (std::size_t l = 0; l < layers; ++l) {
        const double* p = para.data() + l * size;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < n; ++j) c.append(make_gate(kColumns[k], {j}, {p[k * n + j]}));
        if (n == 1) continue;
        for (int j = 0; j < n; ++j)
            c.append(op_control(make_gate(Kind::RY, {(j + 1) % n}, {p[3 * n + j]}), {j}));
    }
    return c;
}

Problem::Problem(const std::vector<double>& m, std::size_t N) {
    if (N == 0) throw ValueError("the matrix is empty");
    if (m.size() != N * N) throw ValueError("the matrix must be square");
    double big = 0.0;
    for (double v : m) {
        if (!std::isfinite(v)) throw ValueError("the matrix has a non-finite entry");
        big = std::max(big, std::fabs(v));
    }
    // Symmetric up to the rounding of a product such as B B^T.
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (std::fabs(m[i * N + j] - m[j * N + i]) > 1e-10 * big)
                throw ValueError("the matrix must be symmetric: entries (" + std::to_string(i) + ", " +
                                 std::to_string(j) + ") and (" + std::to_string(j) + ", " +
                                 std::to_string(i) + ") differ");
    // n_ is the smallest count with 2^n_ >= N, at least 1: N = 1 gives dim 2, and N = 5 gives n_ =
    // 3, dim 8.
    n_ = 1;
    while ((std::size_t{1} << n_) < N) ++n_;
    if (n_ > 30) throw MemoryError("a matrix of side " + std::to_string(N) + " is too large");
    dim_ = std::size_t{1} << n_;
    scale_ = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < N; ++j) row += std::fabs(m[i * N + j]);
        scale_ = std::max(scale_, row);
    }
    if (!std::isfinite(scale_)) throw ValueError("the matrix entries are too large: a row sum overflows");
    // Averaging with the transpose removes the asymmetry the check above tolerated, so h_ is
    // exactly symmetric.
    h_.assign(dim_ * dim_, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) h_[i * dim_ + j] = 0.5 * (m[i * N + j] + m[j * N + i]);
    // Every eigenvalue of M lies within its largest absolute row sum: the padding stays above.
    for (std::size_t i = N; i < dim_; ++i) h_[i * dim_ + i] = scale_ + 1.0;
}

void Problem::apply_h(const cplx* in, cplx* out) const {
    for (std::size_t i = 0; i < dim_; ++i) {
        const double* row = h_.data() + i * dim_;
        double re = 0.0, im = 0.0;
        for (std::size_t j = 0; j < dim_; ++j) {
            re += row[j] * in[j].real();
            im += row[j] * in[j].imag();
        }
        out[i] = cplx(re, im);
    }
}

namespace {

// Re(conj(a) b) summed over the entries; for a symmetric real h_ this is the full <psi|H|psi>.
double real_dot(const cplx* a, const cplx* b, std::size_t n) {  // Re <a|b>
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
    return s;
}

// Copies raw amplitudes, so `to` must hold at least as many; every state here has n_ qubits.
void copy_state(const State& from, State& to) {
    std::memcpy(static_cast<void*>(to.data()), from.data(), from.size() * sizeof(cplx));
}

}  // namespace

State Problem::trial(const std::vector<double>& para, std::vector<cplx>& hpsi) const {
    State psi(n_);
    psi.apply(hardware_efficient_ansatz(n_, para));
    sim::reserve_big(hpsi, dim_);
    hpsi.assign(dim_, cplx(0.0, 0.0));
    apply_h(psi.data(), hpsi.data());
    return psi;
}

double Problem::energy(const std::vector<double>& para) const {
    std::vector<cplx> hpsi;
    const State psi = trial(para, hpsi);
    return real_dot(psi.data(), hpsi.data(), dim_);
}

double Problem::residual(const std::vector<double>& para) const {
    std::vector<cplx> hpsi;
    const State psi = trial(para, hpsi);
    const double e = real_dot(psi.data(), hpsi.data(), dim_);
    double r = 0.0;
    for (std::size_t i = 0; i < dim_; ++i) r += std::norm(hpsi[i] - e * psi.data()[i]);
    return std::sqrt(r) / (scale_ > 0.0 ? scale_ : 1.0);
}

double Problem::energy_and_gradient(const std::vector<double>& para, std::vector<double>& grad) const {
    const Circuit c = hardware_efficient_ansatz(n_, para);
    State phi(n_);
    phi.apply(c);
    State lam(n_);
    apply_h(phi.data(), lam.data());
    const double e = real_dot(phi.data(), lam.data(), dim_);

    // Backward sweep. The ansatz has one gate per parameter, in parameter order. Each gate is
    // exp(-i theta G / 2) with G^2 = I, possibly controlled, so its derivative is
    // (U(theta + pi) - U(theta - pi)) / 4, and dE/dtheta_k = 2 Re <lam_k| dU_k |phi_k> with
    // lam_k = U_{k+1}^+ ... U_P^+ H psi and phi_k the state before gate k.
    grad.assign(c.ops.size(), 0.0);
    State plus(n_), minus(n_);
    for (std::size_t k = c.ops.size(); k-- > 0;) {
        const Op& op = c.ops[k];
        const Op inv = op_dagger(op);
        // phi is rewound through gate k first, so it is the state before that gate; lam is rewound
        // only after the shifted states are used, so during this step it is still U_{k+1}^+ ...
        // U_P^+ H psi.
        phi.apply(inv);
        Op shifted = op;
        copy_state(phi, plus);
        shifted.params[0] = op.params[0] + std::numbers::pi;
        plus.apply(shifted);
        copy_state(phi, minus);
        shifted.params[0] = op.params[0] - std::numbers::pi;
        minus.apply(shifted);
        // 2 Re <lam| (U+ - U-) / 4 |phi> written as half the difference of the two real overlaps.
        grad[k] = 0.5 * (real_dot(lam.data(), plus.data(), dim_) - real_dot(lam.data(), minus.data(), dim_));
        lam.apply(inv);
    }
    return e;
}

// The recurrence test compares against the best from before this run, on either side within tol.
// Example: best -1.0, next -1.0000001, tol 1e-6: next replaces best and is returned. With
// max_starts <= 1, only the run from `start` is made.
LocalMinimum lowest_energy(const std::function<LocalMinimum(const std::vector<double>&)>& minimise,
                           const std::vector<double>& start,
                           const std::function<std::vector<double>()>& random_start, int max_starts,
                           double tol) {
    LocalMinimum best = minimise(start);
    for (int run = 1; run < max_starts; ++run) {
        LocalMinimum next = minimise(random_start());
        const bool recurs = std::fabs(next.energy - best.energy) <= tol;
        if (next.energy < best.energy) best = std::move(next);
        if (recurs) return best;
    }
    return best;
}

}  // namespace vx::alg::eigsolve
