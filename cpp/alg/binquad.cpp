/*
 * Implements binary quadratic forms in several ways. encode_terms folds the diagonal into the
 * linear coefficients and each symmetric pair into one coefficient. phase_encode and
 * sign_flip_oracle turn those terms into circuits on a key register and a result register.
 * result_qubits sizes that result register from the sums of the positive and of the negative
 * coefficients. form_value and traverse_minimum evaluate the form classically. hamiltonian writes
 * the same form as a Pauli operator. The anonymous helpers bounds-check ragged rows and turn
 * bounds into integers.
 */
#include "alg/binquad.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "alg/qaoa.hpp"
#include "alg/qft.hpp"
#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx::alg::binquad {

namespace {

// Rows may be shorter than others, so every read is range-checked. A short row raises IndexError
// instead of reading past the row.
double entry(const Rows& A, int i, int j) {
    if (i >= static_cast<int>(A.size()) || j >= static_cast<int>(A[i].size()))
        throw IndexError("quadratic coefficient [" + std::to_string(i) + "][" + std::to_string(j) +
                         "] is out of range: the form has fewer variables than requested");
    return A[i][j];
}

// b[i], 0 for a missing vector.
double linear_at(const std::vector<double>* b, int i) {
    if (!b) return 0.0;
    if (i >= static_cast<int>(b->size()))
        throw IndexError("linear coefficient " + std::to_string(i) +
                         " is out of range: the form has fewer variables than requested");
    return (*b)[static_cast<size_t>(i)];
}

// int(ceil(x)) as the host computes it: an infinite bound cannot become an int.
int ceil_to_int(double x) {
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    return static_cast<int>(std::ceil(x));
}

}  // namespace

EncodeTerms encode_terms(const Rows* A, const std::vector<double>* b, double c, int n) {
    EncodeTerms t;
    t.constant = c;
    t.has_pairs = A != nullptr;
    t.var.assign(static_cast<size_t>(n), 0.0);
    // For binary x, x_i * x_i equals x_i, so the diagonal entry joins the linear coefficient.
    for (int i = 0; i < n; ++i) t.var[i] = linear_at(b, i) + (A ? entry(*A, i, i) : 0.0);
    if (A) {
        // This is a full n*n array with only the upper triangle (i < j) written. phase_encode
        // reads it with the same stride.
        t.pair.assign(static_cast<size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                t.pair[static_cast<size_t>(i) * n + j] = entry(*A, i, j) + entry(*A, j, i);
    }
    return t;
}

Circuit phase_encode(const EncodeTerms& t, const std::vector<int>& q_key,
                     const std::vector<int>& q_res) {
    const int n = static_cast<int>(q_key.size());
    const int m = static_cast<int>(q_res.size());
    // Terms may hold more variables than there are key qubits. The extra variables are ignored.
    if (static_cast<int>(t.var.size()) < n)
        throw IndexError("more key qubits than variables in the form");
    // Weight of result bit k for a term of value v: 2*pi*2^k*v/2^m, scaled by a power of two
    // last so that no register size makes the factor overflow or underflow on the way.
    auto angle = [m](int k, double v) { return std::ldexp(std::numbers::pi * v, k + 1 - m); };
    const double nd = static_cast<double>(n);
    // Gates per result qubit: the H, the constant, n linear terms and n(n-1)/2 pairs, plus about
    // m^2/2 for the inverse QFT. The count is computed in double so that large n cannot overflow
    // it.
    check_circuit_fits(static_cast<double>(m) * (2 + nd + (t.has_pairs ? nd * (nd - 1) / 2 : 0)) +
                           static_cast<double>(m) * static_cast<double>(m) / 2,
                       "the phase encoding of " + std::to_string(n) + " variables on " + std::to_string(m) +
                           " result qubits");

    Circuit c = apply_each(Kind::H, q_res);
    if (t.constant != 0.0)
        for (int k = 0; k < m; ++k) c.append(make_gate(Kind::U1, {q_res[k]}, {angle(k, t.constant)}));
    for (int i = 0; i < n; ++i) {
        poll_interrupt();
        const double v = t.var[i];
        if (v == 0.0) continue;
        for (int k = 0; k < m; ++k)
            c.append(op_control(make_gate(Kind::U1, {q_res[k]}, {angle(k, v)}), {q_key[i]}));
    }
    if (t.has_pairs) {
        // The stride is the variable count used by encode_terms, which can exceed n.
        const int nv = static_cast<int>(t.var.size());
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                // Polls only when j is a multiple of 256, which happens only for forms with more
                // than 256 variables.
                if ((j & 0xFF) == 0) poll_interrupt();
                const double v = t.pair[static_cast<size_t>(i) * nv + j];
                if (v == 0.0) continue;
                for (int k = 0; k < m; ++k)
                    c.append(op_control(make_gate(Kind::U1, {q_res[k]}, {angle(k, v)}),
                                        {q_key[i], q_key[j]}));
            }
    }
    // The inverse QFT turns the accumulated phases into the binary value Q(x) mod 2^m.
    c.append(qft(q_res).dagger());
    return c;
}

