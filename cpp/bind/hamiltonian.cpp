// veltrix3.hamiltonian: Pauli sums for problem Hamiltonians.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/common.hpp"
#include "core/pauli.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using vx::PauliOperator;

namespace {

// A real or complex scalar (Python or numpy); false when `h` is not one.
bool to_number(nb::handle h, vx::cplx& out) {
    // None, str and bytes are refused up front, before PyComplex_AsCComplex is called on them;
    // every other object gets the conversion, which tries __complex__ and then __float__ or
    // __index__, so ints, floats, complex numbers and numpy scalars are accepted.
    if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return false;
    Py_complex c = PyComplex_AsCComplex(h.ptr());
    // A real part of -1.0 is also a legitimate result: 'Z0': -1 converts with no error pending and
    // returns true, so only PyErr_Occurred tells a failure from that value.
    if (c.real == -1.0 && PyErr_Occurred()) {
        // The pending conversion error goes to vxb::take_conversion_error, and false lets the
        // caller raise its own TypeError naming the term.
        vxb::take_conversion_error();
        return false;
    }
    out = vx::cplx(c.real, c.imag);
    return true;
}

// None gives the empty sum (zero) and anything but a dict raises TypeError. Each item is checked
// in turn (key is a str, key encodes as UTF-8, value is a number) and then parsed and added to op,
// so a bad item raises before the ones after it are read.
PauliOperator from_dict(nb::handle terms) {
    PauliOperator op;
    if (terms.is_none()) return op;
    if (!PyDict_Check(terms.ptr())) {
        std::string msg = "PauliOperator expects a dict {term: coefficient}, got " +
                          vxb::py_type_name(terms);
        throw nb::type_error(msg.c_str());
    }
    // A coefficient's __float__ may change the dict: walk a snapshot that owns its items.
    nb::object items = vxb::checked(PyDict_Items(terms.ptr()));
    for (nb::handle item : items) {
        // PyTuple_GET_ITEM gives borrowed references, which stay valid because `items` owns each
        // tuple until the function returns.
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) {
            std::string msg = "Pauli term must be a str such as 'Z0 Z1', got " +
                              vxb::py_type_name(key);
            throw nb::type_error(msg.c_str());
        }
        // A character UTF-8 cannot hold (a lone surrogate) is no factor of a term.
        const std::optional<std::string> utf8 = vxb::utf8_if(key);
        if (!utf8)
            throw nb::value_error(("invalid Pauli term " + vxb::repr_text(key) +
                                   ": expected X, Y or Z followed by a qubit index")
                                      .c_str());
        const std::string& text = *utf8;
        vx::cplx c;
        if (!to_number(value, c)) {
            std::string msg = "coefficient of term '" + text + "' must be a number, got " +
                              vxb::py_type_name(value);
            throw nb::type_error(msg.c_str());
        }
        // add, not assignment, so two keys naming the same term in different spellings are summed
        // into one term.
        op.add(PauliOperator::parse(text), c);
    }
    return op;
}

// Keys are the canonical text from PauliOperator::format, and every coefficient is cast as a
// complex number, even one with no imaginary part.
nb::dict to_dict(const PauliOperator& op) {
    nb::dict d = vxb::new_dict();
    for (const auto& [p, c] : op.terms())
        d[nb::str(PauliOperator::format(p).c_str())] = nb::cast(c);
    return d;
}

// The terms as a dict literal, real coefficients written as floats.
std::string dict_text(const PauliOperator& op) {
    nb::dict d = vxb::new_dict();
    for (const auto& [p, c] : op.terms()) {
        // A coefficient of 0.5+0j is shown as 0.5, while 1+2j stays (1+2j); the check is on an
        // exact zero imaginary part.
        nb::object v = c.imag() == 0.0 ? nb::cast(c.real()) : nb::cast(c);
        d[nb::str(PauliOperator::format(p).c_str())] = v;
    }
    // Python's own dict repr produces the text, for example {'Z0 Z1': 1.0, '': 0.5}, so quoting
    // and number formatting follow Python.
    return nb::cast<std::string>(nb::repr(d));
}


// a == b (or a != b) for two sums, a blank on either side refused; anything else is left to
// Python.
nb::object compare_sums(nb::handle a, nb::handle b, bool equal) {
    // `a` is the bound instance; `b` may be any object, and value_if returns null when it is not a
    // PauliOperator.
    const PauliOperator& x = vxb::value_of<PauliOperator>(a);
    const PauliOperator* y = vxb::value_if<PauliOperator>(b);
    // NotImplemented lets Python try the other operand's method and, failing that, fall back to
    // comparing identity.
    if (!y) return nb::borrow(Py_NotImplemented);
    // With equal false this negates the result, so != is always the exact opposite of ==.
    return nb::bool_((x == *y) == equal);
}

// A number times an operator, from either side; anything else is left to Python.
nb::object scale_by(const PauliOperator& a, nb::handle other) {
    vx::cplx c;
    // A non-number yields NotImplemented instead of an error, so Python can still try the other
    // operand's reflected method.
    if (!to_number(other, c)) return nb::borrow(Py_NotImplemented);
    return nb::cast(a.scaled(c));
}

}  // namespace

