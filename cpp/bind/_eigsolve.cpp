// veltrix_alg.Eigsolve._eigsolve: the native minimum-eigenvalue solver. Ansatz, energy and
// its exact gradient, and the restart loop are plain C++ (alg/eigsolve); this layer reads
// the arguments, runs scipy's BFGS for each local solve and draws restart points from
// numpy's global generator.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "alg/eigsolve.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Local solves and restarts: at most this many starts; two local minima within this
// fraction of the spectrum's scale count as the same energy.
constexpr int kMaxStarts = 20;
constexpr double kRecurTol = 1e-8;
// BFGS stops when the largest gradient entry is below this fraction of the scale.
constexpr double kGradTol = 1e-9;
// A final state farther than this (||H psi - E psi|| over the matrix's scale) from an
// eigenvector draws a RuntimeWarning (whose text says 1e-04).
constexpr double kResidualTol = 1e-4;

std::vector<double> parameters(nb::handle para, const char* what) {
    if (para.is_none()) {
        const std::string msg = std::string(what) + " must be a list of real numbers, got None";
        throw nb::type_error(msg.c_str());
    }
    std::vector<double> p = vxb::numpy_vector<double>(para, what);
    for (double v : p)
        if (!std::isfinite(v)) {
            const std::string msg = std::string(what) + " must hold finite values";
            throw nb::value_error(msg.c_str());
        }
    return p;
}

void check_length(int n, std::size_t size, const char* what) {
    const std::size_t layer = vx::alg::eigsolve::layer_size(n);
    if (size == 0 || size % layer != 0) {
        const std::string msg = std::string(what) + " must hold a whole number of layers of " +
                                std::to_string(layer) + " values for " + std::to_string(n) +
                                " qubit" + (n == 1 ? "" : "s") + ", got " + std::to_string(size);
        throw nb::value_error(msg.c_str());
    }
}

// The matrix as the solver takes it: a real square array, divided by `unit` (a power of two)
// when its entries are huge.
struct Read {
    std::shared_ptr<const vx::alg::eigsolve::Problem> problem;
    double unit = 1.0;
};

Read read_matrix(nb::handle matrix) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(matrix);
    if (nb::cast<int>(arr.attr("ndim")) != 2) throw nb::value_error("the matrix must be two-dimensional");
    vxb::Matrix<double> m = vxb::real_matrix(arr, "the matrix");
    if (m.rows != m.cols) {
        const std::string msg = "the matrix must be square, got " + std::to_string(m.rows) + " x " +
                                std::to_string(m.cols);
        throw nb::value_error(msg.c_str());
    }
    // Entries this large make BFGS's products of gradients overflow into NaN: solve the
    // matrix divided by a power of two (exact) and scale the eigenvalue back.
    double big = 0.0;
    for (double v : m.data)
        if (std::isfinite(v)) big = std::max(big, std::fabs(v));
    Read r;
    if (big > 0x1p64) {
        r.unit = std::ldexp(1.0, std::ilogb(big));  // entries then below 2 in magnitude
        for (double& v : m.data) v /= r.unit;
    }
    // The padded Hamiltonian is held dense.
    std::size_t side = 1;
    while (side < m.rows) side *= 2;
    vxb::check_result_fits(static_cast<double>(side) * static_cast<double>(side), 8.0,
                           "the padded matrix of side " + std::to_string(side));
    r.problem = std::make_shared<const vx::alg::eigsolve::Problem>(m.data, m.rows);
    return r;
}

// (energy, gradient) of the ansatz state at `para`, the gradient exact (adjoint method), as the
// solver's BFGS sees them: for checking the gradient against differences of the energy.
nb::tuple energy_and_gradient(nb::handle matrix, nb::handle para) {
    const Read r = read_matrix(matrix);
    const std::vector<double> x = parameters(para, "para");
    check_length(r.problem->nqubits(), x.size(), "para");
    std::vector<double> g;
    double e;
    {
        nb::gil_scoped_release release;
        e = r.problem->energy_and_gradient(x, g);
    }
    for (double& v : g) v *= r.unit;
    return nb::make_tuple(r.unit * e, vxb::to_numpy(std::move(g)));
}

