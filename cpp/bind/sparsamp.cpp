// veltrix_alg.Sparsamp.Sparsamp: sparse transform-domain state encoding. The Walsh transform,
// the truncation and the circuit are in cpp/alg; this layer checks the caller's values with
// their fixed texts, calls scipy's fft for the Fourier basis and runs the circuit.
#include <cmath>
#include <string>
#include <vector>

#include "alg/sparsamp.hpp"
#include "bind/common.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vx::cplx;
using vx::alg::sparsamp::SparseBasis;

namespace {

nb::handle g_module;  // this module, alive as long as the interpreter
// QSpare_Code's own Transform, select_top_n_complex_numbers and quantum_cir (owned), to tell
// when a subclass overrides them.
nb::handle g_transform, g_select, g_quantum_cir;

constexpr const char* kModeError = "mode only support walsh or fourier";
constexpr const char* kCountError = "n must > 0 and with class int";

struct QSpare {
    nb::object prob, qubits_num, amp, cut, mode;
};

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// The mode is held by value: its own __eq__ may replace the instance's attribute between the
// two comparisons.
SparseBasis basis_of(nb::object mode) {
    if (vxb::compare(mode, nb::str("walsh"), Py_EQ)) return SparseBasis::Walsh;
    if (vxb::compare(mode, nb::str("fourier"), Py_EQ)) return SparseBasis::Fourier;
    throw nb::value_error(kModeError);
}

// sqrt(2 ** qubits_num): the Walsh coefficients' divisor, whatever the argument's length.
double walsh_divisor(nb::handle qubits_num) { return std::sqrt(std::pow(2.0, vxb::to_double(qubits_num))); }

// Walsh coefficients of an array-like, complex only when the argument is. qubits_num is held
// by value: the array conversion runs the caller's code, which may reassign the attribute.
nb::object walsh_array(nb::handle amp, nb::object qubits_num) {
    nb::object arr = numpy().attr("asarray")(amp);
    if (vxb::truthy(numpy().attr("iscomplexobj")(arr))) {
        std::vector<cplx> v = vxb::numpy_vector<cplx>(arr, "amp");
        return nb::cast(vxb::to_numpy(vx::alg::sparsamp::walsh_coefficients(std::move(v), walsh_divisor(qubits_num))));
    }
    std::vector<double> v = vxb::numpy_vector<double>(arr, "amp");
    return nb::cast(vxb::to_numpy(vx::alg::sparsamp::walsh_coefficients(std::move(v), walsh_divisor(qubits_num))));
}

// The real parts of walsh_array(amp, qubits_num) as complex numbers, computed here: the real
// part of a complex transform is the transform of the real parts. Every pass over the
// millions of entries of a large state looks for signals (numpy's conversions would not).
std::vector<cplx> walsh_real_coefficients(nb::handle amp, nb::object qubits_num) {
    nb::object arr = numpy().attr("asarray")(amp);
    std::vector<double> re;
    if (vxb::truthy(numpy().attr("iscomplexobj")(arr))) {
        const std::vector<cplx> v = vxb::numpy_vector<cplx>(arr, "amp");
        re = vx::filled_in_pieces<double>(v.size());
        vx::in_polled_pieces(v.size(), [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) re[i] = v[i].real();
        });
    } else {
        re = vxb::numpy_vector<double>(arr, "amp");
    }
    re = vx::alg::sparsamp::walsh_coefficients(std::move(re), walsh_divisor(qubits_num));
    std::vector<cplx> out = vx::filled_in_pieces<cplx>(re.size());
    vx::in_polled_pieces(re.size(), [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) out[i] = cplx(re[i], 0.0);
    });
    return out;
}

nb::object fourier_array(nb::handle amp) { return numpy().attr("asarray")(g_module.attr("fft")(amp)); }

nb::object transform(const QSpare& self, nb::handle amp) {
    return basis_of(self.mode) == SparseBasis::Walsh ? walsh_array(amp, self.qubits_num) : fourier_array(amp);
}

// The number of coefficients to keep: exactly an int (no bool, no numpy integer), positive.
size_t keep_count(nb::handle n) {
    if (!PyLong_CheckExact(n.ptr()) || !vxb::compare(n, nb::int_(0), Py_GT)) throw nb::value_error(kCountError);
    return static_cast<size_t>(vxb::index_clamped(n));
}