Circuit sign_flip_oracle(const EncodeTerms& t, const std::vector<int>& q_key,
                         const std::vector<int>& q_res) {
    Circuit c;
    if (q_res.empty()) return c;
    Circuit enc = phase_encode(t, q_key, q_res);
    c.append(enc);
    // In two's complement the last result bit is the sign, so the Z marks negative values. The
    // dagger of the encoding then returns the result register to zero.
    c.append(make_gate(Kind::Z, {q_res.back()}));
    c.append(enc.dagger());
    return c;
}

int result_qubits(const Rows& A, const std::vector<double>& b, double c) {
    double qpos = 0.0, qneg = 0.0;
    for (const auto& row : A) {
        double rp = 0.0, rn = 0.0;
        for (double e : row) {
            if (e > 0) rp += e;
            if (e < 0) rn += e;
        }
        qpos += rp;
        qneg += rn;
    }
    double lpos = 0.0, lneg = 0.0;
    for (double e : b) {
        if (e > 0) lpos += e;
        if (e < 0) lneg += e;
    }
    // Example: A = [[1, -2], [0, 3]], b = [-1], c = 2 gives max 6 and min -3. That yields pos_bits
    // = ceil(log2 7) = 3 and neg_bits = ceil(log2 3) + 1 = 3, so the result is 3.
    const double max_val = ((0.0 + qpos) + lpos) + (c > 0 ? c : 0.0);
    const double min_val = ((0.0 + qneg) + lneg) + (c < 0 ? c : 0.0);
    const int pos_bits = max_val > 0 ? ceil_to_int(std::log2(max_val + 1.0)) : 0;
    // Magnitude bits plus one sign bit. A minimum of -4 needs 3 bits, which hold -4 .. 3.
    const int neg_bits = min_val < 0 ? ceil_to_int(std::log2(std::fabs(min_val))) + 1 : 0;
    return neg_bits > pos_bits ? neg_bits : pos_bits;
}

double form_value(const Rows& A, const std::vector<double>& b, double c,
                  const std::vector<double>& x) {
    const size_t L = b.size(), V = x.size();
    double lin = 0.0;
    // The linear part follows the three broadcast cases: equal lengths, a length-1 b, or a
    // length-1 x.
    if (L == V) {
        for (size_t k = 0; k < L; ++k) lin += b[k] * x[k];
    } else if (L == 1) {
        for (size_t k = 0; k < V; ++k) lin += b[0] * x[k];
    } else if (V == 1) {
        for (size_t k = 0; k < L; ++k) lin += b[k] * x[0];
    } else {
        throw ValueError("operands could not be broadcast together with shapes (" +
                         std::to_string(L) + ",) (" + std::to_string(V) + ",) ");
    }
    double quad = 0.0;
    const int n = static_cast<int>(V);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) quad += (entry(A, i, j) * x[i]) * x[j];
    return (c + lin) + quad;
}

