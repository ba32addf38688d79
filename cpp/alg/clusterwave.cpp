/*
 * Estimates distances between points and cluster centres with a three-qubit swap test, and runs
 * k-means on those distances. Each coordinate v becomes an angle (v + 1) * pi / 2; column 0 of a
 * row sets phi and column 1 sets theta. swap_distances reuses one program, rewriting its two U3
 * gates for each (row, centre) pair. It takes the frequency of outcome 1 as the distance.
 * kmeans_fit repeats a cycle through KmeansHooks: draw seeds, compute distances in timed slices,
 * assign each row to its nearest centre, and move centres to row means. It redraws all centres
 * whenever a cluster is left empty.
 */
#include "alg/clusterwave.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "alg/parallel.hpp"
#include "core/simulator.hpp"

namespace vx::alg::clusterwave {

namespace {

// Qubits 0 and 1 hold the two compared states, and qubit 2 is the control measured here.
constexpr int kTestQubit = 2;
constexpr std::size_t kTestsPerFirstSlice = 4096;

// Frequency of outcome 1 after a run of the swap-test program; the drawing is made and
// dropped as every swap test of this module does.
SwapCounts run_swap_test(const Circuit& prog, std::uint64_t seed) {
    const std::string drawing = draw(prog, 3);
    (void)drawing;
    const RunResult r = run_program(prog, 3, kSwapTestShots, seed);
    SwapCounts out;
    for (const auto& [key, count] : r.counts) {
        // Shift binds tighter than &, so this reads bit kTestQubit of the outcome key. That bit is
        // the measured test qubit.
        if (key >> kTestQubit & 1)
            out.ones += count;
        else
            out.zeros += count;
    }
    return out;
}

void set_state_angles(Op& u3, double theta, double phi) {
    check_angle(theta);
    check_angle(phi);
    u3.params = {theta, phi, 0.0};
}

}  // namespace

// Examples: v = -1 gives 0, v = 0 gives pi/2, and v = 1 gives pi.
double coordinate_angle(double v) { return ((v + 1.0) * std::numbers::pi) / 2.0; }

void coordinate_error(double v, const std::string& what) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.6g", v);
    throw ValueError(what + " is " + shown +
                     (std::isfinite(v) ? ", too large for its swap-test angle (v + 1) * pi / 2"
                                       : ", not a finite number") +
                     "; the distances expect coordinates in [-1, 1]");
}

Circuit swap_test_program(double theta0, double phi0, double theta, double phi) {
    Circuit c;
    c.ops.reserve(6);
    c.append(make_gate(Kind::H, {kTestQubit}));
    // The two U3 gates must stay at ops[1] and ops[2], because swap_distances rewrites them by
    // index.
    c.append(make_gate(Kind::U3, {0}, {theta0, phi0, 0.0}));
    c.append(make_gate(Kind::U3, {1}, {theta, phi, 0.0}));
    c.append(op_control(make_gate(Kind::SWAP, {0, 1}), {kTestQubit}));
    c.append(make_gate(Kind::H, {kTestQubit}));
    c.append(make_measure(kTestQubit, kTestQubit));
    return c;
}

SwapCounts swap_test(double theta0, double phi0, double theta, double phi, std::uint64_t seed) {
    return run_swap_test(swap_test_program(theta0, phi0, theta, phi), seed);
}

void swap_distances(const double* points, std::size_t n, std::size_t pstride, const double* centres,
                    std::size_t k, std::size_t cstride, const std::uint64_t* seeds, double* out) {
    if (n == 0 || k == 0) return;
    // One program, its two state angles rewritten for every test.
    Circuit prog = swap_test_program(0.0, 0.0, 0.0, 0.0);
    std::vector<double> ctheta(k), cphi(k);
    for (std::size_t j = 0; j < k; ++j) {
        // Centre angles are computed once per call, not once per row.
        ctheta[j] = coordinate_angle(centres[j * cstride + 1]);
        cphi[j] = coordinate_angle(centres[j * cstride]);
    }
    for (std::size_t r = 0; r < n; ++r) {
        const double* p = points + r * pstride;
        set_state_angles(prog.ops[1], coordinate_angle(p[1]), coordinate_angle(p[0]));
        for (std::size_t j = 0; j < k; ++j) {
            set_state_angles(prog.ops[2], ctheta[j], cphi[j]);
            const SwapCounts s = run_swap_test(prog, seeds[r * k + j]);
            // The swap test gives outcome 1 with probability (1 - |<a|b>|^2) / 2. The estimate is
            // therefore near 0 for equal states and at most about 1/2.
            out[r * k + j] = static_cast<double>(s.ones) / static_cast<double>(kSwapTestShots);
        }
    }
}

