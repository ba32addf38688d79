// The circuit model: a circuit is a flat list of operations.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/qubit_list.hpp"

namespace vx {

using cplx = std::complex<double>;

// Bad input that a caller can fix; the bindings turn these into Python exceptions.
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct MemoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Integer division or modulo by zero, as Python reports it.
struct ZeroDivisionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Kind : std::uint8_t {
    I, H, X, Y, Z, RX, RY, RZ, U1, U2, U3,  // one qubit
    CNOT, CZ, CR, SWAP, TOFFOLI,            // several qubits, controls first
    BARRIER,                                // any number of qubits, no effect
    MEASURE,                                // qubits[0] into cbit
};

const char* kind_name(Kind k);
int kind_arity(Kind k);    // qubits taken by the constructor; -1 for BARRIER
int kind_nparams(Kind k);  // angles taken by the constructor

// One operation. `qubits` are the constructor's qubits in call order (for CNOT the
// control then the target); `controls` are those added later by control().
struct Op {
    Kind kind = Kind::I;
    QubitList qubits;
    QubitList controls;
    std::array<double, 3> params{0.0, 0.0, 0.0};
    int cbit = -1;

    // The gate's action as a 2x2 matrix on target() under all_controls(), or SWAP.
    int target() const;                     // not for SWAP / BARRIER / MEASURE
    std::vector<int> all_controls() const;  // implicit controls (CNOT's first qubit, ...) + controls
    std::array<cplx, 4> matrix() const;     // row-major 2x2 of the base single-qubit action
    bool is_diagonal() const;
    bool is_noop() const { return kind == Kind::I || kind == Kind::BARRIER; }
    int max_qubit() const {
        int m = -1;
        for (int q : qubits) m = q > m ? q : m;
        for (int q : controls) m = q > m ? q : m;
        return m;
    }
};

// Gate constructors; they validate handles (non-negative, distinct) and angles (finite).
Op make_gate(Kind k, const std::vector<int>& qubits, const std::vector<double>& params = {});
Op make_measure(int qubit, int cbit);

Op op_dagger(const Op& op);
Op op_control(const Op& op, const std::vector<int>& ctrls);

// How many readers hold pointers into a circuit's operations while code of the host may run
// (a signal handler during a poll of a long run, a finaliser run by an allocation): while
// there are any, the bindings refuse to change the circuit, as a bytearray refuses resizing
// while exported. A copy of the circuit starts with none.
struct ReaderCount {
    int n = 0;
    ReaderCount() = default;
    ReaderCount(const ReaderCount&) noexcept {}
    ReaderCount& operator=(const ReaderCount&) noexcept { return *this; }
};

struct Circuit {
    std::vector<Op> ops;
    mutable ReaderCount readers;

    // A long circuit's storage grows in polled pieces (reserve_building): moving millions of
    // operations takes a good part of a second.
    void append(const Op& op) {
        if (ops.size() == ops.capacity() && ops.size() >= kPollPiece) [[unlikely]] return append_grown(Op(op));
        ops.push_back(op);
    }
    void append(Op&& op) {
        if (ops.size() == ops.capacity() && ops.size() >= kPollPiece) [[unlikely]] return append_grown(std::move(op));
        ops.push_back(std::move(op));
    }
    // `c` may be this circuit. A long one (an encoding's millions of operations take most of a
    // second to copy) goes in polled pieces, and an interrupt leaves this circuit as it was.
    void append(const Circuit& c) {
        if (c.ops.size() >= kPollPiece || &c == this ||
            (ops.size() + c.ops.size() > ops.capacity() && ops.size() >= kPollPiece)) [[unlikely]]
            return append_long(c);
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    }

    Circuit dagger() const;
    Circuit control(const std::vector<int>& ctrls) const;
    int max_qubit() const;  // -1 when empty
    int max_cbit() const;
    bool has_measure() const;

private:
    void append_long(const Circuit& c);
    void append_grown(Op&& op);  // op is no reference into ops: they move
};

// A copy of c, made as append makes it (in polled pieces when long).
inline Circuit copied(const Circuit& c) {
    Circuit out;
    out.append(c);
    return out;
}

// Room for `count` operations in all in a circuit. Where the storage must grow, the operations
// are copied to it in pieces with a look for an interrupt between them: the copy of millions
// at once (an encoding's last level) takes most of a second. An interrupt leaves the circuit
// as it was. Grows at least twofold, to a power of two, as appends would.
void reserve_building(Circuit& c, std::size_t count);

// Dense unitary of a measurement-free circuit on n qubits, row-major (U[row * dim + col]).
std::vector<cplx> circuit_unitary(const Circuit& c, int n);

// Text drawing: one wire per qubit, gates in columns.
std::string draw(const Circuit& c, int nqubits = -1);

void check_qubit(long long q);
void check_angle(double a);

}  // namespace vx

namespace vx {

// A measurement object (what measure() returns): MEASURE operations only.
struct Measurement {
    Circuit ops;
};

// A program: operations (measurements included) over a register that is either declared
// (QProg(n)) or inferred from the highest qubit appended (QProg()).
struct Program {
    int declared = -1;
    Circuit body;
    int nqubits() const {
        int m = body.max_qubit() + 1;
        return declared >= 0 ? (declared > m ? declared : m) : m;
    }
    // Keeps a declared register's bound over the operations from `first` on: when one lies
    // outside, all of them are dropped and IndexError is raised. Every way of filling a
    // program (appends, pickled states) ends here, so it is inline and its refusal is not.
    void keep_bound(std::size_t first) {
        if (declared < 0) return;
        if (body.ops.size() - first >= kPollPiece) [[unlikely]] return keep_bound_long(first);
        for (std::size_t j = first; j < body.ops.size(); ++j)
            if (const int q = body.ops[j].max_qubit(); q >= declared) [[unlikely]] refuse_outside(first, q);
    }

private:
    [[noreturn]] void refuse_outside(std::size_t first, int q);
    // keep_bound in polled pieces; an interrupt drops the operations from `first` on too.
    void keep_bound_long(std::size_t first);
};

}  // namespace vx
