/*
 * Simulates QAOA on a state vector whose 2^n amplitudes take a phase from the cost diagonal and
 * are then mixed pairwise on each qubit. evolve() builds the state. expectation() and
 * probabilities() rerun it into the mutable scratch vector work_, and gradient() and hessian() do
 * so through expectation(), so each evaluation overwrites the state the one before left there.
 * ramp_start() gives a starting angle vector. make_positive_definite() takes a symmetric matrix,
 * such as the one hessian() returns, and makes it positive definite through a Jacobi
 * eigen-decomposition.
 */
#include "alg/qaoa.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vx::alg::qaoa {

// The constant 0.5 and the term -0.5 Z_q give 0.5 + 0.5 = 1 on |1> (where Z = -1) and 0.5 - 0.5 =
// 0 on |0>.
PauliOperator binary_variable(int q) {
    PauliOperator op;
    op.add(PauliOperator::parse(""), cplx(0.5, 0.0));
    op.add(PauliOperator::parse("Z" + std::to_string(q)), cplx(-0.5, 0.0));
    return op;
}

namespace {

using sim::u64;

// Finds the smallest n with 2^n >= dim and rejects any dim that is not exactly 2^n. For example,
// dim 8 gives 3, dim 6 stops at 3 and throws since 8 != 6, and dim 0 throws since 2^0 = 1.
int log2_exact(size_t dim) {
    int n = 0;
    while ((size_t{1} << n) < dim) ++n;
    if ((size_t{1} << n) != dim) throw ValueError("diagonal length must be a power of two");
    return n;
}

}  // namespace

// n_ is computed from diag before the move because it is declared, and so initialised, ahead of
// diag_. Non-finite entries are rejected before any evolution runs.
QaoaSim::QaoaSim(std::vector<double> diag) : n_(log2_exact(diag.size())), diag_(std::move(diag)) {
    for (double d : diag_)
        if (!std::isfinite(d)) throw ValueError("the cost Hamiltonian has a non-finite diagonal entry");
}

void QaoaSim::evolve(const std::vector<double>& angles, std::vector<cplx>& psi) const {
    // Every pass over the state goes in polled pieces (sim::polled_prange): a few passes per
    // qubit and layer over millions of amplitudes take seconds.
    const u64 dim = diag_.size();
    // Every amplitude starts at 1/sqrt(dim), the uniform state |+>^n. Resizing in polled pieces
    // lets an interrupt land while a large state is being filled.
    const cplx start(1.0 / std::sqrt(static_cast<double>(dim)), 0.0);
    psi.clear();
    sim::reserve_big(psi, dim);
    in_polled_pieces(dim, [&](std::size_t, std::size_t hi) { psi.resize(hi, start); });
    cplx* a = psi.data();
    const double* d = diag_.data();
    // A trailing odd angle is ignored: five angles give two layers.
    const size_t layers = angles.size() / 2;
    for (size_t l = 0; l < layers; ++l) {
        const double gamma = angles[2 * l], beta = angles[2 * l + 1];
        poll_interrupt();
        sim::polled_prange(dim, [=](u64 lo, u64 hi) {
            for (u64 k = lo; k < hi; ++k) {
                // The cost layer multiplies amplitude k by exp(-i gamma d[k]), which is exp(-i
                // gamma H) for a diagonal H.
                const double t = gamma * d[k];
                a[k] *= cplx(std::cos(t), -std::sin(t));
            }
        });
        // exp(-i beta X) = cos(beta) I - i sin(beta) X on every qubit.
        const double cb = std::cos(beta), sb = std::sin(beta);
        for (int q = 0; q < n_; ++q) {
            const u64 bit = u64{1} << q;
            poll_interrupt();
            sim::polled_prange(dim >> 1, [=](u64 lo, u64 hi) {
                for (u64 p = lo; p < hi; ++p) {
                    // Each of the dim/2 values of p yields one pair (i0, i0 | bit) on which the
                    // 2x2 mixer acts.
                    const u64 i0 = sim::insert_zero(p, q);
                    const u64 i1 = i0 | bit;
                    const cplx x0 = a[i0], x1 = a[i1];
                    // Since -i sin(beta) x1 = sin(beta) Im x1 - i sin(beta) Re x1, this writes x0'
                    // = cos(beta) x0 - i sin(beta) x1, and x1' the same way. Both old values are
                    // read before either is written.
                    a[i0] = cplx(cb * x0.real() + sb * x1.imag(), cb * x0.imag() - sb * x1.real());
                    a[i1] = cplx(cb * x1.real() + sb * x0.imag(), cb * x1.imag() - sb * x0.real());
                }
            });
        }
    }
}

double QaoaSim::expectation(const std::vector<double>& angles) const {
    evolve(angles, work_);
    const cplx* a = work_.data();
    const double* d = diag_.data();
    // Sums |a_k|^2 d[k] over the state that evolve() has just left in work_.
    return sim::psum(diag_.size(), [=](u64 k) { return std::norm(a[k]) * d[k]; }, true);
}

std::vector<double> QaoaSim::probabilities(const std::vector<double>& angles) const {
    evolve(angles, work_);
    std::vector<double> p = filled_in_pieces<double>(work_.size());
    const cplx* a = work_.data();
    double* out = p.data();
    sim::polled_prange(p.size(), [=](u64 lo, u64 hi) {
        for (u64 k = lo; k < hi; ++k) out[k] = std::norm(a[k]);
    });
    return p;
}

