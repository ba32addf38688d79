// Pickling and copying, for every extension module. The package's functions and methods pickle
// by reference, as Python's own do (a function by its module and qualified name, a bound
// method as getattr(instance, name)), through copyreg's dispatch table for nanobind's function
// types; instances of the bound classes pickle and deep-copy through __getstate__ and
// __setstate__ (def_pickle, def_pickle_fields), their instance dictionary included. Included
// by bind/common.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bind/arrays.hpp"
#include "bind/guards.hpp"
#include "bind/pyapi.hpp"
#include "core/circuit.hpp"
#include "core/simulator.hpp"

namespace vxb {

namespace nb = nanobind;

namespace pickle_detail {

// Whether a function or method belongs to this package. Our modules build in a nanobind domain
// of their own, whose function types no other library shares; the check still keeps a
// foreign function that reaches these reducers to the behaviour it had.
inline bool ours(nb::handle fn) {
    nb::object mod = nb::getattr(fn, "__module__", nb::none());
    if (!PyUnicode_Check(mod.ptr())) return false;
    const std::string m = utf8_text(mod);
    for (const char* root : {"veltrix3", "veltrix_alg"}) {
        const std::size_t n = std::strlen(root);
        if (m.compare(0, n, root) == 0 && (m.size() == n || m[n] == '.')) return true;
    }
    return false;
}

// What pickle would have said without us, or the reducer that was registered before ours.
inline nb::object foreign(nb::handle obj, nb::handle previous) {
    if (!previous.is_none()) return previous(obj);
    raise(PyExc_TypeError, std::string("cannot pickle '") + Py_TYPE(obj.ptr())->tp_name + "' object");
}

}  // namespace pickle_detail

// Registers the reducers of nanobind's function, method and bound-method types in
// copyreg.dispatch_table, once per interpreter (the first module imported does it). pickle,
// copy and joblib all consult that table.
inline void register_pickling() {
    nb::object table = nb::module_::import_("copyreg").attr("dispatch_table");
    nb::object func = nb::cpp_function([](nb::handle) {}, nb::arg("obj").none());
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = checked(PyObject_CallMethod(method.ptr(), "__get__", "(OO)", table.ptr(), Py_None));
    const char* marker = "_veltrix_reducer";
    auto install = [&](nb::handle type, auto reduce) {
        nb::object previous = checked(PyObject_CallMethod(table.ptr(), "get", "(O)", type.ptr()));
        if (!previous.is_none() && nb::hasattr(previous, "__name__") &&
            str_text(previous.attr("__name__")) == marker)
            return;
        nb::object reducer = nb::cpp_function(
            [reduce, previous](nb::handle obj) -> nb::object { return reduce(obj, previous); },
            nb::name(marker), nb::arg("obj").none());
        if (PyObject_SetItem(table.ptr(), type.ptr(), reducer.ptr()) != 0) throw nb::python_error();
    };
    // By reference: the qualified name, which pickle looks up in the function's module.
    auto by_name = [](nb::handle fn, nb::handle previous) -> nb::object {
        if (!pickle_detail::ours(fn)) return pickle_detail::foreign(fn, previous);
        return fn.attr("__qualname__");
    };
    auto by_getattr = [](nb::handle bm, nb::handle previous) -> nb::object {
        nb::object fn = bm.attr("__func__");
        if (!pickle_detail::ours(fn)) return pickle_detail::foreign(bm, previous);
        nb::object getattr = nb::module_::import_("builtins").attr("getattr");
        return nb::make_tuple(getattr, nb::make_tuple(bm.attr("__self__"), fn.attr("__name__")));
    };
    install(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(func.ptr()))), by_name);
    install(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(method.ptr()))), by_name);
    install(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(bound.ptr()))), by_getattr);
}

namespace pickle_detail {

// Refuses a constructor of T on `self` unless the instance is blank and T's own to build. Only
// T's own class and Python subclasses of it are built by T's constructors: a base class's
// constructor on an instance of a derived bound class would leave the derived part unbuilt.
// Python code a constructor runs (an __index__, a __len__, a dict subclass's keys(), a
// subclass's __setattr__, a finaliser) may start another constructor on the same instance: the
// one that placed its value first keeps it, and any other is refused before it changes anything.
template <class T>
std::string own_name() {
    return utf8_text(checked(PyType_GetName(reinterpret_cast<PyTypeObject*>(nb::type<T>().ptr()))));
}

template <class T>
void check_blank(nb::handle self) {
    if (nb::type_info(self.type()) != typeid(T))
        raise(PyExc_TypeError, own_name<T>() + " cannot initialise a " + py_type_name(self) +
                                   " object: its own class's constructor builds it");
    const auto [ready, taken] = nb::inst_state(self);
    if (ready) raise(PyExc_TypeError, py_type_name(self) + " object was initialised by another call while this one built it");
    if (taken) raise(PyExc_TypeError, py_type_name(self) + " object is being initialised by another call");
}

// The instance's own dictionary (not what a `__dict__` attribute of a subclass's returns), made
// if it has none yet; TypeError, in `what`'s words, for an object that cannot have one.
inline nb::object instance_dict(nb::handle self, const std::string& what) {
    if (PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr)) return nb::steal(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, what + ": this object has no instance dictionary");
}

