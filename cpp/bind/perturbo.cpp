// veltrix_alg.QAOA.perturbo: the simultaneous-perturbation (SPSA) minimiser. The step
// arithmetic is in cpp/alg/spsa; the caller's objective, its callback, numpy's global
// generator and the bound arrays are Python's and are handled here.
#include <cmath>

#include "alg/spsa.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace sp = vx::alg::spsa;

namespace {

// Looked up on every call; after the first import, numpy comes from the module cache.
nb::module_ np() { return nb::module_::import_("numpy"); }

nb::object check_bounds(nb::handle d, nb::handle bounds) {
    // np.array turns any nested sequence of pairs into one array, and a zero-length result is
    // taken as no bounds at all.
    nb::object bn = np().attr("array")(bounds);
    if (nb::len(bn) == 0) {
        vxb::print_line("Warning: empty bounds are treated as no bounds.");
        return nb::none();
    }
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    // Items are fetched before any call takes them: a failed item must raise here, not
    // leave its exception pending while the next one runs.
    nb::object lower_items = bn[nb::make_tuple(all, 0)];
    nb::object upper_items = bn[nb::make_tuple(all, 1)];
    nb::object lower = np().attr("array")(lower_items);
    nb::object upper = np().attr("array")(upper_items);
    // Compared elementwise by numpy, so any row with min > max, such as (2, 1), is refused.
    nb::object gt = vxb::checked(PyObject_RichCompare(lower.ptr(), upper.ptr(), Py_GT));
    nb::object inverted = np().attr("any")(gt);
    if (nb::cast<bool>(nb::bool_(inverted)))
        throw nb::value_error("One of the lower bounds is greater than an upper bound.");
    const size_t rows = nb::len(bn);
    // Several pairs must number exactly d, so d = 3 with two pairs raises IndexError. d is
    // compared as a Python object because _check_bounds takes it from Python.
    if (rows > 1) {
        if (!d.equal(nb::int_(rows)))
            throw nb::index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
        return bn;
    }
    // One pair bounds every variable.
    return np().attr("repeat")(bn, d, "axis"_a = 0);
}

nb::object jail_inside(nb::handle x, nb::handle bounds) {
    // Without bounds, the caller's own x is returned.
    if (bounds.is_none()) return nb::borrow(x);
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    // Each column is fetched on its own: a caller's __getitem__ that raises must not run again
    // with its exception pending.
    nb::object lower = bounds[nb::make_tuple(all, 0)];
    nb::object upper = bounds[nb::make_tuple(all, 1)];
    return np().attr("clip")(x, lower, upper);
}

// An option's value, or its default when the caller did not give it.
nb::object option(const nb::kwargs& options, const char* name, nb::object dflt) {
    // A given option is used as given, even None, which then fails the checks below.
    return options.contains(name) ? nb::borrow(options[name]) : dflt;
}

void check_positive(nb::handle v) {
    // Compared by Python, so ints, floats and numpy scalars all work, and a comparison that raises
    // propagates.
    int lt = PyObject_RichCompareBool(v.ptr(), nb::float_(1e-08).ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    if (lt) {
        std::string msg = "Parameter is too small or is less than 0: " + vxb::str_text(v);
        throw nb::value_error(msg.c_str());
    }
}

// An option's value as a finite double: a NaN or infinite count, gain or tolerance would
// make the run endless or its iterates NaN (ValueError).
double as_double(nb::handle v, const char* name) {
    const double d = vxb::to_real(v, std::string("option ") + name + " must be");
    if (!std::isfinite(d)) {
        std::string msg = std::string("option ") + name + " must be finite, got " + vxb::str_text(v);
        throw nb::value_error(msg.c_str());
    }
    return d;
}

nb::object perturbo_minimize(nb::handle func, nb::handle x0, nb::handle args, nb::handle tol, nb::handle bounds,
                             nb::handle callback, const nb::kwargs& options) {
    nb::object a = option(options, "a", nb::float_(1.0));
    nb::object c = option(options, "c", nb::float_(1.0));
    nb::object alpha = option(options, "alpha", nb::float_(0.602));
    nb::object gamma = option(options, "gamma", nb::float_(0.101));
    nb::object A = option(options, "A", nb::int_(10));
    nb::object maxiter = option(options, "maxiter", nb::int_(100));
    // maxiter is not held to a minimum, so 0 or a negative count still runs one iteration, because
    // the stop test comes after the step.
    for (nb::handle v : {a.ptr(), c.ptr(), A.ptr(), alpha.ptr(), gamma.ptr()}) check_positive(v);

    sp::Gains g;
    g.a = as_double(a, "a");
    g.c = as_double(c, "c");
    g.alpha = as_double(alpha, "alpha");
    g.gamma = as_double(gamma, "gamma");
    g.A = as_double(A, "A");
    // Kept as a double and compared with the iteration count, so a fractional maxiter such as 2.5
    // stops after k = 3.
    const double max_iter = as_double(maxiter, "maxiter");
    const bool use_tol = !tol.is_none();
    // With tol None, the gradient norm is never tested and the 0.0 is not used.
    const double tolerance = use_tol ? as_double(tol, "tol") : 0.0;

    // args may be any iterable; it is made a tuple once and then unpacked into every call of func.
    nb::tuple extra = nb::tuple(nb::borrow(args));
    // numpy makes a scalar (None included) a one-element array; x0 must be an array-like.
    if (nb::cast<int>(np().attr("ndim")(np().attr("asarray")(x0))) == 0) {
        std::string msg = "x0 must be a one-dimensional array-like of real numbers, got " + vxb::py_type_name(x0);
        throw nb::type_error(msg.c_str());
    }
    std::vector<double> x = vxb::numpy_vector<double>(x0, "x0");
    const size_t nx = x.size();

    sp::Box box;
    if (!bounds.is_none()) {
        // check_bounds returns None for empty bounds, which leaves box as it was
        // default-constructed.
        nb::object bn = check_bounds(nb::int_(nx), bounds);
        if (!bn.is_none()) {
            nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
            nb::object lower = bn[nb::make_tuple(all, 0)];
            nb::object upper = bn[nb::make_tuple(all, 1)];
            box.lower = vxb::numpy_vector<double>(lower, "bounds");
            box.upper = vxb::numpy_vector<double>(upper, "bounds");
        }
    }
    // The start point is clipped before any evaluation, so the first perturbations are taken
    // around a point held to the box.
    box.clip(x);

    auto call = [&](const std::vector<double>& pt) {
        nb::object r = func(vxb::to_numpy(pt), *extra);
        // func's result goes through to_real, whose error carries the words 'func must return'.
        return vxb::to_real(r, "func must return");
    };
    // choice is looked up once, but each iteration draws from numpy's global generator, so
    // np.random.seed before the call makes the perturbations repeatable.
    nb::object choice = np().attr("random").attr("choice");
    nb::list signs = vxb::new_list();
    signs.append(-1);
    signs.append(1);

    // k starts at 1, so ck = c / k**gamma never divides by zero.
    for (long long k = 1;; ++k) {
        // func may be C++ (the QAOA driver's): no Python code would run to notice Ctrl-C.
        vxb::check_signals();
        // With the default gains, k = 1 gives ak = 1 / 11**0.602 ≈ 0.236 and ck = 1.
        const double ak = g.ak(k), ck = g.ck(k);
        const std::vector<double> delta = vxb::numpy_vector<double>(choice(signs, "size"_a = nx), "delta");
        const std::vector<double> xp = sp::shifted(x, ck, delta, box);
        const std::vector<double> xm = sp::shifted(x, -ck, delta, box);
        // f+ is always evaluated before f-, an order that a stateful objective can observe.
        const double fp = call(xp);
        const double fm = call(xm);
        // The gradient is formed per coordinate from the clipped points themselves, so a clip that
        // shortens one side is taken into account.
        const std::vector<double> grad = sp::gradient(fp, fm, xp, xm);
        sp::step(x, ak, grad, box);
        // The callback sees the iterate after the step, and its return value is ignored.
        if (!callback.is_none()) callback(vxb::to_numpy(x));
        const bool at_limit = static_cast<double>(k) >= max_iter;
        if (!use_tol && at_limit) break;
        // Example: tol 0.01 with two variables stops once the gradient norm falls below 0.02, or
        // at maxiter, whichever comes first.
        if (use_tol && (sp::norm(grad) / static_cast<double>(nx) < tolerance || at_limit)) break;
    }
    return vxb::to_numpy(x).cast();
}

}  // namespace

NB_MODULE(perturbo, m) {
    m.doc() = "Simultaneous-perturbation stochastic approximation (SPSA) minimiser for noisy objectives.";
    vxb::init_module();

    m.def("_check_bounds", &check_bounds, "d"_a.none(), "bounds"_a.none(),
          "The bounds as an array of d rows (min, max), or None for empty bounds (after printing a "
          "warning). A single pair is repeated for every variable.\n\n"
          "Raises ValueError when a lower bound exceeds its upper bound and IndexError when several "
          "pairs are given and their number is not d.");
    m.def("_jail_inside", &jail_inside, "x"_a.none(), "bounds"_a.none(),
          "x itself when bounds is None, else np.clip(x, bounds[:, 0], bounds[:, 1]).");
    m.def("perturbo_minimize", &perturbo_minimize, "func"_a.none(), "x0"_a.none(), "args"_a.none() = nb::tuple(),
          "tol"_a.none() = nb::none(), "bounds"_a.none() = nb::none(), "callback"_a.none() = nb::none(), "options"_a,
          "Minimise func(x, *args) by simultaneous perturbation (SPSA) and return the final iterate.\n\n"
          "Each iteration k = 1, 2, ... draws delta = np.random.choice([-1, 1], size=len(x0)) from numpy's "
          "global generator, evaluates func at the clipped points x + ck*delta and then x - ck*delta "
          "(exactly two evaluations), estimates grad = (f+ - f-) / (x+ - x-) per coordinate and steps "
          "x <- clip(x - ak*grad), with ak = a / (k + A)**alpha and ck = c / k**gamma; callback(x) then "
          "sees the new iterate. A coordinate pinned by equal bounds gets gradient 0.\n\n"
          "Options (keywords): a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10, maxiter=100; a, c, A, alpha "
          "and gamma below 1e-08, and a NaN or infinite option or tol, raise ValueError. Without tol the run makes max(1, maxiter) iterations; "
          "with tol it stops when ||grad|| / len(x0) < tol or after maxiter iterations, whichever comes "
          "first.\n\n"
          "bounds: a sequence of (min, max) pairs, one per variable or a single pair for all; the start "
          "point, every evaluated point and every iterate are clipped to them. x0 must be a one-dimensional "
          "array-like (TypeError for None or a scalar). Returns a new float array.");
}
