/*
 * Builds the weight-preserving selector circuit, scores a selection distribution against a
 * quadratic-plus-linear cost, and trains the angles with a simultaneous-perturbation loop.
 * selector_loss ties the first three together: it lays the circuit on qubits 0..n-1, simulates it
 * exactly from all-zero and hands the probability vector to expected_cost. perturb_minimize holds
 * no cost of its own; the caller's hooks supply the gains, the ±1 draws and the loss difference.
 */
#include "alg/featselect.hpp"

#include <cmath>
#include <numeric>
#include <string>

#include "alg/dicke.hpp"
#include "core/bitkey.hpp"
#include "core/simulator.hpp"

namespace vx::alg::featselect {

// This is the count selector_circuit consumes: n - 1 pairs per layer times n/2 layers. For
// example, n = 5 gives 2 * 4 = 8 angles and n = 1 gives 0.
long long param_count(long long n) { return n <= 0 ? 0 : (n / 2) * (n - 1); }

// A negative select_num passes here, and a longer para is accepted with its surplus angles left
// unread.
void check_inputs(long long n, long long select_num, long long para_len) {
    if (select_num > n)
        throw ValueError("select_num is " + std::to_string(select_num) + " but the circuit has only " +
                         std::to_string(n) + " qubits");
    const long long need = param_count(n);
    if (para_len < need)
        throw ValueError("para holds " + std::to_string(para_len) + " angles; a circuit of " + std::to_string(n) +
                         " qubits reads " + std::to_string(need));
}

Circuit selector_circuit(const std::vector<int>& qbs, long long select_num, const std::vector<double>& para) {
    const long long n = static_cast<long long>(qbs.size());
    check_inputs(n, select_num, static_cast<long long>(para.size()));
    Circuit cir;
    for (long long i = 0; i < select_num; ++i) cir.append(make_gate(Kind::X, {qbs[i]}));
    std::vector<std::pair<long long, long long>> pairs;
    // For n = 5 the pairs are (0,1), (2,3), (1,2), (3,4). kf keeps counting across layers, so
    // layer 1 reads para[4..7].
    for (long long i = 0; i < n - 1; i += 2) pairs.emplace_back(i, i + 1);
    for (long long j = 1; j < n - 1; j += 2) pairs.emplace_back(j, j + 1);
    size_t kf = 0;
    for (long long layer = 0; layer < n / 2; ++layer)
        for (auto [a, b] : pairs) cir.append(dicke::rotation_swap(qbs[a], qbs[b], para[kf++], std::nullopt, true));
    return cir;
}

Loss expected_cost(const std::vector<double>& probs, const Costs& costs) {
    const int n = costs.n;
    const size_t nn = static_cast<size_t>(n);
    // A single non-finite cost anywhere sends every basis state down the dense path below.
    bool finite = true;
    for (double x : costs.Q) finite = finite && std::isfinite(x);
    for (double x : costs.u) finite = finite && std::isfinite(x);
    Loss L;
    std::vector<int> on;
    on.reserve(nn);
    std::vector<double> c(nn);
    // Example: n = 2, u = {1, 2}, Q all ones, and the index with both features on at p = 0.5 give
    // lin = 3 and quad = 4, so -1.5 is added to neg_linear and 2 to quadratic.
    for (std::uint64_t v = 0; v < probs.size(); ++v) {
        const double p = probs[v];
        double lin = 0.0, quad = 0.0;
        if (finite) {
            // Only the selected features contribute, and unreachable selections add zero.
            if (p == 0.0) continue;
            on.clear();
            for (int j = 0; j < n; ++j)
                if (bitkey::digit(v, n, j)) on.push_back(j);
            for (int j : on) lin += costs.u[j];
            for (int k : on) {
                double col = 0.0;
                for (int i : on) col += costs.Q[static_cast<size_t>(i) * nn + k];
                quad += col;
            }
        } else {
            // Dense products, so that an infinite cost times an unselected 0 gives NaN as the
            // matrix products do.
            for (int j = 0; j < n; ++j) c[j] = bitkey::digit(v, n, j);
            for (int j = 0; j < n; ++j) lin += c[j] * costs.u[j];
            for (int k = 0; k < n; ++k) {
                double col = 0.0;
                for (int i = 0; i < n; ++i) col += c[i] * costs.Q[static_cast<size_t>(i) * nn + k];
                quad += col * c[k];
            }
        }
        // The dense path does not skip p == 0, so a NaN product still reaches the sums.
        L.neg_linear = -lin * p + L.neg_linear;
        L.quadratic = quad * p + L.quadratic;
    }
    return L;
}

std::vector<double> exact_probabilities(const Circuit& c, int n) {
    State st(n);
    st.apply(c);  // IndexError for a qubit beyond the register, as a program of n qubits gives
    return st.probabilities();
}

Loss selector_loss(const Costs& costs, long long select_num, const std::vector<double>& para) {
    std::vector<int> qbs(static_cast<size_t>(costs.n));
    std::iota(qbs.begin(), qbs.end(), 0);
    return expected_cost(exact_probabilities(selector_circuit(qbs, select_num, para), costs.n), costs);
}

// x is taken by value and returned after the last step; with iters <= 0 it comes back unchanged.
// record sees each updated point, never the perturbed probes.
std::vector<double> perturb_minimize(std::vector<double> x, long long iters, const Hooks& hooks) {
    const spsa::Box unbounded;
    for (long long k = 1; k <= iters; ++k) {
        const spsa::Gains g = hooks.gains();
        const double ak = g.ak(k), ck = g.ck(k);
        const std::vector<double> delta = hooks.draw(x.size());
        const std::vector<double> xp = spsa::shifted(x, ck, delta, unbounded);
        const std::vector<double> xm = spsa::shifted(x, -ck, delta, unbounded);
        const double df = hooks.difference(xp, xm);
        spsa::step(x, ak, spsa::gradient_nominal(df, ck, delta), unbounded);
        hooks.record(x);
    }
    return x;
}

}  // namespace vx::alg::featselect
