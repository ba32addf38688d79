// veltrix_alg.Eigvista.Eigvista: principal-component reduction of two-feature data through a
// fixed phase-estimation chain. The circuits are built in cpp/alg/eigvista; this layer reads
// the Python arguments as the host would (block choices by the host's == and <, only the
// qubit slots a path uses), calls numpy for the data work and runs the chain on the holder's
// CPUQVM, looked up in the module at call time like any module global.
#include <string>

#include "alg/eigvista.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ev = vx::alg::eigvista;

namespace {

// The module object, kept for its globals (the holder's CPUQVM and QProg, _QMachine).
PyObject* g_module = nullptr;
nb::object global(const char* name) { return nb::handle(g_module).attr(name); }

bool equals_int(nb::handle a, long v) { return vxb::compare(a, nb::int_(v), Py_EQ); }

int slot(nb::handle q_list, Py_ssize_t i) { return vxb::to_qubit(vxb::getitem(q_list, i)); }

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

// The n == 2 tao tests, each scanning m afresh; the second computes max(m) only when
// tao >= min(m) holds. `between_first` runs between the two tests (the reverse builder
// reaches the target inside the first block, before the second test scans m).
template <class F = void (*)()>
void tao_tests(nb::handle m, nb::handle tao, ev::PhaseBlocks& b, F between_first = [] {}) {
    b.below = vxb::less(tao, builtin("min")(m));
    if (b.below) between_first();
    b.between = vxb::compare(tao, builtin("min")(m), Py_GE) && vxb::less(tao, builtin("max")(m));
}

ev::Slots no_slots() {
    ev::Slots q;
    q.fill(-1);
    return q;
}

// Slots and blocks of a phase-estimation builder. The forward circuit reaches the target
// (position 3) before the tao tests, the reverse one inside the first block when it applies,
// else after both tests.
struct PhaseArgs {
    ev::Slots q;
    ev::PhaseBlocks b;
};
PhaseArgs phase_args(nb::handle q_list, nb::handle m, nb::handle tao, nb::handle n, bool target_first) {
    PhaseArgs a{no_slots(), {}};
    a.q[1] = slot(q_list, 1);
    a.q[2] = slot(q_list, 2);
    a.b.two = equals_int(n, 2);
    if (a.b.two) {
        if (target_first) a.q[3] = slot(q_list, 3);
        tao_tests(m, tao, a.b, [&] { a.q[3] = slot(q_list, 3); });
        if (!target_first) a.q[3] = slot(q_list, 3);
    }
    a.b.four = equals_int(n, 4);
    if (a.b.four) {
        a.q[3] = slot(q_list, 3);
        a.q[4] = slot(q_list, 4);
    }
    return a;
}

vx::Circuit phase_estimation(nb::handle q_list, nb::handle m, nb::handle tao, nb::handle n) {
    const PhaseArgs a = phase_args(q_list, m, tao, n, true);
    return ev::phase_estimation(a.q, a.b);
}

vx::Circuit phase_estimation_reverse(nb::handle q_list, nb::handle m, nb::handle tao, nb::handle n) {
    const PhaseArgs a = phase_args(q_list, m, tao, n, false);
    return ev::phase_estimation_reverse(a.q, a.b);
}

vx::Circuit transition(nb::handle q_list, nb::handle n) {
    ev::Slots q = no_slots();
    q[2] = slot(q_list, 2);
    const bool two = equals_int(n, 2);
    if (two) q[1] = slot(q_list, 1);
    const bool four = equals_int(n, 4);
    if (four) {
        q[1] = slot(q_list, 1);
        q[7] = slot(q_list, 7);
    }
    return ev::transition(q, two, four);
}

vx::Circuit transition_reverse(nb::handle q_list, nb::handle n) {
    ev::Slots q = no_slots();
    const bool two = equals_int(n, 2);
    if (two) {
        q[2] = slot(q_list, 2);
        q[1] = slot(q_list, 1);
    }
    const bool four = equals_int(n, 4);
    if (four) {
        q[7] = slot(q_list, 7);
        q[1] = slot(q_list, 1);
        q[2] = slot(q_list, 2);
    }
    q[2] = slot(q_list, 2);
    return ev::transition_reverse(q, two, four);
}

vx::Circuit cnot_cir(nb::handle q_list) {
    ev::Slots q = no_slots();
    q[1] = slot(q_list, 1);
    q[2] = slot(q_list, 2);
    q[0] = slot(q_list, 0);
    return ev::cnot_ladder(q);
}

vx::Program measure_cir(nb::handle, nb::handle q_list, nb::handle c_list) {
    vx::Program p;
    vxb::append_object(p.body, global("measure")(q_list, c_list));
    return p;
}

// The holder of one call: a simulator and the handles of a fresh program of that size.
struct QMachine {
    nb::object machine, q_list;
};

void qmachine_init(nb::pointer_and_handle<QMachine> self, nb::handle q_bit_count, nb::handle) {
    nb::object machine = global("CPUQVM")();
    nb::object q_list = global("QProg")(q_bit_count).attr("qubits")();
    vxb::place(self, QMachine{std::move(machine), std::move(q_list)});
}

nb::object init_cir(nb::handle qm, nb::handle, nb::handle) {
    vx::Program p;
    p.body.append(vx::make_gate(vx::Kind::I, {slot(qm.attr("q_list"), 0)}));
    return qm.attr("machine").attr("run")(nb::cast(std::move(p)), 1000);
}

// (sample count, feature count) from x.shape, unpacked as `a, b = x.shape` would.
std::pair<nb::object, nb::object> shape2(nb::handle x, const char* what) {
    vxb::check_reported_shape(x, what);
    nb::object shape = vxb::checked(PySequence_Tuple(x.attr("shape").ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
    if (n > 2) vxb::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2)
        vxb::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 1))};
}

