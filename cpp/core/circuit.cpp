/*
 * Implements Circuit and Op operations. Per-kind tables give names, qubit counts and angle counts,
 * and `make_gate`/`make_measure` check arguments before building an Op. Other parts cover
 * amortised growth of the operation list, inversion and control of single ops and whole circuits,
 * the qubit-bound check of a Program, and the full unitary obtained by simulating each basis
 * column. Long loops run through `in_polled_pieces` so interrupts are seen between pieces. When an
 * append is interrupted or rejected, the operation list is cut back to its length before the
 * append.
 */
#include "core/circuit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "core/interrupt.hpp"
#include "core/simulator.hpp"

namespace vx {

namespace {
constexpr double kPi = std::numbers::pi;
const cplx kI{0.0, 1.0};
}  // namespace

// Used to build error messages; "?" is returned only for a value outside the listed enumerators.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::I: return "I";
        case Kind::H: return "H";
        case Kind::X: return "X";
        case Kind::Y: return "Y";
        case Kind::Z: return "Z";
        case Kind::RX: return "RX";
        case Kind::RY: return "RY";
        case Kind::RZ: return "RZ";
        case Kind::U1: return "U1";
        case Kind::U2: return "U2";
        case Kind::U3: return "U3";
        case Kind::CNOT: return "CNOT";
        case Kind::CZ: return "CZ";
        case Kind::CR: return "CR";
        case Kind::SWAP: return "SWAP";
        case Kind::TOFFOLI: return "TOFFOLI";
        case Kind::BARRIER: return "BARRIER";
        case Kind::MEASURE: return "MEASURE";
    }
    return "?";
}

// Grows to a power of two at least twice the old capacity. For example, capacity 3 and count 5
// give max(5, 6) = 6, rounded up to 8. This keeps repeated single appends amortised constant time.
void reserve_building(Circuit& c, std::size_t count) {
    std::vector<Op>& ops = c.ops;
    if (count <= ops.capacity()) return;
    std::vector<Op> grown;
    // On huge pages when large: hundreds of megabytes on small pages take tens of
    // milliseconds to give back, in one free that no poll splits.
    sim::reserve_big(grown, std::bit_ceil(std::max(count, 2 * ops.capacity())));
    // Copied, not moved: a move empties a long qubit list, which an interrupt would leave so.
    in_polled_pieces(ops.size(), [&](std::size_t lo, std::size_t hi) {
        grown.insert(grown.end(), ops.begin() + static_cast<std::ptrdiff_t>(lo),
                     ops.begin() + static_cast<std::ptrdiff_t>(hi));
    });
    // After the swap the circuit owns the new storage, and the old operations are released through
    // `clear_in_pieces` rather than in one destructor call.
    ops.swap(grown);
    clear_in_pieces(grown);
}

// Reserving first means `push_back` never reallocates by itself, so all growth takes the doubling,
// huge-page path above.
void Circuit::append_grown(Op&& op) {
    reserve_building(*this, ops.size() + 1);
    ops.push_back(std::move(op));
}

// Operations are copied, so c is left intact. If any piece throws, including an interrupt, the
// partly appended tail is erased and the circuit is back to its old length before the exception
// propagates.
void Circuit::append_long(const Circuit& c) {
    const std::size_t before = ops.size(), count = c.ops.size();
    reserve_building(*this, before + count);
    try {
        // The room is there: no reallocation moves c's operations when c is this circuit.
        in_polled_pieces(count, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) ops.push_back(c.ops[i]);
        });
    } catch (...) {
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end());
        throw;
    }
}

// -1 marks BARRIER as taking any number of qubits; MEASURE and all single-qubit kinds fall to the
// default of 1.
int kind_arity(Kind k) {
    switch (k) {
        case Kind::CNOT:
        case Kind::CZ:
        case Kind::CR:
        case Kind::SWAP: return 2;
        case Kind::TOFFOLI: return 3;
        case Kind::BARRIER: return -1;
        default: return 1;
    }
}

int kind_nparams(Kind k) {
    switch (k) {
        case Kind::RX:
        case Kind::RY:
        case Kind::RZ:
        case Kind::U1:
        case Kind::CR: return 1;
        case Kind::U2: return 2;
        case Kind::U3: return 3;
        default: return 0;
    }
}

// Valid handles run from 0 to 2^30 - 1; `make_measure` applies the same range to classical bits.
void check_qubit(long long q) {
    if (q < 0 || q >= (1LL << 30))
        throw IndexError("qubit " + std::to_string(q) + " is out of range (handles are 0, 1, 2, ...)");
}

void check_angle(double a) {
    if (!std::isfinite(a)) throw ValueError("angle must be finite");
}

namespace {

// Sorting puts equal handles next to each other, so `adjacent_find` reports the smallest repeated
// handle. `CNOT(2, 2)` names qubit 2.
template <class Qs, class Cs>
void check_distinct(const Qs& qs, const Cs& ctrls, const char* gate) {
    QubitList all(qs.begin(), qs.end());
    all.insert(all.end(), ctrls.begin(), ctrls.end());
    std::sort(all.begin(), all.end());
    auto it = std::adjacent_find(all.begin(), all.end());
    if (it != all.end())
        throw ValueError(std::string(gate) + " names qubit " + std::to_string(*it) +
                         " more than once (targets and controls must be distinct)");
}

}  // namespace

