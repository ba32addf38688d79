// veltrix_alg.Singvar.Singvar: variational SVD. The ansatz, the encoded state, the loss and
// its forward differences are plain C++ (alg/singvar); this layer keeps the Python-visible
// contract (argument checks and their messages, numpy in and out) and hands the loss to
// scipy's SLSQP.
#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "alg/singvar.hpp"
#include "bind/common.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vx::alg::singvar::Model;

namespace {

// Holds the Python-visible arrays next to one immutable Model. The model sits behind a shared_ptr
// to const so that svd_train's closures can hold it after the instance is gone, and every method
// reads it without changing it.
struct SVD {
    // parameter stays None from svd_of until svd_init draws the start angles or svd_restore reads
    // them. All three arrays are made read-only before they are stored.
    nb::object matrix, q_matrix, parameter;  // read-only numpy arrays
    int q0 = 0, q1 = 0, depth = 0;
    // The Frobenius norm of the unpadded matrix. The model was encoded with the matrix divided by
    // it, and return_diag multiplies by it to scale back.
    double normal_value = 0.0;
    std::shared_ptr<const Model> model;
};

// Qubits a register needs for `size` rows (or columns): ceil(log2(size)), at least one, so
// that a single row or column still gets a register.
int register_qubits(std::size_t size) {
    // Starts at one qubit and doubles the capacity until it holds size. For size 5: 2 < 5 gives
    // q=2, 4 < 5 gives q=3, 8 >= 5 stops, so 3. Sizes 0, 1 and 2 all give 1.
    int q = 1;
    while ((std::size_t{1} << q) < size) ++q;
    return q;
}

// Changes the flags of the array passed in and returns that same object, not a copy.
nb::object read_only(nb::object arr) {
    arr.attr("setflags")("write"_a = false);
    return arr;
}

// An SVD of `matrix` (numpy.array of the caller's matrix, two-dimensional) with `d` layers, all
// but its start angles.
SVD svd_of(nb::object matrix, int d) {
    nb::module_ np = nb::module_::import_("numpy");
    const vxb::Matrix<double> m = vxb::real_matrix(matrix, "the matrix");
    // Emptiness and finiteness are checked before the norm, so a zero norm can only come from a
    // finite matrix whose entries are all zero.
    if (m.rows == 0 || m.cols == 0) throw nb::value_error("the matrix is empty");
    for (double v : m.data)
        if (!std::isfinite(v)) throw nb::value_error("the matrix has a non-finite entry");
    const double norm = vx::alg::singvar::frobenius_norm(m.data);
    if (norm == 0.0) throw nb::value_error("the matrix is zero: it cannot be normalised");

    // A 3 x 5 matrix gets q0=2 and q1=3.
    const int q0 = register_qubits(m.rows), q1 = register_qubits(m.cols);
    // The object keeps the encoded state; an evaluation adds a working state, its copy out and
    // the real parts: room for four states in all.
    vx::check_state_fits(q0 + q1 + 2);
    const std::size_t R = std::size_t{1} << q0, C = std::size_t{1} << q1;
    // Zero-padded row-major R x C buffer, with entry (r, c) at r*C + c. For 3 x 5, R=4 and C=8,
    // and entry (2, 4) lands at index 20.
    std::vector<double> padded(R * C, 0.0);
    for (std::size_t r = 0; r < m.rows; ++r)
        for (std::size_t c = 0; c < m.cols; ++c) padded[r * C + c] = m(r, c);
    auto model = std::make_shared<const Model>(padded, q0, q1, d, norm);

    // Padding goes only after the last row and column. For 3 x 5 the widths are ((0, 1), (0, 3)),
    // and np.pad fills them with zeros, matching the buffer the model got.
    nb::object widths = nb::make_tuple(nb::make_tuple(0, R - m.rows), nb::make_tuple(0, C - m.cols));
    nb::object q_matrix = np.attr("pad")(matrix, widths);
    return SVD{read_only(matrix), read_only(q_matrix), nb::none(), q0, q1, d, norm, std::move(model)};
}

// An SVD of matrix_in with `depth` layers, all but its start angles: the constructor's checks,
// which a pickled state passes through too.
SVD checked_svd(nb::handle matrix_in, nb::handle depth) {
    nb::object matrix = nb::module_::import_("numpy").attr("array")(matrix_in);
    // ndim is tested before depth, so a one-dimensional input with a bad depth raises TypeError
    // rather than ValueError.
    if (nb::cast<int>(matrix.attr("ndim")) != 2) throw nb::type_error("please input data with 2 dimension !");
    // Membership by equality, as `depth in [2, ..., 10]` tests it: 2.0 stands for 2.
    nb::list depths = vxb::new_list();
    // A Python list of ints, so that membership uses Python equality, as `in` would. A depth of
    // 4.0 or True-like objects equal to an int pass.
    for (int k = 2; k <= 10; ++k) depths.append(k);
    if (!vxb::contains(depths, depth)) throw nb::value_error("please input integer number in 2~10 !");
    int d = 2;
    while (d < 10 && !vxb::compare(depths[d - 2], depth, Py_EQ)) ++d;
    return svd_of(matrix, d);
}

void svd_init(nb::pointer_and_handle<SVD> self, nb::handle matrix_in, nb::handle depth) {
    // All constructor checks run before the random draw, so a rejected call consumes nothing from
    // numpy's global generator.
    SVD svd = checked_svd(matrix_in, depth);
    // Start angles uniform in [0, pi/2), from numpy's global generator.
    nb::object draws = nb::module_::import_("numpy").attr("random").attr("random")(svd.model->nangles());
    svd.parameter = read_only(vxb::mul(nb::float_(0.5 * std::numbers::pi), draws));
    vxb::place(self, std::move(svd));
}

// A pickled SVD: (matrix, layers, start angles), the angles as many as the constructor draws,
// real and in [0, pi/2] as its draws are.
SVD svd_restore(nb::handle state) {
    // The state must be a three-item tuple: matrix, depth and start angles.
    nb::tuple items = vxb::state_items(state, 3, "SVD");
    SVD svd = checked_svd(items[0], items[1]);
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(items[2]);
    const char kind = vxb::dtype_kind(arr);
    // Only float, signed and unsigned integer dtypes pass. Complex, bool and object arrays are
    // rejected here.
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw nb::type_error("the start angles must be real numbers");
    const std::vector<double> angles = vxb::numpy_vector<double>(arr, "the start angles");
    if (angles.size() != svd.model->nangles()) throw nb::value_error("the start angles do not fit the matrix and depth");
    // The negated test also rejects NaN, for which both comparisons are false. The closed upper
    // bound admits pi/2, which the constructor's draws never reach.
    for (double a : angles)
        if (!(a >= 0.0 && a <= 0.5 * std::numbers::pi)) throw nb::value_error("the start angles must lie in [0, pi/2]");
    // Stores a fresh float array built from the checked values, not the caller's object.
    svd.parameter = read_only(nb::cast(vxb::to_numpy(angles)));
    return svd;
}

// The first `need` entries of an angle vector (a one-dimensional array-like); entries beyond
// are ignored, too few raise IndexError.
std::vector<double> angles_of(nb::handle v, std::size_t need, const char* what) {
    // None is rejected first, with a message naming the argument, before any conversion is tried.
    if (v.is_none()) {
        const std::string msg = std::string(what) + " must be an angle vector, got None";
        throw nb::type_error(msg.c_str());
    }
    std::vector<double> a = vxb::numpy_vector<double>(v, what);
    // Too few angles raise IndexError, as indexing past the end of a Python sequence would.
    if (a.size() < need) {
        const std::string msg = std::string(what) + " needs at least " + std::to_string(need) +
                                " angles, got " + std::to_string(a.size());
        throw nb::index_error(msg.c_str());
    }
    // Extra entries are dropped before the finiteness check, so a NaN beyond the first need
    // entries is ignored.
    a.resize(need);
    for (double x : a)
        if (!std::isfinite(x)) throw nb::value_error("angles must be finite");
    return a;
}

vx::Circuit svd_cir(const SVD& self, nb::handle qlist, nb::handle para) {
    const std::vector<int> qubits = vxb::to_register(qlist);
    // Uses one angle per qubit per layer: three qubits at depth 8 read the first 24 entries of
    // para.
    const std::vector<double> a = angles_of(para, qubits.size() * self.depth, "para");
    return vx::alg::singvar::register_circuit(qubits, a.data(), self.depth);
}

// The real parts of the trained state as a 2^q1 x 2^q0 array (row value r in column r).
std::vector<double> phase_of(const SVD& self, const std::vector<double>& a, double scale) {
    std::vector<vx::cplx> s;
    {
        // The simulation runs without the GIL, so other Python threads proceed meanwhile. `a` is
        // owned by the caller's frame and outlives the call.
        nb::gil_scoped_release release;
        s = self.model->state(a.data());
    }
    std::vector<double> out(s.size());
    // scale is 1 for loss and normal_value for return_diag. Only real parts are kept.
    for (std::size_t k = 0; k < s.size(); ++k) out[k] = scale * s[k].real();
    return out;
}

nb::object svd_loss(const SVD& self, nb::handle ls, nb::handle return_type) {
    const std::vector<double> a = angles_of(ls, self.model->nangles(), "ls");
    // Any truthy return_type, not only True, selects the float loss.
    if (vxb::truthy(return_type)) {
        double l;
        {
            nb::gil_scoped_release release;
            l = self.model->loss(a.data());
        }
        return nb::float_(l);
    }
    // Rows follow the column register and columns the row register, so a 2 x 3-qubit problem gives
    // an 8 x 4 array, indexed [c][r].
    const std::size_t rows = std::size_t{1} << self.q1, cols = std::size_t{1} << self.q0;
    nb::object phase = nb::cast(vxb::to_numpy(phase_of(self, a, 1.0), rows, cols));
    nb::module_ np = nb::module_::import_("numpy");
    // argmax over the flattened array gives a flat index c * 2**q0 + r. In an 8 x 4 phase, index 9
    // is c=2, r=1, and max_eig's max_index % 2**q0 recovers r=1.
    return nb::make_tuple(phase, np.attr("argmax")(np.attr("abs")(phase)));
}

nb::object svd_train(const SVD& self) {
    // The shared_ptr is copied into both closures, so scipy's callbacks keep the model alive on
    // their own.
    std::shared_ptr<const Model> model = self.model;
    const std::size_t n = model->nangles();
    // Unlike angles_of, this demands exactly n values: the optimiser always passes full vectors.
    auto read = [n](nb::handle x) {
        std::vector<double> a = vxb::numpy_values<double>(x);
        if (a.size() != n) throw nb::value_error("the optimiser passed an angle vector of the wrong length");
        return a;
    };
    nb::object fun = nb::cpp_function(
        [model, read](nb::handle x) {
            const std::vector<double> a = read(x);
            nb::gil_scoped_release release;
            return model->loss(a.data());
        },
        "x"_a);
    // The forward differences SLSQP would take itself (absolute step sqrt(eps)), in one call.
    nb::object jac = nb::cpp_function(
        [model, read](nb::handle x) {
            const std::vector<double> a = read(x);
            std::vector<double> g;
            {
                nb::gil_scoped_release release;
                // The step is sqrt(2**-52), about 1.49e-8. All n differences are computed in one
                // GIL-free call instead of n + 1 separate calls from scipy.
                g = model->loss_forward_differences(a, std::sqrt(std::numeric_limits<double>::epsilon()));
            }
            return vxb::to_numpy(std::move(g));
        },
        "x"_a);
    nb::object minimize = nb::module_::import_("scipy.optimize").attr("minimize");
    // x0 is the stored start angles. The result is returned and never written back, so repeated
    // calls start from the same point.
    nb::object res = minimize(fun, "x0"_a = self.parameter, "method"_a = "SLSQP", "jac"_a = jac, "tol"_a = 1e-10);
    return res.attr("x");
}

nb::object svd_return_diag(const SVD& self, nb::handle par) {
    const std::vector<double> a = angles_of(par, self.model->nangles(), "par");
    const std::size_t rows = std::size_t{1} << self.q1, cols = std::size_t{1} << self.q0;
    std::vector<double> d = phase_of(self, a, self.normal_value);
    // Absolute values, so the singular-value estimates on the diagonal are non-negative whatever
    // the encoding's sign.
    for (double& v : d) v = std::fabs(v);
    return nb::cast(vxb::to_numpy(std::move(d), rows, cols));
}

nb::object svd_max_eig(const SVD& self, nb::handle return_mat, nb::handle par, nb::handle max_index) {
    // The basis state: max_index % 2**q0 in binary, as Python's "{:b}" writes it; a
    // register reads its own number of digits from the end.
    nb::object ss = vxb::checked(PyNumber_Remainder(max_index.ptr(), nb::int_(1LL << self.q0).ptr()));
    const std::string bits = vxb::ascii_chars(nb::str("{:b}").attr("format")(ss), '?');
    // Bit j of the basis state is the j-th digit from the end. For ss=5 ("101") and q=2, the
    // digits read are '1' and '0', giving b=1. Digits short of q leave the high bits zero.
    auto basis = [&bits](int q) {
        std::size_t b = 0;
        for (int j = 0; j < q && j < static_cast<int>(bits.size()); ++j)
            if (bits[bits.size() - 1 - j] == '1') b |= std::size_t{1} << j;
        return b;
    };
    const int d = self.depth;
    int q, offset;
    // return_mat is compared by Python equality with the strings "0" and "1". The right register's
    // angles start after the row register's q0 * depth.
    if (vxb::compare(return_mat, nb::str("0"), Py_EQ)) {
        q = self.q0;
        offset = 0;
    } else if (vxb::compare(return_mat, nb::str("1"), Py_EQ)) {
        q = self.q1;
        offset = self.q0 * d;
    } else {
        // Any other return_mat returns None before par is examined, so a missing par is not
        // reported then.
        return nb::none();
    }
    if (par.is_none()) throw nb::type_error("max_eig needs the trained angle vector as par");
    // Only the chosen register's block is sliced from par: '0' needs the first q0 * d angles.
    std::vector<double> a = angles_of(par, static_cast<std::size_t>(offset + q * d), "par");
    std::vector<double> v;
    {
        nb::gil_scoped_release release;
        v = vx::alg::singvar::singular_vector(q, basis(q), a.data() + offset, d);
    }
    return nb::cast(vxb::to_numpy(std::move(v)));
}

constexpr const char* kClassDoc = R"(Variational singular value decomposition of a real matrix.

The matrix, zero-padded to power-of-two sides and divided by its Frobenius norm, is
amplitude-encoded on a row register and a column register; each register gets a trainable
circuit of RY layers and an open controlled-X ladder, and SLSQP turns the angles until the
encoded matrix is diagonal.

Args:
    matrix_in: a real two-dimensional matrix (anything numpy.array makes two-dimensional).
    depth: layers of each register's circuit, an integer from 2 to 10 (default 8).

Raises:
    TypeError: "please input data with 2 dimension !" for input that is not two-dimensional;
        after the depth check, also for complex or non-numeric entries.
    ValueError: "please input integer number in 2~10 !" for another depth; after the type
        checks, also for an empty, zero or non-finite matrix.

Attributes (read-only, fixed at construction):
    matrix: numpy.array(matrix_in), not padded.
    q0, q1: qubits of the row and column registers, ceil(log2(rows)) and ceil(log2(columns)),
        at least 1 each.
    q_matrix: matrix with zero rows and columns appended up to 2**q0 x 2**q1.
    normal_value: the Frobenius norm of matrix.
    iter_depth: depth.
    parameter: (q0 + q1) * depth start angles, uniform in [0, pi/2) from numpy's global
        generator. Angle vectors hold the row register's q0 * depth angles first, then the
        column register's; within a register of n qubits, entry j + n * i drives qubit j in
        layer i.

Methods:
    cir(qlist, para): the trainable circuit of one register.
    loss(ls, return_type=True): the probability off the diagonal, or (phase, index).
    Singvar_min(): trained angles, from parameter by SLSQP (tol=1e-10).
    return_diag(par): singular-value estimates on the main diagonal.
    max_eig(return_mat='0', par=None, max_index=0): a left ('0') or right ('1') singular vector.

Example:
    >>> import numpy as np
    >>> from veltrix_alg import Singvar
    >>> matrix = np.random.random(64).reshape([8, 8])
    >>> par = Singvar.SVD(matrix_in=matrix).Singvar_min()
    >>> values = np.diagonal(Singvar.SVD(matrix_in=matrix).return_diag(par))
    >>> print(np.sort(values)[::-1])
    >>> print(np.linalg.svd(matrix)[1])
    >>> u = Singvar.SVD(matrix_in=matrix).max_eig('0', par, 0)
    >>> v = Singvar.SVD(matrix_in=matrix).max_eig('1', par, 0)
)";

}  // namespace

