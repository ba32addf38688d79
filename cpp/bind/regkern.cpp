// veltrix_alg.Regkern.Regkern: support vector regression with a two-qubit fidelity kernel.
// The encoding circuits and the kernel matrix are computed in cpp/alg/regkern; scaling, PCA,
// the regressor and the figure are scikit-learn's and matplotlib's, called from here.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "alg/parallel.hpp"
#include "alg/regkern.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rk = vx::alg::regkern;

namespace {

nb::handle g_module;
// The class's own dist and cir_real: a subclass that replaces either gets its kernel cell by
// cell through its own methods.
nb::handle g_dist;
nb::handle g_cir_real;

nb::object global(const char* name) { return g_module.attr(name); }

// The first two entries of a feature vector, read with its own indexing.
std::array<double, 2> two_angles(nb::handle v) {
    return {vxb::to_angle(vxb::getitem(v, 0)), vxb::to_angle(vxb::getitem(v, 1))};
}

vx::Circuit cir_real(nb::handle qb, nb::handle cs) {
    const std::vector<int> q = vxb::to_register(qb);
    std::vector<double> angles;
    const std::size_t n = q.size();
    if (n >= 2) {
        angles.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            angles.push_back(vxb::to_angle(vxb::getitem(cs, static_cast<Py_ssize_t>(i))));
    }
    return rk::cir_real(q, angles);
}

struct Svr {};

// True when `name` of this instance is still the class's own: neither a subclass nor the
// instance's __dict__ replaces it.
bool own_method(nb::handle self, const char* name, nb::handle original) {
    nb::object d = nb::getattr(self, "__dict__", nb::none());
    if (!d.is_none() && vxb::contains(d, nb::str(name))) return false;
    return nb::handle(self.type()).attr(name).is(original);
}

nb::object dist(nb::handle self, nb::handle x, nb::handle y) {
    vxb::value_of<Svr>(self);
    nb::list qv;
    qv.append(0);
    qv.append(1);
    vx::Circuit prog;
    if (own_method(self, "cir_real", g_cir_real)) {
        const std::array<double, 2> a = two_angles(x), b = two_angles(y);
        prog = rk::fidelity_program(a, b);
    } else {
        vxb::append_object(prog, self.attr("cir_real")(qv, x));
        vxb::append_object(prog, self.attr("cir_real")(qv, y).attr("dagger")());
    }
    const std::array<double, 4> p = rk::pair_probabilities(prog);
    nb::dict probs;
    for (std::uint64_t v = 0; v < 4; ++v) probs[nb::str(vx::bitkey::key_of(v, 2).c_str())] = p[v];
    nb::object parsed = global("parse_quantum_result_dict")(probs, qv, "select_max"_a = -1);
    return parsed["00"];
}

nb::object k_kernel(nb::handle self, nb::handle X, nb::handle Y) {
    vxb::value_of<Svr>(self);
    nb::module_ np = nb::module_::import_("numpy");
    const Py_ssize_t nx = vxb::length(X);
    if (!own_method(self, "dist", g_dist) || !own_method(self, "cir_real", g_cir_real)) {
        // A replaced kernel: its own dist for every cell, row by row.
        nb::object matrix = np.attr("zeros")(nb::make_tuple(nx, vxb::length(Y)));
        for (Py_ssize_t i = 0; i < nx; ++i)
            for (Py_ssize_t j = 0; j < vxb::length(Y); ++j)
                matrix[nb::make_tuple(i, j)] =
                    self.attr("dist")(vxb::getitem(X, i), vxb::getitem(Y, j));
        return matrix;
    }
    vxb::check_reported_shape(X, "X");
    vxb::check_reported_shape(Y, "Y");
    const Py_ssize_t ny = vxb::length(Y);
    if (nx == 0 || ny == 0) return np.attr("zeros")(nb::make_tuple(nx, ny));
    const vxb::Matrix<double> A = vxb::numpy_matrix<double>(X, "X");
    const vxb::Matrix<double> B = vxb::numpy_matrix<double>(Y, "Y");
    // The matrix is sized from the data read, whatever len() said.
    if (A.rows == 0 || B.rows == 0) return np.attr("zeros")(nb::make_tuple(A.rows, B.rows));
    const double entries = static_cast<double>(A.rows) * static_cast<double>(B.rows);
    if (entries > (1 << 20))
        vx::check_bytes_fit(static_cast<std::size_t>(std::min(entries * 8.0, 1e19)),
                            "a kernel matrix of " + std::to_string(A.rows) + " x " + std::to_string(B.rows) +
                                " entries");
    if (A.cols < 2 || B.cols < 2) {
        const std::string msg = "the kernel reads two features per sample, got " + std::to_string(std::min(A.cols, B.cols));
        throw nb::index_error(msg.c_str());
    }
    // Both sets as two-column arrays: the kernel reads features 0 and 1 only.
    auto two_cols = [](const vxb::Matrix<double>& M) {
        std::vector<double> out(M.rows * 2);
        for (std::size_t i = 0; i < M.rows; ++i) {
            out[2 * i] = M(i, 0);
            out[2 * i + 1] = M(i, 1);
        }
        return out;
    };
    const std::vector<double> a = two_cols(A), b = two_cols(B);
    std::vector<double> out(A.rows * B.rows);
    // The same samples on both sides (as SVR's fit passes them): the upper triangle, mirrored,
    // so that the matrix is exactly symmetric.
    const bool symmetric = a == b;
    // Rows in pieces of about 0.1 s, the first of about 1e4 cells: Ctrl-C is looked at between them.
    vx::alg::in_timed_pieces(
        0, A.rows, 10000 / B.rows, 0.1,
        [&](std::size_t r0, std::size_t r1) {
            nb::gil_scoped_release release;
            if (symmetric)
                rk::kernel_rows_upper(a.data(), A.rows, 2, r0, r1, out.data());
            else
                rk::kernel_matrix(a.data() + 2 * r0, r1 - r0, b.data(), B.rows, 2, out.data() + r0 * B.rows);
        },
        vxb::check_signals);
    if (symmetric) rk::mirror_upper(out.data(), A.rows);
    return nb::cast(vxb::to_numpy(std::move(out), A.rows, B.rows));
}

// The constructor's first step, and its rule for x: x standardised, where StandardScaler takes
// it (its ValueError or TypeError otherwise).
nb::object standardised(nb::handle x) { return global("StandardScaler")().attr("fit_transform")(x); }

void init(nb::pointer_and_handle<Svr> self, nb::handle x, nb::handle y) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object xs = standardised(x);
    const Py_ssize_t cols = nb::cast<Py_ssize_t>(vxb::getitem(xs.attr("shape"), 1));
    if (cols <= 1) {
        nb::object column = np.attr("zeros")(nb::make_tuple(vxb::length(xs), 2 - cols));
        xs = np.attr("hstack")(nb::make_tuple(xs, column));
    } else {
        xs = global("PCA")("n_components"_a = 2).attr("fit_transform")(xs);
    }
    vxb::place_with_attributes(self, Svr{}, {{"x", xs}, {"y", y}});
}