// Checks run in this order: measurement refused, qubit count, angle count, handle range, finite
// angles, distinct qubits. BARRIER skips the count and distinctness checks, so it may list any
// qubits, repeats included. Unused parameter slots keep Op's defaults.
Op make_gate(Kind k, const std::vector<int>& qubits, const std::vector<double>& params) {
    if (k == Kind::MEASURE) throw ValueError("use make_measure for measurements");
    const int ar = kind_arity(k);
    if (ar >= 0 && static_cast<int>(qubits.size()) != ar)
        throw ValueError(std::string(kind_name(k)) + " takes " + std::to_string(ar) + " qubit(s), got " +
                         std::to_string(qubits.size()));
    if (static_cast<int>(params.size()) != kind_nparams(k))
        throw ValueError(std::string(kind_name(k)) + " takes " + std::to_string(kind_nparams(k)) +
                         " angle(s), got " + std::to_string(params.size()));
    for (int q : qubits) check_qubit(q);
    for (double a : params) check_angle(a);
    if (k != Kind::BARRIER) check_distinct(qubits, QubitList(), kind_name(k));
    Op op;
    op.kind = k;
    op.qubits = qubits;
    for (size_t i = 0; i < params.size(); ++i) op.params[i] = params[i];
    return op;
}

Op make_measure(int qubit, int cbit) {
    check_qubit(qubit);
    check_qubit(cbit);
    Op op;
    op.kind = Kind::MEASURE;
    op.qubits = {qubit};
    op.cbit = cbit;
    return op;
}

// The target is the last listed qubit: `CNOT(c, t)`, `CR(c, t)`, `TOFFOLI(c1, c2, t)`.
int Op::target() const { return qubits.back(); }

// The gate's own controls come first, in their listed order, then the controls added by
// `op_control`.
std::vector<int> Op::all_controls() const {
    std::vector<int> c;
    switch (kind) {
        case Kind::CNOT:
        case Kind::CZ:
        case Kind::CR: c.push_back(qubits[0]); break;
        case Kind::TOFFOLI:
            c.push_back(qubits[0]);
            c.push_back(qubits[1]);
            break;
        default: break;
    }
    c.insert(c.end(), controls.begin(), controls.end());
    return c;
}

// A row-major 2x2 matrix {m00, m01, m10, m11} of the action on the target. Controlled kinds return
// their target's matrix: CNOT and TOFFOLI give X, CZ gives Z, and CR gives U1.
std::array<cplx, 4> Op::matrix() const {
    const double a = params[0], b = params[1], g = params[2];
    const double s2 = std::numbers::sqrt2 / 2.0;
    switch (kind) {
        case Kind::H: return {s2, s2, s2, -s2};
        case Kind::X:
        case Kind::CNOT:
        case Kind::TOFFOLI: return {0.0, 1.0, 1.0, 0.0};
        case Kind::Y: return {0.0, -kI, kI, 0.0};
        case Kind::Z:
        case Kind::CZ: return {1.0, 0.0, 0.0, -1.0};
        case Kind::RX: return {std::cos(a / 2), -kI * std::sin(a / 2), -kI * std::sin(a / 2), std::cos(a / 2)};
        case Kind::RY: return {std::cos(a / 2), -std::sin(a / 2), std::sin(a / 2), std::cos(a / 2)};
        case Kind::RZ: return {std::polar(1.0, -a / 2), 0.0, 0.0, std::polar(1.0, a / 2)};
        case Kind::U1:
        case Kind::CR: return {1.0, 0.0, 0.0, std::polar(1.0, a)};
        case Kind::U2:
            return {s2, -s2 * std::polar(1.0, b), s2 * std::polar(1.0, a), s2 * std::polar(1.0, a + b)};
        case Kind::U3:
            return {std::cos(a / 2), -std::polar(1.0, g) * std::sin(a / 2), std::polar(1.0, b) * std::sin(a / 2),
                    std::polar(1.0, b + g) * std::cos(a / 2)};
        default: return {1.0, 0.0, 0.0, 1.0};
    }
}

bool Op::is_diagonal() const {
    switch (kind) {
        case Kind::I:
        case Kind::Z:
        case Kind::CZ:
        case Kind::RZ:
        case Kind::U1:
        case Kind::CR:
        case Kind::BARRIER: return true;
        // Exact comparison: theta = 0 is diagonal, while theta = 2*pi gives sin(pi), about
        // 1.2e-16, and so counts as non-diagonal.
        case Kind::U3: return std::sin(params[0] / 2) == 0.0;
        default: return false;
    }
}

