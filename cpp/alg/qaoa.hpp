// Module veltrix_alg.QAOA.qaoa, the QAOA driver (binding: bind/qaoa.cpp).
// QAOA on a diagonal cost Hamiltonian, simulated directly on the state vector:
// |+>^n, then per layer exp(-i gamma_l H) and the X mixer exp(-i beta_l sum_q X_q).
#pragma once

#include <vector>

#include "core/circuit.hpp"
#include "core/pauli.hpp"

namespace vx::alg::qaoa {

// The binary variable of qubit q as an operator: (I - Z_q) / 2, 1 on |1> and 0 on |0>.
// ValueError for a qubit a Pauli term cannot name.
PauliOperator binary_variable(int q);

class QaoaSim {
public:
    // diag: the 2^n diagonal entries of H in basis-index order (qubit 0 least significant).
    explicit QaoaSim(std::vector<double> diag);

    int nqubits() const { return n_; }
    const std::vector<double>& diagonal() const { return diag_; }

    // Angles are interleaved per layer: (gamma_1, beta_1, gamma_2, beta_2, ...); the layer
    // count is angles.size() / 2.
    void evolve(const std::vector<double>& angles, std::vector<cplx>& psi) const;
    // <psi|H|psi>, one pass over the state after the evolution.
    double expectation(const std::vector<double>& angles) const;
    std::vector<double> probabilities(const std::vector<double>& angles) const;

    // Central differences of the expectation with step h.
    std::vector<double> gradient(const std::vector<double>& angles, double h) const;
    // Symmetric finite-difference Hessian (row-major), step h.
    std::vector<double> hessian(const std::vector<double>& angles, double h) const;

    // A deterministic start: a linear ramp from mixer-dominated to cost-dominated layers,
    // the cost angles scaled to the spread of the diagonal.
    std::vector<double> ramp_start(int layers) const;

private:
    int n_;
    std::vector<double> diag_;
    mutable std::vector<cplx> work_;
};

// Nearest positive-definite matrix in the eigenvalue sense: |lambda| floored at `floor`.
// Symmetric row-major input of size d x d (Jacobi eigen-decomposition; d is small).
std::vector<double> make_positive_definite(const std::vector<double>& h, int d, double floor);

}  // namespace vx::alg::qaoa
