// Shared blocks, named by subject: served by veltrix_alg.QAOA.perturbo (bind/perturbo.cpp) and
// used by other modules' training loops.
// Arithmetic of one simultaneous-perturbation (SPSA) step: gains, box clipping, the
// two-point gradient estimate and the update. The caller supplies the perturbation and the
// two function values, so random numbers and objective calls stay with the caller.
#pragma once

#include <vector>

namespace vx::alg::spsa {

struct Gains {
    double a = 1.0, c = 1.0, alpha = 0.602, gamma = 0.101, A = 10.0;
    double C = 0.0;                // shift of the perturbation sequence (0: the textbook c / k^gamma)
    double ak(long long k) const;  // a / (k + A)^alpha
    double ck(long long k) const;  // c / (k + C)^gamma
};

// Per-coordinate box; empty vectors mean no bounds.
struct Box {
    std::vector<double> lower, upper;
    bool active() const { return !lower.empty(); }
    void clip(std::vector<double>& x) const;  // NaN stays NaN
};

// x + s * delta, clipped to the box.
std::vector<double> shifted(const std::vector<double>& x, double s, const std::vector<double>& delta,
                            const Box& box);

// (fp - fm) / (xp - xm) per coordinate; a coordinate where the two clipped points coincide
// (pinned by equal bounds) gets 0 rather than 0/0.
std::vector<double> gradient(double fp, double fm, const std::vector<double>& xp,
                             const std::vector<double>& xm);

// (fp - fm) / (2 * ck * delta_i) per coordinate, for unclipped points: the nominal
// perturbation, unguarded, so ck = 0 gives inf or NaN as the arithmetic says.
std::vector<double> gradient_nominal(double df, double ck, const std::vector<double>& delta);

// x - ak * grad, clipped to the box, in place.
void step(std::vector<double>& x, double ak, const std::vector<double>& grad, const Box& box);

double norm(const std::vector<double>& v);

}  // namespace vx::alg::spsa
