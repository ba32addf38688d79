// Quantum kernel for support vector machines: the feature-map kernel circuit and the batched
// estimation of kernel entries from 1024-shot runs of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/circuit.hpp"
#include "core/simulator.hpp"

namespace vx::alg::kerneltrain {

// Shots of every kernel-entry run.
constexpr std::uint64_t kShots = 1024;
// Value of an entry whose all-zero outcome was never observed.
constexpr double kFloor = 0.0001;

// The kernel circuit over the first n handles of q: two feature-map blocks of x, then the
// inverse of the two blocks of y (8n + 10 gates; the CNOT pair where the blocks meet cancels
// and is left out). Angles are read from x[0..n) and y[0..n); the entangling phase acts on
// q[0], q[1]. IndexError when n < 2 or when q, x or y holds fewer than n entries.
// The size checks of build_circuit alone: IndexError when n < 2 or when there are fewer than n
// qubits or features.
void check_sizes(std::size_t qubits, long long n, std::size_t x_len, std::size_t y_len);
// Whether every angle the kernel circuit derives from the first n (>= 2) entries of v is finite.
bool angles_finite(std::span<const double> v, long long n);
// The angle checks of build_circuit alone, for the first n (>= 2) entries of one feature
// vector: ValueError naming `what` and the feature when an angle the circuit derives from it
// (2 v, or the entangling 2 (pi - v0)(pi - v1)) is not finite.
void check_angles(std::span<const double> v, long long n, const std::string& what);

Circuit build_circuit(std::span<const int> q, long long n, std::span<const double> x,
                      std::span<const double> y);

// The kernel circuit on qubits 0..n-1, every qubit measured into the classical bit of the
// same index, run with kShots shots from `seed`.
RunResult run_circuit(long long n, std::span<const double> x, std::span<const double> y,
                      std::uint64_t seed);

// Kernel entries of a list of queued pairs, each its own kShots-shot run. Row i of X
// (row-major, `cols` columns) is encoded and row j of Y inverted; pair k is run from
// seeds[k], so the values do not depend on how the pairs are split or scheduled.
struct PairBatch {
    const double* X = nullptr;
    const double* Y = nullptr;
    std::size_t cols = 0;
    long long n = 0;  // qubits of the circuit
    std::span<const std::pair<std::size_t, std::size_t>> pairs;
    std::span<const std::uint64_t> seeds;
};

// Runs pairs [begin, end) of `b` and writes the all-zero frequency (count / kShots, or kFloor
// when the outcome never came up) to out[begin..end). Small registers spread the pairs over
// the threads; large ones run one after another, each simulation using the threads itself.
// Throws, before any run, what building the circuit of the first pair would throw.
void run_pairs(const PairBatch& b, std::size_t begin, std::size_t end, double* out);

// Simulator operations (gates times 2^n amplitudes) of one pair's run: lets a caller size the
// chunks between which it checks for interruption.
double pair_cost(long long n);

}  // namespace vx::alg::kerneltrain