// Each angle costs two full evolutions: g_i = (f(x + h e_i) - f(x - h e_i)) / 2h. x is restored to
// the original angle before the next index is varied.
std::vector<double> QaoaSim::gradient(const std::vector<double>& angles, double h) const {
    std::vector<double> g(angles.size()), x = angles;
    for (size_t i = 0; i < angles.size(); ++i) {
        x[i] = angles[i] + h;
        const double fp = expectation(x);
        x[i] = angles[i] - h;
        const double fm = expectation(x);
        x[i] = angles[i];
        g[i] = (fp - fm) / (2.0 * h);
    }
    return g;
}

// Costs 1 + 2d^2 evolutions: one at the centre, two per diagonal entry and four per pair above the
// diagonal. For d = 4 (two layers) that is 33.
std::vector<double> QaoaSim::hessian(const std::vector<double>& angles, double h) const {
    const size_t d = angles.size();
    std::vector<double> H(d * d), x = angles;
    const double f0 = expectation(x);
    for (size_t i = 0; i < d; ++i) {
        x[i] = angles[i] + h;
        const double fp = expectation(x);
        x[i] = angles[i] - h;
        const double fm = expectation(x);
        x[i] = angles[i];
        // Second central difference along angle i, reusing the centre value f0.
        H[i * d + i] = (fp - 2.0 * f0 + fm) / (h * h);
        for (size_t j = i + 1; j < d; ++j) {
            double s = 0.0;
            for (int si = -1; si <= 1; si += 2)
                for (int sj = -1; sj <= 1; sj += 2) {
                    x[i] = angles[i] + si * h;
                    x[j] = angles[j] + sj * h;
                    // The four corners, signed by si*sj, sum to f(++) - f(+-) - f(-+) + f(--),
                    // which is divided by 4h^2 below. Both mirrored cells receive the same value,
                    // so H is exactly symmetric.
                    s += si * sj * expectation(x);
                }
            x[i] = angles[i];
            x[j] = angles[j];
            H[i * d + j] = H[j * d + i] = s / (4.0 * h * h);
        }
    }
    return H;
}

std::vector<double> QaoaSim::ramp_start(int layers) const {
    double mean = 0.0;
    for (double v : diag_) mean += v;
    mean /= static_cast<double>(diag_.size());
    double spread = 0.0;
    for (double v : diag_) spread = std::max(spread, std::fabs(v - mean));
    // A constant diagonal gives zero spread; 1 is used instead so that the division below stays
    // finite.
    if (spread == 0.0) spread = 1.0;
    // Trotterised annealing from the ground state of -sum X to that of H.
    constexpr double kStep = 0.75;
    std::vector<double> x(2 * static_cast<size_t>(layers));
    for (int l = 0; l < layers; ++l) {
        // The layer midpoints f run from near 0 to near 1, so gamma grows and |beta| shrinks
        // across the layers. For 2 layers, f = 0.25 and 0.75 give gammas 0.1875/spread and
        // 0.5625/spread and betas -0.5625 and -0.1875.
        const double f = (l + 0.5) / layers;
        x[2 * l] = f * kStep / spread;
        x[2 * l + 1] = -(1.0 - f) * kStep;
    }
    return x;
}

std::vector<double> make_positive_definite(const std::vector<double>& h, int d, double floor) {
    // Cyclic Jacobi: A = V diag(w) V^T.
    std::vector<double> A = h, V(static_cast<size_t>(d) * d, 0.0);
    for (int i = 0; i < d; ++i) V[static_cast<size_t>(i) * d + i] = 1.0;
    auto at = [d](std::vector<double>& M, int i, int j) -> double& {
        return M[static_cast<size_t>(i) * d + j];
    };
    // Runs at most 100 sweeps and stops early once the sum of squared off-diagonal entries falls
    // below 1e-30.
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int i = 0; i < d; ++i)
            for (int j = i + 1; j < d; ++j) off += at(A, i, j) * at(A, i, j);
        if (off < 1e-30) break;
        for (int p = 0; p < d; ++p)
            for (int q = p + 1; q < d; ++q) {
                const double apq = at(A, p, q);
                // A negligible entry is skipped, which also keeps theta from dividing by zero.
                if (std::fabs(apq) < 1e-300) continue;
                const double theta = (at(A, q, q) - at(A, p, p)) / (2.0 * apq);
                // t is the smaller-magnitude root of t^2 + 2 theta t - 1 = 0, which keeps the
                // rotation within pi/4. The column update and then the row update form J^T A J,
                // which zeroes A[p][q]. V accumulates J, so A = V^T h V throughout.
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < d; ++k) {
                    const double akp = at(A, k, p), akq = at(A, k, q);
                    at(A, k, p) = c * akp - s * akq;
                    at(A, k, q) = s * akp + c * akq;
                }
                for (int k = 0; k < d; ++k) {
                    const double apk = at(A, p, k), aqk = at(A, q, k);
                    at(A, p, k) = c * apk - s * aqk;
                    at(A, q, k) = s * apk + c * aqk;
                }
                for (int k = 0; k < d; ++k) {
                    const double vkp = at(V, k, p), vkq = at(V, k, q);
                    at(V, k, p) = c * vkp - s * vkq;
                    at(V, k, q) = s * vkp + c * vkq;
                }
            }
    }
    std::vector<double> w(static_cast<size_t>(d));
    // Each eigenvalue is replaced by its absolute value, floored. For example, input diag(1, -2)
    // with floor 1e-3 exits the sweeps at once with w = (1, 2), and the output is diag(1, 2).
    for (int i = 0; i < d; ++i) w[i] = std::max(std::fabs(at(A, i, i)), floor);
    std::vector<double> out(static_cast<size_t>(d) * d, 0.0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
            double s = 0.0;
            for (int k = 0; k < d; ++k) s += at(V, i, k) * w[k] * at(V, j, k);
            out[static_cast<size_t>(i) * d + j] = s;
        }
    return out;
}

}  // namespace vx::alg::qaoa
