// veltrix_alg.ZiZEV.featselect: feature selection by a trained weight-preserving circuit.
// The circuit, its exact loss and the minimiser's loop are in cpp/alg/featselect; the caller's
// objective, numpy's global generator, the instances' Python attributes and matplotlib are
// handled here.
#include "alg/featselect.hpp"
#include "bind/common.hpp"
#include "core/simulator.hpp"

#include <climits>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;
namespace fs = vx::alg::featselect;

namespace {

// Set once at import; plt, CPUQVM, QProg and parse_quantum_result_dict are read from it when a
// function runs, so rebinding them on the module changes what later calls use.
nb::handle g_module;     // this module, for the names its functions look up when they run
// Feature_Selection.cal_loss and .Circuit as defined here; owned, so that identity tests
// against them stay sound if a caller rebinds the class attributes.
nb::handle g_cal_loss;
// Both are taken from the finished class and compared by identity: a Circuit or cal_loss replaced
// on an instance or subclass fails the test and is called as Python code.
nb::handle g_circuit;

// After the first import this returns numpy from sys.modules, so calling it at each use costs a
// lookup, not a reload.
nb::module_ np() { return nb::module_::import_("numpy"); }

// float(h), as the host's float() converts.
double host_float(nb::handle h) { return vxb::to_double(vxb::checked(PyNumber_Float(h.ptr()))); }

// ---------------------------------------------------------------- plots

nb::object plot_bar(nb::handle dic) {
    // Checked first so an empty mapping is refused before keys, values or max() are touched and
    // before plt draws anything.
    if (vxb::length(dic) == 0) throw nb::value_error("plot_bar needs a dictionary with at least one entry");
    nb::list keys = vxb::as_list(dic.attr("keys")());
    nb::list values = vxb::as_list(dic.attr("values")());
    nb::object builtins = nb::module_::import_("builtins");
    // list.index returns the first match, so ties colour the earliest bar: values [0.2, 0.5, 0.5]
    // give top = 1.
    const Py_ssize_t top = nb::cast<Py_ssize_t>(values.attr("index")(builtins.attr("max")(values)));
    nb::list colors = vxb::new_list();
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(nb::len(keys)); ++i) colors.append(i == top ? "red" : "blue");
    nb::object plt = g_module.attr("plt");
    plt.attr("bar")(keys, values, "color"_a = colors);
    plt.attr("show")();
    // Clearing after show leaves matplotlib's current figure empty, so the next plot_bar or
    // plot_loss does not draw over these bars.
    plt.attr("clf")();
    return nb::none();
}

nb::object plot_loss(nb::handle los) {
    const Py_ssize_t n = vxb::length(los);
    nb::list x = vxb::new_list();
    // x runs 1 to n, so three losses are drawn at x = 1, 2, 3; an empty los gives an empty line.
    for (Py_ssize_t i = 1; i <= n; ++i) x.append(nb::int_(i));
    nb::object plt = g_module.attr("plt");
    plt.attr("plot")(x, los);
    plt.attr("show")();
    plt.attr("clf")();
    return nb::none();
}

// ---------------------------------------------------------------- gates and circuits

vx::Op control(nb::handle qubits1, nb::handle qubits2, nb::handle theta) {
    vx::Op ry = vx::make_gate(vx::Kind::RY, {vxb::to_qubit(qubits2)}, {vxb::to_angle(theta)});
    // RY is built on the target first and then given the controls, so it acts only when every
    // control qubit is 1.
    return vx::op_control(ry, vxb::to_qubits(qubits1));
}

// The angles a circuit of n qubits reads from a parameter sequence, for select_num ones.
std::vector<double> angles(nb::handle para, long long n, long long select_num) {
    // Runs before any angle is read, with len(para) as the count.
    fs::check_inputs(n, select_num, vxb::length(para));
    // need is the count the circuit reads; for n = 6 the Circuit docstring's int(n/2)*(n-1) gives
    // 15, so the last 3 of the class example's 18 angles are dropped by the resize below.
    const long long need = fs::param_count(n);
    std::vector<double> out;
    if (vxb::try_numpy_values(para, out)) {
        // The angles read, not len(para), decide: a subclass's len() may say more than it holds.
        fs::check_inputs(n, select_num, static_cast<long long>(out.size()));
        // Extra entries are dropped here; only the first need angles reach the circuit.
        out.resize(static_cast<size_t>(need));
        // Each kept angle goes through check_angle, the numpy path having read them in bulk.
        for (double a : out) vx::check_angle(a);
        return out;
    }
    out.reserve(static_cast<size_t>(need));
    // Item by item through indexing, only the first need entries: a longer sequence is never read
    // past that point.
    for (long long i = 0; i < need; ++i) out.push_back(vxb::to_angle(vxb::getitem(para, static_cast<Py_ssize_t>(i))));
    return out;
}