nb::object select_top_n(nb::handle arr, nb::handle n) {
    const size_t count = keep_count(n);
    nb::module_ np = numpy();
    nb::object a = np.attr("asarray")(arr);
    const std::vector<double> mags = vxb::numpy_vector<double>(np.attr("abs")(a), "arr");
    const std::vector<size_t> kept = vx::alg::sparsamp::top_n_positions(mags, count);
    std::vector<std::int64_t> idx(kept.begin(), kept.end());
    nb::object positions = nb::cast(vxb::to_numpy(std::move(idx)));
    nb::object out = np.attr("zeros_like")(a);
    out[positions] = a[positions];
    return out;
}

// The instance's coefficients truncated to `cut` and scaled to unit norm: the state to encode
// before the basis change back. Every check of the instance's values happens here, before
// any circuit or program exists.
std::vector<cplx> sparse_coefficients(nb::handle me, SparseBasis& basis) {
    if (!vxb::own_method(me, "Transform", g_transform) ||
        !vxb::own_method(me, "select_top_n_complex_numbers", g_select)) {
        // A subclass's transform or selection: called on the instance, as ours would be.
        nb::object kept = me.attr("select_top_n_complex_numbers")(me.attr("Transform")(me.attr("amp")), me.attr("cut"));
        basis = basis_of(me.attr("mode"));
        std::vector<cplx> coeffs = vxb::numpy_vector<cplx>(kept, "the kept coefficients");
        if (basis == SparseBasis::Walsh)
            for (cplx& x : coeffs) x = cplx(x.real(), 0.0);  // astype(float)
        return vx::alg::sparsamp::truncated_unit(coeffs, coeffs.size());
    }
    const QSpare& self = vxb::value_of<QSpare>(me);
    basis = basis_of(self.mode);
    // Real Walsh coefficients (astype(float) keeps the real part of a complex transform).
    const std::vector<cplx> coeffs = basis == SparseBasis::Walsh
        ? walsh_real_coefficients(self.amp, self.qubits_num)
        : vxb::numpy_vector<cplx>(fourier_array(self.amp), "the Fourier coefficients");
    return vx::alg::sparsamp::truncated_unit(coeffs, keep_count(self.cut));
}

vx::Circuit quantum_cir(nb::pointer_and_handle<QSpare> me, nb::handle qubits) {
    SparseBasis basis;
    const std::vector<cplx> v = sparse_coefficients(me.h, basis);
    const std::vector<int> qs = vxb::to_qubits(qubits);
    nb::gil_scoped_release unlocked;
    return vx::alg::sparsamp::sparse_state_circuit(qs, v, basis);
}

nb::list quantum_res(nb::pointer_and_handle<QSpare> me) {
    const bool own_circuit = vxb::own_method(me.h, "quantum_cir", g_quantum_cir);
    SparseBasis basis = SparseBasis::Walsh;
    std::vector<cplx> v;
    if (own_circuit) v = sparse_coefficients(me.h, basis);
    // Held: its __index__ may reassign the attribute before the message names it.
    const nb::object qubits_num = me.p->qubits_num;
    const int n = vxb::to_qubit_count(qubits_num, "a state", vx::kMaxQubits);
    std::vector<int> qs(static_cast<size_t>(n));
    for (int q = 0; q < n; ++q) qs[static_cast<size_t>(q)] = q;
    vx::Circuit custom;
    if (!own_circuit) {
        // A subclass's circuit, placed on the program's qubits as ours would be.
        nb::list qubits = vxb::new_list();
        for (int q : qs) qubits.append(q);
        custom = vxb::to_circuit(me.h.attr("quantum_cir")(qubits));
    }
    std::vector<double> probs;
    {
        nb::gil_scoped_release unlocked;
        vx::Circuit c = own_circuit ? vx::alg::sparsamp::sparse_state_circuit(qs, v, basis) : std::move(custom);
        // No measurement: the run is exact and draws no seed; the shot count is not used.
        const vx::RunResult r = vx::run_program(c, n, 1000, 0);
        vx::clear_in_pieces(c.ops);  // an encoding's millions of operations take a while to go
        probs = r.state->probabilities();
    }
    nb::list out = vxb::new_list();
    for (size_t i = 0; i < probs.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) vxb::check_signals();
        out.append(probs[i]);
    }
    return out;
}

