/*
 * Builds circuits that prepare Dicke states (every n-qubit string of weight k in equal
 * superposition) and W states. prepare_dicke_state puts 1 on the first k qubits and then walks the
 * layers of grow_wbd_tree from the root down. Each inner node appends a weight_distribution_block,
 * which rotates ones into the block that starts at the node's split point and clears as many from
 * its first block. Each leaf appends a smooth_block of rotation swaps. Registers are read through
 * at and slice, and cal_left uses py_floordiv and py_mod, so indices and divisions follow Python's
 * rules.
 */
#include "alg/dicke.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg::dicke {

namespace {

Op gate(Kind k, std::vector<int> qs, std::vector<double> ps = {}) {
    return make_gate(k, qs, ps);
}

// C++ division truncates toward zero, so when the remainder is non-zero and the signs differ, one
// is subtracted to round down instead: -7 / 2 gives -3 here and is corrected to -4, as in Python.
long long py_floordiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

long long py_mod(long long a, long long b) { return a - b * py_floordiv(a, b); }

// Python's acos on a float, with the last-ulp overshoot of a ratio clamped back into range.
double acos_checked(double x) {
    if (std::isnan(x) || std::fabs(x) > 1.0 + 1e-12) throw ValueError("math domain error");
    return std::acos(std::clamp(x, -1.0, 1.0));
}

}  // namespace

