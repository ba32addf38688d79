// Feature selection by a weight-preserving circuit: the circuit, the expected selection cost
// over its exact distribution, and the perturbation minimiser that trains it.
//
// Feature j of a selection is character j of a result key (core/bitkey.hpp), i.e. qubit
// n - 1 - j of the register.
#pragma once

#include <functional>
#include <vector>

#include "alg/spsa.hpp"
#include "core/circuit.hpp"

namespace vx::alg::featselect {

// Angles a circuit of n qubits reads: floor(n/2) layers of n - 1 pair blocks.
long long param_count(long long n);

// ValueError unless a circuit of n qubits can start with select_num ones and read its angles
// from a parameter sequence of para_len entries.
void check_inputs(long long n, long long select_num, long long para_len);

// X on the first select_num qubits (none when it is negative), then floor(n/2) layers of
// rotation-swap blocks on the pairs (0,1), (2,3), ... and then (1,2), (3,4), ..., one angle of
// `para` per block in that order. Throws ValueError when para is shorter than param_count(n)
// or select_num exceeds the register (check_inputs).
Circuit selector_circuit(const std::vector<int>& qbs, long long select_num, const std::vector<double>& para);

// The cost of a selection c (0/1 per feature): c^T Q c + c . u.
struct Costs {
    int n = 0;
    std::vector<double> Q;  // n x n, row-major
    std::vector<double> u;  // n
};

// The expected cost split as the selector reports it: neg_linear = sum p * (-(c . u)) and
// quadratic = sum p * (c^T Q c); the loss is quadratic - neg_linear.
struct Loss {
    double neg_linear = 0.0;
    double quadratic = 0.0;
    double value() const { return quadratic - neg_linear; }
};

// Expected cost over probabilities in basis-index order over qubits 0..n-1 (n = costs.n).
Loss expected_cost(const std::vector<double>& probs, const Costs& costs);

// Exact probabilities over qubits 0..n-1 after `c` runs from all-zero (IndexError when `c`
// acts on a qubit beyond them).
std::vector<double> exact_probabilities(const Circuit& c, int n);

// The selector's loss at `para` on n = costs.n qubits: one circuit, simulated exactly.
Loss selector_loss(const Costs& costs, long long select_num, const std::vector<double>& para);

// Simultaneous-perturbation minimiser without bounds or stop test. Each step k = 1..iters
// reads the gains afresh, draws a +-1 pattern, asks for f(x + ck d) - f(x - ck d), moves
// x <- x - ak * df / (2 ck d) and reports the new point.
struct Hooks {
    std::function<spsa::Gains()> gains;
    std::function<std::vector<double>(size_t)> draw;
    std::function<double(const std::vector<double>&, const std::vector<double>&)> difference;
    std::function<void(const std::vector<double>&)> record;
};
std::vector<double> perturb_minimize(std::vector<double> x, long long iters, const Hooks& hooks);

}  // namespace vx::alg::featselect
