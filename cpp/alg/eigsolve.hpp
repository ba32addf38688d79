// Module veltrix_alg.Eigsolve._eigsolve, the native solver (binding: bind/_eigsolve.cpp).
// Minimum eigenvalue of a real symmetric matrix by a variational solve: the matrix, padded to
// a power-of-two side, is the Hamiltonian; a layered hardware-efficient ansatz prepares the
// trial state; energy and its exact gradient come from the state-vector simulator.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/circuit.hpp"
#include "core/simulator.hpp"

namespace vx::alg::eigsolve {

// Angles one layer takes: RZ, RX, RZ on a single qubit; on n >= 2 qubits RZ, RX, RZ on every
// qubit and a ring of controlled RY gates.
std::size_t layer_size(int n);

// The layered ansatz on qubits 0..n-1. On n >= 2 qubits a layer is the columns RZ, RX, RZ
// and then RY on (j+1) mod n controlled by j, j = 0..n-1; para[k*n + j] (from the layer's
// start) drives column k on qubit j. On one qubit a layer is RZ, RX, RZ. para.size() must
// be a whole, non-zero number of layers (ValueError otherwise).
Circuit hardware_efficient_ansatz(int n, const std::vector<double>& para);

class Problem {
public:
    // m: an N x N real symmetric matrix, row-major (finite entries). It is padded to
    // 2^n x 2^n, n = max(1, ceil(log2 N)), with a diagonal above its spectrum.
    Problem(const std::vector<double>& m, std::size_t N);

    int nqubits() const { return n_; }
    // Bound on the magnitude of the spectrum: the largest absolute row sum.
    double scale() const { return scale_; }

    double energy(const std::vector<double>& para) const;
    // How far the trial state psi at `para` is from an eigenvector: ||H psi - E psi|| with
    // E = <psi|H|psi>, over scale() (over 1 for the zero matrix). The energy is an
    // eigenvalue to within about this times the scale.
    double residual(const std::vector<double>& para) const;
    // <psi|H|psi> and its gradient by the adjoint method (one backward sweep).
    double energy_and_gradient(const std::vector<double>& para, std::vector<double>& grad) const;

private:
    void apply_h(const cplx* in, cplx* out) const;
    // The ansatz state at `para`, and H applied to it in `hpsi`.
    State trial(const std::vector<double>& para, std::vector<cplx>& hpsi) const;
    int n_;
    std::size_t dim_;
    std::vector<double> h_;  // dim_ x dim_, row-major
    double scale_;
};

struct LocalMinimum {
    std::vector<double> x;
    double energy;
};

// Restarts of a local minimiser: first from `start`, then from points `random_start` draws,
// until the lowest energy found recurs (within `tol`) or `max_starts` runs are made.
// Returns the local minimum of lowest energy.
LocalMinimum lowest_energy(const std::function<LocalMinimum(const std::vector<double>&)>& minimise,
                     const std::vector<double>& start,
                     const std::function<std::vector<double>()>& random_start, int max_starts,
                     double tol);

}  // namespace vx::alg::eigsolve
