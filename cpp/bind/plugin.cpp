// veltrix_alg.plugin: Fourier transform, Hadamard layer, gate-per-qubit, measure-all and
// result parsing, for the algorithm modules.
#include "alg/qft.hpp"
#include "bind/common.hpp"


namespace nb = nanobind;
using namespace nb::literals;

namespace {

// select_max as a count: negative keeps every entry, as does any count beyond the entries.
long long select_count(nb::handle h) { return vxb::clamp_to_ll(vxb::checked(PyNumber_Long(h.ptr()))); }

}  // namespace

NB_MODULE(plugin, m) {
    m.doc() = "Circuit helpers shared by the algorithm modules.";
    vxb::require_sdk();
    vxb::init_module();
    // Imported once when the module loads; measure_all captures this handle, so its calls do not
    // import again, and a failed import fails the module load.
    nb::module_ core = nb::module_::import_("veltrix3.core");

    m.def(
        "QFT", [](nb::handle qubits) { return vx::alg::qft(vxb::to_qubits(qubits)); }, "qubits"_a,
        "Quantum Fourier transform |k> -> 2^(-n/2) sum_j e^(2 pi i jk/2^n) |j> over the listed qubits "
        "(the first listed qubit is the least significant bit); dagger() is the inverse.");
    m.def(
        "hadamard_circuit", [](nb::handle qubits) { return vx::alg::apply_each(vx::Kind::H, vxb::to_qubits(qubits)); },
        "qubits"_a, "H on every listed qubit.");
    m.def(
        "apply_QGate",
        [](nb::handle qubits, nb::handle gate) {
            vx::Circuit c;
            // A list or tuple comes back as the same object, and any other iterable is collected
            // into a new list. A non-iterable raises TypeError with this message.
            nb::object seq = vxb::checked(PySequence_Fast(qubits.ptr(), "apply_QGate() expects a list of qubits"));
            // The callback may change the caller's list while we walk it: walk a snapshot.
            if (PyList_Check(seq.ptr())) seq = vxb::checked(PyList_AsTuple(seq.ptr()));
            // The size is read once from the snapshot, which owns every item, so the borrowed
            // items below stay valid even if gate() edits the caller's list.
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                vxb::append_object(c, gate(nb::handle(PySequence_Fast_GET_ITEM(seq.ptr(), i))));
            return c;
        },
        "qubits"_a, "gate"_a, "gate(q) for every listed qubit, in list order, as one circuit.");
    m.def(
        "measure_all", [core](nb::handle qubits, nb::handle cbits) { return core.attr("measure")(qubits, cbits); },
        "qubits"_a, "cbits"_a, "Measure the i-th listed qubit into the i-th listed classical bit.");
    m.def(
        "parse_quantum_result_dict",
        [](nb::handle probabilities, nb::handle, nb::handle select_max) {
            if (!PyDict_Check(probabilities.ptr()))
                throw nb::type_error(("probabilities must be a dict, got " + vxb::py_type_name(probabilities)).c_str());
            nb::dict in = nb::borrow<nb::dict>(probabilities);
            nb::dict out = vxb::new_dict();
            // PyNumber_Long truncates, so 2.7 counts as 2 and True as 1. A non-number raises
            // TypeError.
            const long long k = select_count(select_max);
            // For example, with four entries both select_max=4 and -1 return a copy of everything.
            // k=0 falls through and yields an empty dict.
            if (k < 0 || k >= static_cast<long long>(nb::len(in))) {
                return nb::borrow<nb::dict>(vxb::checked(PyDict_Copy(in.ptr())));
            }
            // Keep the k most probable outcomes.
            nb::list items = nb::list(in.attr("items")());
            // The sort is stable, so tied probabilities keep the dict's order. For example,
            // {'00':.5,'01':.2,'10':.3} with k=2 gives {'00':.5,'10':.3}, inserted in descending
            // order.
            items.attr("sort")("key"_a = nb::cpp_function([](nb::handle kv) { return kv[1]; }), "reverse"_a = true);
            for (long long i = 0; i < k; ++i) out[items[i][0]] = items[i][1];
            return out;
        },
        "probabilities"_a, "qubits"_a, "select_max"_a = -1,
        "A probability dict over the qubits; select_max=-1 keeps every entry, k > 0 keeps the k largest.");
    m.def(
        "parse_quantum_result_list",
        [](nb::handle probabilities, nb::handle, nb::handle select_max) {
            nb::list out = vxb::new_list();
            for (nb::handle x : probabilities) out.append(nb::float_(x));
            const long long k = select_count(select_max);
            // The returned list is the fresh float list, never the caller's object.
            if (k < 0 || k >= static_cast<long long>(nb::len(out))) return out;
            // Keep the k largest entries in place, zero the rest.
            nb::list sorted = nb::list(nb::module_::import_("builtins").attr("sorted")(out, "reverse"_a = true));
            // cut is the k-th largest value; index 0 for k=0 only avoids an out-of-range read,
            // since the test below then zeroes everything.
            double cut = nb::cast<double>(sorted[k > 0 ? k - 1 : 0]);
            nb::list res = vxb::new_list();
            long long kept = 0;
            for (nb::handle x : out) {
                double v = nb::cast<double>(x);
                // kept caps ties at the cut, so the earliest positions win. For example,
                // [.3,.3,.3,.1] with k=2 gives [.3,.3,0,0].
                if (k > 0 && v >= cut && kept < k) {
                    res.append(v);
                    ++kept;
                } else {
                    res.append(0.0);
                }
            }
            return res;
        },
        "probabilities"_a, "qubits"_a, "select_max"_a = -1,
        "The probabilities as a list in basis-index order; select_max=-1 keeps every entry.");
    m.attr("__all__") = nb::make_tuple("QFT", "hadamard_circuit", "apply_QGate", "measure_all",
                                       "parse_quantum_result_dict", "parse_quantum_result_list");
}
