// veltrix_alg.QAOA.qaoa: the QAOA driver. The cost Hamiltonian must be diagonal (a sum of
// Z strings); its diagonal is computed once per run and every evaluation is one simulation
// of the QAOA state plus one pass for the expectation.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "alg/qaoa.hpp"
#include "bind/common.hpp"
#include "core/bitkey.hpp"
#include "core/pauli.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Minimisers of scipy.optimize.minimize that the driver offers, and what each one uses.
struct Method {
    const char* name;
    bool jac;   // takes a gradient
    bool hess;  // needs a Hessian (or a Hessian-vector product)
};
constexpr std::array<Method, 13> kMethods{{
    {"Nelder-Mead", false, false},
    {"Powell", false, false},
    {"CG", true, false},
    {"BFGS", true, false},
    {"Newton-CG", true, true},
    {"TNC", true, false},
    {"COBYLA", false, false},
    {"SLSQP", true, false},
    {"trust-constr", true, false},
    {"dogleg", true, true},
    {"trust-ncg", true, true},
    {"trust-exact", true, true},
    {"trust-krylov", true, true},
}};

// Steps of the finite differences: central gradient (error ~h^2) and second differences.
constexpr double kGradStep = 1e-6;
constexpr double kHessStep = 1e-4;
// Most layers a run takes.
constexpr long long kMaxLayers = INT_MAX / 2;

using vxb::raise;

const vx::PauliOperator& as_pauli(nb::handle h) {
    const vx::PauliOperator* op = vxb::value_if<vx::PauliOperator>(h);
    if (!op)
        raise(PyExc_TypeError, "problem must be a veltrix3.hamiltonian.PauliOperator, got " +
                                   vxb::py_type_name(h));
    return *op;
}

std::string method_list() {
    std::string s = "'PERTURBO'";
    for (const auto& m : kMethods) s += std::string(", '") + m.name + "'";
    return s;
}

// Turns whatever the optimiser passes into a list of doubles and requires exactly 2 * layer
// values. For example, with layer 3 the check expects 6 angles. A wrong length raises ValueError
// instead of simulating with the wrong number of angles.
std::vector<double> read_angles(nb::handle x, size_t expected) {
    std::vector<double> out = vxb::numpy_values<double>(x);
    if (out.size() != expected)
        raise(PyExc_ValueError, "expected " + std::to_string(expected) + " angles, got " +
                                    std::to_string(out.size()));
    return out;
}

vx::PauliOperator p_1(nb::handle k) {
    return vx::alg::qaoa::binary_variable(vxb::to_qubit(k));
}

// Holds only the Python problem object. The diagonal and the simulator are rebuilt in each run
// call, so nothing from one run carries over to the next.
struct Driver {
    nb::object problem;
};

// The count runs up to the highest index that appears in H. For example, terms on qubits 0 and 4
// give 5 qubits, and qubits 1 to 3 are still simulated.
int qubits_of(const vx::PauliOperator& h) { return h.max_qubit() + 1; }

// The constructor's rule for the problem, which a pickled state is held to as well.
void check_problem(nb::handle problem) {
    if (!as_pauli(problem).z_only())
        raise(PyExc_ValueError,
              "the QAOA problem Hamiltonian must be diagonal: identity and Z terms only");
}

// The problem is checked before place, so a non-diagonal or non-PauliOperator problem never yields
// a constructed Driver.
void driver_init(nb::pointer_and_handle<Driver> self, nb::handle problem) {
    check_problem(problem);
    vxb::place(self, Driver{nb::borrow(problem)});
}

