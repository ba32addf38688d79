/*
 * Performs the arithmetic of one SPSA step. A caller builds the two probe points with shifted
 * (typically +ck and -ck times delta), evaluates the objective at both, and estimates the gradient
 * with gradient (clipped points) or gradient_nominal. It then moves with step using ak. Every
 * point is clipped to the same Box.
 */
#include "alg/spsa.hpp"

#include <cmath>

#include "core/circuit.hpp"

namespace vx::alg::spsa {

// With a=1, A=10, alpha=0.602 and k=0 the gain is 1/10^0.602, about 0.25.
double Gains::ak(long long k) const { return a / std::pow(static_cast<double>(k) + A, alpha); }

double Gains::ck(long long k) const { return c / std::pow(static_cast<double>(k) + C, gamma); }

void Box::clip(std::vector<double>& x) const {
    // Bounds apply only when lower is non-empty; upper is then indexed for each coordinate as
    // well.
    if (!active()) return;
    for (size_t i = 0; i < x.size(); ++i) {
        // np.clip order: max with the lower bound, then min with the upper one.
        double v = x[i];
        // Comparisons with NaN are false, so a NaN coordinate passes both tests unchanged.
        if (v < lower[i]) v = lower[i];
        if (v > upper[i]) v = upper[i];
        x[i] = v;
    }
}

std::vector<double> shifted(const std::vector<double>& x, double s, const std::vector<double>& delta,
                            const Box& box) {
    // delta comes from a caller's draw, which a patched generator may size wrongly.
    if (delta.size() != x.size()) throw ValueError("the perturbation has the wrong size");
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] + s * delta[i];
    box.clip(out);
    return out;
}

std::vector<double> gradient(double fp, double fm, const std::vector<double>& xp,
                             const std::vector<double>& xm) {
    std::vector<double> g(xp.size());
    const double df = fp - fm;
    for (size_t i = 0; i < g.size(); ++i) {
        const double dx = xp[i] - xm[i];
        // A coordinate pinned by its bounds has xp == xm; it gets 0 instead of 0/0.
        g[i] = dx == 0.0 ? 0.0 : df / dx;
    }
    return g;
}

std::vector<double> gradient_nominal(double df, double ck, const std::vector<double>& delta) {
    std::vector<double> g(delta.size());
    const double twice = 2.0 * ck;
    // With df=0.4, ck=0.1 and delta_i=-1, the entry is 0.4/(-0.2) = -2.
    for (size_t i = 0; i < g.size(); ++i) g[i] = df / (twice * delta[i]);
    return g;
}

void step(std::vector<double>& x, double ak, const std::vector<double>& grad, const Box& box) {
    for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] - ak * grad[i];
    box.clip(x);
}

double norm(const std::vector<double>& v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

}  // namespace vx::alg::spsa
