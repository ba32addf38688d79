// veltrix_alg.QAOA.weightprep: Dicke states of any weight and the linear W state, with the
// blocks they are built from. The circuits are built in cpp/alg/dicke; this file converts
// Python arguments with the host's rules (list indexing, truth values, the exact-int test
// that selects the classical block form).
#include <nanobind/stl/optional.h>

#include <climits>
#include <cmath>

#include "alg/dicke.hpp"
#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dk = vx::alg::dicke;

namespace {

// None means no extra control, so `_control_ry` and `_rotation_swap` build their uncontrolled
// form. Any other object goes through the same qubit conversion as a required qubit and raises the
// same errors.
std::optional<int> opt_qubit(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    return vxb::to_qubit(h);
}

// An integer argument (sizes, weights); beyond +-2^62 it is clamped, which no register reaches.
long long int_arg(nb::handle h) {
    // The index test runs before clamping, so a float, str or other non-integer is refused with
    // the host's own wording rather than being truncated or clamped.
    if (!vxb::is_index_like(h)) {
        std::string msg = "'" + vxb::py_type_name(h) + "' object cannot be interpreted as an integer";
        throw nb::type_error(msg.c_str());
    }
    return vxb::index_clamped(h, 1LL << 62);
}

// Only an object whose type is exactly int selects the classical form.
dk::Classic classic_arg(nb::handle h) {
    // None and non-int objects give two different `Classic` values, so the block functions can
    // tell "not given" apart from "given but not an exact int".
    if (h.is_none()) return dk::Classic::none();
    // `True` and `False` have type bool, a subclass of int, so they fail this exact-type test and
    // give `Classic::other()` instead of the weights 1 or 0; int subclasses behave the same way.
    if (Py_TYPE(h.ptr()) == &PyLong_Type) return dk::Classic::of(int_arg(h));
    return dk::Classic::other();
}

// Turns an empty optional into Python None, as `_cal_left` and the leaf nodes of `_grow_wbd_tree`
// need.
nb::object optional_int(const std::optional<long long>& v) {
    if (!v) return nb::none();
    return nb::int_(*v);
}

// The register and compress flag are converted before the weight, so a bad `q_list` is reported
// even when k is also bad. Any index-like k, including a negative one, goes straight to the
// integer builder.
vx::Circuit dicke(nb::handle q_list, nb::handle k, nb::handle compress) {
    const dk::Reg q = vxb::to_register(q_list);
    const bool cmp = vxb::truthy(compress);
    if (vxb::is_index_like(k)) return dk::prepare_dicke_state(q, int_arg(k), cmp);
    // A non-integer weight follows the comparisons of the integer path and fails where the
    // register would be sliced by it.
    const double kd = PyFloat_AsDouble(k.ptr());
    // `PyFloat_AsDouble` gives -1.0 both on failure and for a real -1.0, so only a pending error
    // marks the failure. A genuine -1.0 falls through to the k < 0 check below.
    if (kd == -1.0 && PyErr_Occurred()) {
        vxb::take_conversion_error();
        std::string msg = "k must be an integer, got " + vxb::py_type_name(k);
        throw nb::type_error(msg.c_str());
    }
    // Worked cases on 4 qubits: 5.0, -0.5 or any k on an empty list give ValueError; 4.0 builds
    // the same circuit as int 4; 0.0 gives an empty circuit; 2.5 and 1.0 reach the slice
    // TypeError.
    const double n = static_cast<double>(q.size());
    if (kd > n || kd < 0 || q.empty()) throw nb::value_error("Invalid Dicke state parameter: k > n");
    if (kd == n) return dk::prepare_dicke_state(q, static_cast<long long>(q.size()), cmp);
    // With n = 4, ceil(n/2) is 2, so 0.0 passes both tests and returns the empty circuit for D(n,
    // 0). Any nonzero non-integral or non-full weight falls to the throw.
    if (!(kd > std::ceil(n / 2)) && kd == 0) return vx::Circuit{};
    throw nb::type_error("slice indices must be integers or None or have an __index__ method");
}

}  // namespace