// ---------------------------------------------------------------- the selector

struct Selector {
    // All six are Python objects exposed read-write, so a caller may reassign any of them; each
    // use reads them afresh.
    nb::object quadratic, linear, qb_num, select_num, l1, l2;
};

long long count_of(nb::handle h) { return vxb::index_clamped(h, LLONG_MAX / 4); }

// range(select_num) runs no step for a negative count.
long long selected(const Selector& s) { return count_of(s.select_num); }

// The constructor's rule for select_num (an integer, 0 <= select_num <= n for n features),
// which a pickled state is held to as well; a value reassigned later is read as it is.
void check_select_num(nb::handle select_num, Py_ssize_t n) {
    // select_num = 0 passes and so does select_num = n; for 5 features, 6 raises ValueError.
    const long long k = count_of(select_num);
    if (k < 0 || k > n)
        throw nb::value_error(("select_num must be between 0 and the number of features (" + std::to_string(n) +
                               "), got " + vxb::str_text(select_num))
                                  .c_str());
}

// A pickled state: what the constructor would have made (qb_num is len(linear)).
void check_state(Selector& s) {
    // n is len(linear), the value the constructor stores in qb_num.
    const Py_ssize_t n = vxb::length(s.linear);
    // The exact check refuses bool and int subclasses even when equal: True == 1 holds, yet qb_num
    // = True fails for one feature.
    if (!PyLong_CheckExact(s.qb_num.ptr()) || !vxb::compare(s.qb_num, nb::int_(n), Py_EQ))
        throw nb::value_error(("qb_num must be len(linear) = " + std::to_string(n) + ", got " +
                               vxb::repr_text(s.qb_num))
                                  .c_str());
    // qb_num is validated first, so select_num is checked against the same n the constructor would
    // have used.
    check_select_num(s.select_num, n);
}

// Circuit(qbs, para) as this class defines it.
vx::Circuit circuit_of(const Selector& s, nb::handle qbs, nb::handle para) {
    const std::vector<int> q = vxb::to_qubits(qbs);
    // k comes from select_num at call time, so a reassigned select_num changes how many qubits
    // start at 1.
    const long long k = selected(s);
    return fs::selector_circuit(q, k, angles(para, static_cast<long long>(q.size()), k));
}

// What one loss evaluation reads from the instance, converted.
struct LossInputs {
    fs::Costs costs;
    long long select_num = 0;
    bool own_circuit = true;
};

LossInputs loss_inputs(nb::handle self) {
    const Selector& s = vxb::value_of<Selector>(self);
    LossInputs in;
    // Held: its __index__ may reassign the attribute before the message names it.
    const nb::object qb_num = s.qb_num;
    // Bounded by vx::kMaxQubits, since the exact loss below spans every bit string of n qubits.
    const int n = vxb::to_qubit_count(qb_num, "a state", vx::kMaxQubits);
    in.costs.n = n;
    for (nb::handle h : {s.quadratic, s.linear}) {
        // Tested before the conversion to double below, so complex coefficients raise TypeError
        // rather than being converted.
        nb::object arr = np().attr("asarray")(h);
        if (nb::cast<bool>(np().attr("iscomplexobj")(arr)))
            throw nb::type_error("quadratic and linear must hold real numbers");
    }
    vxb::Matrix<double> Q = vxb::numpy_matrix<double>(s.quadratic, "quadratic");
    in.costs.u = vxb::numpy_vector<double>(s.linear, "linear");
    // Each message names the argument that disagrees: n is len(linear) unless the caller
    // reassigned qb_num or linear.
    const std::string nq = std::to_string(n), u_len = std::to_string(in.costs.u.size()),
                      q_shape = std::to_string(Q.rows) + " x " + std::to_string(Q.cols);
    // Checks run in this order, so the first disagreement found names itself: with qb_num = 3,
    // linear of 3 numbers and a 4 x 4 quadratic, the third message is the one raised.
    if (Q.rows != Q.cols) throw nb::value_error(("quadratic must be a square matrix, got " + q_shape).c_str());
    if (in.costs.u.size() != static_cast<size_t>(n))
        throw nb::value_error(("linear holds " + u_len + " numbers but qb_num is " + nq +
                               ": linear needs one number per feature")
                                  .c_str());
    if (Q.rows != static_cast<size_t>(n))
        throw nb::value_error(("linear holds " + u_len + " numbers but quadratic is " + q_shape +
                               ": both must describe the same features (an n x n matrix and n numbers)")
                                  .c_str());
    // By the checks above Q is n x n here, so its data holds n * n values.
    in.costs.Q = std::move(Q.data);
    in.select_num = selected(s);
    // False when Circuit resolves to anything other than the class's own method, on the instance
    // or a subclass; evaluate_loss then calls it from Python.
    in.own_circuit = vxb::own_method(self, "Circuit", g_circuit);
    return in;
}