// The probabilities of a prob_list, checked in the constructor's order with its texts.
std::vector<double> read_probabilities(nb::handle prob_list) {
    if (prob_list.is_none()) throw nb::value_error("prob list should be supported");
    nb::module_ np = numpy();
    const bool is_list = PyList_Check(prob_list.ptr());
    const bool is_array = !is_list && nb::isinstance(prob_list, np.attr("ndarray"));
    if (!is_list && !is_array) throw nb::value_error("prob_list should be np.ndarray or list");
    if (is_array) vxb::check_reported_shape(prob_list, "prob_list");
    if (vxb::length(prob_list) == 0) throw nb::value_error("at least one number in the prob_list ");
    const char* not_float = "elements of prob_list should be float type";
    std::vector<double> values;
    const bool float_vector = is_array && nb::cast<int>(prob_list.attr("ndim")) == 1 &&
                              vxb::compare(prob_list.attr("dtype"), np.attr("float64"), Py_EQ);
    if (float_vector) {
        values = vxb::numpy_values<double>(prob_list);  // every element is a numpy float64
    } else {
        // The caller's items as they are now (a float's __eq__ or the like cannot change them).
        nb::object items = vxb::checked(PySequence_Tuple(prob_list.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        values.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((i & 0xFFFF) == 0xFFFF) vxb::check_signals();  // lists of millions: Ctrl-C works here too
            PyObject* x = PyTuple_GET_ITEM(items.ptr(), i);
            if (!PyFloat_Check(x)) throw nb::value_error(not_float);
            values.push_back(PyFloat_AS_DOUBLE(x));
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) vxb::check_signals();
        if (values[i] < 0.0) throw nb::value_error("prob must > 0");
    }
    const double total = vxb::to_double(np.attr("sum")(vxb::to_numpy(values)));
    // NaN fails here too: a sum that is not within 0.001 of 1.
    if (!(std::fabs(total - 1.0) <= 0.001)) vxb::raise(PyExc_Warning, "sum of prob list should be 1");
    for (double& v : values) v /= total;
    return values;
}

// ceil(log2(len)): the qubits of 2**q >= len entries.
int qubits_for(size_t len) { return len <= 1 ? 0 : static_cast<int>(std::bit_width(len - 1)); }

// The amplitudes: square roots of the probabilities.
std::vector<double> amplitudes(const std::vector<double>& prob) {
    std::vector<double> amp = vx::filled_in_pieces<double>(prob.size());
    for (size_t i = 0; i < prob.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) vxb::check_signals();
        amp[i] = std::sqrt(prob[i]);
    }
    return amp;
}

void construct(nb::pointer_and_handle<QSpare> self, nb::handle prob_list, nb::handle cut_length, nb::handle mode) {
    std::vector<double> prob = read_probabilities(prob_list);
    const int q = qubits_for(prob.size());
    vx::sim::reserve_big(prob, size_t{1} << q);
    prob.resize(size_t{1} << q, 0.0);
    std::vector<double> amp = amplitudes(prob);
    nb::object cut = cut_length.is_none() ? nb::object(nb::int_(2 * q)) : nb::borrow(cut_length);
    vxb::place(self, QSpare{nb::cast(vxb::to_numpy(std::move(prob))), nb::int_(q), nb::cast(vxb::to_numpy(std::move(amp))),
                            std::move(cut), nb::borrow(mode)});
}

// A pickled state: prob passes the constructor's checks, and qubits_num and amp are what the
// constructor derives from it (cut and mode, taken as given there, are not checked).
void check_state(QSpare& s) {
    const std::vector<double> prob = read_probabilities(s.prob);
    const int q = qubits_for(prob.size());
    if (prob.size() != size_t{1} << q)
        vxb::raise(PyExc_ValueError, "prob holds " + std::to_string(prob.size()) +
                                         " values: a state's probabilities are zero-padded to 2**qubits_num");
    if (!PyLong_CheckExact(s.qubits_num.ptr()) || !vxb::compare(s.qubits_num, nb::int_(q), Py_EQ))
        vxb::raise(PyExc_ValueError, "qubits_num must be " + std::to_string(q) + " for " + std::to_string(prob.size()) +
                                         " probabilities, got " + vxb::repr_text(s.qubits_num));
    nb::module_ np = numpy();
    if (!nb::cast<bool>(np.attr("array_equal")(s.amp, np.attr("sqrt")(s.prob))))
        vxb::raise(PyExc_ValueError, "amp must be the square roots of prob");
}

}  // namespace