nb::tuple driver_run(const Driver& self, nb::handle layer, nb::handle loss_type,
                     nb::handle optimize_type, nb::handle optimizer, nb::handle optimizer_option) {
    const long long layers = vxb::exact_int_value(layer, "layer", true, 1);
    // Zero and negative counts are refused here. The upper bound below is INT_MAX / 2, so 2 *
    // layer is at most INT_MAX - 1 and still fits the simulator's int.
    if (layers < 1)
        raise(PyExc_ValueError, "layer must be a positive integer, got " + vxb::str_text(layer));
    // The simulator counts the 2 * layer angles in an int.
    if (layers > kMaxLayers)
        raise(PyExc_ValueError, "layer must be at most " + std::to_string(kMaxLayers) + ", got " +
                                    vxb::str_text(layer));
    // Only the exact str 'default' passes. Any non-str value, None included, gets this ValueError
    // rather than a TypeError.
    for (auto [arg, name] : {std::pair{loss_type, "loss_type"}, {optimize_type, "optimize_type"}}) {
        if (!nb::isinstance<nb::str>(arg) || vxb::utf8_text(arg) != "default")
            raise(PyExc_ValueError, std::string(name) + " must be 'default', got " + vxb::repr_text(arg));
    }
    if (!nb::isinstance<nb::str>(optimizer))
        raise(PyExc_TypeError, "optimizer must be a str, got " + vxb::py_type_name(optimizer));
    const std::string method = vxb::utf8_text(optimizer);
    const Method* chosen = nullptr;
    // The loop has no break, but the names are distinct, so at most one entry matches. chosen
    // stays null both for 'PERTURBO' and for an unknown name, and the next check tells those two
    // apart.
    for (const auto& m : kMethods)
        if (method == m.name) chosen = &m;
    if (!chosen && method != "PERTURBO")
        raise(PyExc_ValueError, "unknown optimizer '" + method + "'; expected one of " + method_list());

    // Both stay None when optimizer_option is None or lacks the key. A None bounds is still passed
    // to PERTURBO, while scipy only receives the keys that were given.
    nb::object bounds = nb::none(), options = nb::none();
    if (!optimizer_option.is_none()) {
        if (!PyDict_Check(optimizer_option.ptr()))
            raise(PyExc_TypeError, "optimizer_option must be a dict or None, got " +
                                       vxb::py_type_name(optimizer_option));
        nb::dict opt = nb::borrow<nb::dict>(optimizer_option);
        for (auto [key, value] : opt) {
            // A non-str key maps to the empty string, which matches neither name and so falls into
            // the unknown-key error.
            const std::string k = nb::isinstance<nb::str>(key) ? vxb::utf8_text(key) : "";
            if (k == "bounds") {
                bounds = nb::borrow(value);
            } else if (k == "options") {
                options = nb::borrow(value);
            } else {
                raise(PyExc_ValueError, "unknown optimizer_option key " + vxb::repr_text(key) +
                                            "; expected 'bounds' and/or 'options'");
            }
        }
        // Only options is type-checked here. bounds goes to the optimiser as given, and the
        // optimiser checks it.
        if (!options.is_none() && !PyDict_Check(options.ptr()))
            raise(PyExc_TypeError, "optimizer_option['options'] must be a dict, got " +
                                       vxb::py_type_name(options));
    }

    const vx::PauliOperator& h = as_pauli(self.problem);
    const int n = qubits_of(h);
    // The state size is checked before h.diagonal(n) allocates 2^n values.
    vx::check_state_fits(n);
    // The result holds a key string and a float for each of the 2^n outcomes: refused before
    // the optimisation when it could not be held.
    vxb::check_result_fits(std::ldexp(1.0, n), 160.0 + n, "the probability dict of " + std::to_string(n) + " qubits");
    // The simulator is built once from the diagonal, and each closure below holds a copy of this
    // shared_ptr. The simulator therefore stays alive for as long as any callback handed to the
    // optimiser does.
    auto sim = std::make_shared<vx::alg::qaoa::QaoaSim>(h.diagonal(n));
    // The angles are ordered gamma_1, beta_1, gamma_2, beta_2, and so on. For example, layer 2
    // gives npar 4.
    const size_t npar = 2 * static_cast<size_t>(layers);

    nb::object fun = nb::cpp_function(
        [sim, npar](nb::handle x) { return sim->expectation(read_angles(x, npar)); }, "x"_a);
    // The starting point is the linear ramp from ramp_start. The int cast stays in range because
    // of the kMaxLayers check.
    nb::object x0 = nb::cast(vxb::to_numpy(sim->ramp_start(static_cast<int>(layers))));

    nb::object x;
    // Unknown names were refused above, so reaching this branch means 'PERTURBO'.
    if (!chosen) {
        nb::object minimize;
        try {
            minimize = nb::module_::import_("veltrix_alg.QAOA.perturbo").attr("perturbo_minimize");
        } catch (nb::python_error& e) {
            // Only a missing module or a missing function becomes the explanatory ImportError. Any
            // other error raised while importing propagates unchanged.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            raise(PyExc_ImportError,
                  "the 'PERTURBO' optimizer needs veltrix_alg.QAOA.perturbo.perturbo_minimize, "
                  "which is not available in this installation");
        }
        // bounds is written first, so a 'bounds' key inside options replaces it when the update
        // runs.
        nb::dict kwargs = vxb::new_dict();
        kwargs["bounds"] = bounds;
        // Merged in C: a key's own __hash__ could otherwise change the caller's dict while
        // we hold borrowed entries of it.
        if (!options.is_none() && PyDict_Update(kwargs.ptr(), options.ptr()) != 0) throw nb::python_error();
        // perturbo_minimize's return value is read directly as the angles. scipy, by contrast,
        // returns a result object whose x is taken.
        x = minimize(fun, x0, **kwargs);
    } else {
        nb::dict kwargs = vxb::new_dict();
        kwargs["method"] = method;
        if (chosen->jac)
            kwargs["jac"] = nb::cpp_function(
                [sim, npar](nb::handle v) {
                    return vxb::to_numpy(sim->gradient(read_angles(v, npar), kGradStep));
                },
                "x"_a);
        if (chosen->hess) {
            // dogleg takes Newton steps through a Cholesky factor: it needs a positive-
            // definite model, so its Hessian is made so; the other methods cope with
            // indefinite curvature.
            const bool pd = method == "dogleg";
            kwargs["hess"] = nb::cpp_function(
                [sim, npar, pd](nb::handle v) {
                    // The Hessian comes from second differences with step kHessStep. It is
                    // returned as npar * npar values and reshaped to npar x npar below.
                    std::vector<double> hm = sim->hessian(read_angles(v, npar), kHessStep);
                    if (pd) hm = vx::alg::qaoa::make_positive_definite(hm, static_cast<int>(npar), 1e-6);
                    return vxb::to_numpy(std::move(hm), npar, npar);
                },
                "x"_a);
        }
        // These keys are added only when given, so scipy's own defaults apply otherwise.
        if (!bounds.is_none()) kwargs["bounds"] = bounds;
        if (!options.is_none()) kwargs["options"] = options;
        nb::object res = nb::module_::import_("scipy.optimize").attr("minimize")(fun, x0, **kwargs);
        x = res.attr("x");
    }

    // The final angles go through the same length check, so an optimiser that returns the wrong
    // number of values raises ValueError here.
    std::vector<double> angles = read_angles(x, npar);
    // The cost is recomputed at the returned angles rather than taken from the optimiser, so it
    // matches the probabilities returned alongside it.
    const double cost = sim->expectation(angles);
    std::vector<double> probs = sim->probabilities(angles);
    nb::dict dist = vxb::new_dict();
    std::string key;
    // One key string is reused across all 2^n outcomes. The pieces split the loop so that polling
    // can happen between them.
    vx::in_polled_pieces(probs.size(), [&](size_t lo, size_t hi) {  // a dict of millions takes seconds
        for (size_t k = lo; k < hi; ++k) {
            // The key is written highest qubit first. For example, n = 3 and k = 1 give "001".
            vx::bitkey::write_key(k, n, key);
            dist[nb::str(key.c_str(), key.size())] = nb::float_(probs[k]);
        }
    });
    return nb::make_tuple(dist, vxb::to_numpy(std::move(angles)), nb::float_(cost));
}

}  // namespace