// The loss at `para` (its angles in `values` when the circuit is ours, the Python object in
// `para_obj` for an overriding Circuit); appends the two parts to l1 and l2.
double evaluate_loss(nb::handle self, const LossInputs& in, const std::vector<double>* values, nb::handle para_obj) {
    Selector& s = vxb::value_of<Selector>(self);
    fs::Loss loss;
    if (in.own_circuit) {
        // With values given the angles are used as they are; otherwise para_obj goes through the
        // same angle reading and checks as Circuit.
        const std::vector<double> local = values ? std::vector<double>() : angles(para_obj, in.costs.n, in.select_num);
        const std::vector<double>& para = values ? *values : local;
        // The GIL is released only after every Python object has been read, so the C++ loss runs
        // without touching the interpreter.
        nb::gil_scoped_release unlocked;
        loss = fs::selector_loss(in.costs, in.select_num, para);
    } else {
        nb::list qv = vxb::new_list();
        // An overriding Circuit gets plain ints 0 .. n-1 as qbs and a numpy array (or the caller's
        // own para) as para.
        for (int q = 0; q < in.costs.n; ++q) qv.append(q);
        nb::object para = values ? nb::cast(vxb::to_numpy(*values)) : nb::borrow(para_obj);
        // The Python circuit is converted while the GIL is held; only the exact probabilities and
        // expected cost run without it.
        vx::Circuit c = vxb::to_circuit(self.attr("Circuit")("qbs"_a = qv, "para"_a = para));
        nb::gil_scoped_release unlocked;
        loss = fs::expected_cost(fs::exact_probabilities(c, in.costs.n), in.costs);
    }
    nb::object f64 = np().attr("float64");
    // Each list held while the value appended to it is made.
    nb::object(s.l1).attr("append")(f64(loss.neg_linear));
    // Appended only after the loss is computed, so a failing evaluation leaves l1 and l2
    // unchanged.
    nb::object(s.l2).attr("append")(f64(loss.quadratic));
    return loss.value();
}

nb::object cal_loss(nb::pointer_and_handle<Selector> me, nb::handle para) {
    nb::handle self = me.h;
    // Inputs are read afresh on every direct call, so reassigned attributes take effect at once.
    const LossInputs in = loss_inputs(self);
    return np().attr("float64")(evaluate_loss(self, in, nullptr, para));
}

nb::object get_theory(nb::pointer_and_handle<Selector> me, nb::handle para) {
    nb::handle self = me.h;
    const Selector& s = *me.p;
    nb::object machine = g_module.attr("CPUQVM")();
    nb::object prog = g_module.attr("QProg")(s.qb_num);
    nb::object qv = prog.attr("qubits")();
    // prog <<= circuit in Python terms; Circuit is looked up on self, so an override decides the
    // circuit here too.
    vxb::checked(PyNumber_InPlaceLshift(prog.ptr(), self.attr("Circuit")("qbs"_a = qv, "para"_a = para).ptr()));
    machine.attr("run")(prog, 1000);
    nb::object probs = machine.attr("result")().attr("get_prob_dict")(qv);
    return g_module.attr("parse_quantum_result_dict")(probs, qv, "select_max"_a = -1);
}