NB_MODULE(Sparsamp, m) {
    vxb::require_sdk();
    vxb::init_module();
    g_module = m;
    m.doc() = "Sparse Walsh or Fourier encoding of a probability distribution as a quantum state.";

    m.attr("np") = numpy();
    vxb::import_names(m, "veltrix3.core", {"CPUQVM", "QCircuit", "QProg", "Encode", "H"});
    vxb::import_names(m, "scipy.fft", {"fft"});
    vxb::import_names(m, "sympy", {"fwht"});
    vxb::star_import(m, "veltrix_alg.plugin");

    auto cls = nb::class_<QSpare>(
        m, "QSpare_Code",
        "Prepares a state whose distribution approximates ``prob_list`` from its ``cut`` largest "
        "Walsh or Fourier coefficients.\n\n"
        "The amplitudes are the square roots of the probabilities (normalised, zero-padded to "
        "2**qubits_num entries); they are transformed to the basis named by ``mode`` ('walsh' or "
        "'fourier'), all but the ``cut`` largest-magnitude coefficients are dropped, the rest is "
        "renormalised and amplitude-encoded, and H on every qubit (walsh) or the QFT (fourier) "
        "turns it back. ``cut_length`` defaults to 2 * qubits_num.\n\n"
        "Example::\n\n"
        "    x = np.linspace(-5, 5, 1024)\n"
        "    ini = np.exp(-x ** 2 / 2)\n"
        "    ini = ini / np.linalg.norm(ini)\n"
        "    res = QSpare_Code(ini ** 2, mode='fourier', cut_length=20).Quantum_Res()\n")
        .def("__init__", &construct, "prob_list"_a.none() = nb::none(), "cut_length"_a.none() = nb::none(),
             "mode"_a.none() = "walsh",
             nb::sig("def __init__(self, prob_list=None, cut_length=None, mode='walsh') -> None"),
             "Checks, in order: ``prob_list`` given, a numpy array or a list, not empty, every "
             "element a float, none below 0 (ValueError with a fixed text for each), and a sum "
             "within 0.001 of 1 (the built-in Warning raised otherwise, NaN included).")
        .def_rw("prob", &QSpare::prob, nb::arg("value").none(), "The probabilities, normalised and zero-padded.")
        .def_rw("qubits_num", &QSpare::qubits_num, nb::arg("value").none(), "ceil(log2(len(prob_list))).")
        .def_rw("amp", &QSpare::amp, nb::arg("value").none(), "Square roots of ``prob``.")
        .def_rw("cut", &QSpare::cut, nb::arg("value").none(), "Number of coefficients kept.")
        .def_rw("mode", &QSpare::mode, nb::arg("value").none(), "'walsh' or 'fourier'.")
        .def("select_top_n_complex_numbers", [](const QSpare&, nb::handle arr, nb::handle n) { return select_top_n(arr, n); },
             "arr"_a.none(), "n"_a.none(),
             nb::sig("def select_top_n_complex_numbers(self, arr, n) -> numpy.ndarray"),
             "A new array of the shape and type of ``arr`` keeping its ``n`` largest-magnitude "
             "entries (sign and phase kept) and zero elsewhere. ``n`` must be a positive int "
             "(ValueError \"n must > 0 and with class int\").")
        .def("Transform", &transform, "amp"_a.none(), nb::sig("def Transform(self, amp) -> numpy.ndarray"),
             "The coefficients of ``amp`` in the basis of ``mode``: the Walsh-Hadamard transform "
             "in natural order divided by sqrt(2**qubits_num), or scipy's unscaled fft.")
        .def("quantum_cir", &quantum_cir, "qubits"_a.none(),
             nb::sig("def quantum_cir(self, qubits) -> veltrix3.core.QCircuit"),
             "The circuit preparing the sparse-encoded state on ``qubits`` (qubits_num of them) "
             "from all-zero, the basis change back included.")
        .def("Quantum_Res", &quantum_res, nb::sig("def Quantum_Res(self) -> list[float]"),
             "The distribution of the sparse-encoded state, 2**qubits_num floats in basis-index "
             "order (exact, from the simulator).");

    vxb::def_pickle_fields<QSpare>(cls, &check_state, &QSpare::prob, &QSpare::qubits_num, &QSpare::amp,
        &QSpare::cut, &QSpare::mode);
    g_transform = nb::object(cls.attr("Transform")).release();
    g_select = nb::object(cls.attr("select_top_n_complex_numbers")).release();
    g_quantum_cir = nb::object(cls.attr("quantum_cir")).release();
}
