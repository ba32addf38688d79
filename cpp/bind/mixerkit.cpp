// veltrix_alg.QAOA.mixerkit: XY mixers and per-domain initial states for weight-constrained
// QAOA, offered as circuit factories, plus forwarders to weightprep. The mixers are built in
// cpp/alg/mixerkit; the factories and the division into domains follow Python's rules because
// the caller's `domains` object is read live each time a returned function runs.
#include "alg/mixerkit.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Held for the life of the interpreter: the weightprep module and the objects that give the
// returned functions their qualified names.
PyObject* g_weightprep = nullptr;
PyObject* g_xy_scope = nullptr;
PyObject* g_init_scope = nullptr;

constexpr const char* kModule = "veltrix_alg.QAOA.mixerkit";

using vxb::length;

PyObject* make_scope(const char* qualname) {
    nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")();
    ns.attr("__qualname__") = qualname;
    ns.attr("__module__") = kModule;
    return ns.release().ptr();
}

// A new function object named `name` whose qualified name is scope.__qualname__ + "." + name.
// nanobind registers a scoped function on its scope; taking it off again keeps every returned
// function separate (no overload chain) and the scope free of references.
template <typename F, typename... Extra>
nb::object local_function(PyObject* scope, const char* name, F&& f, const Extra&... extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::scope(scope), nb::name(name), extra...);
    if (PyObject_DelAttrString(scope, name) != 0) throw nb::python_error();
    return fn;
}

// The domains of a qubit list of q_num qubits, by the exact type of `domains`: an int splits
// the positions into equal consecutive blocks, a list is used as it is, None gives one
// position per domain, and anything else gives no domain.
nb::object domain_list(nb::handle domains, Py_ssize_t q_num, const char* not_divisible) {
    nb::list out = vxb::new_list();
    if (Py_TYPE(domains.ptr()) == &PyLong_Type) {
        nb::object qn = nb::int_(q_num);
        nb::object rem = vxb::checked(PyNumber_Remainder(qn.ptr(), domains.ptr()));  // ZeroDivisionError for 0
        if (vxb::truthy(rem)) throw nb::value_error(not_divisible);
        nb::object quot = vxb::truediv(qn, domains);
        const long long features = static_cast<long long>(nb::cast<double>(quot));  // truncation
        if (features == 0) throw nb::value_error("range() arg 3 must not be zero");
        for (long long i = 0; features > 0 && i < q_num; i += features) {
            nb::list block = vxb::new_list();
            for (long long p = i; p < i + features && p < q_num; ++p) block.append(p);
            out.append(block);
        }
        return out;
    }
    if (Py_TYPE(domains.ptr()) == &PyList_Type) return nb::borrow(domains);
    if (domains.is_none()) {
        for (Py_ssize_t p = 0; p < q_num; ++p) {
            nb::list one = vxb::new_list();
            one.append(p);
            out.append(one);
        }
    }
    return out;
}

// [qlist[p] for p in domain], with Python's indexing of the caller's list.
nb::list domain_qubits(nb::handle qlist, nb::handle domain) {
    nb::list q = vxb::new_list();
    for (nb::handle p : domain) {
        q.append(vxb::checked(PyObject_GetItem(qlist.ptr(), p.ptr())));
    }
    return q;
}

nb::object forward_dicke(nb::handle q_list, nb::handle k, nb::handle compress) {
    return nb::handle(g_weightprep).attr("prepare_dicke_state")(q_list, k, compress);
}

nb::object forward_w(nb::handle q_list, nb::handle compress) {
    return nb::handle(g_weightprep).attr("linear_w_state")(q_list, compress);
}

vx::Circuit mixer_circuit(nb::handle domains, nb::handle mixer_type, nb::handle qlist, nb::handle angle) {
    const Py_ssize_t q_num = length(qlist);
    vx::Circuit c;
    nb::object doms = domain_list(domains, q_num, "q_num should be divisible by domains");
    for (nb::handle domain : doms) {
        nb::list q = domain_qubits(qlist, domain);
        if (mixer_type.equal(nb::str("PXY")))
            c.append(vx::alg::mixerkit::parity_partition_xy_mixer(vxb::to_register(q), vxb::to_angle(angle)));
        else if (mixer_type.equal(nb::str("CXY")))
            c.append(vx::alg::mixerkit::complete_xy_mixer(vxb::to_register(q), vxb::to_angle(angle)));
        else
            throw nb::value_error("mixer_type should be one of PXY or CXY");
    }
    return c;
}

vx::Circuit init_state_circuit(nb::handle domains, nb::handle k, nb::handle compress, nb::handle qlist) {
    const Py_ssize_t q_num = length(qlist);
    vx::Circuit cir;
    nb::object doms =
        domain_list(domains, q_num, "The number of qubits is not divisible by the number of domains.");
    for (nb::handle domain : doms) {
        nb::list q = domain_qubits(qlist, domain);
        nb::object part = k.equal(nb::int_(1)) ? forward_w(q, compress) : forward_dicke(q, k, compress);
        vxb::append_object(cir, part);
    }
    return cir;
}

}  // namespace

