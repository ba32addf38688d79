// Shared helpers of the binding layer: argument conversion and the package's argument checks,
// and (through the headers included below) checked C-API calls, numpy arrays, error
// translation and sampling seeds. Every extension module includes this; the SDK's Python
// types are registered once, by veltrix3.core, and other modules import that module before
// returning SDK objects.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "bind/errors.hpp"
#include "bind/guards.hpp"
#include "bind/pickle.hpp"
#include "bind/pyapi.hpp"
#include "bind/seed.hpp"
#include "core/circuit.hpp"

namespace vxb {

namespace nb = nanobind;

// The package's argument-type rule: `value` must be exactly of `expected` (no subclass, bool
// is not an int); None passes only when the parameter's default is None. The message says
// so when a subclass is what failed.
inline void check_exact_type(nb::handle value, PyTypeObject* expected, const char* arg,
                             bool none_ok = false) {
    if (none_ok && value.is_none()) return;
    if (Py_TYPE(value.ptr()) == expected) return;
    std::string msg = std::string("type of argument \"") + arg + "\" must be " +
                      expected->tp_name + "; got " + py_type_name(value) + " instead";
    if (PyObject_TypeCheck(value.ptr(), expected)) msg += " (subclasses of built-in types are rejected)";
    throw nb::type_error(msg.c_str());
}
inline void check_exact_int(nb::handle v, const char* arg, bool none_ok = false) {
    check_exact_type(v, &PyLong_Type, arg, none_ok);
}
inline void check_exact_list(nb::handle v, const char* arg, bool none_ok = false) {
    check_exact_type(v, &PyList_Type, arg, none_ok);
}

// operator.index(h) as a long long (Python's TypeError for what has no __index__);
// `overflow` is +1 or -1, and the value meaningless, when it lies beyond that range.
inline long long index_value(nb::handle h, int& overflow) {
    nb::object idx = checked(PyNumber_Index(h.ptr()));
    overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// operator.index(h) clamped to [-lim, lim]: for counts and sizes far beyond any register.
inline long long index_clamped(nb::handle h, long long lim = LLONG_MAX) {
    int overflow = 0;
    const long long v = index_value(h, overflow);
    if (overflow > 0 || v > lim) return lim;
    if (overflow < 0 || v < -lim) return -lim;
    return v;
}

// A Python int object's value clamped to [LLONG_MIN, LLONG_MAX].
inline long long clamp_to_ll(nb::handle int_obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// An argument under the argument-type rule (exactly int, None only when `none_ok`), clamped
// to the long long range; `dflt` for an allowed None.
inline long long exact_int_value(nb::handle v, const char* arg, bool none_ok = false, long long dflt = 0) {
    check_exact_int(v, arg, none_ok);
    return v.is_none() ? dflt : clamp_to_ll(v);
}

// A register size for something of 2^n entries (`what`: "a state", "a diagonal"): an int
// (bool refused), non-negative; beyond `max_qubits` it cannot be allocated (MemoryError).
inline int to_qubit_count(nb::handle h, const char* what, int max_qubits) {
    if (h.is_none() || PyBool_Check(h.ptr()) || PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr())) {
        std::string msg = "qubit count must be an int, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    int overflow = 0;
    const long long n = index_value(h, overflow);
    if (overflow < 0 || (!overflow && n < 0)) {
        std::string msg = "qubit count must be non-negative, got " + str_text(h);
        throw nb::value_error(msg.c_str());
    }
    if (overflow > 0 || n > max_qubits)
        throw vx::MemoryError(std::string(what) + " of " + str_text(h) +
                              " qubits cannot be allocated");
    return static_cast<int>(n);
}

// A qubit handle or classical-bit address: anything operator.index accepts, non-negative.
inline int to_qubit(nb::handle h) {
    if (PyLong_CheckExact(h.ptr())) {  // the common case, without the index protocol
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (!overflow && v >= 0 && v < (1LL << 30)) return static_cast<int>(v);
    }
    if (h.is_none() || PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr())) {
        std::string msg = "qubit must be an integer handle, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    int overflow = 0;
    const long long v = index_value(h, overflow);
    if (overflow || v < 0 || v >= (1LL << 30)) {
        std::string msg = "qubit " + str_text(h) +
                          " is out of range (handles are 0, 1, 2, ...)";
        throw nb::index_error(msg.c_str());
    }
    return static_cast<int>(v);
}

// True for what operator.index accepts, floats and None excepted.
inline bool is_index_like(nb::handle h) {
    return !h.is_none() && !PyFloat_Check(h.ptr()) && PyIndex_Check(h.ptr());
}

// A list (or any iterable) of qubit handles.
inline std::vector<int> to_qubits(nb::handle h) {
    std::vector<int> out;
    if (is_index_like(h)) {
        out.push_back(to_qubit(h));
        return out;
    }
    if (h.is_none()) throw nb::type_error("expected a qubit or a list of qubits, got None");
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
        // An item's __index__ runs Python code that may shrink the list: read a snapshot.
        nb::object snap = PyList_Check(h.ptr()) ? nb::steal(PyList_AsTuple(h.ptr())) : nb::borrow(h);
        if (!snap.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyTuple_GET_SIZE(snap.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_qubit(PyTuple_GET_ITEM(snap.ptr(), i)));
        return out;
    }
    PyObject* it = PyObject_GetIter(h.ptr());
    if (!it) {
        take_conversion_error();
        std::string msg = "expected a qubit or a list of qubits, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    nb::object iter = nb::steal(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        nb::object o = nb::steal(item);
        out.push_back(to_qubit(o));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// A register that must be a list (or other iterable) of handles: a lone handle is refused
// with TypeError "expected a list of qubits, got <type>".
inline std::vector<int> to_register(nb::handle h) {
    if (is_index_like(h)) {
        const std::string msg = "expected a list of qubits, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    return to_qubits(h);
}

// The handles of a register argument in iteration order; a lone handle is not taken as a
// register here (wrap_register first where one is allowed).
inline std::vector<int> qubits_of(nb::handle reg) {
    std::vector<int> out;
    if (PyList_Check(reg.ptr()) || PyTuple_Check(reg.ptr())) {
        // An item's __index__ may shrink the list: read a snapshot.
        nb::object snap = PyList_Check(reg.ptr()) ? checked(PyList_AsTuple(reg.ptr())) : nb::borrow(reg);
        const Py_ssize_t n = PyTuple_GET_SIZE(snap.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_qubit(PyTuple_GET_ITEM(snap.ptr(), i)));
        return out;
    }
    nb::object it = checked(PyObject_GetIter(reg.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        out.push_back(to_qubit(o));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// An angle: a Python or numpy real number; non-finite angles are refused.
inline double to_angle(nb::handle h) {
    if (h.is_none()) throw nb::type_error("angle must be a real number, got None");
    double v = PyFloat_CheckExact(h.ptr()) ? PyFloat_AS_DOUBLE(h.ptr()) : PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        take_conversion_error();
        std::string msg = "angle must be a real number, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    if (!std::isfinite(v)) throw nb::value_error("angle must be finite");
    return v;
}

// The entries of a two-dimensional numpy array `arr` as a row-major float64 matrix. Booleans,
// integers and floats are taken as they are, objects by their float value; complex entries
// (complex dtype or complex objects) and anything without a float value raise TypeError
// "<what> must be real, got complex entries" / "<what> must hold real numbers, got <type>".
inline Matrix<double> real_matrix(nb::handle h, const std::string& what) {
    // The base-class view: an ndarray subclass's own shape or dtype could say anything.
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(h);
    const char kind = dtype_kind(arr);
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return numpy_matrix<double>(arr, what.c_str());
    const std::string complex_msg = what + " must be real, got complex entries";
    if (kind == 'c') throw nb::type_error(complex_msg.c_str());
    if (kind != 'O') {
        const std::string msg = what + " must hold real numbers, got dtype " + str_text(arr.attr("dtype"));
        throw nb::type_error(msg.c_str());
    }
    nb::object shape = arr.attr("shape");
    Matrix<double> m;
    m.rows = nb::cast<size_t>(shape[0]);
    m.cols = nb::cast<size_t>(shape[1]);
    m.data.reserve(m.rows * m.cols);
    for (nb::handle item : arr.attr("ravel")()) {
        if (PyComplex_Check(item.ptr())) throw nb::type_error(complex_msg.c_str());
        const double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            take_conversion_error();
            const std::string msg = what + " must hold real numbers, got " + py_type_name(item);
            throw nb::type_error(msg.c_str());
        }
        m.data.push_back(v);
    }
    if (m.data.size() != m.rows * m.cols) {
        const std::string msg = what + " must be two-dimensional";
        throw nb::value_error(msg.c_str());
    }
    return m;
}

// What every module does first in its NB_MODULE: the core's exceptions translated, signals
// polled by long loops, the package's functions and methods picklable.
inline void init_module() {
    register_translators();
    register_pickling();
}

// Imports veltrix3.core so that the SDK types are registered in this interpreter.
inline void require_sdk() { nb::module_::import_("veltrix3.core"); }

// cloudpickle sends a class that a script defines (a subclass of a bound class in __main__, as
// joblib's workers receive it) by value, and its metaclass by reference only if the metaclass's
// __module__ and __qualname__ find it; nanobind names its metaclass after a module that is never
// imported, so the class could not be sent. The package's metaclass (its own: the modules are
// built in a nanobind domain of their own) is published as `<m>._nb_type` and named so, once,
// by veltrix3.core. The type is immutable to Python code; that flag is lifted for the two
// assignments only, which take type's own setters.
inline void publish_metaclass(nb::module_ m, nb::handle bound_type) {
    PyTypeObject* meta = Py_TYPE(bound_type.ptr());
    nb::handle meta_h(reinterpret_cast<PyObject*>(meta));
    m.attr("_nb_type") = meta_h;
    nb::object qualname = nb::str("_nb_type");
    // Only that bit is restored: the setters clear the type's valid-version flag, which must
    // stay cleared (a stale one would let the method cache answer for another type).
    const unsigned long immutable = meta->tp_flags & Py_TPFLAGS_IMMUTABLETYPE;
    meta->tp_flags &= ~Py_TPFLAGS_IMMUTABLETYPE;
    int rc = PyObject_SetAttrString(meta_h.ptr(), "__module__", m.attr("__name__").ptr());
    if (rc == 0) rc = PyObject_SetAttrString(meta_h.ptr(), "__qualname__", qualname.ptr());
    meta->tp_flags |= immutable;
    if (rc != 0) throw nb::python_error();
}

// The Python type object bound to T, looked up once it is registered (null before that).
// Kept alive: nanobind types live as long as the interpreter.
template <class T>
inline PyTypeObject* exact_type() {
    static PyTypeObject* tp = nullptr;
    if (!tp) {
        nb::handle t = nb::type<T>();
        if (t.is_valid()) tp = reinterpret_cast<PyTypeObject*>(t.inc_ref().ptr());
    }
    return tp;
}

// nb::isinstance<T>, answered without nanobind's type-map lookup for objects of exactly
// T's type (nearly all of them).
template <class T>
inline bool is_instance(nb::handle h) {
    PyTypeObject* tp = exact_type<T>();
    if (tp && Py_TYPE(h.ptr()) == tp) return true;
    return nb::isinstance<T>(h);
}

// The refusals of value_of, out of line: every append reads a value, and their messages are
// built only when they are raised.
[[noreturn, gnu::cold, gnu::noinline]] inline void refuse_value(nb::handle h, PyTypeObject* tp) {
    raise(PyExc_TypeError, std::string("expected a ") + (tp ? tp->tp_name : "bound object") + ", got " +
                               py_type_name(h));
}
[[noreturn, gnu::cold, gnu::noinline]] inline void refuse_uninitialised(nb::handle h) {
    raise(PyExc_TypeError, py_type_name(h) + " object is not initialised");
}

// The value of `h`, already known to be an instance of T's bound type (value_of and value_if
// ask first).
template <class T>
inline T& ready_value(nb::handle h) {
    if (!nb::inst_ready(h)) [[unlikely]] refuse_uninitialised(h);
    return *nb::inst_ptr<T>(h);
}

// The C++ value of `h`, an instance of T's bound type (a subclass too). Every read of an
// instance's value outside nanobind's own argument casts goes through here (or value_if):
// anything else in its place (what a rebound module name or a caller's callable returned)
// is refused, and so is an instance made without its constructor (cls.__new__(cls), or one
// whose __setstate__ refused its state), which holds no value: TypeError, never a read.
template <class T>
inline T& value_of(nb::handle h) {
    if (!is_instance<T>(h)) [[unlikely]] refuse_value(h, exact_type<T>());
    return ready_value<T>(h);
}

// value_of for any object: null when `h` is not an instance of T's bound type.
template <class T>
inline T* value_if(nb::handle h) {
    return is_instance<T>(h) ? &ready_value<T>(h) : nullptr;
}

// Garbage-collector slots of a class whose instances hold the Python objects in `fields`
// (an instance never initialised holds none).
template <class T, nb::object T::*... fields>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    for (PyObject* o : {(t->*fields).ptr()...}) Py_VISIT(o);
    return 0;
}

template <class T, nb::object T::*... fields>
int gc_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    // Each field is emptied before its object is released: a finaliser run by the release
    // may look at this instance again.
    ((void)nb::object(std::move(t->*fields)), ...);
    return 0;
}

template <class T, nb::object T::*... fields>
PyType_Slot* gc_slots() {
    static PyType_Slot slots[] = {{Py_tp_traverse, (void*)gc_traverse<T, fields...>},
                                  {Py_tp_clear, (void*)gc_clear<T, fields...>},
                                  {0, nullptr}};
    return slots;
}

// A copy of a circuit that Python code holds: a long one is copied in polled pieces, and a
// signal handler run by a poll cannot change it meanwhile.
inline vx::Circuit read_copy(const vx::Circuit& c) {
    const InUse reading(c.readers.n);
    return vx::copied(c);
}

// A gate (QGate) or circuit (QCircuit) as a circuit; TypeError for anything else.
inline vx::Circuit to_circuit(nb::handle h) {
    if (vx::Circuit* c = value_if<vx::Circuit>(h)) return read_copy(*c);
    if (vx::Op* op = value_if<vx::Op>(h)) {
        vx::Circuit out;
        out.append(*op);
        return out;
    }
    std::string msg = "expected a gate or a circuit, got " + py_type_name(h);
    throw nb::type_error(msg.c_str());
}

// Appends a gate, circuit, measurement or program to `dst` without an intermediate copy.
// Gates come first: appending them one by one is what loops do most.
inline void append_object(vx::Circuit& dst, nb::handle h) {
    // Objects of exactly one of the SDK's types go straight to their case below; anything
    // else (subclasses, foreign objects) takes nanobind's checks in order.
    PyTypeObject* t = Py_TYPE(h.ptr());
    const bool exact = t == exact_type<vx::Op>() || t == exact_type<vx::Circuit>() ||
                       t == exact_type<vx::Measurement>() || t == exact_type<vx::Program>();
    auto is = [&](PyTypeObject* tp, auto check) { return exact ? t == tp : check(); };
    if (is(exact_type<vx::Op>(), [&] { return nb::isinstance<vx::Op>(h); })) {
        const vx::Op& op = ready_value<vx::Op>(h);
        // A circuit built gate by gate: one allocation for its first 32 gates instead of six
        // doublings, two of which are large enough to make malloc consolidate its free lists.
        if (dst.ops.capacity() == 0) dst.ops.reserve(32);
        dst.append(op);
        return;
    }
    const vx::Circuit* body = nullptr;
    if (is(exact_type<vx::Circuit>(), [&] { return nb::isinstance<vx::Circuit>(h); }))
        body = &ready_value<vx::Circuit>(h);
    else if (!exact || t == exact_type<vx::Measurement>()) {
        if (vx::Measurement* m = value_if<vx::Measurement>(h)) body = &m->ops;
    }
    if (!body && (!exact || t == exact_type<vx::Program>())) {
        if (vx::Program* p = value_if<vx::Program>(h)) body = &p->body;
    }
    if (body) {
        // A long append polls for signals: a handler it runs may neither change what is read
        // nor what is written (the append's own copy of this circuit, when it must grow).
        const InUse reading(body->readers.n), writing(dst.readers.n);
        dst.append(*body);
        return;
    }
    std::string msg = "expected a gate, circuit, measurement or program, got " + py_type_name(h);
    throw nb::type_error(msg.c_str());
}

}  // namespace vxb