NB_MODULE(Singvar, m) {
    // The SDK requirement and module setup run before any import or class registration.
    vxb::require_sdk();
    vxb::init_module();
    m.doc() = "Variational singular value decomposition (class SVD).";

    // The names the module offers besides SVD, in import order.
    m.attr("np") = nb::module_::import_("numpy");
    vxb::import_names(m, "veltrix3.core", {"CPUQVM", "QCircuit", "QProg", "RY", "X"});
    vxb::import_names(m, "scipy.optimize", {"minimize"});
    vxb::import_names(m, "veltrix3.quantum_info", {"StateVector"});
    vxb::star_import(m, "veltrix_alg.plugin");
    vxb::import_names(m, "veltrix3.core", {"Encode"});

    // Every argument accepts None so that the C++ functions can raise the module's own messages
    // for it, instead of nanobind rejecting it first.
    nb::class_<SVD>(m, "SVD", kClassDoc)
        .def("__init__", &svd_init, "matrix_in"_a.none() = nb::none(), "depth"_a.none() = 8,
             "Encode the matrix and draw the start angles (see the class docstring).")
        .def_prop_ro("matrix", [](const SVD& s) { return s.matrix; }, "numpy.array(matrix_in), not padded.")
        .def_prop_ro("q0", [](const SVD& s) { return s.q0; }, "Qubits of the row register.")
        .def_prop_ro("q1", [](const SVD& s) { return s.q1; }, "Qubits of the column register.")
        .def_prop_ro("q_matrix", [](const SVD& s) { return s.q_matrix; },
                     "The matrix zero-padded to 2**q0 x 2**q1.")
        .def_prop_ro("normal_value", [](const SVD& s) { return s.normal_value; },
                     "Frobenius norm of the matrix.")
        .def_prop_ro("iter_depth", [](const SVD& s) { return s.depth; }, "Layers of each register's circuit.")
        .def_prop_ro("parameter", [](const SVD& s) { return s.parameter; },
                     "Start angles of the training, uniform in [0, pi/2).")
        .def("cir", &svd_cir, "qlist"_a.none(), "para"_a.none(),
             nb::sig("def cir(self, qlist, para) -> veltrix3.core.QCircuit"),
             "The trainable circuit of a register: per layer i, RY(para[j + n*i]) on qlist[j] for\n"
             "every qubit j, then X on qlist[j+1] controlled by qlist[j] for j < n-1. Uses the\n"
             "first len(qlist) * iter_depth angles of para (IndexError when there are fewer).")
        .def("loss", &svd_loss, "ls"_a.none(), "return_type"_a.none() = true,
             "Encode the matrix, apply both register circuits with the angles ls (the first\n"
             "(q0 + q1) * iter_depth entries are used).\n\n"
             "return_type true: 1 minus the probability of equal row and column values, a float.\n"
             "Otherwise: (phase, index), phase the real amplitudes as a 2**q1 x 2**q0 array\n"
             "(entry [c][r] for row value r and column value c) and index numpy.argmax(abs(phase)).")
        .def("Singvar_min", &svd_train,
             "Train the angles from parameter with scipy's SLSQP (tol=1e-10) and return them;\n"
             "nothing is stored, so every call starts from parameter again.")
        .def("return_diag", &svd_return_diag, "par"_a.none(),
             "abs(normal_value * phase) for the angles par: a 2**q1 x 2**q0 array whose main\n"
             "diagonal holds the singular-value estimates in register order.")
        .def("max_eig", &svd_max_eig, "return_mat"_a.none() = "0", "par"_a.none() = nb::none(),
             "max_index"_a.none() = 0,
             "The inverse of one register's circuit (angles par) applied to basis state\n"
             "max_index % 2**q0: for return_mat '0' the left singular vector (2**q0 values), for\n"
             "'1' the right one (2**q1 values, the low q1 bits of the state). Any other\n"
             "return_mat gives None; without par, TypeError.");

    // Instances pickle and copy with their state.
    vxb::def_pickle<SVD>(
        m.attr("SVD"), [](const SVD& s) { return nb::make_tuple(s.matrix, s.depth, s.parameter); },
        &svd_restore);
}
