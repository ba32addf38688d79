#include "core/encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"
#include "core/walsh.hpp"

namespace vx {

namespace {

// Angles below this are dropped: each dropped rotation moves the state by less than
// 1e-13, far under the simulator's own rounding over a circuit of this size.
constexpr double kAngleEps = 1e-13;

// Uniformly controlled rotation: on `target`, rotation angle theta[h] when the controls
// read h (bit j of h = ctrls[j]). Gray-code multiplexor: 2^k rotations and 2^k CNOTs;
// with X R(a) X = R(-a), the rotation seen under control value h is
// sum_i (-1)^popcount(h & gray(i)) alpha_i, which inverts to a Walsh-Hadamard transform.
void multiplexed_rotation(Circuit& out, Kind kind, int target, const std::vector<int>& ctrls,
                          std::vector<double> theta) {
    const std::size_t count = theta.size();
    const bool all_zero =
        std::all_of(theta.begin(), theta.end(), [](double a) { return std::abs(a) < kAngleEps; });
    if (all_zero) return;
    walsh_hadamard(theta.data(), theta.size());
    in_polled_pieces(count, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) theta[i] /= static_cast<double>(count);
    });
    // alpha_i = theta'[gray(i)]; when only alpha_0 is left the CNOTs cancel in pairs.
    const bool uniform = std::all_of(theta.begin() + 1, theta.end(),
                                     [](double a) { return std::abs(a) < kAngleEps; });
    if (uniform) {
        out.append(make_gate(kind, {target}, {theta[0]}));
        return;
    }
    reserve_building(out, out.ops.size() + 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        if ((i & 0xFFFF) == 0xFFFF) poll_interrupt();  // a large state's top level has millions
        const double alpha = theta[i ^ (i >> 1)];
        if (std::abs(alpha) >= kAngleEps) out.append(make_gate(kind, {target}, {alpha}));
        // gray(i) and gray(i + 1) differ in the lowest set bit of i + 1; at the end of the
        // cycle gray wraps back to 0 through the highest control.
        const std::size_t next = i + 1 < count ? i + 1 : count;
        const int bit = std::countr_zero(next);
        const int ctrl = ctrls[std::min<std::size_t>(bit, ctrls.size() - 1)];
        out.append(make_gate(Kind::CNOT, {ctrl, target}));
    }
}

}  // namespace

Circuit amplitude_encode(const std::vector<int>& qubits, const std::vector<cplx>& data) {
    const int n = static_cast<int>(qubits.size());
    if (n == 0) throw ValueError("amplitude_encode needs at least one qubit");
    for (int q : qubits) check_qubit(q);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (qubits[i] == qubits[j])
                throw ValueError("qubit " + std::to_string(qubits[i]) +
                                 " appears twice in the qubit list");
    if (n > 62 || data.size() != (std::size_t{1} << n)) {
        std::string need = n > 62 ? "2^" + std::to_string(n)
                                  : std::to_string(std::uint64_t{1} << n);
        throw ValueError("data has " + std::to_string(data.size()) + " entries, but " +
                         std::to_string(n) + " qubits need " + need);
    }
    check_unit_norm(data.data(), data.size(), "data");
    const bool real = std::all_of(data.begin(), data.end(), [](const cplx& d) { return d.imag() == 0.0; });

    const std::size_t dim = data.size();
    Circuit out;
    // A level of `angles` angles adds up to a rotation and a CNOT each: refused before it is
    // built when they could not be held.
    auto check_level = [&](std::size_t angles) {
        check_circuit_fits(static_cast<double>(out.ops.size()) + 2.0 * static_cast<double>(angles),
                           "the amplitude encoding of " + std::to_string(dim) + " amplitudes");
    };

    // Magnitudes: level t rotates qubits[t] under the control of the higher qubits; v holds
    // the norms of the blocks below level t. For real data the lowest level takes the signed
    // entries, so the signs come out of RY alone and no phase stage is needed.
    std::vector<std::vector<double>> levels(static_cast<std::size_t>(n) + 1);
    // Every pass over a level goes in polled pieces: the lowest levels of a large state hold
    // millions of entries, and a hypot or atan2 each takes a good part of a second.
    levels[0] = filled_in_pieces<double>(dim);
    in_polled_pieces(dim, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) levels[0][i] = real ? data[i].real() : std::abs(data[i]);
    });
    for (int t = 0; t < n; ++t) {
        const std::vector<double>& v = levels[static_cast<std::size_t>(t)];
        std::vector<double>& up = levels[static_cast<std::size_t>(t) + 1];
        up = filled_in_pieces<double>(v.size() / 2);
        in_polled_pieces(up.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t h = lo; h < hi; ++h) up[h] = std::hypot(v[2 * h], v[2 * h + 1]);
        });
    }
    for (int t = n - 1; t >= 0; --t) {
        const std::vector<double>& v = levels[static_cast<std::size_t>(t)];
        std::vector<double> theta = filled_in_pieces<double>(v.size() / 2);
        in_polled_pieces(theta.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t h = lo; h < hi; ++h) theta[h] = 2.0 * std::atan2(v[2 * h + 1], v[2 * h]);
        });
        std::vector<int> ctrls(qubits.begin() + t + 1, qubits.end());
        check_level(theta.size());
        multiplexed_rotation(out, Kind::RY, qubits[static_cast<std::size_t>(t)], ctrls,
                             std::move(theta));
    }
    if (real) return out;

    // Phases: at level t, RZ(w1 - w0) under the higher qubits splits each pair of block
    // phases around their mean, which is passed up. A block of zero norm takes its
    // partner's phase, so it costs no rotation.
    std::vector<double> w = filled_in_pieces<double>(dim);
    in_polled_pieces(dim, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) w[i] = levels[0][i] > 0.0 ? std::arg(data[i]) : 0.0;
    });
    for (int t = 0; t + 1 < n; ++t) {
        const std::vector<double>& v = levels[static_cast<std::size_t>(t)];
        std::vector<double> theta = filled_in_pieces<double>(w.size() / 2);
        std::vector<double> mean = filled_in_pieces<double>(w.size() / 2);
        in_polled_pieces(theta.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t h = lo; h < hi; ++h) {
                double w0 = w[2 * h], w1 = w[2 * h + 1];
                if (v[2 * h] == 0.0) w0 = w1;
                if (v[2 * h + 1] == 0.0) w1 = w0;
                theta[h] = w1 - w0;
                mean[h] = 0.5 * (w0 + w1);
            }
        });
        std::vector<int> ctrls(qubits.begin() + t + 1, qubits.end());
        check_level(theta.size());
        multiplexed_rotation(out, Kind::RZ, qubits[static_cast<std::size_t>(t)], ctrls,
                             std::move(theta));
        w = std::move(mean);
    }
    // The top qubit gets diag(e^{i w0}, e^{i w1}), global phase included:
    // U1(w1) then X U1(w0) X, which stays exact under control() and dagger().
    const std::vector<double>& top = levels[static_cast<std::size_t>(n) - 1];
    double w0 = w[0], w1 = w[1];
    if (top[0] == 0.0) w0 = w1;
    if (top[1] == 0.0) w1 = w0;
    const int q = qubits.back();
    if (std::abs(w1) >= kAngleEps) out.append(make_gate(Kind::U1, {q}, {w1}));
    if (std::abs(w0) >= kAngleEps) {
        out.append(make_gate(Kind::X, {q}));
        out.append(make_gate(Kind::U1, {q}, {w0}));
        out.append(make_gate(Kind::X, {q}));
    }
    return out;
}

}  // namespace vx