NB_MODULE(mixerkit, m) {
    m.doc() =
        "XY mixers and per-domain initial states for QAOA with Hamming-weight constraints.\n\n"
        "iswap is the two-qubit XY rotation; parity_partition_xy_mixer and complete_xy_mixer apply it "
        "over a qubit list; xy_mixer and init_d_state return functions that divide a program's qubit "
        "list into domains and build one mixer, or one W / Dicke state, per domain.";
    vxb::require_sdk();
    vxb::init_module();
    nb::module_ wp = nb::module_::import_("veltrix_alg.QAOA.weightprep");
    g_weightprep = nb::object(wp).release().ptr();
    g_xy_scope = make_scope("xy_mixer.<locals>");
    g_init_scope = make_scope("init_d_state.<locals>");
    m.attr("weightprep") = wp;

    m.def(
        "iswap",
        [](nb::handle q1, nb::handle q2, nb::handle angle) {
            return vx::alg::mixerkit::iswap(vxb::to_qubit(q1), vxb::to_qubit(q2), vxb::to_angle(angle));
        },
        "q1"_a.none(), "q2"_a.none(), "angle"_a.none(),
        "XY rotation exp(-i (angle/2) (XX + YY)) on (q1, q2): RX(pi/2) on both, CNOT, RX(angle) on q1 and "
        "RZ(angle) on q2, CNOT, RX(-pi/2) on both. |00> and |11> are unchanged; |01>, |10> mix with "
        "cos(angle) and -i sin(angle).");
    m.def(
        "parity_partition_xy_mixer",
        [](nb::handle qlist, nb::handle beta) {
            return vx::alg::mixerkit::parity_partition_xy_mixer(vxb::to_register(qlist), vxb::to_angle(beta));
        },
        "qlist"_a.none(), "beta"_a.none(),
        "Parity-partition XY mixer: iswap(-2 beta) on the pairs (0,1), (2,3), ... then (1,2), (3,4), ..., "
        "closing the ring with (last, first) for an even count. One qubit gets RX(-2 beta); none, an "
        "empty circuit.");
    m.def(
        "complete_xy_mixer",
        [](nb::handle qlist, nb::handle angle) {
            return vx::alg::mixerkit::complete_xy_mixer(vxb::to_register(qlist), vxb::to_angle(angle));
        },
        "qlist"_a.none(), "angle"_a.none(),
        "Complete XY mixer: iswap(-2 angle) on every pair of qubits once, grouped by the XOR of their "
        "positions. Fewer than two qubits give an empty circuit.");
    m.def(
        "xy_mixer",
        [](nb::object domains, nb::object mixer_type) {
            return local_function(
                g_xy_scope, "mixer_circuit",
                [domains, mixer_type](nb::handle qlist, nb::handle angle) {
                    // Held here, not read from the function object: the caller's code may
                    // release the function while it runs.
                    nb::object doms = domains, kind = mixer_type;
                    return mixer_circuit(doms, kind, qlist, angle);
                },
                nb::arg("qlist").none(), nb::arg("angle").none(),
                "One XY mixer per domain of qlist, with the given angle.\n\n"
                "Raises ValueError when an int domains does not divide len(qlist) or mixer_type is not "
                "'PXY' or 'CXY'.");
        },
        "domains"_a.none(), "mixer_type"_a.none() = "PXY",
        "A function mixer_circuit(qlist, angle) applying the parity-partition ('PXY') or complete ('CXY') "
        "XY mixer to each domain of qlist.\n\n"
        "domains: an int d (d equal consecutive blocks), a list of position lists, or None (one qubit per "
        "domain); any other value (a bool, a tuple, a numpy integer) gives no domain and an empty "
        "circuit. Nothing is checked here: domains and mixer_type are read each time the returned "
        "function runs, so later changes to a domains list are seen.");
    m.def(
        "init_d_state",
        [](nb::object domains, nb::object k, nb::object compress) {
            return local_function(
                g_init_scope, "init_state_circuit",
                [domains, k, compress](nb::handle qlist) {
                    nb::object doms = domains, weight = k, cmp = compress;  // as in xy_mixer
                    return init_state_circuit(doms, weight, cmp, qlist);
                },
                nb::arg("qlist").none(),
                "The product of one W state (k == 1) or Dicke state of weight k per domain of qlist.\n\n"
                "Raises ValueError when an int domains does not divide len(qlist), and the errors of "
                "linear_w_state / prepare_dicke_state for a domain that cannot hold the state.");
        },
        "domains"_a.none(), "k"_a.none() = 1, "compress"_a.none() = true,
        "A function init_state_circuit(qlist) preparing weight k in every domain of qlist: the linear W "
        "state when k == 1, the Dicke state of weight k otherwise.\n\n"
        "domains follows the rules of xy_mixer. Nothing is checked here: domains, k and compress are read "
        "each time the returned function runs.");
    m.def("prepare_dicke_state", &forward_dicke, "q_list"_a.none(), "k"_a.none(), "compress"_a.none() = true,
          "weightprep.prepare_dicke_state(q_list, k, compress), unchanged.");
    m.def("linear_w_state", &forward_w, "q_list"_a.none(), "compress"_a.none() = true,
          "weightprep.linear_w_state(q_list, compress), unchanged.");
}
