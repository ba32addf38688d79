// veltrix_alg.QSVM.kerneltrain: the quantum kernel circuit and QuantumKernel_lumora, which fills
// kernel matrices for a classical SVM. The circuits are built and run in cpp/alg/kerneltrain;
// this file keeps the Python contract: argument conversion, the exact messages, the
// replaceable module-level _run_circuit and the eigenvalue clipping through numpy.
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alg/kerneltrain.hpp"
#include "alg/parallel.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace kt = vx::alg::kerneltrain;

namespace {

// The module and its own _run_circuit, kept for the life of the interpreter.
nb::handle g_module;
nb::handle g_run_circuit;

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A count or size argument used as Python's range() would (its TypeError for what has no
// __index__), clamped far beyond any register.
long long int_arg(nb::handle h) { return vxb::index_clamped(h, 1LL << 40); }

// The first n entries of a feature vector, read with the vector's own indexing (its
// IndexError when it is shorter); n < 2 reads nothing, the builder refuses it.
std::vector<double> features(nb::handle v, long long n) {
    std::vector<double> out;
    if (n < 2) return out;
    out.reserve(static_cast<std::size_t>(std::min<long long>(n, 4096)));
    for (long long i = 0; i < n; ++i) out.push_back(vxb::to_angle(vxb::getitem(v, static_cast<Py_ssize_t>(i))));
    return out;
}

vx::Circuit build_circuit(nb::handle qlist, nb::handle n_qbits, nb::handle weights_x, nb::handle weights_y) {
    const long long n = int_arg(n_qbits);
    const std::vector<int> q = vxb::to_register(qlist);
    const std::vector<double> x = features(weights_x, n), y = features(weights_y, n);
    return kt::build_circuit(q, n, x, y);
}

nb::dict counts_dict(const vx::RunResult& r) {
    nb::dict d;
    const int k = static_cast<int>(r.cbits.size());
    for (const auto& [v, c] : r.counts) d[nb::str(vx::bitkey::key_of(v, k).c_str())] = c;
    return d;
}

nb::dict run_circuit(nb::handle n_qbits, nb::handle weights_x, nb::handle weights_y) {
    const int n = vxb::to_qubit_count(n_qbits, "a state", vx::kMaxQubits);
    const std::vector<double> x = features(weights_x, n), y = features(weights_y, n);
    std::vector<int> q(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) q[i] = i;
    vx::Circuit prog = kt::build_circuit(q, n, x, y);
    for (int i : q) prog.append(vx::make_measure(i, i));
    const std::uint64_t seed = vxb::draw_seed();
    vx::RunResult r;
    if (n <= 12) {
        r = vx::run_program(prog, n, kt::kShots, seed);
    } else {
        nb::gil_scoped_release release;
        r = vx::run_program(prog, n, kt::kShots, seed);
    }
    return counts_dict(r);
}

// ---------------------------------------------------------------- QuantumKernel_lumora

// Attributes live in the instance's __dict__, as in a plain class: callers may reassign
// them to anything between calls (and a pickled state may hold anything they could), so
// evaluate checks them as it reads them.
struct Kernel {};

// The batch size rule, the constructor's and evaluate's: a positive count.
long long batch_size_of(nb::handle value, const char* name) {
    const long long batch = int_arg(value);
    if (batch < 1) {
        const std::string msg = std::string(name) + " must be a positive integer, got " + vxb::str_text(value);
        throw nb::value_error(msg.c_str());
    }
    return batch;
}

// The constructor's batch_size: exactly an int, positive.
long long checked_batch_size(nb::handle value) {
    vxb::check_exact_int(value, "batch_size");
    return batch_size_of(value, "batch_size");
}

// The row count, or the column count, of a sample array as numpy reports it (its IndexError
// for a zero-dimensional one).
Py_ssize_t dim(nb::handle arr, Py_ssize_t axis) {
    return nb::cast<Py_ssize_t>(vxb::getitem(arr.attr("shape"), axis));
}

// A sample set (a numpy array) with two dimensions: 1-D input is one sample.
nb::object sample_array(nb::handle v, const char* name) {
    nb::module_ np = numpy();
    nb::object a = nb::borrow(v);
    const int ndim = nb::cast<int>(a.attr("ndim"));
    if (ndim > 2) throw nb::value_error((std::string(name) + " must be a 1D or 2D array").c_str());
    if (ndim == 1) a = np.attr("reshape")(a, nb::make_tuple(-1, vxb::length(a)));
    return a;
}

// The samples as float64 values, row-major; angles must be real.
vxb::Matrix<double> real_rows(nb::handle a, const char* name) {
    if (vxb::dtype_kind(a) == 'c')
        throw nb::type_error((std::string(name) + " must hold real numbers (rotation angles), got complex values").c_str());
    return vxb::numpy_matrix<double>(a, name);
}

bool rows_equal(const vxb::Matrix<double>& X, std::size_t i, const vxb::Matrix<double>& Y, std::size_t j) {
    for (std::size_t c = 0; c < X.cols; ++c)
        if (!(X(i, c) == Y(j, c))) return false;
    return true;
}

// Row i of a sample matrix as the kernel circuit reads it.
std::span<const double> row_of(const vxb::Matrix<double>& M, std::size_t i) { return {&M.data[i * M.cols], M.cols}; }

// Refuses row i when an angle the kernel circuit derives from it is not finite, naming the
// row ("x_vec row 3").
void check_row(const vxb::Matrix<double>& M, std::size_t i, long long n, const char* name) {
    kt::check_angles(row_of(M, i), n, std::string(name) + " row " + std::to_string(i));
}

// True when every angle the kernel circuit derives from row i can be built (finite).
bool row_buildable(const vxb::Matrix<double>& M, std::size_t i, long long n) {
    return kt::angles_finite(row_of(M, i), n);
}

// Value of one entry from a run's counts, guarded as one block: any ordinary error of the
// look-up, the sum or the division gives the floor value; KeyboardInterrupt and other
// non-Exception errors pass through.
nb::object read_entry(nb::handle result, nb::handle key) {
    try {
        nb::object counts = vxb::checked(PyObject_GetItem(result.ptr(), key.ptr()));
        nb::object values = vxb::as_list(result.attr("values")());
        nb::object states = numpy().attr("sum")(values);
        return vxb::truediv(counts, states);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::float_(kt::kFloor);
}

// A read-out that went through but gave no number a kernel can hold (counts summing to 0 give
// 0 / 0 = nan, an infinite count inf) is refused here, naming the pair, rather than left to
// fail later as numpy's "Eigenvalues did not converge" or to come back as a NaN entry.
void check_entry(nb::handle value, nb::handle result, std::size_t i, std::size_t j, bool sym) {
    // Division gives a float (numpy's float64 is one); anything else goes to numpy's assignment
    // into the matrix unread here.
    if (!PyFloat_Check(value.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return;
    std::string shown = vxb::repr_text(result);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    const std::string msg = "_run_circuit returned counts that give no kernel value for x_vec row " +
                            std::to_string(i) + " and " + (sym ? "x_vec" : "y_vec") + " row " + std::to_string(j) +
                            ": the all-zero share of " + shown + " is " +
                            vxb::repr_text(value) +
                            " (counts must be finite and sum to a positive number)";
    throw nb::value_error(msg.c_str());
}

// The caller's replacement of _run_circuit, called once per queued pair in visiting order,
// batch by batch: queue, run, write back.
void fill_by_callback(nb::handle self, nb::handle run, nb::handle kernel, nb::handle xa, nb::handle ya,
                      const vxb::Matrix<double>& X, const vxb::Matrix<double>& Y, bool sym,
                      const std::vector<std::pair<std::size_t, std::size_t>>& pairs, long long batch,
                      nb::handle key) {
    const std::size_t P = pairs.size();
    for (std::size_t idx = 0; idx < P; idx += static_cast<std::size_t>(batch)) {
        const std::size_t stop = std::min(P, idx + static_cast<std::size_t>(batch));
        std::vector<std::pair<nb::object, nb::object>> queued;
        std::vector<std::pair<std::size_t, std::size_t>> where;
        for (std::size_t k = idx; k < stop; ++k) {
            const auto [i, j] = pairs[k];
            if (rows_equal(X, i, Y, j)) {
                kernel[nb::make_tuple(i, j)] = 1;
                if (sym) kernel[nb::make_tuple(j, i)] = 1;
                continue;
            }
            queued.emplace_back(vxb::getitem(xa, static_cast<Py_ssize_t>(i)), vxb::getitem(ya, static_cast<Py_ssize_t>(j)));
            where.emplace_back(i, j);
        }
        std::vector<nb::object> values;
        values.reserve(queued.size());
        for (std::size_t k = 0; k < queued.size(); ++k) {
            nb::object result = run(self.attr("_n_qbits"), queued[k].first, queued[k].second);
            values.push_back(read_entry(result, key));
            check_entry(values.back(), result, where[k].first, where[k].second, sym);
        }
        for (std::size_t k = 0; k < where.size(); ++k) {
            const auto [i, j] = where[k];
            kernel[nb::make_tuple(i, j)] = values[k];
            if (sym) kernel[nb::make_tuple(j, i)] = nb::object(kernel[nb::make_tuple(i, j)]);
        }
    }
}

// The module's own runs: every queued pair simulated in C++ with the GIL released, one seed
// per queued pair drawn in visiting order (the draws of one _run_circuit call per pair), so a
// seeded call gives the same matrix whatever the batch size or thread count.
void fill_native(std::vector<double>& K, std::size_t cols_out, const vxb::Matrix<double>& X,
                 const vxb::Matrix<double>& Y, bool sym, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                 long long n) {
    std::vector<std::pair<std::size_t, std::size_t>> queued;
    queued.reserve(pairs.size());
    for (const auto& [i, j] : pairs) {
        if (rows_equal(X, i, Y, j)) {
            K[i * cols_out + j] = 1.0;
            if (sym) K[j * cols_out + i] = 1.0;
        } else {
            queued.emplace_back(i, j);
        }
    }
    if (queued.empty()) return;
    // A pair whose circuit cannot be built fails before anything runs, the generator advanced
    // by the draws of the pairs before it.
    kt::check_sizes(static_cast<std::size_t>(std::max(n, 0LL)), n, static_cast<std::size_t>(n),
                    static_cast<std::size_t>(n));
    if (X.cols < static_cast<std::size_t>(n)) {
        const std::string msg = "n_qbits is " + std::to_string(n) + " but the samples have " +
                                std::to_string(X.cols) + " features: the kernel circuit reads the first n_qbits "
                                "features of each sample";
        throw nb::index_error(msg.c_str());
    }
    std::vector<char> okx(X.rows), oky(Y.rows);
    for (std::size_t i = 0; i < X.rows; ++i) okx[i] = row_buildable(X, i, n);
    for (std::size_t j = 0; j < Y.rows; ++j) oky[j] = row_buildable(Y, j, n);
    for (std::size_t k = 0; k < queued.size(); ++k) {
        const auto [i, j] = queued[k];
        if (okx[i] && oky[j]) continue;
        vxb::draw_seeds(k);
        check_row(X, i, n, "x_vec");
        check_row(Y, j, n, sym ? "x_vec" : "y_vec");
    }
    const std::vector<std::uint64_t> seeds = vxb::draw_seeds(queued.size());
    std::vector<double> vals(queued.size());
    const kt::PairBatch b{X.data.data(), Y.data.data(), X.cols, n, queued, seeds};
    // Pieces of about 0.1 s, timed (the shots' sampling, not the gates, dominates small
    // registers): Ctrl-C is looked at between them. The first is about 1e5 simulator operations,
    // a few milliseconds even on one thread of a slow build; the pieces then grow to the rate.
    const std::size_t first = static_cast<std::size_t>(std::max(1.0, 1e5 / std::max(1.0, kt::pair_cost(n))));
    vx::alg::in_timed_pieces(
        0, queued.size(), first, 0.1,
        [&](std::size_t lo, std::size_t hi) {
            nb::gil_scoped_release release;
            kt::run_pairs(b, lo, hi, vals.data());
        },
        vxb::check_signals);
    for (std::size_t k = 0; k < queued.size(); ++k) {
        const auto [i, j] = queued[k];
        K[i * cols_out + j] = vals[k];
        if (sym) K[j * cols_out + i] = vals[k];
    }
}

// Negative eigenvalues clipped to zero: U diag(max(0, D)) U^T from numpy's symmetric
// eigen-solver, a real matrix, then averaged with its transpose so that it is exactly
// symmetric (the product alone is not, by a unit in the last place). A matrix with no
// negative eigenvalue is returned as it is. numpy's calls cannot be interrupted: signals are
// looked at right before and after each.
nb::object clip_eigenvalues(nb::object kernel) {
    nb::module_ np = numpy();
    if (dim(kernel, 0) == 0) return kernel;
    vxb::check_signals();
    nb::object eig = np.attr("linalg").attr("eigh")(kernel);
    vxb::check_signals();
    nb::object D = vxb::getitem(eig, 0), U = vxb::getitem(eig, 1);
    if (nb::cast<double>(nb::float_(D.attr("min")())) >= 0.0) return kernel;
    nb::object scaled = vxb::mul(U, np.attr("maximum")(0, D));  // U diag(max(0, D)), column by column
    nb::object clipped = scaled.attr("__matmul__")(U.attr("transpose")());
    vxb::check_signals();
    nb::object sym = vxb::add(clipped, clipped.attr("transpose")());
    vxb::checked(PyNumber_InPlaceMultiply(sym.ptr(), nb::float_(0.5).ptr()));
    return sym;
}

nb::object evaluate(nb::handle self, nb::handle x_vec, nb::handle y_vec) {
    vxb::value_of<Kernel>(self);
    nb::module_ np = numpy();
    // Steps in the order callers may rely on: conversions and shape checks, the key, the
    // batch size, and only then any run.
    nb::object xa = nb::borrow(x_vec), ya = nb::borrow(y_vec);
    if (!nb::isinstance(xa, np.attr("ndarray"))) xa = np.attr("asarray")(xa);
    if (!ya.is_none() && !nb::isinstance(ya, np.attr("ndarray"))) ya = np.attr("asarray")(ya);
    vxb::check_reported_shape(xa, "x_vec");
    if (!ya.is_none()) vxb::check_reported_shape(ya, "y_vec");
    xa = sample_array(xa, "x_vec");
    bool sym = false;
    if (!ya.is_none()) {
        ya = sample_array(ya, "y_vec");
        const Py_ssize_t cx = dim(xa, 1), cy = dim(ya, 1);
        if (cy != cx) {
            const std::string msg = "x_vec and y_vec have incompatible dimensions.\nx_vec has " + std::to_string(cx) +
                                    " dimensions, but y_vec has " + std::to_string(cy) + ".";
            throw nb::value_error(msg.c_str());
        }
        sym = nb::cast<bool>(np.attr("array_equal")(xa, ya));
    } else {
        ya = xa;
        sym = true;
    }
    const std::size_t rows_shown = static_cast<std::size_t>(dim(xa, 0)), cols_shown = static_cast<std::size_t>(dim(ya, 0));

    // The all-zero key "0" * _n_qbits: an integer is needed, as for repeating a string.
    nb::object n_obj = self.attr("_n_qbits");
    if (!vxb::is_index_like(n_obj)) {
        const std::string msg = "can't multiply sequence by non-int of type '" + vxb::py_type_name(n_obj) + "'";
        throw nb::type_error(msg.c_str());
    }
    const long long n = int_arg(n_obj);
    const long long batch = batch_size_of(self.attr("_batch_size"), "_batch_size");

    nb::dict globals = nb::borrow<nb::dict>(g_module.attr("__dict__"));
    if (!globals.contains("_run_circuit")) {
        PyErr_SetString(PyExc_NameError, "name '_run_circuit' is not defined");
        throw nb::python_error();
    }
    nb::object run = globals["_run_circuit"];

    const vxb::Matrix<double> X = real_rows(xa, "x_vec");
    const vxb::Matrix<double> Y = sym && ya.is(xa) ? X : real_rows(ya, "y_vec");
    // Every loop below is sized from the data read, never from what `shape` said before.
    const std::size_t rows = X.rows, cols = Y.rows;
    if (rows != rows_shown || cols != cols_shown || X.cols != Y.cols)
        throw nb::value_error("x_vec or y_vec changed its shape while it was read");
    // The matrix and the work space of its pairs (about 56 bytes an entry), refused before
    // anything is allocated when they cannot fit.
    const double entries = static_cast<double>(rows) * static_cast<double>(cols);
    if (entries > (1 << 20))
        vx::check_bytes_fit(static_cast<std::size_t>(std::min(entries * 56.0, 1e19)),
                            "a kernel matrix of " + std::to_string(rows) + " x " + std::to_string(cols) + " entries");
    // Pairs in row-major order: above the diagonal when symmetric, all of them otherwise.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    pairs.reserve(sym ? rows * (rows ? rows - 1 : 0) / 2 : rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = sym ? i + 1 : 0; j < cols; ++j) pairs.emplace_back(i, j);

    nb::object kernel;
    if (run.is(g_run_circuit)) {
        std::vector<double> K(rows * cols, 0.0);
        if (sym)
            for (std::size_t i = 0; i < rows; ++i) K[i * cols + i] = 1.0;
        fill_native(K, cols, X, Y, sym, pairs, n);
        kernel = nb::cast(vxb::to_numpy(std::move(K), rows, cols));
    } else {
        kernel = np.attr("zeros")(nb::make_tuple(rows, cols));
        if (sym) np.attr("fill_diagonal")(kernel, 1);
        const std::string key(static_cast<std::size_t>(std::max(0LL, std::min(n, 1LL << 20))), '0');
        fill_by_callback(self, run, kernel, xa, ya, X, Y, sym, pairs, batch, nb::str(key.c_str()));
    }
    if (sym) kernel = clip_eigenvalues(std::move(kernel));
    return kernel;
}

}  // namespace

NB_MODULE(kerneltrain, m) {
    m.doc() =
        "Quantum kernel for support vector machines.\n\n"
        "The kernel value of two samples x and y is the probability that every qubit reads 0 "
        "after the feature map of x followed by the inverse feature map of y, estimated from "
        "1024 shots: |<phi(y)|phi(x)>|^2. ``QuantumKernel_lumora(n_qbits=2).evaluate`` is a "
        "callable kernel for scikit-learn's SVC.";
    vxb::require_sdk();
    vxb::init_module();
    vxb::init_seed_source();
    g_module = m;

    m.attr("np") = numpy();
    nb::module_ core = nb::module_::import_("veltrix3.core");
    for (const char* name : {"CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"})
        m.attr(name) = core.attr(name);
    vxb::star_import(m, "veltrix_alg.plugin");

    m.def("_build_circuit", &build_circuit, "qlist"_a.none(), "n_qbits"_a.none(), "weights_x"_a.none(),
          "weights_y"_a.none(),
          nb::sig("def _build_circuit(qlist, n_qbits, weights_x, weights_y) -> veltrix3.core.QCircuit"),
          "The kernel circuit on the first n_qbits handles of qlist: the feature map of weights_x "
          "twice, then the inverse feature map of weights_y twice (8 * n_qbits + 10 gates).\n\n"
          "The feature map of v is, per qubit i, U2(q[i], 0, pi) and U1(q[i], 2 v[i]), then "
          "CNOT(q[0], q[1]), U1(q[1], 2 (pi - v[0]) (pi - v[1])), CNOT(q[0], q[1]). Entries beyond "
          "n_qbits are ignored. Raises IndexError when n_qbits < 2 or when qlist or a feature "
          "vector is shorter than n_qbits.");
    m.def("_run_circuit", &run_circuit, "n_qbits"_a.none(), "weights_x"_a.none(), "weights_y"_a.none(),
          nb::sig("def _run_circuit(n_qbits, weights_x, weights_y) -> dict[str, int]"),
          "Runs the kernel circuit on n_qbits qubits, every qubit measured, with 1024 shots and "
          "returns the counts: outcome key (last character = qubit 0) to shots, outcomes never "
          "seen absent. The seed comes from numpy's global generator.");
    // Owned: a caller may rebind the module attribute, and the identity test in evaluate must
    // never match another object made where a released one was.
    g_run_circuit = nb::object(m.attr("_run_circuit")).release();

    nb::class_<Kernel>(
        m, "QuantumKernel_lumora", nb::dynamic_attr(),
        "A help class to create Quantum Kernal Matrix.The evaluate function can be used in "
        "``sklearn.svm`` .\n\n"
        "Parameters\n----------\n"
        "batch_size : int, default 100\n"
        "    Number of sample pairs queued, run and written back together (exactly int, at "
        "least 1).\n"
        "n_qbits : int\n"
        "    Qubits of the kernel circuit (at least 2); the circuit reads the first n_qbits "
        "features of each sample and ignores the others without a warning.\n\n"
        "Examples\n--------\n"
        ">>> from sklearn.svm import SVC\n"
        ">>> from veltrix_alg.QSVM import QuantumKernel_lumora\n"
        ">>> qkernel = QuantumKernel_lumora(n_qbits=2)\n"
        ">>> svc = SVC(kernel=qkernel.evaluate)\n"
        ">>> svc.fit(train_features, train_labels)\n"
        ">>> svc.score(test_features, test_labels)\n"
        ">>> train_matrix = qkernel.evaluate(x_vec=train_features)\n"
        ">>> test_matrix = qkernel.evaluate(x_vec=test_features, y_vec=train_features)\n")
        .def(
            "__init__",
            [](nb::pointer_and_handle<Kernel> self, nb::handle batch_size, nb::handle n_qbits) {
                checked_batch_size(batch_size);
                vxb::place_with_attributes(self, Kernel{}, {{"_batch_size", batch_size}, {"_n_qbits", n_qbits}});
            },
            "batch_size"_a.none() = 100, "n_qbits"_a.none() = nb::none(),
            nb::sig("def __init__(self, batch_size: int = 100, n_qbits=None) -> None"))
        .def("evaluate", &evaluate, "x_vec"_a.none(), "y_vec"_a.none() = nb::none(),
             nb::sig("def evaluate(self, x_vec: numpy.ndarray, y_vec: numpy.ndarray = None) -> numpy.ndarray"),
             "Evaluation function to build quantum kernel.\n\n"
             "Parameters\n----------\n"
             "x_vec : numpy.ndarray\n"
             "    Samples, one per row (a 1-D array is one sample); features are angles in radians, "
             "so their scale decides the accuracy: scale them into [0, 1] (MinMaxScaler), not to unit "
             "variance. On iris sepal features (setosa against versicolor) 5-fold accuracy is 0.87 "
             "after MinMaxScaler and 0.48 after StandardScaler (an RBF SVC: 0.99 with either): values "
             "from about -2 to 3 turn the entangling phase 2 (pi - x0) (pi - x1) over some 40 "
             "radians, and a sample's nearest neighbour gets a kernel value of 0.63 on average "
             "(0.98 in [0, 1]). "
             "Only the first n_qbits features of each sample are read: further columns are ignored "
             "without a warning (30 features with n_qbits=2 use two).\n"
             "y_vec : numpy.ndarray, optional\n"
             "    Second set of samples; None (or samples equal to x_vec) gives the symmetric "
             "matrix of x_vec with itself, with diagonal 1 and negative eigenvalues clipped to 0. "
             "The clip raises the diagonal above 1, by more the more samples: the shot noise of the "
             "entries gives the matrix negative eigenvalues, and clipping them adds a positive "
             "semidefinite matrix, whose diagonal is positive. The largest diagonal entry grows about "
             "as the square root of the number of samples: 1.03 at 30, 1.06 at 100, 1.09 at 200 "
             "and 1.13 at 400 samples (random in [0, 1]^2).\n\n"
             "Returns\n-------\n"
             "numpy.ndarray\n"
             "    Kernel matrix of shape (rows of x_vec, rows of y_vec): each entry the all-zero "
             "frequency of a 1024-shot run, 1 for equal samples, 0.0001 when the all-zero outcome "
             "was never seen (a symmetric matrix then clipped, as above).\n\n"
             "Raises ValueError for arrays of more than two dimensions, column counts that differ, "
             "an ndarray subclass whose shape differs from its data, a _batch_size below 1, "
             "features whose rotation angles overflow, or counts from a replaced _run_circuit that "
             "give no number (both naming the rows), IndexError when the samples have fewer than "
             "n_qbits features, and TypeError when _n_qbits is not an integer.\n\n"
             "Ctrl-C stops the call within about 0.1 s of work, except during the symmetric "
             "matrix's eigenvalue clip: numpy's eigendecomposition and product there are the one "
             "step that cannot be interrupted (signals are looked at right before and after it).\n\n"
             "Examples\n--------\n"
             ">>> qkernel = QuantumKernel_lumora(n_qbits=2)\n"
             ">>> SVC(kernel=qkernel.evaluate).fit(train_features, train_labels)\n"
             ">>> qkernel.evaluate(x_vec=test_features, y_vec=train_features)\n");

    m.attr("__test__") = nb::dict();

    // Instances pickle and copy with their state.
    // The batch size lives in the instance dictionary: a state whose dictionary holds none, or
    // one the constructor would refuse, is refused with the constructor's message.
    vxb::def_pickle_attributes<Kernel>(m.attr("QuantumKernel_lumora"), {"_batch_size"},
                                       [](const std::vector<nb::object>& v) { checked_batch_size(v[0]); });
}
