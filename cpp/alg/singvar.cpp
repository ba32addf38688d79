/*
 * Prepares a variational SVD of a real matrix. The matrix is divided by a norm and loaded as the
 * amplitudes of a row register and a column register. Two layered RY/CNOT circuits built by
 * register_circuit then rotate those registers, and the loss is one minus the probability on
 * indices whose row value equals their column value. Model stores the encoded amplitudes and a
 * single ansatz, and records once in ry_slot_ where each RY sits, so state, loss and
 * loss_forward_differences only patch angles into a copy before simulating. singular_vector runs
 * one register's circuit backwards from a basis state to read out a real vector.
 */
#include "alg/singvar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg::singvar {

Circuit register_circuit(const std::vector<int>& qubits, const double* angles, int depth) {
    const int n = static_cast<int>(qubits.size());
    // Each layer holds n RYs and n-1 CNOTs, so n=3 and depth=2 give 5*2=10 ops; the max(0, ...)
    // terms keep an empty register or a negative depth from producing a negative count. The size
    // is checked before reserve asks for any memory.
    const double ops = static_cast<double>(std::max(0, 2 * n - 1)) * std::max(0, depth);
    check_circuit_fits(ops, "a register circuit of " + std::to_string(n) + " qubits");
    Circuit c;
    c.ops.reserve(static_cast<std::size_t>(ops));
    for (int i = 0; i < depth; ++i) {
        for (int j = 0; j < n; ++j)
            c.append(make_gate(Kind::RY, {qubits[j]}, {angles[j + static_cast<std::size_t>(n) * i]}));
        for (int j = 0; j + 1 < n; ++j)
            c.append(op_control(make_gate(Kind::X, {qubits[j + 1]}), {qubits[j]}));
    }
    return c;
}

double frobenius_norm(const std::vector<double>& m) {
    double big = 0.0;
    for (double v : m) big = std::max(big, std::fabs(v));
    // A zero matrix returns 0, and a non-finite largest entry is returned as it is, skipping the
    // scaled sum.
    if (big == 0.0 || !std::isfinite(big)) return big;
    double s = 0.0;
    // Dividing by the largest magnitude keeps every squared term at most 1. Entries of 1e200
    // therefore sum ones instead of overflowing to inf, and the factor big is restored after the
    // square root.
    for (double v : m) s += (v / big) * (v / big);
    return big * std::sqrt(s);
}

Model::Model(const std::vector<double>& padded, int q0, int q1, int depth, double norm)
    : q0_(q0), q1_(q1), depth_(depth) {
    const std::size_t rows = std::size_t{1} << q0, cols = std::size_t{1} << q1;
    if (padded.size() != rows * cols) throw ValueError("padded matrix has the wrong size");
    // The negated comparison also rejects NaN, which fails every ordering test.
    if (!(norm > 0.0) || !std::isfinite(norm)) throw ValueError("matrix norm must be positive and finite");
    encoded_.assign(rows * cols, cplx(0.0, 0.0));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) encoded_[r + rows * c] = padded[r * cols + c] / norm;

    std::vector<int> qv0(static_cast<std::size_t>(q0)), qv1(static_cast<std::size_t>(q1));
    for (int j = 0; j < q0; ++j) qv0[j] = j;
    // Column qubits sit above the row qubits at q0..q0+q1-1, which matches the index r + 2^q0 * c.
    for (int j = 0; j < q1; ++j) qv1[j] = q0 + j;
    // Zero angles only fix the gate layout; the real angles are written into the RY params on
    // every call through ry_slot_.
    const std::vector<double> zeros(nangles(), 0.0);
    ansatz_ = register_circuit(qv0, zeros.data(), depth);
    // The row block comes first, so angle indices 0..q0*depth-1 drive the row register and the
    // rest drive the column register.
    ansatz_.append(register_circuit(qv1, zeros.data(), depth));
    // The RY gates come in angle order: layer by layer within each block, row block first.
    for (std::size_t k = 0; k < ansatz_.ops.size(); ++k)
        if (ansatz_.ops[k].kind == Kind::RY) ry_slot_.push_back(k);
}