int at(const Reg& r, long long i) {
    const long long n = static_cast<long long>(r.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw IndexError("list index out of range");
    return r[static_cast<size_t>(i)];
}

// Each bound is shifted by n if negative and then clipped to [0, n], so no bound throws: on five
// qubits slice(r, 2, 10) keeps positions 2..4, and slice(r, -2, 1) is empty.
Reg slice(const Reg& r, std::optional<long long> start, std::optional<long long> stop) {
    const long long n = static_cast<long long>(r.size());
    auto norm = [n](long long v) {
        if (v < 0) v += n;
        return std::clamp(v, 0LL, n);
    };
    long long a = start ? norm(*start) : 0;
    long long b = stop ? norm(*stop) : n;
    if (b <= a) return {};
    return Reg(r.begin() + a, r.begin() + b);
}

double comb(long long n, long long k) {
    if (n < 0 || k < 0 || k > n) return 0.0;
    k = std::min(k, n - k);
    double r = 1.0;
    // Each partial product is itself a binomial coefficient, exact while below 2^53.
    // Past about a thousand factors the value has overflowed to inf and stays there.
    for (long long i = 1; i <= k && !std::isinf(r); ++i)
        r = r * static_cast<double>(n - k + i) / static_cast<double>(i);
    return r;
}

// Without compress, the target turns by ang / 2 and then by -ang / 2 between two flips taken on
// the controls. If the controls are not all 1, the two halves cancel. If they are all 1, the flips
// turn the second half into +ang / 2, which gives RY(ang).
Circuit control_ry(int q1, int q2, double ang, std::optional<int> ctrl_q, bool compress) {
    Circuit c;
    if (compress) {
        std::vector<int> ctrls{q1};
        if (ctrl_q) ctrls.push_back(*ctrl_q);
        c.append(op_control(gate(Kind::RY, {q2}, {ang}), ctrls));
        return c;
    }
    c.append(gate(Kind::RY, {q2}, {ang / 2}));
    if (ctrl_q) {
        c.append(gate(Kind::TOFFOLI, {q1, *ctrl_q, q2}));
        c.append(gate(Kind::RY, {q2}, {-ang / 2}));
        c.append(gate(Kind::TOFFOLI, {q1, *ctrl_q, q2}));
    } else {
        c.append(gate(Kind::CNOT, {q1, q2}));
        c.append(gate(Kind::RY, {q2}, {-ang / 2}));
        c.append(gate(Kind::CNOT, {q1, q2}));
    }
    return c;
}

// The CNOT from q2 onto q1 maps |q1=0,q2=1> to |1,1>, so both states of the pair have q1 = 1 and
// the RY on q2, controlled by q1, mixes them; the second CNOT maps |1,1> back. |0,0> and |1,1>
// pass through unchanged, because the RY sees q1 = 0 for them.
Circuit rotation_swap(int q1, int q2, double ang, std::optional<int> ctrl_q, bool compress) {
    Circuit c;
    c.append(gate(Kind::CNOT, {q2, q1}));
    c.append(control_ry(q1, q2, ang, ctrl_q, compress));
    c.append(gate(Kind::CNOT, {q2, q1}));
    return c;
}

// Each qb[i] is XORed with qb[i + 1], lowest pair first: the padded 1,1,1,0 becomes 0,0,1,0, a
// single 1 at position weight - 1. With reverse set, the same CNOTs run in the opposite order,
// which undoes the forward pass. An empty or one-qubit register gives no gates.
Circuit padded_to_one_hot(const Reg& qb, bool reverse) {
    Circuit c;
    const long long pairs = static_cast<long long>(qb.size()) - 1;
    for (long long s = 0; s < pairs; ++s) {
        long long i = reverse ? pairs - 1 - s : s;
        c.append(gate(Kind::CNOT, {qb[i + 1], qb[i]}));
    }
    return c;
}

// Adjacent swaps, taken from the front, carry the content of qts[0] to the last position and move
// every other qubit one place forward: a, b, c becomes b, c, a when qc is 1.
Circuit ladder_plus(const Reg& qts, int qc) {
    Circuit c;
    for (size_t i = 0; i + 1 < qts.size(); ++i)
        c.append(op_control(gate(Kind::SWAP, {qts[i], qts[i + 1]}), {qc}));
    return c;
}

// Returns min(nl, n - m) angles. p_i counts the weight-nl strings that have i ones in the last n -
// m positions. Angle i satisfies cos^2(angle / 2) = p_i / r_i, which is the share, among strings
// with at least i ones there, of those with exactly i. Example n = 4, m = 2, nl = 1: p = {2, 2},
// r_0 = 4, angle 0 = acos(0) = pi / 2.
std::vector<double> generate_ry_angles(long long n, long long m, long long nl) {
    const long long v = std::min(nl, n - m);
    std::vector<double> out;
    if (v <= 0) return out;
    // The angles are ratios of binomial coefficients, computed in doubles: past C(n, nl) ~ 1e308
    // (about 1,030 qubits at half weight) they are inf / inf.
    if (std::isinf(comb(n, nl)))
        throw ValueError("a Dicke state of " + std::to_string(n) + " qubits and weight " + std::to_string(nl) +
                         " is out of reach: its amplitudes need C(" + std::to_string(n) + ", " + std::to_string(nl) +
                         "), beyond the floating-point range");
    std::vector<double> p(static_cast<size_t>(v + 1));
    for (long long i = 0; i <= v; ++i) p[i] = comb(m, nl - i) * comb(n - m, i);
    // r_i counts the states not yet assigned. Where the weights sum to C(n, nl) we add up the
    // tail p_i + ... + p_v instead of subtracting the head from the total: the subtraction
    // cancels catastrophically once C(n, nl) passes 2^53 (n = 64, nl = 32 is off by 1e-3).
    const bool vandermonde = m >= 0 && m <= n;
    std::vector<double> r(static_cast<size_t>(v));
    if (vandermonde) {
        double tail = p[v];
        for (long long i = v - 1; i >= 0; --i) {
            tail += p[i];
            r[i] = tail;
        }
    } else {
        double head = 0.0;
        const double total = comb(n, nl);
        for (long long i = 0; i < v; ++i) {
            r[i] = total - head;
            head += p[i];
        }
    }
    out.reserve(static_cast<size_t>(v));
    for (long long i = 0; i < v; ++i) out.push_back(acos_checked(2 * p[i] / r[i] - 1));
    return out;
}

Circuit distribute_weight(const Reg& qb1, const Reg& qb2, long long n, long long m, long long k,
                          const Classic& classic, bool compress) {
    Circuit c;
    // A known integer weight w needs no control register. An RY on qb2[0] is followed by a chain
    // in which each qb2[i] turns only when qb2[i - 1] is 1, so the lower block ends padded with
    // between 0 and min(n - m, w) ones.
    if (classic.value) {
        const long long w = *classic.value;
        if (w > k) throw ValueError("The given classic assumption should less than k.");
        const std::vector<double> angles = generate_ry_angles(n, m, w);
        const long long steps = std::min(n - m, w);
        for (long long i = 0; i < steps; ++i) {
            if (i == 0)
                c.append(gate(Kind::RY, {at(qb2, 0)}, {angles[0]}));
            else
                c.append(control_ry(at(qb2, i - 1), at(qb2, i), angles[i], std::nullopt, compress));
        }
        return c;
    }
    // Each weight i + 1, from k down to 1, gets its own angles. Its chain on qb2 is controlled by
    // qb1[i], which after padded_to_one_hot is the single 1 of a register holding i + 1 ones.
    // Every step after the first adds qb2[j - 1] as a second control.
    for (long long i = k - 1; i >= 0; --i) {
        const int qc = at(qb1, i);
        const std::vector<double> angles = generate_ry_angles(n, m, i + 1);
        const long long steps = std::min(n - m, i + 1);
        for (long long j = 0; j < steps; ++j) {
            if (j == 0)
                c.append(control_ry(qc, at(qb2, 0), angles[0], std::nullopt, compress));
            else
                c.append(control_ry(qc, at(qb2, j), angles[j], at(qb2, j - 1), compress));
        }
    }
    return c;
}

Circuit weight_reduction(const Reg& qb1, const Reg& qb2, long long k, const Classic& classic) {
    Circuit c;
    const long long len2 = static_cast<long long>(qb2.size());
    if (classic.value) {
        const long long l = std::min(*classic.value, len2);
        for (long long j = 0; j < l; ++j) c.append(gate(Kind::CNOT, {at(qb2, j), at(qb1, k - 1 - j)}));
        return c;
    }
    // Positions at or past the end of qb2 are skipped.
    for (long long i = std::min(k, len2) - 1; i >= 0; --i) {
        const int qc = at(qb2, i);
        const Reg part = slice(qb1, i, k);
        if (part.size() > 1) c.append(ladder_plus(part, qc));
        c.append(gate(Kind::CNOT, {qc, at(qb1, -1)}));
    }
    return c;
}

Circuit weight_distribution_block(const Reg& q_list, long long n, long long m, long long k,
                                  const Classic& classic, bool compress) {
    if (m < n - m) throw ValueError("Expect the upper regime is bigger.");
    const Reg qb1 = slice(q_list, std::nullopt, k);
    const Reg qb2 = slice(q_list, m, m + k);
    Circuit c;
    if (classic.is_none) c.append(padded_to_one_hot(qb1, false));
    c.append(distribute_weight(qb1, qb2, n, m, k, classic, compress));
    if (classic.is_none) c.append(padded_to_one_hot(qb1, true));
    c.append(weight_reduction(qb1, qb2, k, classic));
    return c;
}

// Angle i satisfies cos^2(angle / 2) = i / n; for n = 4 the angles are acos(-1/2), acos(0) and
// acos(1/2). q_list[0] is read before the size check, so an empty list throws IndexError.
Circuit movement_block(const Reg& q_list, bool compress) {
    const long long n = static_cast<long long>(q_list.size());
    const int q0 = at(q_list, 0);
    Circuit c;
    if (n == 1) return c;
    const double dn = static_cast<double>(n);
    c.append(rotation_swap(q0, at(q_list, 1), std::acos(2.0 / dn - 1), std::nullopt, compress));
    for (long long i = 2; i < n; ++i)
        c.append(rotation_swap(q0, q_list[i], std::acos(2.0 * static_cast<double>(i) / dn - 1),
                               q_list[i - 1], compress));
    return c;
}

Circuit smooth_block(const Reg& q_list, bool compress) {
    if (q_list.empty()) throw IndexError("list index out of range");
    Circuit c;
    // Movement blocks on every suffix down to the last two qubits.
    for (size_t s = 0; s + 1 < q_list.size(); ++s)
        c.append(movement_block(Reg(q_list.begin() + s, q_list.end()), compress));
    return c;
}

// Example with k = 3: n = 10 gives size 3, which is odd, so 3 * 2 = 6; n = 6 gives size 2, which
// is even, so 3 * 1 + 0 = 3; n = 2 gives size 0 and no split.
std::optional<long long> cal_left(long long n, long long k) {
    if (k == 0) throw ZeroDivisionError("integer division or modulo by zero");
    const long long size = py_floordiv(n, k);
    const long long resi = py_mod(n, k);
    if (size == 0) return std::nullopt;
    if (py_mod(size, 2) == 0) return k * py_floordiv(size, 2) + resi;
    return k * -py_floordiv(-size, 2);  // k * ceil(size / 2)
}

// A node splits into [start, start + left) and [start + left, end). A child keeps a split only
// when it is longer than k, and leaves add nothing to the next layer. Example n = 10, k = 3 gives
// the layers {[0,10)}, {[0,6), [6,10)} and {[0,3), [3,6), [6,9), [9,10)}, the last made only of
// leaves. k = 0 reaches cal_left and throws ZeroDivisionError.
std::vector<Layer> grow_wbd_tree(long long n, long long k) {
    // A negative weight makes children no smaller than their parent, and the tree would grow
    // without end; from k >= 1 on every inner node strictly shrinks.
    if (k < 0) throw ValueError("the working weight k must be positive");
    std::vector<Layer> tree{Layer{Node{0, n, cal_left(n, k)}}};
    for (;;) {
        Layer next;
        for (const Node& nd : tree.back()) {
            if (!nd.left) continue;
            const long long lw = *nd.left;
            const long long size = nd.end - nd.start;
            const long long l_end = nd.start + lw;
            const auto sub_lw = cal_left(lw, k);
            const auto sub_rw = cal_left(size - lw, k);
            next.push_back(Node{nd.start, l_end, l_end - nd.start > k ? sub_lw : std::nullopt});
            next.push_back(Node{l_end, nd.end, nd.end - l_end > k ? sub_rw : std::nullopt});
        }
        if (next.empty()) return tree;
        tree.push_back(std::move(next));
    }
}

Circuit prepare_dicke_state(const Reg& q_list, long long k, bool compress) {
    const long long n = static_cast<long long>(q_list.size());
    Circuit c;
    if (k > n || k < 0 || n == 0) throw ValueError("Invalid Dicke state parameter: k > n");
    if (k == n) {
        for (int q : q_list) c.append(gate(Kind::X, {q}));
        return c;
    }
    // Weights above half are built as their complement and flipped at the end, so that the
    // tree works with at most ceil(n / 2) ones.
    const bool tail_x = static_cast<double>(k) > std::ceil(static_cast<double>(n) / 2.0);
    if (tail_x)
        k = n - k;
    else if (k == 0)
        return c;
    // About 3 n k operations with controlled rotations, twice that without: refused up front
    // when they could never be held.
    check_circuit_fits(8.0 * static_cast<double>(n) * static_cast<double>(k) + 2.0 * static_cast<double>(n),
                       "a Dicke state of " + std::to_string(n) + " qubits and weight " + std::to_string(k));
    for (long long i = 0; i < k; ++i) c.append(gate(Kind::X, {q_list[i]}));
    c.append(gate(Kind::BARRIER, q_list));
    for (const Layer& layer : grow_wbd_tree(n, k)) {
        for (const Node& nd : layer) {
            poll_interrupt();
            const Reg work = slice(q_list, nd.start, nd.end);
            if (!nd.left) {
                c.append(smooth_block(work, compress));
                continue;
            }
            const long long w_size = static_cast<long long>(work.size());
            // Every split is shorter than its node, so only the root spans all n qubits. Its
            // weight is exactly k and it takes the classical form; every other node takes the
            // quantum form.
            if (w_size == n)
                c.append(weight_distribution_block(work, n, *nd.left, k, Classic::of(k), compress));
            else
                c.append(weight_distribution_block(work, w_size, *nd.left, k, Classic::none(), compress));
        }
    }
    if (tail_x)
        for (int q : q_list) c.append(gate(Kind::X, {q}));
    return c;
}

// After the X on q_list[0], step i leaves the excitation on q_list[i - 1] with probability 1 / (n
// - i + 1) and otherwise moves it on through the CNOT. For n = 3, q0 keeps 1/3 and q1 keeps half
// of the remaining 2/3, so each qubit ends with 1/3.
Circuit linear_w_state(const Reg& q_list, bool compress) {
    const long long n = static_cast<long long>(q_list.size());
    if (n == 0) throw ValueError("Apply on at least one qubit.");
    check_circuit_fits(5.0 * static_cast<double>(n), "a W state of " + std::to_string(n) + " qubits");
    Circuit c;
    c.append(gate(Kind::X, {q_list[0]}));
    for (long long i = 1; i < n; ++i) {
        const double ang = std::acos(2.0 / static_cast<double>(n - i + 1) - 1);
        c.append(control_ry(q_list[i - 1], q_list[i], ang, std::nullopt, compress));
        c.append(gate(Kind::CNOT, {q_list[i], q_list[i - 1]}));
    }
    return c;
}

}  // namespace vx::alg::dicke