// Whether dictionary `d` holds the very keys and values of `copy`, in its order: pointers
// compared, so no Python code runs.
inline bool same_items(nb::handle d, nb::handle copy) {
    if (PyDict_Size(d.ptr()) != PyDict_Size(copy.ptr())) return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *k1, *v1, *k2, *v2;
    while (PyDict_Next(d.ptr(), &i, &k1, &v1))
        if (!PyDict_Next(copy.ptr(), &j, &k2, &v2) || k1 != k2 || v1 != v2) return false;
    return true;
}

}  // namespace pickle_detail

// Puts `value`, built in full, into the blank instance `self` of an __init__ and marks it ready;
// the last step of the constructor (see check_blank for what it refuses).
template <class T>
    requires std::is_nothrow_move_constructible_v<T>
void place(nb::pointer_and_handle<T> self, T&& value) {
    pickle_detail::check_blank<T>(self.h);
    new (self.p) T(std::move(value));
    nb::inst_mark_ready(self.h);
}

// An __init__ whose values are Python attributes (besides an empty or plain C++ value), set
// through setattr so that a subclass's __setattr__ runs. The value is placed first, taken but
// not usable until every attribute is set: the Python code run meanwhile can start no other
// constructor and no call of the instance's. Should a setattr fail, the value is destroyed (no
// call can be using it) and each name still holding this call's value gets back what the
// instance held before the call, or goes; a value stored there by another hand stays.
template <class T>
    requires std::is_nothrow_move_constructible_v<T>
void place_with_attributes(nb::pointer_and_handle<T> self, T&& value,
                           std::initializer_list<std::pair<const char*, nb::handle>> attributes) {
    const std::string what = py_type_name(self.h) + " object";
    pickle_detail::check_blank<T>(self.h);
    nb::object d = pickle_detail::instance_dict(self.h, what);
    // A lookup that raises refuses the call here, before anything is placed: read as absent,
    // the instance's own value of the name would be deleted should a setattr fail.
    std::vector<nb::object> before;  // null where the name is not held
    for (const auto& [name, v] : attributes) before.push_back(dict_item(d, name));
    pickle_detail::check_blank<T>(self.h);  // the lookups may have run a key's __eq__
    new (self.p) T(std::move(value));
    nb::inst_set_state(self.h, false, true);
    try {
        for (const auto& [name, v] : attributes) nb::setattr(self.h, name, v);
    } catch (...) {
        nb::inst_destruct(self.h);
        // Straight into the dictionary, past a subclass's __setattr__ and __delattr__; one that
        // replaced the whole dictionary only loses this call's values. The caller still holds
        // each of them, so taking one out runs no finaliser.
        // A name whose lookup raises here is left as it stands (whose value it holds is not
        // known); the setattr's error is the one raised, unless the lookup's is one that must
        // pass through (Ctrl-C, SystemExit, MemoryError).
        PyObject* now = PyObject_GenericGetDict(self.h.ptr(), nullptr);
        std::exception_ptr urgent;
        std::size_t i = 0;
        for (const auto& [name, v] : attributes) {
            const nb::object& old = before[i++];
            nb::object held;
            try {
                if (now) held = dict_item(now, name);
                if (!held.is(v)) continue;
                if ((now == d.ptr() && old.is_valid() ? PyDict_SetItemString(now, name, old.ptr())
                                                      : PyDict_DelItemString(now, name)) != 0)
                    throw nb::python_error();
            } catch (nb::python_error& e) {
                if (!urgent && (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) ||
                                e.matches(PyExc_MemoryError)))
                    urgent = std::current_exception();
            }
        }
        if (now) Py_DECREF(now);
        else PyErr_Clear();
        if (urgent) std::rethrow_exception(urgent);
        throw;
    }
    nb::inst_mark_ready(self.h);
}

