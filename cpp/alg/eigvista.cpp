/*
 * Assembles fixed gate sequences over the qubit slots q and turns sampled probabilities into a
 * direction. chain runs phase_estimation, transition and cnot_ladder, then the reverse forms of
 * transition and phase estimation, so the ladder acts on q[0] between each block and its reverse
 * form. The PhaseBlocks flags choose the optional sub-blocks, and chain passes the same flags to
 * both directions. round4 rounds one probability to four decimals, and direction turns a list of
 * kept probabilities into a unit vector of two components.
 */
#include "alg/eigvista.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace vx::alg::eigvista {

namespace {

constexpr double pi = std::numbers::pi;

Op gate(Kind k, std::vector<int> qs, std::vector<double> ps = {}) { return make_gate(k, qs, ps); }
Op controlled(Kind k, int target, int ctrl, std::vector<double> ps = {}) {
    return op_control(make_gate(k, {target}, ps), {ctrl});
}

// Table order of the four-feature block; its inverse is the same list read backwards with
// every CR angle negated (the other gates are their own inverses).
struct Row {
    Kind kind;
    int a, b;         // positions: control then target; target in `b` for controlled Y
    double angle;     // CR only
    bool y_control;   // Y on `b` controlled by `a`
};

// A table of 28 rows; X rows keep a = -1 and use only b.
constexpr Row kFourBlock[28] = {
    {Kind::X, -1, 3, 0, false},           {Kind::CR, 3, 4, pi / 4, false},
    {Kind::CNOT, 2, 3, 0, false},         {Kind::CR, 3, 4, -pi / 4, false},
    {Kind::CNOT, 2, 3, 0, false},         {Kind::CR, 2, 4, pi / 4, false},
    {Kind::X, -1, 3, 0, false},           {Kind::Y, 3, 4, 0, true},
    {Kind::CNOT, 3, 4, 0, false},         {Kind::CNOT, 2, 3, 0, false},
    {Kind::CNOT, 3, 4, 0, false},         {Kind::Y, 3, 4, 0, true},
    {Kind::CNOT, 2, 3, 0, false},         {Kind::Y, 2, 4, 0, true},
    {Kind::CNOT, 2, 4, 0, false},         {Kind::CR, 3, 4, pi / 4, false},
    {Kind::CNOT, 2, 3, 0, false},         {Kind::CR, 3, 4, -pi / 4, false},
    {Kind::CNOT, 2, 3, 0, false},         {Kind::CR, 2, 4, pi / 4, false},
    {Kind::Y, 1, 3, 0, true},             {Kind::CNOT, 1, 3, 0, false},
    {Kind::CNOT, 4, 1, 0, false},         {Kind::CNOT, 1, 3, 0, false},
    {Kind::Y, 1, 3, 0, true},             {Kind::CNOT, 4, 1, 0, false},
    {Kind::Y, 4, 3, 0, true},             {Kind::CNOT, 4, 3, 0, false},
};

// A Y row yields Y on q[b] controlled by q[a]; only CR rows carry an angle, negated when inverse
// is set.
Op four_gate(const Slots& q, const Row& r, bool inverse) {
    switch (r.kind) {
        case Kind::X: return gate(Kind::X, {q[r.b]});
        case Kind::Y: return controlled(Kind::Y, q[r.b], q[r.a]);
        case Kind::CR: return gate(Kind::CR, {q[r.a], q[r.b]}, {inverse ? -r.angle : r.angle});
        default: return gate(Kind::CNOT, {q[r.a], q[r.b]});
    }
}

}  // namespace

// The clock qubits q[1] and q[2] get H, the chosen blocks act with them as controls, and the
// closing four gates undo the Fourier transform on the clock.
Circuit phase_estimation(const Slots& q, const PhaseBlocks& b) {
    Circuit c;
    c.ops.reserve(40);
    c.append(gate(Kind::H, {q[1]}));
    c.append(gate(Kind::H, {q[2]}));
    if (b.two) {
        c.append(controlled(Kind::U3, q[3], q[2], {-pi / 2, -pi / 2, pi / 2}));
        if (b.below) {
            c.append(gate(Kind::U1, {q[2]}, {5 * pi / 4}));
            c.append(gate(Kind::CNOT, {q[1], q[3]}));
            c.append(gate(Kind::U1, {q[1]}, {pi}));
        }
        if (b.between) {
            c.append(gate(Kind::U1, {q[2]}, {3 * pi / 4}));
            c.append(gate(Kind::CNOT, {q[1], q[3]}));
        }
    }
    if (b.four)
        for (const Row& r : kFourBlock) c.append(four_gate(q, r, false));
    // Inverse two-qubit Fourier transform on the clock.
    c.append(gate(Kind::SWAP, {q[1], q[2]}));
    c.append(gate(Kind::H, {q[2]}));
    c.append(gate(Kind::CR, {q[1], q[2]}, {-pi / 2}));
    c.append(gate(Kind::H, {q[1]}));
    return c;
}

