// Module veltrix_alg.QKmeans.Clusterwave (binding: bind/clusterwave.cpp).
// Swap-test distances between two-coordinate points and the k-means loop built on them.
// Random numbers stay with the caller: every swap test is sampled from a seed it is given,
// and fresh centres come from a hook, so a caller can take both from one generator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/circuit.hpp"

namespace vx::alg::clusterwave {

constexpr std::uint64_t kSwapTestShots = 1024;

// A coordinate v in [-1, 1] as an angle in [0, pi]: ((v + 1) * pi) / 2, nothing clipped.
double coordinate_angle(double v);

// ValueError naming what() (e.g. "data row 3 column 0") when coordinate v has no finite angle:
// v not finite, or so large that its angle overflows. The name is made only then.
[[noreturn]] void coordinate_error(double v, const std::string& what);
template <class Name>
void check_coordinate(double v, Name&& what) {
    if (!std::isfinite(coordinate_angle(v))) coordinate_error(v, what());
}

// The three-qubit swap-test program: q0 holds U3(theta0, phi0, 0)|0>, q1 U3(theta, phi, 0)|0>,
// q2 is the test qubit (H, SWAP(q0, q1) controlled by q2, H), measured into classical bit 2.
// Non-finite angles raise ValueError.
Circuit swap_test_program(double theta0, double phi0, double theta, double phi);

// Outcomes of the test qubit over kSwapTestShots shots.
struct SwapCounts {
    std::uint64_t zeros = 0, ones = 0;
};

// Runs one swap test sampled from `seed`. Like every swap test of this module it also renders
// the program as text and drops the drawing (the historical per-test draw, kept in C++ so
// that it costs microseconds).
SwapCounts swap_test(double theta0, double phi0, double theta, double phi, std::uint64_t seed);

// Distances of n points to k centres, out[r * k + j] = frequency of outcome 1 of the swap test
// of point r (row r of `points`, stride `pstride`) against centre j (row j of `centres`,
// stride `cstride`), sampled from seeds[r * k + j]. Coordinate 1 gives theta, coordinate 0
// phi.
void swap_distances(const double* points, std::size_t n, std::size_t pstride, const double* centres,
                    std::size_t k, std::size_t cstride, const std::uint64_t* seeds, double* out);

// What the k-means loop needs from its caller.
struct KmeansHooks {
    virtual ~KmeansHooks() = default;
    // K x c fresh centres, row-major.
    virtual std::vector<double> draw_centres() = 0;
    // `count` sampling seeds, used in row-major (point, centre) order.
    virtual std::vector<std::uint64_t> draw_seeds(std::size_t count) = 0;
    // Called once for every iteration that left a cluster empty, before the redraw.
    virtual void redrawing() = 0;
    // Runs a long piece of pure C++ work (a binding releases its interpreter lock here).
    virtual void compute(const std::function<void()>& work) { work(); }
    // Called between pieces of work; may throw to stop the loop (interrupts).
    virtual void poll() {}
};

struct KmeansResult {
    std::vector<double> centres;       // K x c, row-major
    std::vector<std::int64_t> labels;  // n labels of the last assignment
};

// k-means on n rows of c columns (row-major) with swap-test distances on columns 0 and 1.
// Each iteration assigns every row to its nearest centre (lowest index among equals); an
// assignment that leaves a cluster empty redraws every centre (ValueError after
// `max_redraws` redraws in a row); otherwise each centre moves to the mean of its rows. The
// loop stops when a move is shorter than `tol` or differs from the previous one by at most
// `tol`; the first iteration always runs. Labels are those computed before the last move.
// Centres, drawn or moved, whose columns 0 and 1 have no finite angle raise ValueError.
KmeansResult kmeans_fit(const double* data, std::size_t n, std::size_t c, std::size_t K, double tol,
                        KmeansHooks& hooks, int max_redraws = 1000);

}  // namespace vx::alg::clusterwave