TraversalResult traverse_minimum(const Rows& A, const std::vector<double>& b, double c,
                                 std::uint64_t max_ties) {
    const int n = static_cast<int>(b.size());
    // The check runs before any allocation. Since n is at most 39, the shift into total below fits
    // in 64 bits.
    if (n > kMaxTraversalVariables)
        throw ValueError("too many variables to enumerate: " + std::to_string(n) + " (at most " +
                         std::to_string(kMaxTraversalVariables) +
                         "; the traversal evaluates all 2**n assignments)");
    // Dense copy of the n x n block the evaluation reads (IndexError on short rows, as the
    // first evaluation would raise it).
    std::vector<double> a(static_cast<size_t>(n) * n);
    // One non-finite coefficient sends every assignment down the full evaluation path.
    bool finite = std::isfinite(c);
    for (int i = 0; i < n; ++i) {
        finite = finite && std::isfinite(b[i]);
        for (int j = 0; j < n; ++j) {
            a[static_cast<size_t>(i) * n + j] = entry(A, i, j);
            finite = finite && std::isfinite(a[static_cast<size_t>(i) * n + j]);
        }
    }

    // Starting from infinity, a NaN value never compares below or equal, so it is never recorded.
    TraversalResult r{INFINITY, {}};
    const std::uint64_t total = std::uint64_t{1} << n;
    std::vector<int> ones;
    ones.reserve(static_cast<size_t>(n));
    std::vector<double> x(static_cast<size_t>(n));
    for (std::uint64_t idx = 0; idx < total; ++idx) {
        if ((idx & 0xFFFF) == 0xFFFF) poll_interrupt();
        double v;
        if (finite) {
            // With finite coefficients the zero terms add exactly +-0, so only the variables
            // set to 1 change the sums; the order of the additions is kept.
            ones.clear();
            for (int k = 0; k < n; ++k)
                if ((idx >> (n - 1 - k)) & 1U) ones.push_back(k);
            double lin = 0.0, quad = 0.0;
            for (int k : ones) lin += b[k];
            for (int i : ones) {
                const double* row = &a[static_cast<size_t>(i) * n];
                // Adds A[i][j] over the set variables in the same order as the full loop, skipping
                // only products with a zero factor.
                for (int j : ones) quad += row[j];
            }
            v = (c + lin) + quad;
        } else {
            // With an infinite coefficient, 0 * inf is NaN. The full products are needed so that
            // such values come out as the evaluation gives them.
            for (int k = 0; k < n; ++k) x[k] = static_cast<double>((idx >> (n - 1 - k)) & 1U);
            double lin = 0.0, quad = 0.0;
            for (int k = 0; k < n; ++k) lin += b[k] * x[k];
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) quad += (a[static_cast<size_t>(i) * n + j] * x[i]) * x[j];
            v = (c + lin) + quad;
        }
        if (v < r.minimum) {
            r.minimum = v;
            r.argmin.assign(1, idx);
        } else if (v == r.minimum) {
            // The cap check comes before the push, so argmin never holds more than max_ties
            // entries.
            if (r.argmin.size() >= max_ties)
                throw MemoryError("the minimum is reached by more than " + std::to_string(max_ties) +
                                  " assignments, more than memory can hold as a result");
            r.argmin.push_back(idx);
        }
    }
    return r;
}

PauliOperator hamiltonian(const Rows& A, const std::vector<double>* b, double c) {
    using qaoa::binary_variable;
    const int n = static_cast<int>(A.size());
    PauliOperator identity;
    identity.add(PauliOperator::parse(""), cplx(1.0, 0.0));
    // Sums and products in the order of the form's terms, each part started from 0 * I.
    PauliOperator linear = identity.scaled(0.0);
    // Variable i maps to qubit n-1-i, so x_0 sits on the highest qubit.
    for (int i = 0; i < n; ++i) linear.add(binary_variable(n - 1 - i).scaled(linear_at(b, i) + entry(A, i, i)));
    PauliOperator quadratic = identity.scaled(0.0);
    for (int j = 0; j < n; ++j)
        for (int k = j + 1; k < n; ++k) {
            poll_interrupt();
            const double coef = entry(A, j, k) + entry(A, k, j);
            // Each pair j < k adds one product of two binary variables, even when its coefficient
            // is zero.
            quadratic.add(binary_variable(n - 1 - j).scaled(coef) * binary_variable(n - 1 - k));
        }
    PauliOperator constant;
    constant.add(PauliOperator::parse(""), cplx(c, 0.0));
    return (linear + quadratic) + constant;
}

}  // namespace vx::alg::binquad
