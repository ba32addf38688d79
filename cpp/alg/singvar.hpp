// Module veltrix_alg.Singvar.Singvar (binding: bind/singvar.cpp).
// Variational SVD: a real matrix amplitude-encoded on a row register and a column register,
// each rotated by its own layered RY circuit with an open controlled-X ladder; training
// drives all probability onto the states whose row value equals their column value.
#pragma once

#include <cstddef>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::singvar {

// The trainable circuit of one register: per layer i, RY(angles[j + n*i]) on qubits[j], then
// X on qubits[j+1] controlled by qubits[j] for j < n-1 (no ring). Uses n*depth angles.
Circuit register_circuit(const std::vector<int>& qubits, const double* angles, int depth);

// Frobenius norm of `m`, scaled so that huge entries do not overflow.
double frobenius_norm(const std::vector<double>& m);

class Model {
public:
    // padded: the 2^q0 x 2^q1 matrix, row-major, zero-padded; norm: its Frobenius norm (> 0).
    Model(const std::vector<double>& padded, int q0, int q1, int depth, double norm);

    int q0() const { return q0_; }
    int q1() const { return q1_; }
    int depth() const { return depth_; }
    std::size_t nangles() const { return static_cast<std::size_t>(q0_ + q1_) * depth_; }

    // Amplitudes after encoding and both register circuits; index r + 2^q0 * c for row value r
    // and column value c. `angles` holds nangles() values: row block, then column block.
    std::vector<cplx> state(const double* angles) const;
    // 1 minus the probability of equal row and column values.
    double loss(const double* angles) const;
    // Forward differences of loss() with an absolute step, as scipy's 2-point scheme takes
    // them: the step actually made is (x + h) - x, and a step lost to rounding falls back to
    // h * max(1, |x|) with the sign of x.
    std::vector<double> loss_forward_differences(const std::vector<double>& x, double h) const;

private:
    int q0_, q1_, depth_;
    std::vector<cplx> encoded_;  // the normalised matrix, index r + 2^q0 * c
    Circuit ansatz_;             // both register circuits; RY angles patched per call
    std::vector<std::size_t> ry_slot_;  // angle index -> position of its RY in ansatz_
};

// Inverse of one register's circuit applied to basis state `basis` of q qubits: real parts
// of the 2^q amplitudes (a singular vector once trained).
std::vector<double> singular_vector(int q, std::size_t basis, const double* angles, int depth);

}  // namespace vx::alg::singvar
