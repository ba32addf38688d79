// C++ vectors <-> numpy arrays (float64 and complex128, one or two dimensions). Arrays handed
// to Python own their data (a moved vector kept alive by a capsule); arrays read from Python
// are copied. Included by bind/common.hpp.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/guards.hpp"
#include "bind/pyapi.hpp"
#include "core/interrupt.hpp"

namespace vxb {

namespace nb = nanobind;

// A numpy array of one and of two dimensions, as the bindings return them.
template <class T>
using NumpyVec = nb::ndarray<nb::numpy, T, nb::ndim<1>>;
template <class T>
using NumpyMat = nb::ndarray<nb::numpy, T, nb::ndim<2>>;

// The vector moved into a heap block that a capsule frees: numpy owns it from then on.
template <class T>
inline std::pair<T*, nb::capsule> owned_buffer(std::vector<T>&& v) {
    std::unique_ptr<std::vector<T>> owned(new std::vector<T>(std::move(v)));
    if (owned->empty()) owned->reserve(1);  // a real pointer even for an empty array
    // Owned here until the capsule exists: a capsule that cannot be allocated frees nothing.
    nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    T* data = owned.release()->data();
    return {data, std::move(owner)};
}

// A new 1-D numpy array holding v (float64 for double, complex128 for std::complex<double>).
template <class T>
inline NumpyVec<T> to_numpy(std::vector<T> v) {
    const size_t n = v.size();
    auto [data, owner] = owned_buffer(std::move(v));
    return NumpyVec<T>(data, {n}, owner);
}

// A new rows x cols numpy array from v in row-major order (v.size() == rows * cols).
template <class T>
inline NumpyMat<T> to_numpy(std::vector<T> v, size_t rows, size_t cols) {
    auto [data, owner] = owned_buffer(std::move(v));
    return NumpyMat<T>(data, {rows, cols}, owner);
}

// numpy.ascontiguousarray(h, dtype) for T's dtype (float64 or complex128).
template <class T>
inline nb::object contiguous_array(nb::handle h) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object dtype = np.attr(std::is_same_v<T, double> ? "float64" : "complex128");
    return np.attr("ascontiguousarray")(h, nb::arg("dtype") = dtype);
}

// The entries of a 1-D array read as T, in pieces with a look for signals between them: an
// array of millions takes a good part of a second to copy.
template <class T, class Array>
inline void read_in_pieces(const Array& a, std::vector<T>& out) {
    auto view = a.view();
    std::vector<T> read;
    vx::sim::reserve_big(read, a.shape(0));
    for (size_t lo = 0; lo < a.shape(0); lo += vx::kPollPiece) {
        if (lo > 0) check_signals();
        const size_t hi = std::min<size_t>(a.shape(0), lo + vx::kPollPiece);
        for (size_t i = lo; i < hi; ++i) read.push_back(T(view(i)));
    }
    out = std::move(read);
}

// True, with `out` filled, when h already is a 1-D numpy array of T's dtype (any strides), or
// a float64 one for complex T (widened exactly, as numpy's conversion would): read without
// conversion or numpy call. False, `out` untouched, for anything else.
template <class T>
inline bool try_numpy_values(nb::handle h, std::vector<T>& out) {
    nb::ndarray<const T, nb::ndim<1>, nb::device::cpu> a;
    if (nb::try_cast(h, a, false)) {
        read_in_pieces(a, out);
        return true;
    }
    if constexpr (std::is_same_v<T, std::complex<double>>) {
        nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> real;
        if (nb::try_cast(h, real, false)) {
            read_in_pieces(real, out);
            return true;
        }
    }
    return false;
}

// The kind of numpy.asarray(h)'s dtype ('b', 'i', 'u', 'f', 'c', 'O', ...), read from the
// base-class view: an ndarray subclass's own `dtype` may say anything.
inline char dtype_kind(nb::handle h) {
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(h);
    const std::string kind = utf8_text(arr.attr("dtype").attr("kind"));
    return kind.empty() ? '?' : kind[0];
}

// The values of an array-like (list, tuple, numpy array of any real dtype), converted as
// numpy.asarray(h, float64/complex128) does, flattened to one dimension; an array already of
// T's dtype and one dimension is read without a numpy call.
template <class T>
inline std::vector<T> numpy_values(nb::handle h) {
    std::vector<T> out;
    if (try_numpy_values(h, out)) return out;
    nb::object arr = contiguous_array<T>(h).attr("reshape")(-1);
    auto a = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig>>(arr);
    return vx::copied_in_pieces(a.data(), a.shape(0));
}