KmeansResult kmeans_fit(const double* data, std::size_t n, std::size_t c, std::size_t K, double tol,
                        KmeansHooks& hooks, int max_redraws) {
    if (c < 2) throw ValueError("k-means needs data with at least two columns");
    if (K == 0) throw ValueError("k-means needs at least one cluster");
    if (!(tol >= 0.0)) throw ValueError("tol must be a non-negative number");
    // Every iteration holds a distance and a seed for each (row, centre) pair: refused before
    // anything is drawn when they cannot be held.
    const double pairs = static_cast<double>(n) * static_cast<double>(K);
    // The check applies only above 4194304 pairs. Each pair costs 16 bytes, a double distance and
    // a 64-bit seed. The min with 1e19 keeps the conversion to size_t in range.
    if (pairs > double(1 << 22))
        check_bytes_fit(static_cast<std::size_t>(std::min(pairs * 16.0, 1e19)),
                        "the swap-test distances of " + std::to_string(n) + " rows to " + std::to_string(K) +
                            " centres");
    const std::size_t cells = K * c;
    KmeansResult res;
    // Centres far outside the data (an overflowing draw or mean) would otherwise surface as
    // a swap test's "angle must be finite".
    auto check_centres = [&](const std::vector<double>& at, const char* how) {
        for (std::size_t j = 0; j < K; ++j)
            for (std::size_t col = 0; col < 2; ++col)
                check_coordinate(at[j * c + col], [&] {
                    return "centre " + std::to_string(j) + " column " + std::to_string(col) + how;
                });
    };
    auto fresh_centres = [&] {
        std::vector<double> drawn = hooks.draw_centres();
        if (drawn.size() != cells) throw ValueError("the centre draw has the wrong size");
        check_centres(drawn, " as drawn");
        return drawn;
    };
    std::vector<double> centres = fresh_centres();
    std::vector<double> old(cells, 0.0);
    auto shift = [&] {
        double s = 0.0;
        for (std::size_t i = 0; i < cells; ++i) {
            const double d = centres[i] - old[i];
            s += d * d;
        }
        return std::sqrt(s);
    };
    // old starts at zero, so the first error is the norm of the drawn centres.
    double error = shift();
    // An unbounded previous shift: the first loop test always passes.
    double upper_error = std::numeric_limits<double>::infinity();
    bool moved = false;
    int redraws = 0;
    std::vector<double> dist(n * K);
    std::vector<std::int64_t> labels(n);
    std::vector<double> sums(cells);
    std::vector<std::size_t> members(K);
    // Runs until at least one mean update has happened and two successive shifts differ by no more
    // than tol. It also stops as soon as a shift falls below tol.
    while (!moved || std::fabs(error - upper_error) > tol) {
        hooks.poll();
        const std::vector<std::uint64_t> seeds = hooks.draw_seeds(n * K);
        if (seeds.size() != n * K) throw ValueError("the seed draw has the wrong size");
        // In slices of rows of about 0.1 s (a row costs K swap tests), so that an interrupt is
        // noticed soon however many centres there are.
        in_timed_pieces(
            0, n, kTestsPerFirstSlice / K, 0.1,
            [&](std::size_t r0, std::size_t r1) {
                hooks.compute([&] {
                    swap_distances(data + r0 * c, r1 - r0, c, centres.data(), K, c, seeds.data() + r0 * K,
                                   dist.data() + r0 * K);
                });
            },
            [&] { hooks.poll(); });
        std::fill(members.begin(), members.end(), 0);
        for (std::size_t r = 0; r < n; ++r) {
            const double* row = dist.data() + r * K;
            std::size_t best = 0;
            for (std::size_t j = 1; j < K; ++j)
                if (row[j] < row[best]) best = j;
            labels[r] = static_cast<std::int64_t>(best);
            ++members[best];
        }
        bool all_used = true;
        for (std::size_t j = 0; j < K; ++j) all_used = all_used && members[j] > 0;
        // Any empty cluster triggers a full redraw. Because redraws resets after each complete
        // iteration, max_redraws limits only consecutive failures.
        if (!all_used) {
            if (redraws == max_redraws)
                throw ValueError("no assignment reached " + std::to_string(K) + " non-empty clusters in " +
                                 std::to_string(max_redraws) + " redraws of the centres in a row");
            ++redraws;
            hooks.redrawing();
            centres = fresh_centres();
            // Skips the mean update, so error and upper_error stay as they were before the redraw.
            continue;
        }
        redraws = 0;
        old = centres;
        // Row order, as a running sum: what numpy's mean over axis 0 does on C-ordered rows.
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t r = 0; r < n; ++r) {
            double* s = sums.data() + static_cast<std::size_t>(labels[r]) * c;
            const double* x = data + r * c;
            for (std::size_t col = 0; col < c; ++col) s[col] += x[col];
        }
        for (std::size_t j = 0; j < K; ++j)
            for (std::size_t col = 0; col < c; ++col)
                centres[j * c + col] = sums[j * c + col] / static_cast<double>(members[j]);
        check_centres(centres, " at the mean of its rows");
        // Remembers the previous shift; the loop test compares it with the new one.
        upper_error = error;
        error = shift();
        moved = true;
        if (error < tol) break;
    }
    res.centres = std::move(centres);
    res.labels = std::move(labels);
    return res;
}

}  // namespace vx::alg::clusterwave
