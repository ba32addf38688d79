// veltrix_alg.Ordlet.Ordlet: comparator circuits. The circuits are built in cpp/alg/ordlet; this
// layer keeps the Python-visible contract: registers are read with len() and indexing
// exactly as a caller's sequence answers them, values are compared and formatted with
// Python's own arithmetic (so any integer size works), and errors carry fixed texts.
#include <optional>
#include <string>
#include <vector>

#include "alg/ordlet.hpp"
#include "alg/qft.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vx::Circuit;
using vx::alg::ordlet::Relation;
using vx::alg::ordlet::Span;

namespace {

using vxb::checked;
using vxb::getitem;
using vxb::length;
using vxb::less;
using vxb::raise;
using vxb::truthy;
using vxb::wrap_register;

// Goes through the caller's own __getitem__, so an index of -1 reaches the last entry exactly as
// Python indexing of that sequence would, and any error it raises passes through.
int qubit_at(nb::handle reg, Py_ssize_t i) { return vxb::to_qubit(getitem(reg, i)); }

// The first n entries of reg, in order, each read by its own index; an n of zero or below gives an
// empty vector.
std::vector<int> qubits_upto(nb::handle reg, Py_ssize_t n) {
    std::vector<int> out;
    // Clamped because a negative n cast to size_t would ask for an enormous reservation.
    out.reserve(static_cast<size_t>(n > 0 ? n : 0));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(qubit_at(reg, i));
    return out;
}

// The ancillas the chain addresses before its last link, which writes the result qubit.
// A register shorter than the state fails on its first missing entry, as indexing it would.
std::vector<int> work_ancillas(nb::handle anc, Py_ssize_t n) {
    // No state qubits means no chain and no work ancillas, and the register is not read at all.
    if (n <= 0) return {};
    // With n = 3 and two ancillas, anc[2] is asked for, and the caller's sequence raises whatever
    // it raises for that index.
    if (length(anc) < n) getitem(anc, n - 1);
    // Entries 0 to n - 2, so n = 3 gives anc[0] and anc[1]; the result qubit is read apart as
    // anc[-1], which is anc[2] for a register of exactly n entries.
    return qubits_upto(anc, n - 1);
}

// Only a str can name a relation, so None or any other type yields nullopt, which each caller
// turns into its own NameError; the spelling itself is matched by parse_relation.
std::optional<Relation> relation_of(nb::handle function) {
    if (!PyUnicode_Check(function.ptr())) return std::nullopt;
    // A string UTF-8 cannot hold (lone surrogates) names no relation either.
    const std::optional<std::string> s = vxb::utf8_if(function);
    if (!s) return std::nullopt;
    return vx::alg::ordlet::parse_relation(*s);
}

// 2**n - 1 as an exact Python integer.
nb::object all_ones(Py_ssize_t n) {
    nb::object one = nb::int_(1);
    // The shift is Python integer arithmetic, so any n is exact: n = 64 gives 2**64 - 1 =
    // 18446744073709551615 with no overflow.
    nb::object shift = checked(PyLong_FromSsize_t(n));
    nb::object pow2 = checked(PyNumber_Lshift(one.ptr(), shift.ptr()));
    return checked(PyNumber_Subtract(pow2.ptr(), one.ptr()));
}

// Span of an integer value for an n-qubit register, by exact Python arithmetic.
Span span_of(nb::handle value, Py_ssize_t n) {
    // Example for n = 3 (all ones = 7): -1 is Below, 0 through 7 are Inside, and 8 leaves a
    // remainder of -1, so it is Above.
    nb::object zero = nb::int_(0);
    if (less(value, zero)) return Span::Below;
    nb::object remainder = checked(PyNumber_Subtract(all_ones(n).ptr(), value.ptr()));
    return less(remainder, zero) ? Span::Above : Span::Inside;
}

// "{:b}" of value, zero-padded to n digits, least significant digit first.
std::vector<int> bit_list(nb::handle value, Py_ssize_t n) {
    // Python formats the value, so an integer of any size gives its full binary text, with a
    // leading '-' for a negative one.
    nb::object text = nb::str("{:b}").attr("format")(value);
    const std::string digits = vxb::ascii_chars(text, '?');
    // Scanning from the end, the rightmost character that is not a binary digit is the one named
    // in the error; it is cut from the Python text rather than from digits, so a non-ASCII
    // character shows as itself, not as the '?' that ascii_chars put in its place.
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '0' && digits[i] != '1')
            raise(PyExc_ValueError, "invalid literal for int() with base 10: " +
                                        vxb::repr_text(checked(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(i),
                                                                                 static_cast<Py_ssize_t>(i) + 1))));
    }
    std::vector<int> bits = vx::bitkey::bits_of(digits);
    // Padding only grows the vector and never cuts it. Example: value 6 with n = 5 gives '110',
    // read as 0, 1, 1 and padded to 0, 1, 1, 0, 0.
    if (static_cast<Py_ssize_t>(bits.size()) < n) bits.resize(static_cast<size_t>(n), 0);
    return bits;
}