nb::tuple select_key(nb::pointer_and_handle<Selector> me, nb::handle dit) {
    const Selector& s = *me.p;
    nb::dict chosen = vxb::new_dict();
    for (nb::handle key : dit) {
        // Each key needs a count method; for select_num = 2, "0110" is kept and "0111" is not.
        nb::object ones = key.attr("count")("1");
        // Held: its own __eq__ may reassign it before Python tries the reflected comparison.
        if (vxb::compare(ones, nb::object(s.select_num), Py_EQ)) chosen[key] = nb::object(dit[key]);
    }
    // Raised before sorting: without a match there is no best key to return.
    if (nb::len(chosen) == 0)
        throw nb::value_error(("no key of the dictionary has select_num = " +
                               vxb::str_text(s.select_num) + " ones")
                                  .c_str());
    nb::object builtins = nb::module_::import_("builtins");
    nb::object by_value = nb::module_::import_("operator").attr("itemgetter")(1);
    // Python's sort stays stable under reverse=True, so equal probabilities keep dit's order and
    // the earlier key ranks first.
    nb::object ranked = builtins.attr("sorted")(chosen.attr("items")(), "key"_a = by_value, "reverse"_a = true);
    nb::dict top = vxb::new_dict();
    // At most ten entries; fewer matches keep all of them.
    const size_t keep = std::min<size_t>(10, nb::len(ranked));
    for (size_t i = 0; i < keep; ++i) top[ranked[i][0]] = ranked[i][1];
    // Rounded after ranking, so the order follows the unrounded values: 0.1234 and 0.1231 both
    // show 0.123 but keep their ranks.
    for (nb::handle key : vxb::as_list(top)) top[key] = builtins.attr("round")(top[key], 3);
    // top is non-empty here, so its first key is the highest-ranked one.
    nb::object first = vxb::checked(PyIter_Next(vxb::checked(PyObject_GetIter(top.ptr())).ptr()));
    return nb::make_tuple(first, top);
}

// ---------------------------------------------------------------- the optimiser

struct Optimizer {
    // Python objects read at each use, so reassigning a or max_iters between runs takes effect;
    // the objective is re-read at every evaluation.
    nb::object objective_function, a, c, alpha, beta, max_iters;
};

// Held by value: its __float__ may reassign the optimiser's attribute before the message names it.
double gain_value(nb::object v, const char* name) {
    return vxb::to_real(v, std::string(name) + " must be");
}

// The objective as the run calls it: the caller's callable, or, when it is the bound cal_loss
// of a Feature_Selection, that selector's loss computed in C++ without a Python call.
class Objective {
public:
    // Holds a reference to the optimiser, so it must not outlive the optimize call that made it.
    explicit Objective(const Optimizer& o) : opt_(o) {}

    // f(x) as a float (the recorded values).
    double value(const std::vector<double>& x) {
        // refresh decides per evaluation, so switching objective_function mid-run changes the path
        // from the next call on.
        return refresh() ? own_loss(x) : host_float(call(x));
    }

    // f(xp) - f(xm), the two results subtracted as they come (the objective may be replaced
    // between the two calls).
    double difference(const std::vector<double>& xp, const std::vector<double>& xm) {
        if (refresh()) {
            const double fp = own_loss(xp);
            // Rechecked: evaluating xp may run an overriding Circuit that reassigns the objective,
            // and then xm goes to the new callable.
            if (refresh()) return fp - own_loss(xm);
            // fp is wrapped as np.float64 so the subtraction with the Python result follows
            // numpy's rules, as if both had come from Python.
            return host_float(vxb::sub(np().attr("float64")(fp), call(xm)));
        }
        nb::object fp = call(xp);
        nb::object fm = call(xm);
        // Subtracted as objects before float(), so numpy scalars or one-element arrays are reduced
        // in their own type first.
        return host_float(vxb::sub(fp, fm));
    }

private:
    const Optimizer& opt_;
    nb::object f_;                      // the objective of the last evaluation, kept alive
    nb::object self_;                   // its selector, when it is a bound cal_loss of ours
    std::optional<LossInputs> inputs_;  // that selector's loss inputs

    double own_loss(const std::vector<double>& x) {
        // An overriding Circuit runs Python code, which may change the instance between
        // evaluations: its inputs are read afresh each time, ours once per objective.
        if (!inputs_->own_circuit) inputs_ = loss_inputs(self_);
        return evaluate_loss(self_, *inputs_, &x, nb::handle());
    }

    nb::object call(const std::vector<double>& x) {
        nb::object f = opt_.objective_function;  // read at every evaluation
        // Each call gets a fresh array from x, so the objective cannot change the run's own
        // vector.
        return f(vxb::to_numpy(x));
    }