nb::object fitted(nb::handle self) {
    vxb::value_of<Svr>(self);
    nb::object svr = global("SVR")("kernel"_a = self.attr("k_kernel"), "gamma"_a = 0.1);
    svr.attr("fit")(self.attr("x"), self.attr("y"));
    return svr;
}

nb::tuple get_res(nb::handle self) {
    nb::object svr = fitted(self);
    nb::object y_ppp = svr.attr("predict")(self.attr("x"));
    return nb::make_tuple(y_ppp, self.attr("y"));
}

void show_res(nb::handle self) {
    nb::object np = global("np");
    nb::object svr = fitted(self);
    nb::object x = self.attr("x");
    nb::module_ builtins = nb::module_::import_("builtins");
    // Each grid axis spans its own column.
    auto axis = [&](int c) {
        nb::object col = x[nb::make_tuple(nb::slice{nb::none(), nb::none(), nb::none()}, c)];
        return np.attr("linspace")(builtins.attr("min")(col), builtins.attr("max")(col), 30);
    };
    nb::object x0_test = axis(0), x1_test = axis(1);
    nb::object grid = np.attr("meshgrid")(x0_test, x1_test);
    nb::object X0_test = vxb::getitem(grid, 0), X1_test = vxb::getitem(grid, 1);
    nb::object X_test = np.attr("c_")[nb::make_tuple(X0_test.attr("ravel")(), X1_test.attr("ravel")())];
    nb::object y_pred = svr.attr("predict")(X_test).attr("reshape")(X0_test.attr("shape"));

    nb::object plt = global("plt");
    nb::object fig = plt.attr("figure")("figsize"_a = nb::make_tuple(10, 7));
    nb::object ax = fig.attr("add_subplot")(111, "projection"_a = "3d");
    const nb::slice all{nb::none(), nb::none(), nb::none()};
    ax.attr("scatter")(x[nb::make_tuple(all, 0)], x[nb::make_tuple(all, 1)], self.attr("y"), "color"_a = "darkorange",
                       "label"_a = "data");
    ax.attr("plot_surface")(X0_test, X1_test, y_pred, "color"_a = "navy", "alpha"_a = 0.5,
                            "label"_a = "SVR prediction");
    ax.attr("set_xlabel")("X[:, 0]");
    ax.attr("set_ylabel")("X[:, 1]");
    ax.attr("set_zlabel")("y");
    ax.attr("set_title")("SVR with 2-Dimensional Input");
    plt.attr("show")();
}

}  // namespace