// Instances of the bound class `cls` (of C++ type T) pickle and copy as (get(self), instance
// __dict__ or None); unpickling builds the C++ part with make(values) (which returns it or
// throws) and the updated instance dictionary apart, then places the value and swaps the
// dictionary in, steps that cannot fail, and marks the instance ready. `check_dict(items)`, when
// given, holds the dictionary's items to the constructor's rules where an attribute the
// constructor sets lives there (it throws the constructor's error). A state that is not of
// that shape raises TypeError rather than building a broken object. Every pickle protocol
// takes the same path.
struct AnyDict {
    void operator()(const nb::dict&) const {}
};

template <class T, class Get, class Make, class CheckDict = AnyDict>
    requires std::is_nothrow_move_constructible_v<T>
void def_pickle(nb::handle cls, Get get, Make make, CheckDict check_dict = {}) {
    // Protocols 0 and 1 would reduce through copyreg._reduce_ex, which cannot make a native
    // instance; this is what object.__reduce_ex__ gives protocols 2 and up (cls.__new__(cls),
    // then __setstate__), for all of them. A subclass's own __getstate__ is honoured.
    nb::cpp_function_def(
        [](nb::handle self) {
            nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
            return nb::make_tuple(newobj, nb::make_tuple(self.type()), self.attr("__getstate__")());
        },
        nb::scope(cls), nb::name("__reduce__"), nb::is_method(),
        "Pickling: built as cls.__new__(cls), then given its state.");
    nb::cpp_function_def(
        [get](nb::pointer_and_handle<T> self) {
            nb::object d = nb::getattr(self.h, "__dict__", nb::none());
            if (!d.is_none() && length(d) == 0) d = nb::none();
            return nb::make_tuple(get(static_cast<const T&>(*self.p)), d);
        },
        nb::scope(cls), nb::name("__getstate__"), nb::is_method(),
        "Pickled state: the object's own values and its instance dictionary.");
    nb::cpp_function_def(
        [make, check_dict](nb::pointer_and_handle<T> self, nb::handle state) {
            const std::string what = std::string("state of a ") + Py_TYPE(self.h.ptr())->tp_name;
            if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2)
                raise(PyExc_TypeError, what + " must be a pair (values, instance dictionary)");
            // Borrowed from the tuple, which the caller holds and nobody can change.
            nb::handle d = PyTuple_GET_ITEM(state.ptr(), 1);
            if (!d.is_none() && !PyDict_Check(d.ptr()))
                raise(PyExc_TypeError, what + ": the instance dictionary must be a dict or None");
            // A plain copy, read once: a dict subclass could show the check one set of items
            // and the update another.
            const nb::dict items = nb::steal<nb::dict>(
                (d.is_none() ? nb::object(new_dict()) : checked(PyDict_Copy(d.ptr()))).release());
            if (PyDict_Size(items.ptr()) > 0) pickle_detail::instance_dict(self.h, what);
            check_dict(items);
            pickle_detail::check_blank<T>(self.h);
            T value = make(nb::handle(PyTuple_GET_ITEM(state.ptr(), 0)));
            // The instance's new dictionary, built apart: a failure (a key whose comparison
            // raises) leaves the instance as it was. The dictionary is looked up only now, as
            // the code that built the value may have replaced it.
            nb::object old, held, updated;
            if (PyDict_Size(items.ptr()) > 0) {
                old = pickle_detail::instance_dict(self.h, what);
                held = checked(PyDict_Copy(old.ptr()));
                updated = checked(PyDict_Copy(held.ptr()));
                if (PyDict_Update(updated.ptr(), items.ptr()) != 0) throw nb::python_error();
            }
            pickle_detail::check_blank<T>(self.h);
            // The comparisons may have run Python code that wrote to the instance's dictionary:
            // that write is not lost under the new one, the call is refused.
            if (updated.is_valid() &&
                (!old.is(pickle_detail::instance_dict(self.h, what)) || !pickle_detail::same_items(old, held)))
                raise(PyExc_RuntimeError, what + ": the instance dictionary changed while it was restored");
            // Nothing from here fails or runs Python code until the instance is whole and
            // ready. The old dictionary, released last (on return), may run finalisers of the
            // values it loses: they find the instance taken and usable.
            new (self.p) T(std::move(value));
            if (updated.is_valid() && PyObject_GenericSetDict(self.h.ptr(), updated.ptr(), nullptr) != 0) {
                nb::inst_destruct(self.h);  // never ready: no call can be using it
                throw nb::python_error();
            }
            nb::inst_mark_ready(self.h);
        },
        nb::scope(cls), nb::name("__setstate__"), nb::is_method(), nb::arg("state").none(),
        "Restores a pickled state.");
}