    // Re-reads the objective attribute; true when it is a selector's own cal_loss.
    bool refresh() {
        nb::handle f = opt_.objective_function;
        // Same object as last time: the earlier decision stands and inputs are not re-read.
        if (f_.is_valid() && f.is(f_)) return self_.is_valid();
        f_ = nb::borrow(f);
        self_ = nb::object();
        inputs_.reset();
        // A bound method exposes __func__ and __self__; __self__ is only asked for when __func__
        // exists.
        PyObject* func = PyObject_GetAttrString(f.ptr(), "__func__");
        PyObject* owner = func ? PyObject_GetAttrString(f.ptr(), "__self__") : nullptr;
        if (!func || !owner) {
            // Only "not a bound method" is an answer; the object's own errors pass through.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
        }
        // steal takes over the references from GetAttrString; a null pointer gives an invalid
        // object.
        nb::object fn = nb::steal(func), obj = nb::steal(owner);
        // Only the class's own cal_loss bound to a Feature_Selection qualifies; a subclass
        // overriding cal_loss has a different __func__ and is called through Python.
        if (fn.is_valid() && obj.is_valid() && fn.is(g_cal_loss) && nb::isinstance<Selector>(obj)) {
            inputs_ = loss_inputs(obj);
            self_ = obj;
        }
        return self_.is_valid();
    }
};

nb::tuple optimize(Optimizer& self, nb::handle initial_params) {
    // length raises for an object without len() before the objective is first called.
    vxb::length(initial_params);  // m, checked before anything runs
    nb::list history = vxb::new_list();
    nb::object f = self.objective_function;
    // The objective gets a copy, so it cannot alter the caller's initial_params; its value is
    // history's first entry.
    history.append(host_float(f(initial_params.attr("copy")())));
    nb::object stop = vxb::add(nb::object(self.max_iters), nb::int_(1));  // held, as in select_key
    // Python's + builds max_iters + 1 before clamping and the minus one undoes it: max_iters = 200
    // gives 200 steps, while 0 gives none.
    const long long iters = vxb::index_clamped(stop, LLONG_MAX / 2) - 1;
    // The caller's own object comes back unchanged, with history holding just the starting value.
    if (iters <= 0) return nb::make_tuple(nb::borrow(initial_params), history);

    Objective objective(self);
    // np.random.choice draws from numpy's global generator, so numpy.random.seed makes the sign
    // patterns repeatable.
    nb::object choice = np().attr("random").attr("choice");
    nb::list signs = vxb::new_list();
    signs.append(-1);
    signs.append(1);
    fs::Hooks hooks;
    // Gains are read through gain_value whenever perturb_minimize asks, so the attributes are
    // converted at that point rather than at construction.
    hooks.gains = [&] {
        vx::alg::spsa::Gains g;
        g.a = gain_value(self.a, "a");
        g.alpha = gain_value(self.alpha, "alpha");
        g.c = gain_value(self.c, "c");
        g.gamma = gain_value(self.beta, "beta");
        g.A = 1.0;  // both sequences are indexed by k + 1
        g.C = 1.0;
        return g;
    };
    hooks.draw = [&](size_t m) {
        vxb::check_signals();
        return vxb::numpy_values<double>(choice(signs, "size"_a = m));
    };
    hooks.difference = [&](const std::vector<double>& xp, const std::vector<double>& xm) {
        return objective.difference(xp, xm);
    };
    // Recorded values go through objective.value, so the C++ loss is used here too when the
    // objective is this class's cal_loss.
    hooks.record = [&](const std::vector<double>& x) { history.append(objective.value(x)); };
    // The working vector is a C++ copy; the result returned is a fresh numpy array.
    std::vector<double> x = vxb::numpy_vector<double>(initial_params, "initial_params");
    x = fs::perturb_minimize(std::move(x), iters, hooks);
    return nb::make_tuple(vxb::to_numpy(std::move(x)), history);
}

