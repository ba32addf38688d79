// Thin wrappers over Python's C API for the bindings: every call that can fail is checked
// and a failure becomes nb::python_error, so the Python exception passes through unchanged.
// Included by bind/common.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace vxb {

namespace nb = nanobind;

// A new reference from a C-API call, or the pending Python exception thrown.
inline nb::object checked(PyObject* r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new empty list / dict; MemoryError when it cannot be allocated (nanobind's default
// constructors leave a null object behind, which the next append would dereference).
inline nb::list new_list() { return nb::steal<nb::list>(checked(PyList_New(0)).release()); }
inline nb::dict new_dict() { return nb::steal<nb::dict>(checked(PyDict_New()).release()); }

// The UTF-8 text of a str (a subclass too); nothing when it holds what UTF-8 cannot (lone
// surrogates).
inline std::optional<std::string> utf8_if(nb::handle s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<std::size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}

// The UTF-8 text of a str, for messages and parsing: what UTF-8 cannot hold written as Python's
// backslash escapes, so that no str fails to convert.
inline std::string utf8_text(nb::handle s) {
    if (std::optional<std::string> t = utf8_if(s)) return std::move(*t);
    nb::object b = checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Name of a Python object's type, as Python prints it ("int", "bool", "NoneType"): the type's
// own name, which a metaclass's `__name__` attribute cannot replace.
inline std::string py_type_name(nb::handle h) { return utf8_text(checked(PyType_GetName(Py_TYPE(h.ptr())))); }

// repr(h) and str(h) as message text: the whole of what Python would print.
inline std::string repr_text(nb::handle h) { return utf8_text(checked(PyObject_Repr(h.ptr()))); }
inline std::string str_text(nb::handle h) { return utf8_text(checked(PyObject_Str(h.ptr()))); }

// A str one byte per character, as Python counts them: ASCII characters kept, any other as
// `other` (for texts of digits or bits, where only ASCII characters mean anything).
inline std::string ascii_chars(nb::handle s, char other) {
    if (PyUnicode_READY(s.ptr()) < 0) throw nb::python_error();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    std::string out(static_cast<std::size_t>(n), other);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128) out[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return out;
}

// Raises a Python exception of `type` with `msg` (for types nanobind has no C++ class for).
[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

// Issues a warning of `category` attributed to the caller's line; a filter that turns it
// into an error raises that error.
inline void warn(PyObject* category, const std::string& msg) {
    if (PyErr_WarnEx(category, msg.c_str(), 1) < 0) throw nb::python_error();
}

// bool(h), with the object's own __bool__/__len__ errors passing through.
inline bool truthy(nb::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// len(h).
inline Py_ssize_t length(nb::handle h) {
    const Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// `a <op> b` taken as a truth value (op: Py_LT, Py_EQ, ...), as an `if` in Python would:
// no identity shortcut, so an object unequal to itself (NaN) compares as Python says.
inline bool compare(nb::handle a, nb::handle b, int op) {
    return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// a < b.
inline bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

// Python arithmetic on any objects: a + b, a - b, a * b, a / b, a ** b.
inline nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object truediv(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object power(nb::handle a, nb::handle b) {
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// seq[i] as the caller's sequence answers it (negative i counts from the end).
inline nb::object getitem(nb::handle seq, Py_ssize_t i) {
    nb::object idx = checked(PyLong_FromSsize_t(i));
    return checked(PyObject_GetItem(seq.ptr(), idx.ptr()));
}

// seq[:stop], with Python's slicing rules for whatever `stop` is.
inline nb::object head(nb::handle seq, nb::handle stop) {
    nb::object sl = checked(PySlice_New(Py_None, stop.ptr(), Py_None));
    return checked(PyObject_GetItem(seq.ptr(), sl.ptr()));
}

// item in seq.
inline bool contains(nb::handle seq, nb::handle item) {
    const int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// d[name] of a dict, or a null object when it holds no such key. A key whose comparison raises
// passes its error through: PyDict_GetItemString would swallow it and the name look absent.
inline nb::object dict_item(nb::handle d, const char* name) {
    nb::object key = checked(PyUnicode_FromString(name));
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

// list(h): a new list of any iterable's items.
inline nb::list as_list(nb::handle h) { return nb::steal<nb::list>(checked(PySequence_List(h.ptr())).release()); }

// After a conversion of a caller's value failed: a TypeError it raised is cleared, for the
// caller to raise its own message; anything else (KeyboardInterrupt, SystemExit, MemoryError, an
// error of the object's own) is thrown unchanged.
inline void take_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
}

// float(h), with Python's own error for what has no float value.
inline double to_double(nb::handle h) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// float(h); TypeError "<what> a real number, got <type>" otherwise (what: "func must return").
inline double to_real(nb::handle h, const std::string& what) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        take_conversion_error();
        const std::string msg = what + " a real number, got " + py_type_name(h);
        throw nb::type_error(msg.c_str());
    }
    return v;
}

// print(*items) through Python's builtins, so redirected stdout and print patches apply.
inline void print_line(auto&&... items) {
    nb::module_::import_("builtins").attr("print")(std::forward<decltype(items)>(items)...);
}

// A register argument: a value without __len__ (one handle, None) becomes a one-element
// list; a value with one is used as it is, not copied.
inline nb::object wrap_register(nb::handle x) {
    if (nb::hasattr(x, "__len__")) return nb::borrow(x);
    nb::list l = new_list();
    l.append(x);
    return l;
}

// `from <module> import *` into `dst`: the module's __all__, or its public names.
inline void star_import(nb::handle dst, const char* module) {
    nb::module_ src = nb::module_::import_(module);
    nb::object names;
    if (nb::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        nb::list pub = new_list();
        for (nb::handle name : nb::borrow<nb::dict>(src.attr("__dict__")).keys()) {
            const std::string s = str_text(name);
            if (!s.empty() && s[0] != '_') pub.append(name);
        }
        names = pub;
    }
    for (nb::handle name : names) dst.attr(name) = src.attr(name);
}

// `from <module> import <name>`: ImportError as Python words it when the name is missing.
inline nb::object import_name(const char* module, const char* name) {
    nb::module_ src = nb::module_::import_(module);
    if (!nb::hasattr(src, name))
        raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return src.attr(name);
}

// `from <module> import a, b, ...` into `dst`.
inline void import_names(nb::handle dst, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) dst.attr(name) = import_name(module, name);
}

// Whether `self`'s class keeps the method `ours` under `name` (a Python subclass may override
// it, and a method that calls another "on the instance" must then call the override).
inline bool own_method(nb::handle self, const char* name, nb::handle ours) {
    nb::object found = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), name));
    return found.is(ours);
}

}  // namespace vxb