// As numpy_values, but the array-like must have exactly one dimension: ValueError
// "<what> must be one-dimensional" otherwise.
template <class T>
inline std::vector<T> numpy_vector(nb::handle h, const char* what) {
    nb::object arr = contiguous_array<T>(h);
    if (nb::cast<int>(arr.attr("ndim")) != 1) {
        const std::string msg = std::string(what) + " must be one-dimensional";
        throw nb::value_error(msg.c_str());
    }
    auto a = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig>>(arr);
    return vx::copied_in_pieces(a.data(), a.shape(0));
}

// An ndarray subclass may override `shape`, `ndim` and `len()` with its own code, which then
// says nothing about the data numpy (and so this layer) reads from it. Where a module reads
// any of them for its checks or messages, this refuses, with ValueError naming `what`, a
// subclass whose answers differ from the data's own dimensions. Other objects pass: they are
// read through numpy, which sizes them from their data.
inline void check_reported_shape(nb::handle h, const char* what) {
    nb::object ndarray = nb::module_::import_("numpy").attr("ndarray");
    if (h.type().is(ndarray) || !PyObject_TypeCheck(h.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr())))
        return;
    // The data's dimensions, from ndarray's own descriptor rather than the subclass's.
    nb::object actual = ndarray.attr("shape").attr("__get__")(h);
    const Py_ssize_t ndim = PyTuple_GET_SIZE(actual.ptr());
    nb::object shape = nb::getattr(h, "shape"), nd = nb::getattr(h, "ndim");
    // Plain ints and a plain tuple of them: an object that merely compares equal could answer
    // anything when the module reads it.
    bool agrees = PyTuple_CheckExact(shape.ptr()) && PyLong_CheckExact(nd.ptr()) && compare(shape, actual, Py_EQ) &&
                  compare(nd, nb::int_(ndim), Py_EQ);
    for (Py_ssize_t i = 0; agrees && i < ndim; ++i) agrees = PyLong_CheckExact(PyTuple_GET_ITEM(shape.ptr(), i));
    if (agrees && ndim > 0) agrees = length(h) == nb::cast<Py_ssize_t>(actual[0]);
    if (agrees) return;
    const std::string msg = std::string(what) + " is an ndarray subclass whose shape, ndim or len() (shape " +
                            repr_text(shape) + ", ndim " + repr_text(nd) + ") differs from its data's shape " +
                            repr_text(actual);
    throw nb::value_error(msg.c_str());
}

// A matrix read from Python, row-major.
template <class T>
struct Matrix {
    std::vector<T> data;
    size_t rows = 0, cols = 0;
    T& operator()(size_t i, size_t j) { return data[i * cols + j]; }
    const T& operator()(size_t i, size_t j) const { return data[i * cols + j]; }
};

// True, with `out` filled, when h already is a 2-D numpy array of T's dtype (any strides).
template <class T>
inline bool try_numpy_matrix(nb::handle h, Matrix<T>& out) {
    nb::ndarray<const T, nb::ndim<2>, nb::device::cpu> a;
    if (!nb::try_cast(h, a, false)) return false;
    auto view = a.view();
    out.rows = a.shape(0);
    out.cols = a.shape(1);
    out.data.resize(out.rows * out.cols);
    for (size_t i = 0; i < out.rows; ++i)
        for (size_t j = 0; j < out.cols; ++j) out(i, j) = view(i, j);
    return true;
}

// A two-dimensional array-like as a row-major matrix: ValueError
// "<what> must be two-dimensional" for any other number of dimensions.
template <class T>
inline Matrix<T> numpy_matrix(nb::handle h, const char* what) {
    nb::object arr = contiguous_array<T>(h);
    if (nb::cast<int>(arr.attr("ndim")) != 2) {
        const std::string msg = std::string(what) + " must be two-dimensional";
        throw nb::value_error(msg.c_str());
    }
    auto a = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig>>(arr);
    Matrix<T> m;
    m.rows = a.shape(0);
    m.cols = a.shape(1);
    m.data.assign(a.data(), a.data() + m.rows * m.cols);
    return m;
}

// Rows of ints as a Python list of lists (bit lists, index lists).
inline nb::list int_lists(const std::vector<std::vector<int>>& rows) {
    nb::list out = nb::steal<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))).release());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        nb::list l = nb::steal<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(row.size()))).release());
        for (std::size_t j = 0; j < row.size(); ++j)
            PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(j), checked(PyLong_FromLong(row[j])).release().ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), l.release().ptr());
    }
    return out;
}

}  // namespace vxb