nb::tuple preprocessing(nb::handle x) {
    nb::module_ np = nb::module_::import_("numpy");
    const auto [samples, features] = shape2(x, "x");
    int overflow = 0;
    const long long f = vxb::index_value(features, overflow);
    nb::list means = vxb::new_list();
    nb::object all = vxb::checked(PySlice_New(nullptr, nullptr, nullptr));
    for (long long i = 0; !overflow && i < f; ++i)
        means.append(np.attr("mean")(x[nb::make_tuple(all, i)]));
    nb::object norm_x = vxb::sub(x, np.attr("array")(means));
    nb::object cov = np.attr("dot")(np.attr("transpose")(norm_x), norm_x);
    return nb::make_tuple(norm_x, cov);
}

// Finite data whose centring or covariance overflows the float range (values near 1e154 and
// beyond) would reach numpy's eigen-solver as infs and NaNs and be reported as such: say
// instead which argument is too large. Non-finite data are left to numpy's own message.
void check_not_overflowed(nb::module_& np, nb::handle x, nb::handle norm_x, nb::handle cov) {
    auto all_finite = [&](nb::handle a) { return vxb::truthy(np.attr("all")(np.attr("isfinite")(a))); };
    if (vxb::dtype_kind(cov) != 'f' || all_finite(cov)) return;
    if (!all_finite(x)) return;
    const std::string big = vxb::str_text(np.attr("max")(np.attr("abs")(x)));
    const std::string step = all_finite(norm_x) ? "its covariance matrix (sums of products of centred values) overflows"
                                                : "its column means overflow";
    vxb::raise(PyExc_ValueError, "eigvista: sample_A is too large (largest magnitude " + big + "): " + step +
                                     " the float range; divide the data by a constant and multiply the result "
                                     "by it");
}