Circuit int_comparator(nb::handle value, nb::handle q_state, nb::handle q_anc_cmp, nb::handle function,
                       nb::handle reuse) {
    // Both registers are wrapped and the result qubit is read before the relation is checked, so a
    // bad register raises before an unknown relation does.
    nb::object state = wrap_register(q_state);
    nb::object anc = wrap_register(q_anc_cmp);
    const int result = qubit_at(anc, -1);
    const auto rel = relation_of(function);
    if (!rel) raise(PyExc_NameError, "method is not recognized");

    const Py_ssize_t n = length(state);
    const Span span = span_of(value, n);
    // A value outside 0 .. 2**n - 1 gives a constant answer, so no bits, state qubits or work
    // ancillas are read and reuse is not consulted; for example, n = 3 with value 9 is Above.
    if (span != Span::Inside) return vx::alg::ordlet::int_comparator(*rel, span, {}, {}, {}, result, false);

    // Here 0 <= value <= 2**n - 1, so the bit list has exactly n entries.
    const std::vector<int> bits = bit_list(value, n);
    const std::vector<int> sv = qubits_upto(state, n);
    const std::vector<int> work = work_ancillas(anc, n);
    return vx::alg::ordlet::int_comparator(*rel, span, bits, sv, work, result, truthy(reuse));
}

Circuit interpolation_comparator(nb::handle value, nb::handle q_state, nb::handle q_anc_cmp, nb::handle function,
                                 nb::handle reuse) {
    nb::object state = wrap_register(q_state);
    nb::object anc = wrap_register(q_anc_cmp);
    const int result = qubit_at(anc, -1);
    const auto rel = relation_of(function);
    // Only 'g' and 's' are accepted, and this check comes before the sign check, so a negative
    // value given with 'geq' raises NameError, not ValueError.
    if (!rel || (*rel != Relation::G && *rel != Relation::S)) raise(PyExc_NameError, "method is not recognized");

    nb::object zero = nb::int_(0);
    if (less(value, zero)) raise(PyExc_ValueError, "Negative input");

    // Nearest integer, exact halves sent up; the fraction beyond value_int - 0.5 is p.
    nb::object builtins = nb::module_::import_("builtins");
    // The 1e-10 nudge makes round() send exact halves up rather than to even. Example: 2.5 rounds
    // to 3, giving diff -0.5 and p = 0.0; 2.3 rounds to 2, giving diff 0.3 and p = 0.8.
    nb::object nudged = checked(PyNumber_Add(value.ptr(), nb::float_(1e-10).ptr()));
    nb::object value_int = builtins.attr("int")(builtins.attr("round")(nudged));
    nb::object diff = checked(PyNumber_Subtract(value.ptr(), value_int.ptr()));
    nb::object value_res = checked(PyNumber_Add(diff.ptr(), nb::float_(0.5).ptr()));
    // A value just below a half, such as 2.49999999995, is nudged over it and rounded up; that
    // leaves a slightly negative fraction, which is clamped to 0.
    if (less(value_res, zero)) value_res = zero;
    const double p = PyFloat_AsDouble(value_res.ptr());
    if (p == -1.0 && PyErr_Occurred()) throw nb::python_error();

    const Py_ssize_t n = length(state);
    const bool greater = *rel == Relation::G;
    // value_int is never negative here, so the only out-of-range case is above. Example: n = 2 and
    // value 3.6 give value_int 4 and remainder -1, and 's' then answers 1 on every state.
    const nb::object remainder = checked(PyNumber_Subtract(all_ones(n).ptr(), value_int.ptr()));
    if (less(remainder, zero))
        return vx::alg::ordlet::interpolation_comparator(greater, Span::Above, {}, p, {}, {}, result, false);

    // The bits come from value_int, and the fraction reaches the circuit only through p.
    const std::vector<int> bits = bit_list(value_int, n);
    const std::vector<int> sv = qubits_upto(state, n);
    const std::vector<int> work = work_ancillas(anc, n);
    return vx::alg::ordlet::interpolation_comparator(greater, Span::Inside, bits, p, sv, work, result, truthy(reuse));
}