nb::tuple get_his_res(nb::pointer_and_handle<Selector> me, nb::handle ini_para) {
    nb::handle self = me.h;
    // Seeded before the run, so the same ini_para gives the same 200 steps and the same 201
    // recorded losses.
    np().attr("random").attr("seed")(1234);
    // Field order is objective, a, c, alpha, beta, max_iters: a = c = 0.1, alpha = 0.602, beta =
    // 0.101 and 200 steps; the bound self.cal_loss lets Objective take the C++ path.
    Optimizer opt{self.attr("cal_loss"), nb::float_(0.1), nb::float_(0.1), nb::float_(0.602), nb::float_(0.101),
                  nb::int_(200)};
    nb::tuple res = optimize(opt, ini_para);
    // get_theory and select_key are looked up on self, so overrides on a subclass or instance are
    // used.
    nb::object dist = self.attr("get_theory")(res[0]);
    nb::object picked = self.attr("select_key")(dist);
    nb::object key = picked[0], dic = picked[1];
    nb::list choice = vxb::new_list();
    // int() of each character: a best key "10110" gives [1, 0, 1, 1, 0].
    for (nb::handle ch : key) choice.append(vxb::checked(PyNumber_Long(ch.ptr())));
    return nb::make_tuple(res[1], choice, dic);
}

}  // namespace