// The items of a tuple state of exactly `n` items (TypeError otherwise).
inline nb::tuple state_items(nb::handle state, std::size_t n, const char* type_name) {
    if (!PyTuple_Check(state.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())) != n)
        raise(PyExc_TypeError, std::string("state of a ") + type_name + " must be a tuple of " +
                                   std::to_string(n) + " values");
    return nb::borrow<nb::tuple>(state);
}

// def_pickle for a class whose C++ part is Python values only (T is default-constructible and
// `fields` point at its nb::object members): the state is their tuple. `check(T&)`, when given,
// holds the values to the rules the constructor holds its arguments to (it throws the
// constructor's error); an instance whose values it refuses is left uninitialised.
template <class T, class Check, class... F>
    requires(std::invocable<Check&, T&> && !std::is_member_pointer_v<Check>)
void def_pickle_fields(nb::handle cls, Check check, nb::object F::*... fields) {
    def_pickle<T>(
        cls, [fields...](const T& self) { return nb::make_tuple(self.*fields...); },
        [check, fields...](nb::handle state) {
            nb::tuple items = state_items(state, sizeof...(fields), nb::type_name(nb::type<T>()).c_str());
            T value{};
            std::size_t i = 0;
            ((value.*fields = nb::borrow(items[i++])), ...);
            check(value);
            return value;
        });
}

template <class T, class... F>
void def_pickle_fields(nb::handle cls, nb::object F::*... fields) {
    def_pickle_fields<T>(cls, [](T&) {}, fields...);
}

// def_pickle for a class whose values all live in its instance dictionary (T holds nothing):
// the state is ((), dictionary). The dictionary must hold each of `names`, the attributes the
// constructor always sets (TypeError otherwise), and check(values), given their values in that
// order, holds them to the constructor's rules, through the constructor's own checks.
template <class T, class Check>
    requires std::invocable<Check&, const std::vector<nb::object>&>
void def_pickle_attributes(nb::handle cls, std::initializer_list<const char*> names, Check check) {
    def_pickle<T>(
        cls, [](const T&) { return nb::make_tuple(); },
        [](nb::handle values) {
            state_items(values, 0, pickle_detail::own_name<T>().c_str());
            return T{};
        },
        [names = std::vector<const char*>(names), check](const nb::dict& items) {
            std::vector<nb::object> values;
            for (const char* name : names) {
                values.push_back(dict_item(items, name));
                if (!values.back().is_valid())
                    raise(PyExc_TypeError, "state of a " + pickle_detail::own_name<T>() +
                                               ": the instance dictionary must hold " + name);
            }
            check(values);
        });
}

// ---------------------------------------------------------------- states of the SDK's values

// A gate as (name, qubits, controls, angles, classical bit): plain Python values, rebuilt by
// the checked constructors, so a hand-made state cannot make a gate the SDK could not.
inline nb::object op_state(const vx::Op& op) {
    nb::list qs = new_list(), cs = new_list(), ps = new_list();
    for (int q : op.qubits) qs.append(q);
    for (int q : op.controls) cs.append(q);
    for (int j = 0; j < vx::kind_nparams(op.kind); ++j) ps.append(op.params[j]);
    return nb::make_tuple(vx::kind_name(op.kind), nb::tuple(qs), nb::tuple(cs), nb::tuple(ps), op.cbit);
}

// The int items of a tuple or list state entry (TypeError for anything else).
inline std::vector<int> state_ints(nb::handle seq, const char* what) {
    if (!PyTuple_Check(seq.ptr()) && !PyList_Check(seq.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be a tuple of ints");
    std::vector<int> out;
    for (nb::handle h : seq) {
        if (!PyLong_Check(h.ptr())) raise(PyExc_TypeError, std::string(what) + " must be a tuple of ints");
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow) raise(PyExc_ValueError, std::string(what) + " holds a value out of range");
        vx::check_qubit(v);
        out.push_back(static_cast<int>(v));
    }
    return out;
}

// A state's int in [0, most] (TypeError for anything but an int, bool included; ValueError
// outside the range).
inline std::uint64_t state_uint(nb::handle h, std::uint64_t most, const std::string& what) {
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) raise(PyExc_TypeError, what + " must be an int");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow < 0 || (!overflow && v < 0)) raise(PyExc_ValueError, what + " must be non-negative");
    const unsigned long long u = overflow ? PyLong_AsUnsignedLongLong(h.ptr()) : static_cast<unsigned long long>(v);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) PyErr_Clear();  // beyond 2**64: over any bound
    else if (u <= most) return u;
    raise(PyExc_ValueError, what + " is out of range (at most " + std::to_string(most) + ")");
}