// Angle-reversing kinds negate their one angle. U3(theta, phi, lambda) inverts to U3(-theta,
// -lambda, -phi), and U2 is first rewritten as U3 with theta = pi/2. Every remaining kind except
// MEASURE is returned unchanged.
Op op_dagger(const Op& op) {
    Op d = op;
    switch (op.kind) {
        case Kind::RX:
        case Kind::RY:
        case Kind::RZ:
        case Kind::U1:
        case Kind::CR: d.params[0] = -op.params[0]; break;
        case Kind::U2:  // U2(phi, lambda) = U3(pi/2, phi, lambda)
            d.kind = Kind::U3;
            d.params = {-kPi / 2, -op.params[1], -op.params[0]};
            break;
        case Kind::U3: d.params = {-op.params[0], -op.params[2], -op.params[1]}; break;
        case Kind::MEASURE: throw ValueError("a measurement cannot be inverted");
        default: break;  // self-inverse
    }
    return d;
}

// The added controls are checked against targets and any earlier controls, so controlling on a
// qubit the op already uses raises ValueError. A barrier is returned unchanged once the handles
// pass the range check.
Op op_control(const Op& op, const std::vector<int>& ctrls) {
    if (op.kind == Kind::MEASURE) throw ValueError("a measurement cannot be controlled");
    for (int q : ctrls) check_qubit(q);
    Op c = op;
    if (op.kind == Kind::BARRIER) return c;  // stays a no-op
    c.controls.insert(c.controls.end(), ctrls.begin(), ctrls.end());
    check_distinct(c.qubits, c.controls, kind_name(op.kind));
    return c;
}

// Scans the operations appended from index first onward against the declared qubit count. Either
// an out-of-bound qubit or an interrupt cuts the body back to first, so the Program is left as it
// was before the append.
void Program::keep_bound_long(std::size_t first) {
    try {
        in_polled_pieces(body.ops.size() - first, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = first + lo; j < first + hi; ++j)
                if (const int q = body.ops[j].max_qubit(); q >= declared) refuse_outside(first, q);
        });
    } catch (const Interrupted&) {
        body.ops.erase(body.ops.begin() + static_cast<std::ptrdiff_t>(first), body.ops.end());
        throw;
    }
}

// Dropping everything from first removes the whole rejected append, not just the offending
// operation.
void Program::refuse_outside(std::size_t first, int q) {
    body.ops.resize(first);
    throw IndexError("qubit " + std::to_string(q) + " is outside this program's " + std::to_string(declared) +
                     " qubit(s)");
}

// Reversed order with each op inverted, since (AB)^-1 = B^-1 A^-1. For example, [RX(a), H] becomes
// [H, RX(-a)].
Circuit Circuit::dagger() const {
    Circuit d;
    d.ops.reserve(ops.size());
    in_polled_pieces(ops.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) d.ops.push_back(op_dagger(ops[ops.size() - 1 - i]));
    });
    return d;
}

Circuit Circuit::control(const std::vector<int>& ctrls) const {
    Circuit c;
    c.ops.reserve(ops.size());
    in_polled_pieces(ops.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) c.ops.push_back(op_control(ops[i], ctrls));
    });
    return c;
}

// Returns -1 for an empty circuit; `max_cbit` likewise gives -1 when there is no measurement.
int Circuit::max_qubit() const {
    int m = -1;
    for (const Op& op : ops) m = std::max(m, op.max_qubit());
    return m;
}

int Circuit::max_cbit() const {
    int m = -1;
    for (const Op& op : ops)
        if (op.kind == Kind::MEASURE) m = std::max(m, op.cbit);
    return m;
}

bool Circuit::has_measure() const {
    return std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.kind == Kind::MEASURE; });
}

// Column col is the state that the circuit produces from basis state |col>, stored row-major as
// `u[row * dim + col]`. The 14-qubit cap bounds the matrix at 2^28 entries.
std::vector<cplx> circuit_unitary(const Circuit& c, int n) {
    if (c.has_measure()) throw ValueError("a circuit with measurements has no unitary");
    if (c.max_qubit() >= n)
        throw IndexError("circuit acts on qubit " + std::to_string(c.max_qubit()) + " outside a register of " +
                         std::to_string(n));
    if (n > 14) throw ValueError("unitary is limited to 14 qubits");
    try {
        check_state_fits(2 * n + 1);  // 4^n amplitudes, with room to spare
    } catch (const MemoryError&) {
        throw MemoryError("the unitary of " + std::to_string(n) + " qubits does not fit in the memory available");
    }
    const std::size_t dim = std::size_t{1} << n;
    std::vector<cplx> u = filled_in_pieces<cplx>(dim * dim);
    // A column's run polls only between pieces of a long circuit: a short one's thousands
    // of columns would otherwise take most of a second without a look.
    for (std::size_t col = 0; col < dim; ++col) {
        poll_interrupt();
        State s(n);
        // Clears the |0...0> amplitude so that only column col is set; for col = 0 the next line
        // restores it to 1.
        s.data()[0] = 0.0;
        s.data()[col] = 1.0;
        s.apply(c);
        const cplx* a = s.data();
        for (std::size_t row = 0; row < dim; ++row) u[row * dim + col] = a[row];
    }
    return u;
}

}  // namespace vx