NB_MODULE(weightprep, m) {
    m.doc() =
        "Dicke-state and W-state preparation circuits.\n\n"
        "prepare_dicke_state builds D(n, k), the equal superposition of all n-qubit basis states of "
        "Hamming weight k, along a balanced tree of weight-distribution blocks; linear_w_state builds "
        "the W state D(n, 1) on a chain of neighbouring qubits. Every circuit assumes its qubits "
        "start in |0>.";
    vxb::require_sdk();
    vxb::init_module();

    // Every argument is declared with `.none()` so that None reaches the lambda. The conversion
    // helpers then raise their own errors for None instead of nanobind reporting an argument
    // mismatch.
    m.def(
        "_control_ry",
        [](nb::handle q1, nb::handle q2, nb::handle ang, nb::handle ctrl_q, nb::handle compress) {
            return dk::control_ry(vxb::to_qubit(q1), vxb::to_qubit(q2), vxb::to_angle(ang), opt_qubit(ctrl_q),
                                  vxb::truthy(compress));
        },
        "q1"_a.none(), "q2"_a.none(), "ang"_a.none(), "ctrl_q"_a.none() = nb::none(), "compress"_a.none() = true,
        "RY(ang) on q2 controlled by q1 (and ctrl_q when given). compress=True: one controlled RY "
        "gate; False: RY(ang/2), CNOT or TOFFOLI, RY(-ang/2), CNOT or TOFFOLI.");
    m.def(
        "_rotation_swap",
        [](nb::handle q1, nb::handle q2, nb::handle ang, nb::handle ctrl_q, nb::handle compress) {
            return dk::rotation_swap(vxb::to_qubit(q1), vxb::to_qubit(q2), vxb::to_angle(ang), opt_qubit(ctrl_q),
                                     vxb::truthy(compress));
        },
        "q1"_a.none(), "q2"_a.none(), "ang"_a.none(), "ctrl_q"_a.none() = nb::none(), "compress"_a.none() = true,
        "Rotation by ang between |q1=1,q2=0> and |q1=0,q2=1> (CNOT(q2, q1), controlled RY on q2, "
        "CNOT(q2, q1)), acting only where ctrl_q is 1 when given.");
    m.def(
        "_padded_to_one_hot",
        [](nb::handle qb, nb::handle reverse) { return dk::padded_to_one_hot(vxb::to_register(qb), vxb::truthy(reverse)); }, "qb"_a.none(),
        "reverse"_a.none() = false,
        "Padded (unary) to one-hot encoding of the register qb; reverse=True converts back.");
    // Each of n, m and nl passes through `int_arg`, so a float argument raises the host's "cannot
    // be interpreted as an integer" TypeError.
    m.def(
        "_generate_ry_angles",
        [](nb::handle n, nb::handle m_, nb::handle nl) {
            return dk::generate_ry_angles(int_arg(n), int_arg(m_), int_arg(nl));
        },
        "n"_a.none(), "m"_a.none(), "nl"_a.none(),
        "The min(nl, n - m) RY angles that split weight nl of an n-qubit node between its first m "
        "qubits and the rest with the Dicke-state probabilities.");
    // With classic left at its None default, `classic_arg` yields `Classic::none()`. The integer
    // arguments are converted after both registers, in argument order.
    m.def(
        "_distribute_weight",
        [](nb::handle qb1, nb::handle qb2, nb::handle n, nb::handle m_, nb::handle k, nb::handle classic,
           nb::handle compress) {
            return dk::distribute_weight(vxb::to_register(qb1), vxb::to_register(qb2), int_arg(n), int_arg(m_), int_arg(k), classic_arg(classic),
                                         vxb::truthy(compress));
        },
        "qb1"_a.none(), "qb2"_a.none(), "n"_a.none(), "m"_a.none(), "k"_a.none(), "classic"_a.none() = nb::none(), "compress"_a.none() = true,
        "The RY chain that writes the moved weight into qb2 in padded encoding. An int classic (exactly "
        "int) states the known weight of the upper regime; otherwise qb1 is read in one-hot encoding.\n\n"
        "Raises ValueError when classic > k.");
    m.def(
        "_ladder_plus", [](nb::handle qts, nb::handle qc) { return dk::ladder_plus(vxb::to_register(qts), vxb::to_qubit(qc)); },
        "qts"_a.none(), "qc"_a.none(), "Cyclic shift of the register qts (each qubit takes its upper neighbour's value), "
                         "controlled on qc.");
    m.def(
        "_weight_reduction",
        [](nb::handle qb1, nb::handle qb2, nb::handle k, nb::handle classic) {
            return dk::weight_reduction(vxb::to_register(qb1), vxb::to_register(qb2), int_arg(k), classic_arg(classic));
        },
        "qb1"_a.none(), "qb2"_a.none(), "k"_a.none(), "classic"_a.none() = nb::none(),
        "Removes from the padded register qb1 the weight that qb2 holds in padded encoding.");
    m.def(
        "_weight_distribution_block",
        [](nb::handle q_list, nb::handle n, nb::handle m_, nb::handle k, nb::handle classic, nb::handle compress) {
            return dk::weight_distribution_block(vxb::to_register(q_list), int_arg(n), int_arg(m_), int_arg(k), classic_arg(classic),
                                                 vxb::truthy(compress));
        },
        "q_list"_a.none(), "n"_a.none(), "m"_a.none(), "k"_a.none(), "classic"_a.none() = nb::none(), "compress"_a.none() = true,
        "Weight-distribution block of a tree node: moves l of the padded weight w held by the first m "
        "qubits of q_list into the rest, with probability C(m, w-l) C(n-m, l) / C(n, w).\n\n"
        "Raises ValueError when m < n - m.");
    // `cal_left` returns an optional size that becomes None in Python, for example when n < k.
    m.def(
        "_cal_left", [](nb::handle n, nb::handle k) { return optional_int(dk::cal_left(int_arg(n), int_arg(k))); },
        "n"_a.none(), "k"_a.none(), "Size of the upper regime of a node of n qubits for weight k, or None when n < k.");
    m.def(
        "_grow_wbd_tree",
        [](nb::handle n, nb::handle k) {
            // The C++ layers of nodes become nested Python lists: a node with start 0, end 4 and
            // left 2 becomes [(0, 4), 2], and a leaf node becomes [(start, end), None].
            nb::list tree = vxb::new_list();
            for (const dk::Layer& layer : dk::grow_wbd_tree(int_arg(n), int_arg(k))) {
                nb::list out = vxb::new_list();
                for (const dk::Node& nd : layer) {
                    nb::list node = vxb::new_list();
                    node.append(nb::make_tuple(nd.start, nd.end));
                    node.append(optional_int(nd.left));
                    out.append(node);
                }
                tree.append(out);
            }
            return tree;
        },
        "n"_a.none(), "k"_a.none(),
        "The block tree of the Dicke construction: a list of layers, each a list of nodes "
        "[(start, end), lw], lw the size of the node's upper regime or None for a leaf.");
    m.def(
        "_movement_block", [](nb::handle q_list, nb::handle compress) {
            return dk::movement_block(vxb::to_register(q_list), vxb::truthy(compress));
        },
        "q_list"_a.none(), "compress"_a.none() = true, "One splitting step of the padded-to-Dicke map on q_list.");
    m.def(
        "_smooth_block", [](nb::handle q_list, nb::handle compress) {
            return dk::smooth_block(vxb::to_register(q_list), vxb::truthy(compress));
        },
        "q_list"_a.none(), "compress"_a.none() = true, "Turns padded weight w on q_list into the Dicke state D(len(q_list), w).");
    // `dicke` already takes raw handles, so it is bound directly with no wrapping lambda.
    m.def("prepare_dicke_state", &dicke, "q_list"_a.none(), "k"_a.none(), "compress"_a.none() = true,
          "Circuit preparing the Dicke state D(n, k) on the n qubits of q_list from |0...0>.\n\n"
          "compress=True uses controlled RY gates; False builds them from RY, CNOT and TOFFOLI (the same "
          "state). Raises ValueError(\"Invalid Dicke state parameter: k > n\") when k > n, k < 0 or "
          "q_list is empty.");
    m.def(
        "linear_w_state", [](nb::handle q_list, nb::handle compress) {
            return dk::linear_w_state(vxb::to_register(q_list), vxb::truthy(compress));
        },
        "q_list"_a.none(), "compress"_a.none() = true,
        "Circuit preparing the W state D(n, 1) on q_list from |0...0>, with gates between neighbours "
        "only. Raises ValueError(\"Apply on at least one qubit.\") for an empty list.");
}
