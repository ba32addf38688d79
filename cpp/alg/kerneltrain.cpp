/*
 * Builds the kernel circuit that encodes one feature vector and then undoes another, and estimates
 * kernel entries as the frequency of the all-zero outcome. build_circuit validates sizes before
 * finite angles, so a short vector is reported as IndexError even when its values are also bad.
 * run_circuit places the circuit on qubits 0..n-1 and measures every qubit. run_pairs calls it
 * once per queued pair with that pair's own seed and writes one output slot per pair.
 */
#include "alg/kerneltrain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "alg/parallel.hpp"

namespace vx::alg::kerneltrain {

namespace {

constexpr double kPi = std::numbers::pi;

// Registers up to this size run one pair per thread; larger ones parallelise inside the
// simulation instead.
constexpr long long kPairParallelMaxQubits = 12;

// Only a shortfall is an error; entries beyond the first n are allowed and ignored.
void need(std::size_t have, long long n, const char* what) {
    if (static_cast<long long>(have) < n)
        throw IndexError(std::string("the kernel circuit of ") + std::to_string(n) + " qubits needs " +
                         std::to_string(n) + " " + what + ", got " + std::to_string(have));
}

// Entangling phase of a vector and its inverse, evaluated left to right so that the two are
// exact negatives.
double phase(std::span<const double> v) { return (2.0 * (kPi - v[0])) * (kPi - v[1]); }
double phase_inv(std::span<const double> v) { return (-2.0 * (kPi - v[0])) * (kPi - v[1]); }

// Six significant digits keep the error text short; for example, 1e308 prints as 1e+308.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

// Needs n >= 2 and at least n entries, because phase reads v[0] and v[1] whatever n is.
bool angles_finite(std::span<const double> v, long long n) {
    for (long long i = 0; i < n; ++i)
        if (!std::isfinite(2.0 * v[i])) return false;
    return std::isfinite(phase(v));
}

// The fast path returns when every angle is finite; otherwise the features are scanned in order
// and the first bad one is named. If every 2 v is finite, the failure must be the phase: v0 = v1 =
// 1e200 give (2 * (pi - 1e200)) * (pi - 1e200), about 2e400, which overflows to infinity.
void check_angles(std::span<const double> v, long long n, const std::string& what) {
    if (angles_finite(v, n)) return;
    for (long long i = 0; i < n; ++i)
        if (!std::isfinite(2.0 * v[i]))
            throw ValueError(what + " feature " + std::to_string(i) + " is " + number(v[i]) +
                             ": its rotation angle 2 * v is not finite (features must be finite numbers "
                             "below 8.9e307 in magnitude)");
    if (!std::isfinite(phase(v)))
        throw ValueError(what + " features 0 and 1 are " + number(v[0]) + " and " + number(v[1]) +
                         ": the entangling angle 2 * (pi - v0) * (pi - v1) is not finite");
}

void check_sizes(std::size_t qubits, long long n, std::size_t x_len, std::size_t y_len) {
    if (n < 2)
        throw IndexError("the kernel circuit needs at least 2 qubits (its entangling phase acts on the "
                         "first two), got n_qbits = " + std::to_string(n));
    need(qubits, n, "qubits");
    need(x_len, n, "features in weights_x");
    need(y_len, n, "features in weights_y");
}

Circuit build_circuit(std::span<const int> q, long long n, std::span<const double> x,
                      std::span<const double> y) {
    check_sizes(q.size(), n, x.size(), y.size());
    check_angles(x, n, "weights_x");
    check_angles(y, n, "weights_y");
    const int q0 = q[0], q1 = q[1];
    // ay uses phase_inv, so the entangling rotations of the y half are exact negatives of those a
    // forward block of y would use.
    const double ax = phase(x), ay = phase_inv(y);
    Circuit c;
    c.ops.reserve(static_cast<std::size_t>(8 * n + 10));
    auto forward = [&] {
        for (long long i = 0; i < n; ++i) {
            // U2(0, pi) is the Hadamard and its own inverse, so the inverse block only reverses
            // the order and negates the U1 angle.
            c.append(make_gate(Kind::U2, {q[i]}, {0.0, kPi}));
            c.append(make_gate(Kind::U1, {q[i]}, {2.0 * x[i]}));
        }
    };
    auto inverse = [&] {
        for (long long i = 0; i < n; ++i) {
            c.append(make_gate(Kind::U1, {q[i]}, {-2.0 * y[i]}));
            c.append(make_gate(Kind::U2, {q[i]}, {0.0, kPi}));
        }
    };
    auto cnot = [&] { c.append(make_gate(Kind::CNOT, {q0, q1})); };
    forward();
    cnot();
    c.append(make_gate(Kind::U1, {q1}, {ax}));
    cnot();
    forward();
    cnot();
    // ax closes the second x block and ay opens the first inverse block under one CNOT pair. That
    // gives 6 CNOTs and 4 phases besides the 8n single-qubit gates, for 8n + 10 in total.
    c.append(make_gate(Kind::U1, {q1}, {ax}));
    c.append(make_gate(Kind::U1, {q1}, {ay}));
    cnot();
    inverse();
    cnot();
    c.append(make_gate(Kind::U1, {q1}, {ay}));
    cnot();
    inverse();
    return c;
}

namespace {

std::vector<int> first_qubits(long long n) {
    // Clamped to 0..2^30 so a negative or huge n cannot request an impossible vector.
    // build_circuit then rejects such an n in check_sizes, either as n < 2 or as fewer handles
    // than n.
    std::vector<int> q(static_cast<std::size_t>(std::max(0LL, std::min<long long>(n, 1LL << 30))));
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<int>(i);
    return q;
}

}  // namespace

RunResult run_circuit(long long n, std::span<const double> x, std::span<const double> y,
                      std::uint64_t seed) {
    const std::vector<int> q = first_qubits(n);
    Circuit prog = build_circuit(q, n, x, y);
    for (int k : q) prog.append(make_measure(k, k));
    // The int cast is reached only after build_circuit has accepted n, which bounds n by the at
    // most 2^30 handles.
    return run_program(prog, static_cast<int>(n), kShots, seed);
}

double pair_cost(long long n) {
    // Counts the 8n + 10 gates plus n measurements, times 2^n; for example, n = 4 gives 46 * 16 =
    // 736. The exponent is clamped to 0..60.
    return std::ldexp(static_cast<double>(9 * n + 10), static_cast<int>(std::clamp(n, 0LL, 60LL)));
}

void run_pairs(const PairBatch& b, std::size_t begin, std::size_t end, double* out) {
    if (begin >= end) return;
    auto one = [&b](std::size_t k) {
        const auto [i, j] = b.pairs[k];
        const RunResult r = run_circuit(b.n, {b.X + i * b.cols, b.cols}, {b.Y + j * b.cols, b.cols}, b.seeds[k]);
        // Key 0 is the outcome with every measured bit 0; for example, 256 hits in 1024 shots give
        // 0.25.
        const auto it = r.counts.find(0);
        // An outcome never observed has no count: the entry takes the floor value.
        if (it == r.counts.end() || it->second == 0) return kFloor;
        return static_cast<double>(it->second) / static_cast<double>(r.shots);
    };
    // The first pair is built and run here: an input that cannot make a circuit fails once,
    // before any thread starts.
    out[begin] = one(begin);
    // Each k writes only out[k], so parallel workers never share a slot. The flag picks pair-level
    // parallelism for registers of at most 12 qubits.
    for_each_item(static_cast<long long>(begin) + 1, static_cast<long long>(end), b.n <= kPairParallelMaxQubits, 8,
                  [&](long long k) { out[k] = one(static_cast<std::size_t>(k)); });
}

}  // namespace vx::alg::kerneltrain