// Kept flag-1 probabilities in the dictionary's own key order, each as "%.4f" reads back.
std::vector<double> kept_probabilities(nb::handle probs) {
    std::vector<double> a;
    nb::object it = vxb::checked(PyObject_GetIter(probs.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(raw);
        if (!PyUnicode_Check(key.ptr()))
            vxb::raise(PyExc_TypeError, "outcome keys must be bit strings, got " + vxb::py_type_name(key));
        const Py_ssize_t len = PyUnicode_GetLength(key.ptr());
        if (len < 1) vxb::raise(PyExc_ValueError, "an outcome key is empty");
        if (PyUnicode_ReadChar(key.ptr(), len - 1) != '1') continue;  // flag qubit at 0
        nb::object p = vxb::checked(PyObject_GetItem(probs.ptr(), key.ptr()));
        a.push_back(ev::round4(vxb::to_double(p)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return a;
}

nb::object eigvista(nb::handle sample_A, nb::handle k) {
    nb::module_ np = nb::module_::import_("numpy");
    // The feature count is checked before the covariance matrix is formed: a wide matrix
    // would cost features^2 memory for nothing.
    const auto [samples, features] = shape2(sample_A, "sample_A");
    int overflow = 0;
    const long long f = vxb::index_value(features, overflow);
    if (!overflow && f == 4)
        vxb::raise(PyExc_ValueError, "eigvista: four-feature data is not supported; give data with two feature columns");
    if (overflow || f != 2)
        vxb::raise(PyExc_ValueError,
                   "eigvista needs data with two feature columns, got " + vxb::str_text(features));
    if (vxb::less(samples, nb::int_(1))) vxb::raise(PyExc_ValueError, "eigvista needs at least one sample");
    if (vxb::truthy(np.attr("iscomplexobj")(sample_A)))
        vxb::raise(PyExc_TypeError, "eigvista takes real-valued data, got complex values");

    nb::tuple pre = preprocessing(sample_A);
    nb::object norm_x = pre[0], A = pre[1];
    check_not_overflowed(np, sample_A, norm_x, A);
    nb::object lambda_A = np.attr("linalg").attr("eig")(A)[0];
    nb::object A1 = A.attr("reshape")(1, 4)[0];
    // Unit-norm copy of the covariance entries, handed to the warm-up run, which ignores it;
    // an all-zero matrix gives NaNs without numpy's division warnings.
    nb::object sq = np.attr("sum")(vxb::mul(A1, A1));
    nb::object state_vector = vxb::less(nb::float_(0.0), sq)
                                  ? vxb::mul(A1, np.attr("sqrt")(vxb::truediv(nb::float_(1.0), sq)))
                                  : vxb::mul(A1, nb::float_(NAN));

    nb::object tao;
    if (equals_int(k, 2))
        tao = vxb::sub(builtin("min")(lambda_A), nb::int_(1));
    else if (equals_int(k, 1))
        tao = vxb::truediv(np.attr("sum")(lambda_A), nb::int_(2));
    else
        vxb::raise(PyExc_ValueError, "The K Error!");

    nb::object qm = global("_QMachine")(5, 5);
    init_cir(qm, state_vector, nb::int_(2));
    nb::object q_list = qm.attr("q_list");
    ev::Slots q = no_slots();
    for (int i = 0; i < 4; ++i) q[i] = slot(q_list, i);
    ev::PhaseBlocks b;
    b.two = true;
    tao_tests(lambda_A, tao, b);
    vx::Program prog;
    prog.body = ev::chain(q, b);
    prog.body.append(measure_cir(nb::none(), q_list, q_list).body);
    nb::object machine = qm.attr("machine");
    machine.attr("run")(nb::cast(std::move(prog)), 8192);
    nb::object probs = machine.attr("result")().attr("get_prob_dict")(q_list);

    const std::vector<double> a = kept_probabilities(probs);
    if (!equals_int(k, 1)) return nb::int_(0);
    const std::array<double, 2> v = ev::direction(a);
    nb::object vector_eigvista = np.attr("array")(nb::make_tuple(v[0], v[1])).attr("reshape")(1, 2);
    return np.attr("dot")(norm_x, np.attr("transpose")(vector_eigvista));
}

}  // namespace

NB_MODULE(Eigvista, m) {
    m.doc() =
        "Principal-component reduction of two-feature data by a fixed phase-estimation chain: "
        "eigvista(sample_A, k) and the circuits it is built from.";
    vxb::require_sdk();
    vxb::init_module();
    g_module = m.inc_ref().ptr();  // lives as long as the interpreter

    vxb::import_names(m, "veltrix3.core",
                      {"CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H", "X",
                       "Y", "measure"});
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("math") = nb::module_::import_("math");
    m.attr("sys") = nb::module_::import_("sys");
    vxb::star_import(m, "veltrix_alg.plugin");

    nb::class_<QMachine>(m, "_QMachine", nb::dynamic_attr(),
                         "Holder of one principal-component run: a CPUQVM and the qubit handles of a "
                         "program of q_bit_count qubits (c_bit_count is accepted and not used).")
        .def("__init__", &qmachine_init, "q_bit_count"_a.none(), "c_bit_count"_a.none())
        .def_rw("machine", &QMachine::machine, nb::arg("value").none(), "The simulator.")
        .def_rw("q_list", &QMachine::q_list, nb::arg("value").none(), "The qubit handles.")
        .def("__del__", [](nb::handle) {}, "Does nothing.");

    m.def("_init_cir", &init_cir, "qm"_a.none(), "state_vector"_a.none(), "n"_a.none() = 2,
          "Warm-up: runs I on qm.q_list[0] on qm.machine with 1000 shots and returns what run returns. "
          "state_vector and n are not read.");
    m.def("_phase_estimation_cir", &phase_estimation, "q_list"_a.none(), "m"_a.none(), "tao"_a.none(),
          "n"_a.none() = 2,
          "Two-bit phase estimation: H on the clock q_list[1], q_list[2]; for n == 2 a controlled U3 on "
          "q_list[3] and the block chosen by tao against min(m) and max(m); for n == 4 the four-feature "
          "block on q_list[1..4]; then the inverse two-qubit Fourier transform on the clock.");
    m.def("_transition_cir", &transition, "q_list"_a.none(), "n"_a.none() = 2,
          "Relabels the clock value c of q_list[1] (high) and q_list[2]: c -> c - 1 mod 4 for n == 2; "
          "for n == 4 uses q_list[7] as a work qubit.");
    m.def("_cnot_cir", &cnot_cir, "q_list"_a.none(),
          "Flips the flag q_list[0] unless the clock q_list[1], q_list[2] is all zeros.");
    m.def("_transition_reverse_cir", &transition_reverse, "q_list"_a.none(), "n"_a.none() = 2,
          "The inverse of _transition_cir for the same n, gate by gate.");
    m.def("_phase_estimation_reverse_cir", &phase_estimation_reverse, "q_list"_a.none(), "m"_a.none(),
          "tao"_a.none(), "n"_a.none() = 2,
          "The inverse of _phase_estimation_cir for the same arguments, written out gate by gate.");
    m.def("_measure_cir", &measure_cir, "prog"_a.none(), "q_list"_a.none(), "c_list"_a.none(),
          "A new QProg measuring q_list[i] into classical bit c_list[i]; prog is not read.");
    m.def("_preprocessing", &preprocessing, "x"_a.none(),
          "(centred data, covariance matrix): the data minus its column means, and the transposed "
          "centred data times the centred data (not divided by the sample count).");
    m.def("eigvista", &eigvista, "sample_A"_a.none(), "k"_a.none(),
          nb::sig("def eigvista(sample_A, k) -> numpy.ndarray | int"),
          "Quantum version of principal component analysis for data with two feature columns.\n\n"
          "sample_A: samples in rows, two features in columns. k == 1 returns the centred data "
          "projected onto a unit direction read from 8192 sampled shots of the chain (one column); "
          "k == 2 returns the integer 0.\n\n"
          "Limits: the direction does not follow the data's principal axis. The chain reads the data "
          "only through the choice of its blocks, so for two distinct eigenvalues it samples the same "
          "distribution for every data set and the direction is about (1, 1) / sqrt(2) each time. On "
          "scikit-learn's data sets it ends 15 to 50 degrees off the first component of sklearn's PCA "
          "(iris petal length and width 23, breast cancer 16, wine 37 to 49), and for standardised data "
          "with a negative correlation it is the minor axis (90 degrees off).\n\n"
          "Raises ValueError('The K Error!') for another k, ValueError for four features (not "
          "supported) or any other feature count, ValueError for finite data so large that the column "
          "means or the covariance matrix overflow, and ValueError when no sampled outcome has the "
          "flag qubit at 1.");

    // Instances pickle and copy with their state.
    vxb::def_pickle_fields<QMachine>(m.attr("_QMachine"), &QMachine::machine, &QMachine::q_list);
}
