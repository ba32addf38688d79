/*
 * Builds comparator circuits that write a relation, either between a register and a constant or
 * between two registers, onto a result qubit. The ripple comparators run a chain of links in which
 * each link XORs the verdict for the lower bits into the next work qubit, and the last link writes
 * the result. The complemented relations differ only by one extra X on the result. The Fourier
 * comparators instead apply phase rotations between a QFT and its dagger, and they reject
 * registers above kMaxFourierQubits before building anything.
 */
#include "alg/ordlet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "alg/qft.hpp"

namespace vx::alg::ordlet {

namespace {

constexpr double kPi = std::numbers::pi;

Op x_gate(int q) { return make_gate(Kind::X, {q}); }
Op cnot(int c, int t) { return make_gate(Kind::CNOT, {c, t}); }
Op toffoli(int c1, int c2, int t) { return make_gate(Kind::TOFFOLI, {c1, c2, t}); }
Op u1(int q, double a) { return make_gate(Kind::U1, {q}, {a}); }

Circuit one(const Op& op) {
    Circuit c;
    c.append(op);
    return c;
}

// The three chain families: 'g'/'seq' share a strict chain, 'geq'/'s' a non-strict one,
// 'eq'/'neq' an equality chain; the second of each pair is the complement of the first.
enum class Chain { Strict, NonStrict, Equal };

Chain chain_of(Relation rel) {
    switch (rel) {
        case Relation::G:
        case Relation::Seq: return Chain::Strict;
        case Relation::Geq:
        case Relation::S: return Chain::NonStrict;
        default: return Chain::Equal;
    }
}

bool complemented(Relation rel) { return rel == Relation::S || rel == Relation::Seq || rel == Relation::Neq; }

}  // namespace

// Exact, case-sensitive match; any other text yields nullopt.
std::optional<Relation> parse_relation(std::string_view s) {
    if (s == "geq") return Relation::Geq;
    if (s == "g") return Relation::G;
    if (s == "seq") return Relation::Seq;
    if (s == "s") return Relation::S;
    if (s == "eq") return Relation::Eq;
    if (s == "neq") return Relation::Neq;
    return std::nullopt;
}

// Leaves q1 and q2 as they were and sets res ^= (q1 OR q2). After the X gates the Toffoli fires on
// NOT q1 AND NOT q2, and the X on res supplies the outer negation.
Circuit qor(int q1, int q2, int res) {
    Circuit c;
    c.append(apply_each(Kind::X, {q1, q2, res}));
    c.append(toffoli(q1, q2, res));
    c.append(apply_each(Kind::X, {q1, q2}));
    return c;
}

// The input runs only where every control qubit is 0; the second X layer restores the controls.
Circuit zero_control(const std::vector<int>& ctrls, const Circuit& input) {
    Circuit c;
    c.append(apply_each(Kind::X, ctrls));
    c.append(input.control(ctrls));
    c.append(apply_each(Kind::X, ctrls));
    return c;
}

Circuit int_comparator(Relation rel, Span span, const std::vector<int>& bits, const std::vector<int>& state,
                       const std::vector<int>& work, int result, bool reuse) {
    Circuit c;
    const Chain chain = chain_of(rel);
    // The relation's own X comes first and the span cases add theirs. Below the range, G reads 1,
    // Seq gets two X and reads 0, Eq reads 0 and Neq reads 1.
    if (complemented(rel)) c.append(x_gate(result));
    if (span == Span::Below) {
        // Every state exceeds a negative value: only the equality pair keeps its prefix alone.
        if (chain != Chain::Equal) c.append(x_gate(result));
        return c;
    }
    // Above the range only the complement's X remains, so S, Seq and Neq read 1.
    if (span == Span::Above) return c;

    const int n = static_cast<int>(state.size());
    // The last link writes the result qubit itself, also when it is the only link.
    auto anc = [&](int i) { return i == n - 1 ? result : work[static_cast<size_t>(i)]; };
    // For the order chains, link i sets t_i = x_i AND t_{i-1} when b_i = 1, and x_i OR t_{i-1}
    // when b_i = 0. That compares bits 0..i with bit i as the most significant. Example, strict
    // with b = {1, 0} (value 1) and x = 2: link 0 writes nothing, and link 1 gives 1 OR 0 = 1.
    auto link = [&](int i) -> Circuit {
        const int s = state[static_cast<size_t>(i)];
        const int t = anc(i);
        const bool bit = bits[static_cast<size_t>(i)] != 0;
        if (i == 0) {
            if (chain == Chain::Strict) return bit ? Circuit{} : one(cnot(s, t));
            if (chain == Chain::NonStrict) return one(bit ? cnot(s, t) : x_gate(t));
            // Equality at bit 0 gives t = x0 when b0 = 1 and NOT x0 when b0 = 0; later links keep
            // t_{i-1} only where x_i matches b_i.
            return bit ? one(cnot(s, t)) : zero_control({s}, one(x_gate(t)));
        }
        const int p = anc(i - 1);
        if (bit) return one(toffoli(s, p, t));
        return chain == Chain::Equal ? zero_control({s}, one(cnot(p, t))) : qor(s, p, t);
    };
    for (int i = 0; i < n; ++i) c.append(link(i));
    // Every link is its own inverse and reads only qubits that later links leave alone. Replaying
    // links n-2 down to 0 therefore returns the work qubits to their start and keeps the result.
    if (reuse && n >= 2)
        for (int i = n - 2; i >= 0; --i) c.append(link(i));
    return c;
}

Circuit interpolation_comparator(bool greater, Span span, const std::vector<int>& bits, double p,
                                 const std::vector<int>& state, const std::vector<int>& work, int result,
                                 bool reuse) {
    Circuit c;
    // The chain computes [x > b] (rotated at x = b); 's' is its complement.
    if (!greater) c.append(x_gate(result));
    // Outside the range only the complement's X is applied.
    if (span != Span::Inside) return c;

    const int n = static_cast<int>(state.size());
    // Probability that the state equal to b counts as greater than the value.
    const double q = std::clamp(1.0 - p, 0.0, 1.0);
    const double theta = 2.0 * std::asin(std::sqrt(q));
    auto anc = [&](int i) { return i == n - 1 ? result : work[static_cast<size_t>(i)]; };
    auto link = [&](int i) -> Circuit {
        const int s = state[static_cast<size_t>(i)];
        const int t = anc(i);
        const bool bit = bits[static_cast<size_t>(i)] != 0;
        if (i == 0) {
            Circuit first;
            if (bit) {
                // x0 = 1 ties with b0 = 1; x0 = 0 is below.
                first.append(op_control(make_gate(Kind::RY, {t}, {theta}), {s}));
            } else {
                // x0 = 0 ties; x0 = 1 is above, where the two rotations add up to pi.
                first.append(make_gate(Kind::RY, {t}, {theta}));
                first.append(op_control(make_gate(Kind::RY, {t}, {kPi - theta}), {s}));
            }
            return first;
        }
        const int pq = anc(i - 1);
        return bit ? one(toffoli(s, pq, t)) : qor(s, pq, t);
    };
    for (int i = 0; i < n; ++i) c.append(link(i));
    // Link 0 is not replayed because its rotations are not their own inverse, so its target keeps
    // its state. With n = 1 the loop is empty.
    if (reuse)
        for (int i = n - 2; i >= 1; --i) c.append(link(i));
    return c;
}

Circuit qubit_comparator(Relation rel, const std::vector<int>& s1, const std::vector<int>& s2,
                         const std::vector<int>& work, int result) {
    Circuit c;
    const bool equal = chain_of(rel) == Chain::Equal;
    if (complemented(rel)) c.append(x_gate(result));

    // The shorter register drives the chain; when that is x2, the order relations flip.
    const bool swapped = s1.size() > s2.size();
    const std::vector<int>& st = swapped ? s2 : s1;
    const std::vector<int>& ct = swapped ? s1 : s2;
    bool strict;
    // Swapped, G and Seq take the non-strict chain and Geq and S the strict one, plus the X above.
    // For example, G becomes NOT(x2 >= x1).
    if (swapped) {
        if (!equal) c.append(x_gate(result));
        strict = rel == Relation::S || rel == Relation::Geq;
    } else {
        strict = rel == Relation::G || rel == Relation::Seq;
    }

    const int n = static_cast<int>(st.size());
    const auto at = [](const std::vector<int>& v, int i) { return v[static_cast<size_t>(i)]; };
    auto anc = [&](int i) { return i == n - 1 ? result : at(work, i); };
    // For the order chains each link gives t = (s > k) OR (s == k AND p); for equality it gives t
    // = (s == k) AND p. Here s is from the driving register and k from the other, and link 0 has
    // no p.
    for (int i = 0; i < n; ++i) {
        const int s = at(st, i), k = at(ct, i), t = anc(i);
        if (i == 0) {
            Circuit link;
            if (equal) {
                link.append(op_control(cnot(s, t), {k}));
                link.append(zero_control({s, k}, one(x_gate(t))));
            } else if (strict) {
                link.append(zero_control({k}, one(cnot(s, t))));
            } else {
                link.append(x_gate(t));
                link.append(zero_control({s}, one(cnot(k, t))));
            }
            if (n == 1 && ct.size() > 1) {
                // The only link is also the top one: it counts only while every higher
                // control qubit is 0.
                const std::vector<int> e(ct.begin() + 1, ct.end());
                c.append(apply_each(Kind::X, e));
                c.append(link.control(e));
                c.append(apply_each(Kind::X, e));
            } else {
                c.append(link);
            }
        } else if (i < n - 1) {
            const int p = anc(i - 1);
            c.append(op_control(cnot(p, t), {s, k}));
            if (equal)
                c.append(zero_control({s, k}, one(cnot(p, t))));
            else
                c.append(zero_control({k}, qor(s, p, t)));
        } else {
            const int p = anc(i - 1);
            // hi holds k and every control-register bit above it, so the top link also needs the
            // longer register's extra bits to be 0. If any of them is 1, t stays 0 under every
            // chain.
            const std::vector<int> hi(ct.begin() + i, ct.end());
            c.append(apply_each(Kind::X, hi));
            // All of hi were 0: the bit-0 link.
            if (equal)
                c.append(zero_control({s}, one(cnot(p, t))).control(hi));
            else
                c.append(qor(s, p, t).control(hi));
            // k was 1 and every higher control qubit 0: the bit-1 link.
            c.append(x_gate(k));
            c.append(op_control(toffoli(s, p, t), hi));
            c.append(x_gate(k));
            c.append(apply_each(Kind::X, hi));
        }
    }
    return c;
}

// Counts equal to kMaxFourierQubits are accepted.
void check_fourier_register(std::size_t n, const char* what) {
    if (n > kMaxFourierQubits)
        throw ValueError(std::string(what) + " has " + std::to_string(n) + " qubits; the Fourier comparators take at most " +
                         std::to_string(kMaxFourierQubits) +
                         " (values up to 2**n and their angles must be finite floating-point numbers)");
}

Circuit qft_comparator(const std::vector<int>& state, const std::vector<int>& qlist, const std::vector<int>& cmp,
                       double v, bool flip) {
    check_fourier_register(state.size(), "q_state");
    check_fourier_register(qlist.size(), "q_state + q_cmp");
    Circuit c;
    const int big = static_cast<int>(qlist.size());
    const int n = static_cast<int>(state.size());
    // factor_all is 2 pi / 2^big, so qubit i of qlist turns by -2 pi v 2^i / 2^big. For example,
    // big = 3 and v = 1 give -pi/4, -pi/2 and -pi on qubits 0, 1 and 2.
    const double factor_all = kPi * std::ldexp(1.0, 1 - big);
    const double factor_remain = kPi * std::ldexp(1.0, 1 - n);

    // Built once and reused for its dagger.
    const Circuit f_all = qft(qlist);
    c.append(f_all);
    for (int i = 0; i < big; ++i) c.append(u1(qlist[static_cast<size_t>(i)], (-factor_all * std::ldexp(1.0, i)) * v));
    c.append(f_all.dagger());

    // The state register then takes the same multiples of v with the opposite sign and its own
    // modulus 2^n, inside its own QFT.
    const Circuit f_state = qft(state);
    c.append(f_state);
    for (int i = 0; i < n; ++i) c.append(u1(state[static_cast<size_t>(i)], (factor_remain * std::ldexp(1.0, i)) * v));
    c.append(f_state.dagger());

    if (flip) c.append(apply_each(Kind::X, cmp));
    return c;
}

Circuit qft_qubit_comparator(Relation rel, const std::vector<int>& s1, const std::vector<int>& s2,
                             const std::vector<int>& qlist, int result) {
    check_fourier_register(s2.size(), "q_state_2");
    check_fourier_register(qlist.size(), "q_state_2 + q_cmp");
    Circuit c;
    const int big = static_cast<int>(qlist.size());
    const int m1 = static_cast<int>(s1.size());
    const int m2 = static_cast<int>(s2.size());
    const double factor_all = kPi * std::ldexp(1.0, 1 - big);
    const double factor_remain = kPi * std::ldexp(1.0, 1 - m2);
    // Geq and S add, on both registers, the uncontrolled phases of one extra unit after the
    // controlled ones.
    const bool plus_one = rel == Relation::Geq || rel == Relation::S;

    const Circuit f_all = qft(qlist);
    c.append(f_all);
    // Bit i of s1 controls the phases for the value 2^i, so together the rotations follow the
    // integer s1 holds, with s1[0] weighing 1.
    for (int i = 0; i < m1; ++i) {
        const double w = std::ldexp(1.0, i);
        for (int j = 0; j < big; ++j)
            c.append(op_control(u1(qlist[static_cast<size_t>(j)], (-factor_all * std::ldexp(1.0, j)) * w),
                                {s1[static_cast<size_t>(i)]}));
    }
    if (plus_one)
        for (int j = 0; j < big; ++j) c.append(u1(qlist[static_cast<size_t>(j)], -factor_all * std::ldexp(1.0, j)));
    c.append(f_all.dagger());

    const Circuit f_two = qft(s2);
    c.append(f_two);
    for (int i = 0; i < m1; ++i) {
        const double w = std::ldexp(1.0, i);
        for (int j = 0; j < m2; ++j)
            c.append(op_control(u1(s2[static_cast<size_t>(j)], (factor_remain * std::ldexp(1.0, j)) * w),
                                {s1[static_cast<size_t>(i)]}));
    }
    if (plus_one)
        for (int j = 0; j < m2; ++j) c.append(u1(s2[static_cast<size_t>(j)], factor_remain * std::ldexp(1.0, j)));
    c.append(f_two.dagger());

    if (rel == Relation::S || rel == Relation::Seq) c.append(x_gate(result));
    return c;
}

}  // namespace vx::alg::ordlet