// A gate rebuilt by the constructors' own checks (make_gate, make_measure, op_control); what
// they would drop without a word (a measurement's control or angle, a barrier's control, a
// classical bit on a gate that measures nothing) a real gate never holds, and is refused.
inline vx::Op op_from_state(nb::handle state) {
    nb::tuple t = state_items(state, 5, "QGate");
    if (!PyUnicode_Check(t[0].ptr())) raise(PyExc_TypeError, "state of a QGate: the name must be a str");
    const std::string name = utf8_text(t[0]);
    int k = 0;
    while (k <= static_cast<int>(vx::Kind::MEASURE) && name != vx::kind_name(static_cast<vx::Kind>(k))) ++k;
    if (k > static_cast<int>(vx::Kind::MEASURE)) raise(PyExc_ValueError, "state of a QGate: unknown gate " + name);
    const vx::Kind kind = static_cast<vx::Kind>(k);
    const std::vector<int> qubits = state_ints(t[1], "the gate's qubits");
    const std::vector<int> controls = state_ints(t[2], "the gate's controls");
    if (!PyTuple_Check(t[3].ptr())) raise(PyExc_TypeError, "state of a QGate: the angles must be a tuple");
    std::vector<double> params;
    for (nb::handle a : t[3]) {
        if (!PyFloat_Check(a.ptr())) raise(PyExc_TypeError, "state of a QGate: the angles must be floats");
        params.push_back(PyFloat_AS_DOUBLE(a.ptr()));
    }
    if (kind == vx::Kind::MEASURE) {
        if (qubits.size() != 1 || !controls.empty() || !params.empty())
            raise(PyExc_ValueError, "state of a QGate: a measurement takes one qubit, no control and no angle");
        const std::vector<int> cbit = state_ints(nb::make_tuple(t[4]), "the measurement's classical bit");
        return vx::make_measure(qubits[0], cbit[0]);
    }
    int overflow = 0;
    if (!PyLong_Check(t[4].ptr()) || PyBool_Check(t[4].ptr()) ||
        PyLong_AsLongLongAndOverflow(t[4].ptr(), &overflow) != -1 || overflow)
        raise(PyExc_ValueError, "state of a QGate: only a measurement has a classical bit (-1 for " + name + ")");
    vx::Op op = vx::make_gate(kind, qubits, params);
    if (controls.empty()) return op;
    if (kind == vx::Kind::BARRIER) raise(PyExc_ValueError, "state of a QGate: a barrier takes no control");
    return vx::op_control(op, controls);
}

// A circuit as the tuple of its gates' states.
inline nb::object circuit_state(const vx::Circuit& c) {
    const InUse reading(c.readers.n);
    nb::object out = checked(PyTuple_New(static_cast<Py_ssize_t>(c.ops.size())));
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        vx::poll_interrupt();  // a few microseconds a gate: seconds for an encoding
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), op_state(c.ops[i]).release().ptr());
    }
    return out;
}

inline vx::Circuit circuit_from_state(nb::handle state) {
    if (!PyTuple_Check(state.ptr())) raise(PyExc_TypeError, "state of a circuit must be a tuple of gates");
    vx::Circuit c;
    c.ops.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())));
    for (nb::handle op : state) {
        vx::poll_interrupt();
        c.append(op_from_state(op));
    }
    return c;
}

// A state vector's amplitudes as a complex128 numpy array.
inline nb::object amplitudes_state(const vx::State& s) {
    return nb::cast(to_numpy(vx::copied_in_pieces(s.data(), s.size())));
}

// The amplitudes of a state as the simulator leaves them: 2**n finite values of unit norm.
inline vx::State state_from_amplitudes(nb::handle amplitudes) {
    // numpy_vector's conversion would make a scalar (None too) a one-value array.
    nb::module_ np = nb::module_::import_("numpy");
    if (nb::cast<int>(np.attr("ndim")(np.attr("asarray")(amplitudes))) != 1)
        raise(PyExc_ValueError, "a state's amplitudes must be one-dimensional");
    const std::vector<vx::cplx> a = numpy_vector<vx::cplx>(amplitudes, "a state's amplitudes");
    if (a.empty() || (a.size() & (a.size() - 1)) != 0)
        raise(PyExc_ValueError, "a state's amplitudes must be 2**n values");
    vx::check_unit_norm(a.data(), a.size(), "a state's amplitude vector");
    vx::State s(std::countr_zero(a.size()));
    vx::in_polled_pieces(a.size(), [&](size_t lo, size_t hi) { std::copy(a.begin() + lo, a.begin() + hi, s.data() + lo); });
    return s;
}

}  // namespace vxb