NB_MODULE(qaoa, m) {
    vxb::require_sdk();
    vxb::init_module();
    // The hamiltonian module is imported as soon as this module loads.
    nb::module_::import_("veltrix3.hamiltonian");

    m.doc() = "QAOA driver for diagonal (Z-only) cost Hamiltonians.";

    m.def("p_1", &p_1, "k"_a.none(),
          "The binary variable of qubit k as a PauliOperator: (I - Z_k) / 2, which is 1 on "
          "|1> and 0 on |0>.");

    nb::class_<Driver>(m, "QAOA",
                       "QAOA on a diagonal cost Hamiltonian H (a PauliOperator of identity and "
                       "Z terms). The qubit count is one more than the highest qubit index in H, "
                       "zero-coefficient terms included.")
        .def("__init__", &driver_init, "problem"_a.none())
        .def_prop_ro("problem", [](const Driver& d) { return d.problem; },
                     "The cost Hamiltonian.")
        .def("run", &driver_run, "layer"_a.none() = nb::none(),
             "loss_type"_a.none() = "default",
             "optimize_type"_a.none() = "default", "optimizer"_a.none() = "SLSQP",
             "optimizer_option"_a.none() = nb::none(),
             "Prepares |+>^n, applies `layer` rounds of exp(-i gamma H) and the mixer "
             "exp(-i beta sum_q X_q) (layer None means 1), and minimises the exact "
             "expectation <H> over the angles (gamma_1, beta_1, gamma_2, beta_2, ...), "
             "starting from a linear annealing ramp.\n\n"
             "optimizer: 'PERTURBO' (veltrix_alg.QAOA.perturbo.perturbo_minimize) or a method "
             "of scipy.optimize.minimize: 'Nelder-Mead', 'Powell', 'CG', 'BFGS', 'Newton-CG', "
             "'TNC', 'COBYLA', 'SLSQP', 'trust-constr', 'dogleg', 'trust-ncg', 'trust-exact', "
             "'trust-krylov'. Gradients (and Hessians, where a method needs one) are finite "
             "differences of the exact expectation.\n"
             "optimizer_option: None or a dict with the optional keys 'bounds' (one (min, max) "
             "pair per angle, None for no bound) and 'options' (handed to the optimiser).\n"
             "loss_type and optimize_type: only 'default'.\n\n"
             "Returns (probabilities, angles, cost): a dict from every n-bit key (highest qubit "
             "first) to its probability under the optimised angles, the angles as a numpy "
             "array and the final expectation.");

    // Instances pickle and copy with their state.
    vxb::def_pickle_fields<Driver>(m.attr("QAOA"), [](Driver& d) { check_problem(d.problem); }, &Driver::problem);
}