NB_MODULE(featselect, m) {
    m.doc() = "Feature selection: a weight-preserving circuit trained by simultaneous perturbation to pick "
              "select_num of n features under a quadratic and a linear cost, with plots of the results.";
    vxb::require_sdk();
    vxb::init_module();
    // Set before any def, since the functions read plt and the core names from the module at call
    // time.
    g_module = m;

    // These become module attributes that the functions read when they run, so assigning to the
    // module replaces them.
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    m.attr("np") = np();
    vxb::import_names(m, "veltrix3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY"});
    vxb::star_import(m, "veltrix_alg.plugin");

    m.def("plot_bar", &plot_bar, "dic"_a.none(), nb::sig("def plot_bar(dic) -> None"),
          "Plot a bar chart from a dictionary.\n\n"
          "Highlights the bar with the highest value in red, while the rest are shown in blue.\n"
          "Bars follow the dictionary's order; of several largest values the first is red. The figure "
          "is drawn on matplotlib's current figure, shown with plt.show() and then cleared.\n\n"
          "Raises ValueError for an empty dictionary, before anything is drawn.");
    m.def("plot_loss", &plot_loss, "los"_a.none(), nb::sig("def plot_loss(los) -> None"),
          "Plot a line chart showing the loss over iterations.\n\n"
          "Useful for visualizing the optimization process. The values are drawn against 1, 2, ..., "
          "len(los) on matplotlib's current figure, shown with plt.show() and then cleared.");
    m.def("control", &control, "qubits1"_a.none(), "qubits2"_a.none(), "theta"_a.none(),
          nb::sig("def control(qubits1, qubits2, theta) -> veltrix3.core.QGate"),
          "Construct a multi-controlled RY rotation gate.\n\n"
          "Args:\n"
          "    qubits1: the control qubit, or a list of control qubits.\n"
          "    qubits2: the target qubit.\n"
          "    theta: the rotation angle.\n\n"
          "Returns:\n"
          "    QGate: RY(qubits2, theta) acting only when every control is 1; it can be appended to a "
          "circuit.");

    nb::class_<Optimizer>(m, "PerturboOptimizer",
                          nb::type_slots(vxb::gc_slots<Optimizer, &Optimizer::objective_function, &Optimizer::a,
                                                  &Optimizer::c, &Optimizer::alpha, &Optimizer::beta,
                                                  &Optimizer::max_iters>()),
                          "Simultaneous-perturbation stochastic approximation (SPSA) minimiser.\n\n"
                          "Minimises a scalar objective of several parameters that may be noisy, "
                          "non-differentiable or expensive to evaluate, such as the cost of a variational "
                          "quantum algorithm. Each step perturbs every parameter at once by a random +-1 "
                          "pattern and estimates the gradient from the two values on either side, so a step "
                          "costs two evaluations whatever the number of parameters.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<Optimizer> o, nb::object f, nb::object a, nb::object c, nb::object alpha, nb::object beta,
               nb::object max_iters) {
                // Stored as given; nothing is checked or converted until optimize reads the
                // attributes.
                vxb::place(o, Optimizer{std::move(f), std::move(a), std::move(c), std::move(alpha), std::move(beta),
                                        std::move(max_iters)});
            },
            "objective_function"_a.none(), "a"_a.none() = 0.1, "c"_a.none() = 0.1, "alpha"_a.none() = 0.602,
            "beta"_a.none() = 0.101, "max_iters"_a.none() = 1000,
            "参数:\n"
            "    objective_function: 目标函数，接收一个参数向量并返回一个标量损失值。\n"
            "    a: 步长的尺度。\n"
            "    c: 扰动大小的尺度。\n"
            "    alpha: 步长的衰减指数。\n"
            "    beta: 扰动大小的衰减指数。\n"
            "    max_iters: 迭代步数（整数）。")
        .def_rw("objective_function", &Optimizer::objective_function, nb::arg("value").none(),
                "The objective: parameter vector -> scalar.")
        .def_rw("a", &Optimizer::a, nb::arg("value").none(), "Scale of the step size.")
        .def_rw("c", &Optimizer::c, nb::arg("value").none(), "Scale of the perturbation size.")
        .def_rw("alpha", &Optimizer::alpha, nb::arg("value").none(), "Decay exponent of the step size.")
        .def_rw("beta", &Optimizer::beta, nb::arg("value").none(), "Decay exponent of the perturbation size.")
        .def_rw("max_iters", &Optimizer::max_iters, nb::arg("value").none(), "Number of steps (an integer).")
        .def("optimize", &optimize, "initial_params"_a.none(),
             nb::sig("def optimize(self, initial_params) -> tuple[numpy.ndarray, list[float]]"),
             "Minimise the objective from initial_params.\n\n"
             "Step k = 1 .. max_iters: a_k = a / (k + 1)**alpha, c_k = c / (k + 1)**beta, "
             "delta = np.random.choice([-1, 1], size=m) from numpy's global generator, "
             "f_plus = f(params + c_k*delta), f_minus = f(params - c_k*delta), "
             "params <- params - a_k * (f_plus - f_minus) / (2*c_k*delta), then f(params) is recorded. "
             "The objective gets copies and fresh arrays, never the run's own vector; the caller's "
             "initial_params is never modified. With max_iters <= 0 no step is made and initial_params "
             "itself is returned. c = 0 is not refused: the estimate is then inf or nan.\n\n"
             "Returns:\n"
             "    params: The optimized parameter vector\n"
             "    history: History of objective function values over iterations (max_iters + 1 floats, "
             "the starting value first)");

    auto selector =
        nb::class_<Selector>(
            m, "Feature_Selection",
            nb::type_slots(vxb::gc_slots<Selector, &Selector::quadratic, &Selector::linear, &Selector::qb_num,
                                    &Selector::select_num, &Selector::l1, &Selector::l2>()),
            "Selects select_num of n features with a trained weight-preserving circuit.\n\n"
            "A selection c (one 0/1 per feature) costs c^T Q c + c . u, with Q = quadratic (n x n) and "
            "u = linear (n numbers). The circuit starts with select_num ones and only moves them between "
            "neighbouring qubits, so every selection it reaches has select_num ones; its angles are "
            "trained by PerturboOptimizer so that the expected cost over its exact distribution falls, "
            "and the most probable selection is returned. Character j of a result key is feature j.\n\n"
            "Example:\n"
            "    m = 6\n"
            "    u = np.random.random(m)\n"
            "    A = np.random.random((m, m)); Q = (A + A.T) / 2\n"
            "    ini_par = np.random.random(int(m / 2) * m) * np.pi\n"
            "    his, choice, dic = Feature_Selection(Q, u, 3).get_his_res(ini_par)\n"
            "    print(choice)   # six ints, three of them 1")
            .def(
                "__init__",
                [](nb::pointer_and_handle<Selector> s, nb::object quadratic, nb::object linear, nb::object select_num) {
                    // qb_num is fixed from len(linear) here and never recomputed; reassigning
                    // linear later leaves it as it was.
                    const Py_ssize_t count = vxb::length(linear);
                    check_select_num(select_num, count);
                    nb::object n = nb::int_(count);
                    // l1 and l2 start as new empty lists for each instance.
                    vxb::place(s, Selector{std::move(quadratic), std::move(linear), std::move(n), std::move(select_num),
                                           nb::list(), nb::list()});
                },
                "quadratic"_a.none(), "linear"_a.none(), "select_num"_a.none(),
                "quadratic: n x n coefficient matrix; linear: n coefficients; select_num: number of features "
                "to select, an integer with 0 <= select_num <= n (TypeError, ValueError otherwise).")
            .def_rw("quadratic", &Selector::quadratic, nb::arg("value").none(), "The quadratic coefficient matrix Q.")
            .def_rw("linear", &Selector::linear, nb::arg("value").none(), "The linear coefficients u.")
            .def_rw("qb_num", &Selector::qb_num, nb::arg("value").none(),
                    "Number of qubits = number of features (len(linear)).")
            .def_rw("select_num", &Selector::select_num, nb::arg("value").none(), "Number of features to select.")
            .def_rw("l1", &Selector::l1, nb::arg("value").none(),
                    "sum p * (-(c . u)) of every cal_loss call, in call order.")
            .def_rw("l2", &Selector::l2, nb::arg("value").none(),
                    "sum p * (c^T Q c) of every cal_loss call, in call order.")
            .def(
                "Circuit",
                [](const Selector& s, nb::handle qbs, nb::handle para) { return circuit_of(s, qbs, para); },
                "qbs"_a.none(), "para"_a.none(),
                nb::sig("def Circuit(self, qbs, para) -> veltrix3.core.QCircuit"),
                "The selection circuit on the qubit list qbs (n qubits).\n\n"
                "X on the first select_num qubits, then int(n/2) layers of blocks on the pairs (0,1), (2,3), "
                "... and then (1,2), (3,4), ...: CNOT(b, a), RY on b by para[k] controlled by a, CNOT(b, a), "
                "which turns |a=1,b=0> into cos(t/2)|10> + sin(t/2)|01> and keeps the number of ones. "
                "para[0], para[1], ... are read in block order, int(n/2)*(n-1) of them; later entries are "
                "ignored.\n\n"
                "Raises ValueError when para is shorter or select_num exceeds len(qbs).")
            .def("get_theory", &get_theory, "para"_a.none(), nb::sig("def get_theory(self, para) -> dict[str, float]"),
                 "Exact probability of every bit string (key character j = feature j) after the circuit of "
                 "qb_num qubits at para.")
            .def("cal_loss", &cal_loss, "para"_a.none(), nb::sig("def cal_loss(self, para) -> numpy.float64"),
                 "Expected cost sum_c p(c) * (c^T Q c + c . u) over the circuit's exact distribution at "
                 "para, as a numpy float; appends sum p*(-(c . u)) to l1 and sum p*(c^T Q c) to l2.")
            .def("select_key", &select_key, "dit"_a.none(),
                 nb::sig("def select_key(self, dit) -> tuple[str, dict[str, float]]"),
                 "(best key, top): the keys of dit with select_num ones, ranked by probability (stable, "
                 "descending), the first ten kept with values rounded to 3 decimals.\n\n"
                 "Raises ValueError when no key of dit has select_num ones.")
            .def("get_his_res", &get_his_res, "ini_para"_a.none(),
                 nb::sig("def get_his_res(self, ini_para) -> tuple[list[float], list[int], dict[str, float]]"),
                 "Train from ini_para and select: seeds numpy's global generator with 1234, runs "
                 "PerturboOptimizer(self.cal_loss, max_iters=200) and ranks the final distribution.\n\n"
                 "Returns (his, choice, dic): the 201 recorded losses, the chosen selection as n ints 0/1, "
                 "and select_key's ranking.\n\n"
                 "Limits: the seeding is global, so after the call the caller's own np.random draws no "
                 "longer follow the caller's seed (seed again afterwards where that matters). The result "
                 "depends on the scale of the costs: every step is a fixed multiple of the estimated "
                 "gradient, so costs of order 1 or below barely move the angles away from ini_para. On "
                 "random problems of 5 features (2 selected), costs of order 1 led to the cheapest "
                 "selection in 2 of 12 runs, the same costs times 100 in 11 of 12.\n\n"
                 "Raises ValueError when quadratic is not square or quadratic, linear and qb_num disagree "
                 "on the number of features (the message names them).");
    // Read after every def so these are the final methods; release keeps one reference each for
    // the life of the process.
    g_cal_loss = nb::object(selector.attr("cal_loss")).release();
    g_circuit = nb::object(selector.attr("Circuit")).release();

    // doctest reads a module's __test__ mapping for extra tests; this one adds none.
    m.attr("__test__") = vxb::new_dict();

    // Instances pickle and copy with their state.
    vxb::def_pickle_fields<Selector>(selector, &check_state, &Selector::quadratic, &Selector::linear,
        &Selector::qb_num, &Selector::select_num, &Selector::l1, &Selector::l2);
    // Unlike the selector, no state check runs on load: every field is taken as pickled.
    vxb::def_pickle_fields<Optimizer>(m.attr("PerturboOptimizer"), &Optimizer::objective_function,
        &Optimizer::a, &Optimizer::c, &Optimizer::alpha, &Optimizer::beta, &Optimizer::max_iters);
}