Circuit qubit_comparator(nb::handle q_state_1, nb::handle q_state_2, nb::handle q_anc_cmp, nb::handle function) {
    nb::object s1 = wrap_register(q_state_1);
    nb::object s2 = wrap_register(q_state_2);
    nb::object anc = wrap_register(q_anc_cmp);
    const int result = qubit_at(anc, -1);
    const auto rel = relation_of(function);
    if (!rel) raise(PyExc_NameError, "Distribution is not recognized");

    const std::vector<int> v1 = qubits_upto(s1, length(s1));
    const std::vector<int> v2 = qubits_upto(s2, length(s2));
    // The shorter register sets the chain length: registers of 3 and 5 qubits use two work
    // ancillas besides the result qubit.
    const Py_ssize_t n_state = static_cast<Py_ssize_t>(std::min(v1.size(), v2.size()));
    const std::vector<int> work = work_ancillas(anc, n_state);
    return vx::alg::ordlet::qubit_comparator(*rel, v1, v2, work, result);
}

Circuit qor(nb::handle qbit1, nb::handle qbit2, nb::handle q_res) {
    return vx::alg::ordlet::qor(vxb::to_qubit(qbit1), vxb::to_qubit(qbit2), vxb::to_qubit(q_res));
}

Circuit zero_control(nb::handle q_ctr, nb::handle circuit_input) {
    // A list is passed to control() as the very object the caller gave; anything else is put alone
    // into a new one-item list.
    const bool is_list = PyList_Check(q_ctr.ptr());
    nb::list ctrls = is_list ? nb::borrow<nb::list>(q_ctr) : vxb::new_list();
    if (!is_list) ctrls.append(q_ctr);
    // A handle's __index__ may change the caller's list: to_qubits reads a snapshot.
    const std::vector<int> cv = vxb::to_qubits(ctrls);
    Circuit c;
    // X on every control before and after turns the wanted all-zero pattern into the all-one
    // pattern that control() fires on, and then restores the controls.
    c.append(vx::alg::apply_each(vx::Kind::X, cv));
    // Whatever offers control(): a gate, a circuit, or a caller's own block.
    vxb::append_object(c, circuit_input.attr("control")(ctrls));
    c.append(vx::alg::apply_each(vx::Kind::X, cv));
    return c;
}

Circuit qft_comparator(nb::handle value, nb::handle q_state, nb::handle q_cmp, nb::handle function) {
    const auto rel = relation_of(function);
    nb::object v = nb::borrow(value);
    // For integers, x > v is x >= v + 1 and x <= v is x < v + 1, so 'g' and 'seq' shift the value
    // by one and the core compares only against a threshold. An unrecognised relation leaves the
    // value unchanged here and is refused below.
    if (rel == Relation::Seq || rel == Relation::G) v = checked(PyNumber_Add(value.ptr(), nb::int_(1).ptr()));
    nb::object cmp = wrap_register(q_cmp);
    // Python's own + joins q_state with the wrapped comparison register; the length of the result
    // is checked just below.
    nb::object qlist = checked(PyNumber_Add(q_state.ptr(), cmp.ptr()));
    const Py_ssize_t n = length(q_state);
    // Before the value is taken as a float: 2^n of a longer register is not one.
    vx::alg::ordlet::check_fourier_register(static_cast<size_t>(n), "q_state");
    vx::alg::ordlet::check_fourier_register(static_cast<size_t>(length(qlist)), "q_state + q_cmp");

    // Beyond 0 .. 2^n every value answers like the nearest end, and the subtraction below is
    // exact only inside it.
    nb::object zero = nb::int_(0);
    // The value is clamped to 0 .. 2**n. With n = 3 (top 8), a value of 12 becomes 8 and -4
    // becomes 0, and each then answers like that end for every 3-bit state.
    nb::object top = checked(PyNumber_Add(all_ones(n).ptr(), nb::int_(1).ptr()));
    if (less(v, zero))
        v = zero;
    else if (less(top, v))
        v = top;
    const double vd = PyFloat_AsDouble(v.ptr());
    if (vd == -1.0 && PyErr_Occurred()) throw nb::python_error();

    const std::vector<int> ql = vxb::to_qubits(qlist);
    const std::vector<int> sv = vxb::to_qubits(q_state);
    // Only 'g' and 'geq' flip the result, and only then are the comparison qubits passed in.
    const bool flip = rel == Relation::G || rel == Relation::Geq;
    const std::vector<int> cv = flip ? vxb::to_qubits(cmp) : std::vector<int>{};
    Circuit c = vx::alg::ordlet::qft_comparator(sv, ql, cv, vd, flip);
    // The circuit is built before the relation is checked, so register and value errors raise
    // first; 'eq', 'neq' and unknown names are refused only after that.
    if (!rel || *rel == Relation::Eq || *rel == Relation::Neq) raise(PyExc_NameError, "method is not recognized");
    return c;
}