std::vector<cplx> Model::state(const double* angles) const {
    // Works on a copy, so the const model's ansatz is never altered by a call.
    Circuit c = ansatz_;
    for (std::size_t i = 0; i < ry_slot_.size(); ++i) {
        check_angle(angles[i]);
        c.ops[ry_slot_[i]].params[0] = angles[i];
    }
    State s(q0_ + q1_);
    // The simulation starts from the encoded matrix rather than from all zeros; encoded_ holds one
    // entry per amplitude of the q0+q1 qubits.
    std::memcpy(static_cast<void*>(s.data()), encoded_.data(), encoded_.size() * sizeof(cplx));
    s.apply(c);
    return copied_in_pieces(s.data(), s.size());
}

namespace {

double diagonal_loss(const cplx* a, int q0, int q1) {
    // Only 2^min(q0,q1) indices have equal row and column values. With q0=2 and q1=1 the sum
    // covers indices 0 and 1+4=5.
    const std::size_t rows = std::size_t{1} << q0, diag = std::size_t{1} << std::min(q0, q1);
    double p = 0.0;
    for (std::size_t k = 0; k < diag; ++k) p += std::norm(a[k + rows * k]);
    // When norm is the Frobenius norm the state has unit length and every gate is unitary, so the
    // loss lies in [0, 1] up to rounding.
    return 1.0 - p;
}

}  // namespace

double Model::loss(const double* angles) const {
    const std::vector<cplx> a = state(angles);
    return diagonal_loss(a.data(), q0_, q1_);
}

std::vector<double> Model::loss_forward_differences(const std::vector<double>& x, double h) const {
    const std::size_t n = nangles();
    std::vector<double> g(n);
    // The base loss is computed once, so each coordinate costs one further simulation.
    const double f0 = loss(x.data());
    Circuit c = ansatz_;
    for (std::size_t i = 0; i < n; ++i) {
        check_angle(x[i]);
        c.ops[ry_slot_[i]].params[0] = x[i];
    }
    State s(q0_ + q1_);
    for (std::size_t i = 0; i < n; ++i) {
        double step = h;
        // When h is below the spacing of doubles near x[i], x[i]+h rounds back to x[i]. The step
        // then grows with |x[i]|: for x=1e10 and h=1e-8 it becomes 100.
        if ((x[i] + step) - x[i] == 0.0)
            step = h * (x[i] >= 0 ? 1.0 : -1.0) * std::max(1.0, std::fabs(x[i]));
        const double xi = x[i] + step;
        check_angle(xi);
        c.ops[ry_slot_[i]].params[0] = xi;
        std::memcpy(static_cast<void*>(s.data()), encoded_.data(), encoded_.size() * sizeof(cplx));
        s.apply(c);
        // Restores the angle, so the next coordinate's simulation perturbs only its own angle.
        c.ops[ry_slot_[i]].params[0] = x[i];
        // Divides by the step actually taken after rounding (xi - x[i]), not by h.
        g[i] = (diagonal_loss(s.data(), q0_, q1_) - f0) / (xi - x[i]);
    }
    return g;
}

std::vector<double> singular_vector(int q, std::size_t basis, const double* angles, int depth) {
    std::vector<int> qv(static_cast<std::size_t>(q));
    for (int j = 0; j < q; ++j) qv[j] = j;
    Circuit c;
    for (int j = 0; j < q; ++j)
        if ((basis >> j) & 1U) c.append(make_gate(Kind::X, {j}));
    // The inverse maps the basis state back to the vector that the trained register circuit sends
    // onto it.
    c.append(register_circuit(qv, angles, depth).dagger());
    State s(q);
    s.apply(c);
    std::vector<double> out = filled_in_pieces<double>(s.size());
    // RY and X have real matrices, so amplitudes reached from a basis state are real and the
    // imaginary parts can be dropped.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = s.data()[k].real();
    return out;
}

}  // namespace vx::alg::singvar