NB_MODULE(Regkern, m) {
    m.doc() =
        "Quantum support vector regression on two-dimensional inputs with a two-qubit fidelity "
        "kernel, fitted by scikit-learn's SVR.\n\n"
        "Run ``python -m veltrix_alg.Regkern`` for a demonstration on random data.";
    vxb::require_sdk();
    vxb::init_module();
    g_module = m;

    nb::module_ core = nb::module_::import_("veltrix3.core");
    for (const char* name : {"CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"}) m.attr(name) = core.attr(name);
    m.attr("np") = nb::module_::import_("numpy");
    vxb::import_names(m, "sklearn.preprocessing", {"StandardScaler"});
    vxb::import_names(m, "sklearn.svm", {"SVR"});
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    vxb::import_names(m, "sklearn.decomposition", {"PCA"});
    vxb::star_import(m, "veltrix_alg.plugin");

    nb::class_<Svr>(
        m, "Quantum_SVR", nb::dynamic_attr(),
        "Support vector regression with a quantum fidelity kernel.\n\n"
        "The features are standardised; one feature gets a zero second column, two or more are "
        "projected on their two leading principal components. The kernel of two samples is "
        "|<psi(y)|psi(x)>|^2, psi(c) the two-qubit state of ``cir_real``.\n\n"
        "Parameters\n----------\n"
        "x : array-like of shape (n_samples, n_features)\n    Training features.\n"
        "y : array-like of shape (n_samples,)\n    Regression targets.\n\n"
        "Attributes\n----------\n"
        "x : numpy.ndarray of shape (n_samples, 2)\n    The conditioned training features.\n"
        "y : object\n    The targets, as passed.\n\n"
        "Methods\n-------\n"
        "cir_real(qb, cs)\n    Encoding circuit of the angles cs on the qubits qb (static).\n"
        "dist(x, y)\n    Kernel value of two feature vectors.\n"
        "k_kernel(X, Y)\n    Kernel matrix between two sets of samples.\n"
        "get_res()\n    Predictions on the training features, and y.\n"
        "show_res()\n    3-D plot of the data and the predicted surface.\n\n"
        "Examples\n--------\n"
        ">>> import numpy as np\n"
        ">>> from veltrix_alg import Regkern\n"
        ">>> if __name__ == \"__main__\":\n"
        "...     n_samples = 100\n"
        "...     n_features = 2\n"
        "...     X = np.random.rand(n_samples, n_features) * 10\n"
        "...     y = 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1])\n"
        "...     Regkern.Quantum_SVR(X, y).show_res()\n")
        .def("__init__", &init, "x"_a.none(), "y"_a.none(), nb::sig("def __init__(self, x, y) -> None"))
        .def_static("cir_real", &cir_real, "qb"_a.none(), "cs"_a.none(),
                    nb::sig("def cir_real(qb, cs) -> veltrix3.core.QCircuit"),
                    "Encoding of the angles cs on the n qubits of qb: H on each, RY(qb[i], cs[i]), "
                    "CZ(qb[0], qb[1]), then RX(qb[i], cs[n - 1 - i]) (3n + 1 gates). Raises "
                    "IndexError when qb has fewer than two qubits or cs fewer than n angles.")
        .def("dist", &dist, "x"_a.none(), "y"_a.none(), nb::sig("def dist(self, x, y) -> float"),
             "Kernel value of two feature vectors (entries 0 and 1 are read): the exact "
             "probability of 00 after the encoding of x and the inverse encoding of y.")
        .def("k_kernel", &k_kernel, "X"_a.none(), "Y"_a.none(),
             nb::sig("def k_kernel(self, X, Y) -> numpy.ndarray"),
             "Kernel matrix of shape (len(X), len(Y)), entry [i][j] = dist(X[i], Y[j]); the "
             "callable kernel given to SVR. When X and Y hold the same samples the matrix is exactly "
             "symmetric (entry [j][i] is entry [i][j]).")
        .def("get_res", &get_res, nb::sig("def get_res(self) -> tuple"),
             "Fits SVR(kernel=self.k_kernel, gamma=0.1) on (x, y) and returns (predictions on x, y).")
        .def("show_res", &show_res, nb::sig("def show_res(self) -> None"),
             "Fits the regressor and shows the training data with the predicted surface over a "
             "30 x 30 grid spanning both columns of x, in a 3-D figure.");
    g_dist = nb::object(m.attr("Quantum_SVR").attr("dist")).release();
    g_cir_real = nb::object(m.attr("Quantum_SVR").attr("cir_real")).release();

    // Instances pickle and copy with their state.
    // x and y live in the instance dictionary: a state whose dictionary lacks either, or holds
    // an x the constructor would refuse, is refused with the constructor's error. (A stored x
    // is the conditioned one, which the constructor's later steps need not take again: one
    // sample of one feature becomes one row of two.)
    vxb::def_pickle_attributes<Svr>(m.attr("Quantum_SVR"), {"x", "y"},
                                    [](const std::vector<nb::object>& v) { standardised(v[0]); });
}
