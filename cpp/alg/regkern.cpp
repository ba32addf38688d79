/*
 * Builds the two-qubit angle encoding, simulates encoding-then-inverse programs and reads the
 * probability of 00 as the kernel value. It then fills kernel matrices cell by cell over the
 * thread pool. kernel_rows_upper() and mirror_upper() work together to build the square matrix of
 * a single data set.
 */
#include "alg/regkern.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "alg/parallel.hpp"
#include "core/simulator.hpp"

namespace vx::alg::regkern {

Circuit cir_real(std::span<const int> qb, std::span<const double> cs) {
    const std::size_t n = qb.size();
    if (n < 2)
        throw IndexError("the encoding needs at least 2 qubits (its CZ acts on the first two), got " +
                         std::to_string(n));
    if (cs.size() < n)
        throw IndexError("the encoding of " + std::to_string(n) + " qubits needs " + std::to_string(n) +
                         " angles, got " + std::to_string(cs.size()));
    Circuit c;
    c.ops.reserve(3 * n + 1);
    for (int q : qb) c.append(make_gate(Kind::H, {q}));
    for (std::size_t i = 0; i < n; ++i) c.append(make_gate(Kind::RY, {qb[i]}, {cs[i]}));
    c.append(make_gate(Kind::CZ, {qb[0], qb[1]}));
    for (std::size_t i = 0; i < n; ++i) c.append(make_gate(Kind::RX, {qb[i]}, {cs[n - 1 - i]}));
    return c;
}

std::array<double, 4> pair_probabilities(const Circuit& prog) {
    if (prog.has_measure()) throw ValueError("the kernel program must not measure: its probabilities are exact");
    const int n = std::max(2, prog.max_qubit() + 1);
    const RunResult r = run_program(prog, n, 0, 0);
    // Index bit 0 is qubit 0, so p[0] is the probability that both qubits read 0.
    const std::vector<double> p = r.state->marginal({0, 1});
    return {p[0], p[1], p[2], p[3]};
}

Circuit fidelity_program(std::span<const double> x, std::span<const double> y) {
    static constexpr int kPair[2] = {0, 1};
    // Only the first two angles of x and y are read, since the encoding spans the two qubits of
    // kPair.
    Circuit prog = cir_real(kPair, x);
    prog.append(cir_real(kPair, y).dagger());
    return prog;
}

double fidelity(std::span<const double> x, std::span<const double> y) {
    // The inverse encoding of y follows U(x), so the probability of 00 is |<0|U(y)^dagger
    // U(x)|0>|^2. Equal vectors give 1.
    return pair_probabilities(fidelity_program(x, y))[0];
}

void kernel_matrix(const double* X, std::size_t nx, const double* Y, std::size_t ny, std::size_t cols,
                   double* out) {
    if (nx == 0 || ny == 0) return;
    if (cols < 2)
        throw IndexError("the kernel reads two features per sample, got " + std::to_string(cols));
    const long long cells = static_cast<long long>(nx * ny);
    // Cell k maps row-major to (k / ny, k % ny); with ny = 3, k = 7 is row 2, column 1. Only the
    // first two columns of each sample are read.
    for_each_item(0, cells, true, 64, [&](long long k) {
        const std::size_t i = static_cast<std::size_t>(k) / ny, j = static_cast<std::size_t>(k) % ny;
        out[k] = fidelity({X + i * cols, 2}, {Y + j * cols, 2});
    });
}

void kernel_rows_upper(const double* X, std::size_t n, std::size_t cols, std::size_t r0, std::size_t r1,
                       double* out) {
    if (r0 >= r1) return;
    if (cols < 2)
        throw IndexError("the kernel reads two features per sample, got " + std::to_string(cols));
    // Each chunk holds one row, because row i holds n - i cells and the rows shrink down the
    // matrix. Row ranges let a caller fill the matrix in several calls.
    for_each_item(static_cast<long long>(r0), static_cast<long long>(r1), true, 1, [&](long long r) {
        const std::size_t i = static_cast<std::size_t>(r);
        for (std::size_t j = i; j < n; ++j) out[i * n + j] = fidelity({X + i * cols, 2}, {X + j * cols, 2});
    });
}

void mirror_upper(double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) out[j * n + i] = out[i * n + j];
}

}  // namespace vx::alg::regkern