double eigsolve_solver(nb::handle matrix, nb::handle para) {
    nb::module_ np = nb::module_::import_("numpy");
    const Read read = read_matrix(matrix);
    const double unit = read.unit;
    const auto& problem = read.problem;
    const std::vector<double> start = parameters(para, "para");
    check_length(problem->nqubits(), start.size(), "para");
    const std::size_t npar = start.size();
    // BFGS holds a dense npar x npar inverse Hessian and makes a few of its size per step.
    vxb::check_result_fits(6.0 * static_cast<double>(npar) * static_cast<double>(npar), 8.0,
                           "BFGS over " + std::to_string(npar) + " parameters");
    const double scale = std::max(1.0, problem->scale());

    nb::object fun = nb::cpp_function(
        [problem, npar](nb::handle x) {
            const std::vector<double> a = vxb::numpy_values<double>(x);
            if (a.size() != npar) throw nb::value_error("the optimiser passed a vector of the wrong length");
            for (double v : a)
                if (!std::isfinite(v)) throw nb::value_error("the optimiser passed a non-finite parameter");
            std::vector<double> g;
            double e;
            {
                nb::gil_scoped_release release;
                e = problem->energy_and_gradient(a, g);
            }
            return nb::make_tuple(e, vxb::to_numpy(std::move(g)));
        },
        "x"_a);
    nb::object minimize = nb::module_::import_("scipy.optimize").attr("minimize");
    nb::dict options = vxb::new_dict();
    options["gtol"] = kGradTol * scale;
    auto local = [&](const std::vector<double>& x0) {
        nb::object res = minimize(fun, vxb::to_numpy(x0), "jac"_a = true, "method"_a = "BFGS",
                                  "options"_a = options);
        std::vector<double> x = vxb::numpy_values<double>(res.attr("x"));
        const double e = problem->energy(x);
        return vx::alg::eigsolve::LocalMinimum{std::move(x), e};
    };
    nb::object random = np.attr("random").attr("random");
    auto random_start = [&]() {
        std::vector<double> x = vxb::numpy_values<double>(random(npar));
        for (double& v : x) v *= 2.0 * std::numbers::pi;
        return x;
    };
    const vx::alg::eigsolve::LocalMinimum best =
        vx::alg::eigsolve::lowest_energy(local, start, random_start, kMaxStarts, kRecurTol * scale);
    // The value is returned either way; a final state that is no eigenvector says that the
    // ansatz could not reach the minimum from these starts.
    const double residual = problem->residual(best.x);
    if (!(residual <= kResidualTol)) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.3g", residual);
        vxb::warn(PyExc_RuntimeWarning,
                  "eigsolve_solver: the final state is not an eigenvector (relative residual "
                  "||H psi - E psi|| / ||H|| = " + std::string(shown) + ", above 1e-04), so " +
                      nb::cast<std::string>(nb::repr(nb::float_(unit * best.energy))) +
                      " may lie above the minimum eigenvalue: more layers (a longer para) or other starting "
                      "values are needed");
    }
    return unit * best.energy;
}

vx::Circuit hardware_efficient_circuit(nb::handle qubit_num, nb::handle para_list) {
    if (!vxb::is_index_like(qubit_num) || PyBool_Check(qubit_num.ptr())) {
        const std::string msg = "qubit_num must be an int, got " + vxb::py_type_name(qubit_num);
        throw nb::type_error(msg.c_str());
    }
    const long long n = vxb::index_clamped(qubit_num, 1LL << 30);
    if (n <= 1) throw nb::value_error("number of qubits should be larger than 1");
    if (n >= (1LL << 30)) throw nb::value_error("qubit_num is too large");
    const std::vector<double> para = parameters(para_list, "para_list");
    check_length(static_cast<int>(n), para.size(), "para_list");
    return vx::alg::eigsolve::hardware_efficient_ansatz(static_cast<int>(n), para);
}

}  // namespace

NB_MODULE(_eigsolve, m) {
    vxb::require_sdk();
    vxb::init_module();
    m.doc() = "Native minimum-eigenvalue solver for real symmetric matrices and its ansatz circuit.";

    m.def("_eigsolve_solver", &eigsolve_solver, "matrix"_a.none(), "para"_a.none(),
          "The minimum eigenvalue of a real symmetric N x N matrix, found variationally.\n\n"
          "The matrix is padded to n = max(1, ceil(log2 N)) qubits with a diagonal above its\n"
          "spectrum and taken as a Hamiltonian; the hardware-efficient ansatz (RZ, RX, RZ per\n"
          "layer on one qubit, the layer of _HardwareEfficientCircuit on more) prepares the\n"
          "trial state. BFGS minimises the energy with its exact gradient, first from para,\n"
          "then from random points of numpy's global generator, until the lowest energy recurs\n"
          "or 20 starts are made. para holds a whole number of layers (3 values on one qubit,\n"
          "4n on n qubits).\n\n"
          "The lowest energy found is returned; when its state is not an eigenvector (residual\n"
          "||H psi - E psi|| over the largest absolute row sum above 1e-4) a RuntimeWarning gives\n"
          "the residual: the ansatz needs more layers or other starting values. Enough in tests:\n"
          "1 layer for 2 x 2 and 4 x 4, 2 for 8 x 8 and 16 x 16, 6 for 64 x 64.\n\n"
          "Raises ValueError for a non-square, non-symmetric or non-finite matrix or a para of\n"
          "another length, TypeError for complex or non-numeric entries.");
    m.def("_energy_and_gradient", &energy_and_gradient, "matrix"_a.none(), "para"_a.none(),
          nb::sig("def _energy_and_gradient(matrix, para) -> tuple[float, numpy.ndarray]"),
          "(<psi|H|psi>, its gradient in para) for the ansatz state at para, H the padded matrix as\n"
          "_eigsolve_solver builds it; the gradient is the exact one its BFGS uses.");
    m.def("_HardwareEfficientCircuit", &hardware_efficient_circuit, "qubit_num"_a.none(), "para_list"_a.none(),
          nb::sig("def _HardwareEfficientCircuit(qubit_num, para_list) -> veltrix3.core.QCircuit"),
          "The hardware-efficient ansatz on qubits 0 .. qubit_num-1 (qubit_num > 1).\n\n"
          "A layer is RZ, RX, RZ on every qubit, column by column, then RY on (j+1) mod n\n"
          "controlled by j for j = 0 .. n-1; para_list[k*n + j] (from the layer's start) drives\n"
          "column k on qubit j. L * 4 * qubit_num values give L layers; other lengths raise\n"
          "ValueError.");
}
