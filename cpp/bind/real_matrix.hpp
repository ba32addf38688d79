// A real matrix argument: what numpy.array made of a caller's data, read as float64 values.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bind/arrays.hpp"
#include "bind/common.hpp"
#include "bind/pyapi.hpp"

namespace vxb {

namespace nb = nanobind;

// The entries of a two-dimensional numpy array `arr` as a row-major float64 matrix. Booleans,
// integers and floats are taken as they are, objects by their float value; complex entries
// (complex dtype or complex objects) and anything without a float value raise TypeError
// "<what> must be real, got complex entries" / "<what> must hold real numbers, got <type>".
inline Matrix<double> real_matrix(nb::handle arr, const std::string& what) {
    nb::object dtype = arr.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return numpy_matrix<double>(arr, what.c_str());
    const std::string complex_msg = what + " must be real, got complex entries";
    if (kind == "c") throw nb::type_error(complex_msg.c_str());
    if (kind != "O") {
        const std::string msg = what + " must hold real numbers, got dtype " +
                                nb::borrow<nb::str>(checked(PyObject_Str(dtype.ptr()))).c_str();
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
            PyErr_Clear();
            const std::string msg = what + " must hold real numbers, got " + py_type_name(item);
            throw nb::type_error(msg.c_str());
        }
        m.data.push_back(v);
    }
    return m;
}

}  // namespace vxb