Circuit qft_qubit_comparator(nb::handle q_state_1, nb::handle q_state_2, nb::handle q_cmp, nb::handle function) {
    const auto rel = relation_of(function);
    nb::object cmp = wrap_register(q_cmp);
    nb::object qlist = checked(PyNumber_Add(q_state_2.ptr(), cmp.ptr()));
    const Py_ssize_t m2 = length(q_state_2);
    // The result is the first qubit of q_cmp, unlike the carry-chain comparators, which write the
    // last ancilla.
    const int result = qubit_at(cmp, 0);
    const Py_ssize_t m1 = length(q_state_1);
    // The difference x2 - x1 - 1 must fit the sign bit above q_state_2.
    if (m1 > m2) {
        // Example: a 4-qubit q_state_1 against a 3-qubit q_state_2 is refused, with the counts 4
        // and 3 in the message.
        const std::string msg = "q_state_1 has " + std::to_string(m1) + " qubits but q_state_2 only " +
                                std::to_string(m2) + "; the first register must not be longer than the second";
        raise(PyExc_ValueError, msg.c_str());
    }
    const std::vector<int> v1 = vxb::to_qubits(q_state_1);
    const std::vector<int> v2 = vxb::to_qubits(q_state_2);
    const std::vector<int> ql = vxb::to_qubits(qlist);
    // 'eq', 'neq' and unknown names still build a circuit, using 'g', that is never returned, so
    // every register is read and checked before the NameError.
    const bool order = rel && *rel != Relation::Eq && *rel != Relation::Neq;
    Circuit c = vx::alg::ordlet::qft_qubit_comparator(order ? *rel : Relation::G, v1, v2, ql, result);
    if (!order) raise(PyExc_NameError, "method is not recognized");
    return c;
}

}  // namespace