Circuit phase_estimation_reverse(const Slots& q, const PhaseBlocks& b) {
    Circuit c;
    c.ops.reserve(40);
    // The inverse Fourier part of phase_estimation is undone first, with its gates reversed and
    // the CR angle of -pi/2 matched here by a controlled U1 of +pi/2.
    c.append(gate(Kind::H, {q[1]}));
    c.append(controlled(Kind::U1, q[2], q[1], {pi / 2}));
    c.append(gate(Kind::H, {q[2]}));
    c.append(gate(Kind::SWAP, {q[1], q[2]}));
    if (b.two) {
        // The tao blocks keep the forward order: at most one holds for real operands.
        if (b.below) {
            c.append(gate(Kind::U1, {q[1]}, {-pi}));
            c.append(gate(Kind::CNOT, {q[1], q[3]}));
            c.append(gate(Kind::U1, {q[2]}, {-5 * pi / 4}));
        }
        if (b.between) {
            c.append(gate(Kind::CNOT, {q[1], q[3]}));
            c.append(gate(Kind::U1, {q[2]}, {-3 * pi / 4}));
        }
        c.append(controlled(Kind::U3, q[3], q[2], {-pi / 2, pi / 2, -pi / 2}));
    }
    if (b.four)
        for (int i = 27; i >= 0; --i) c.append(four_gate(q, kFourBlock[i], true));
    c.append(gate(Kind::H, {q[1]}));
    c.append(gate(Kind::H, {q[2]}));
    return c;
}

Circuit transition(const Slots& q, bool two, bool four) {
    Circuit c;
    c.append(gate(Kind::X, {q[2]}));
    if (two) c.append(gate(Kind::CNOT, {q[2], q[1]}));
    if (four) {
        c.append(gate(Kind::TOFFOLI, {q[1], q[2], q[7]}));
        c.append(gate(Kind::X, {q[2]}));
        c.append(gate(Kind::CNOT, {q[7], q[1]}));
    }
    return c;
}

Circuit transition_reverse(const Slots& q, bool two, bool four) {
    Circuit c;
    if (two) c.append(gate(Kind::CNOT, {q[2], q[1]}));
    if (four) {
        c.append(gate(Kind::CNOT, {q[7], q[1]}));
        c.append(gate(Kind::X, {q[2]}));
        c.append(gate(Kind::TOFFOLI, {q[1], q[2], q[7]}));
    }
    // The X on q[2] that transition opens with comes last here.
    c.append(gate(Kind::X, {q[2]}));
    return c;
}

// The two X on each control make the Toffoli fire only when q[1] = q[2] = 0, and the final X flips
// q[0] again, so q[0] is XORed with (q[1] OR q[2]).
Circuit cnot_ladder(const Slots& q) {
    Circuit c;
    c.append(gate(Kind::X, {q[1]}));
    c.append(gate(Kind::X, {q[2]}));
    c.append(gate(Kind::TOFFOLI, {q[1], q[2], q[0]}));
    c.append(gate(Kind::X, {q[1]}));
    c.append(gate(Kind::X, {q[2]}));
    c.append(gate(Kind::X, {q[0]}));
    return c;
}

Circuit chain(const Slots& q, const PhaseBlocks& b) {
    Circuit c = phase_estimation(q, b);
    c.append(transition(q, b.two, b.four));
    c.append(cnot_ladder(q));
    c.append(transition_reverse(q, b.two, b.four));
    c.append(phase_estimation_reverse(q, b));
    return c;
}

// Rounds by printing to four decimals and parsing back: 0.12345678 becomes "0.1235" and then
// 0.1235.
double round4(double p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", p);
    return std::strtod(buf, nullptr);
}

std::array<double, 2> direction(const std::vector<double>& kept) {
    if (kept.empty())
        throw ValueError("no sampled outcome has the flag qubit at 1, so no direction can be formed");
    double sum = 0.0;
    for (double a : kept) sum += a;
    // The negated test also catches NaN.
    if (!(sum > 0.0) || !std::isfinite(sum))
        throw ValueError("the outcomes with the flag qubit at 1 have no weight after rounding to four "
                         "decimals, so no direction can be formed");
    // Fourth roots of the shares of the first and the last kept outcome.
    const double first = std::sqrt(std::sqrt(kept.front() / sum));
    const double last = std::sqrt(std::sqrt(kept.back() / sum));
    const double norm = std::hypot(first, last);
    if (!(norm > 0.0) || !std::isfinite(norm))
        throw ValueError("the first and the last outcome with the flag qubit at 1 have no weight, so no "
                         "direction can be formed");
    // Example {0.9, 0.1}: the fourth roots are 0.974 and 0.562, their norm is 1.125, and the
    // result is {0.866, 0.5}. Outcomes between the first and the last count only toward the sum.
    return {first / norm, last / norm};
}

}  // namespace vx::alg::eigvista