NB_MODULE(hamiltonian, m) {
    vxb::require_sdk();  // publishes the metaclass, by which a script's subclasses pickle
    vxb::init_module();
    m.doc() = "Pauli sums: sums of complex coefficients times tensor products of X, Y and Z.";

    nb::class_<PauliOperator> cls(
        m, "PauliOperator",
        "A Pauli sum such as ``PauliOperator({'Z0 Z1': 1.0, '': 0.5})``.\n\n"
        "A term is written as space-separated factors, a letter X, Y or Z followed by a qubit\n"
        "index (``'X1 Y3'``); the empty string is the identity. Terms are kept in a canonical\n"
        "form (factors in ascending qubit order), like terms are merged, and terms whose\n"
        "coefficient is zero are kept. Supports ``number * op``, ``op * number``, ``op * op``\n"
        "(the operator product, with the phases of the Pauli algebra), ``op + op``,\n"
        "``op += op``, ``op - op`` and ``-op``.");

    // __mul__ is registered twice. The operator product is declared first and takes another
    // PauliOperator; scale_by receives any other right-hand operand.
    cls.def(
           "__init__",
           [](nb::pointer_and_handle<PauliOperator> self, nb::handle terms) { vxb::place(self, from_dict(terms)); },
           nb::arg("terms") = nb::none(),
           "Build the sum of ``coefficient * term`` over a dict ``{term: coefficient}``;\n"
           "coefficients are real or complex numbers. Without an argument: the empty sum (zero).")
        .def(
            "__add__",
            [](const PauliOperator& a, const PauliOperator& b) { return a + b; },
            nb::is_operator())
        .def(
            "__iadd__",
            [](PauliOperator& a, const PauliOperator& b) -> PauliOperator& {
                // The sum changes in place. Returning `a` with rv_policy::reference hands back the
                // same Python object, so every other name bound to it sees the new terms.
                a.add(b);
                return a;
            },
            nb::is_operator(), nb::rv_policy::reference)
        .def(
            "__sub__",
            [](const PauliOperator& a, const PauliOperator& b) {
                // Subtraction is computed as a + (-1)·b, so terms that cancel are kept with a zero
                // coefficient.
                return a + b.scaled(vx::cplx(-1.0, 0.0));
            },
            nb::is_operator())
        .def("__neg__", [](const PauliOperator& a) { return a.scaled(vx::cplx(-1.0, 0.0)); })
        .def(
            "__mul__",
            [](const PauliOperator& a, const PauliOperator& b) { return a * b; },
            nb::is_operator())
        .def("__mul__", scale_by, nb::is_operator())
        .def("__rmul__", scale_by, nb::is_operator())
        .def("__eq__", [](nb::handle a, nb::handle b) { return compare_sums(a, b, true); }, nb::is_operator())
        .def("__ne__", [](nb::handle a, nb::handle b) { return compare_sums(a, b, false); }, nb::is_operator())
        .def("terms", &to_dict,
             "The terms as a new dict ``{term: complex coefficient}``, zero coefficients "
             "included; ``''`` is the identity.")
        .def("to_dict", &to_dict, "Same as :meth:`terms`.")
        .def("max_qubit", &PauliOperator::max_qubit,
             "Highest qubit index named by any term (zero-coefficient terms included); "
             "-1 when there is none.")
        .def(
            "qubit_count", [](const PauliOperator& a) { return a.max_qubit() + 1; },
            "Number of qubits the operator needs: ``max_qubit() + 1``.")
        .def("is_z_only", &PauliOperator::z_only,
             "True when no term has an X or Y factor (the operator is diagonal).")
        .def(
            "diagonal",
            [](const PauliOperator& a, nb::handle n) {
                // `n` goes through vxb::to_qubit_count with vx::kMaxQubits as its limit, and the
                // result has 2**n entries; n = 3 gives 8.
                return vxb::to_numpy(a.diagonal(vxb::to_qubit_count(n, "a diagonal", vx::kMaxQubits)));
            },
            nb::arg("n"),
            "Diagonal of a Z-only operator on ``n`` qubits as a float numpy array of length\n"
            "2**n in basis-index order (qubit 0 the least significant bit). ValueError when\n"
            "the operator has X or Y factors, complex coefficients, or qubits beyond n - 1.")
        .def("__repr__",
             [](const PauliOperator& a) { return "PauliOperator(" + dict_text(a) + ")"; })
        .def("__str__", &dict_text);

    // numpy scalars on the left must defer to __rmul__ instead of broadcasting; the sum is
    // mutable (+=), so it is not hashable.
    cls.attr("__array_ufunc__") = nb::none();
    cls.attr("__hash__") = nb::none();
    // A pickle stores the to_dict form, with complex coefficients, and is rebuilt through
    // from_dict, so unpickling goes through the same checks as the constructor.
    vxb::def_pickle<PauliOperator>(cls, &to_dict, &from_dict);
}