NB_MODULE(Ordlet, m) {
    m.doc() = "Comparator circuits: a result qubit is set when a register stands in a chosen relation "
              "('geq', 'g', 'seq', 's', 'eq', 'neq') to a classical number or to a second register.";
    // The SDK is required before module setup runs and before any name is imported from it.
    vxb::require_sdk();
    vxb::init_module();

    // The names a caller finds on the module besides its functions: the SDK gates it uses,
    // numpy, and the plugin's exports.
    vxb::import_names(m, "veltrix3.core", {"QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X"});
    m.attr("np") = nb::module_::import_("numpy");
    vxb::star_import(m, "veltrix_alg.plugin");

    // Every argument accepts None at the binding level, so a None reaches the function and fails
    // there with the function's own error instead of nanobind's.
    m.def("int_comparator", &int_comparator, "value"_a.none(), "q_state"_a.none(), "q_anc_cmp"_a.none(),
          "function"_a.none() = "geq", "reuse"_a.none() = false,
          nb::sig("def int_comparator(value, q_state, q_anc_cmp, function='geq', reuse=False) -> "
                  "veltrix3.core.QCircuit"),
          "Carry-chain comparator of a register with an integer.\n\n"
          "After the circuit, the last qubit of ``q_anc_cmp`` is 1 exactly for the basis states x of\n"
          "``q_state`` with ``x <function> value``: 'geq' x >= v, 'g' x > v, 'seq' x <= v, 's' x < v,\n"
          "'eq' x = v, 'neq' x != v. Any integer value is allowed (values below 0 or above\n"
          "2**n - 1 give a constant answer). ``q_anc_cmp`` must be as long as ``q_state`` and start in\n"
          "|0>; a register without ``__len__`` is one qubit. With ``reuse`` true the other ancillas\n"
          "are returned to 0.\n\n"
          "Raises NameError('method is not recognized') for another relation string.");
    m.def("interpolation_comparator", &interpolation_comparator, "value"_a.none(), "q_state"_a.none(),
          "q_anc_cmp"_a.none(), "function"_a.none() = "g", "reuse"_a.none() = false,
          nb::sig("def interpolation_comparator(value, q_state, q_anc_cmp, function='g', reuse=False) -> "
                  "veltrix3.core.QCircuit"),
          "Comparator of a register with a non-negative real value, interpolating at the nearest integer.\n\n"
          "A basis state a stands for the stretch [a - 0.5, a + 0.5) of the real line. With\n"
          "value_int = round(value) (halves up) and p = value - value_int + 0.5, the last qubit of\n"
          "``q_anc_cmp`` ends, for 's' (state below value), at 1 for every state below value_int,\n"
          "0 for every state above it, and 1 with probability p at value_int; for 'g' (state above\n"
          "value) it is the reverse, 1 with probability 1 - p at value_int. A value_int beyond the\n"
          "register gives 1 for 's' and 0 for 'g' on every state. ``q_anc_cmp`` must be as long as\n"
          "``q_state`` and start in |0>. With ``reuse`` true the middle ancillas are returned to 0;\n"
          "the first keeps its rotation.\n\n"
          "Raises NameError('method is not recognized') for a relation other than 'g' or 's', then\n"
          "ValueError('Negative input') for a negative value.");
    m.def("qubit_comparator", &qubit_comparator, "q_state_1"_a.none(), "q_state_2"_a.none(), "q_anc_cmp"_a.none(),
          "function"_a.none() = "geq",
          nb::sig("def qubit_comparator(q_state_1, q_state_2, q_anc_cmp, function='geq') -> veltrix3.core.QCircuit"),
          "Carry-chain comparator of two registers of any lengths.\n\n"
          "After the circuit, the last qubit of ``q_anc_cmp`` is 1 exactly for the basis states with\n"
          "``x1 <function> x2`` (x1 held by ``q_state_1``, x2 by ``q_state_2``; relations as in\n"
          "int_comparator). ``q_anc_cmp`` needs as many qubits as the shorter register, all in |0>;\n"
          "the other ancillas keep partial comparisons. Both registers end unchanged.\n\n"
          "Raises NameError('Distribution is not recognized') for another relation string.");
    m.def("_qor", &qor, "qbit1"_a.none(), "qbit2"_a.none(), "q_res"_a.none(),
          nb::sig("def _qor(qbit1, qbit2, q_res) -> veltrix3.core.QCircuit"),
          "XOR (qbit1 OR qbit2) into q_res, leaving the inputs unchanged; its own inverse.");
    m.def("_zero_control", &zero_control, "q_ctr"_a.none(), "circuit_input"_a.none(),
          nb::sig("def _zero_control(q_ctr, circuit_input) -> veltrix3.core.QCircuit"),
          "circuit_input (a gate or circuit offering control()) acting only when every qubit of q_ctr\n"
          "is 0; a q_ctr that is not a list is one qubit.");
    m.def("qft_comparator", &qft_comparator, "value"_a.none(), "q_state"_a.none(), "q_cmp"_a.none(),
          "function"_a.none() = "geq",
          nb::sig("def qft_comparator(value, q_state, q_cmp, function='geq') -> veltrix3.core.QCircuit"),
          "Fourier-space comparator of a register with an integer, without ancillas.\n\n"
          "After the circuit every qubit of ``q_cmp`` (a qubit or a list, all in |0>) is 1 exactly for\n"
          "the basis states x of ``q_state`` with ``x <function> value``, for 'geq', 'g', 'seq', 's';\n"
          "``q_state`` (a list) ends unchanged. Every integer value gives the true relation.\n\n"
          "Raises NameError('method is not recognized') for another relation string.");
    m.def("qft_qubit_comparator", &qft_qubit_comparator, "q_state_1"_a.none(), "q_state_2"_a.none(), "q_cmp"_a.none(),
          "function"_a.none() = "geq",
          nb::sig("def qft_qubit_comparator(q_state_1, q_state_2, q_cmp, function='geq') -> "
                  "veltrix3.core.QCircuit"),
          "Fourier-space comparator of two registers, without ancillas.\n\n"
          "After the circuit the first qubit of ``q_cmp`` (a qubit or a list, all in |0>) is 1 exactly\n"
          "for the basis states with ``x1 <function> x2``, for 'geq', 'g', 'seq', 's'; ``q_state_1``\n"
          "acts only as a control and ``q_state_2`` ends unchanged.\n\n"
          "Raises ValueError when q_state_1 is longer than q_state_2 (the subtraction would wrap),\n"
          "NameError('method is not recognized') for another relation string.");
}
