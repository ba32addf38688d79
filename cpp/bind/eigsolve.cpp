// veltrix_alg.Eigsolve.eigsolve: the public fronts of the native solver module _eigsolve,
// which lies beside this one. Each front forwards its two arguments positionally and returns
// the result unchanged; the native names are looked up on this module at call time, as a
// Python module's globals would be.
#include <nanobind/nanobind.h>

#include <string>

#include "bind/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// This module's full name, set at import.
std::string& module_name() {
    // Starts empty; NB_MODULE fills it from __name__ before any front can run, and forward reads
    // it on every call.
    static std::string name;
    return name;
}

nb::object forward(const char* native, nb::handle a, nb::handle b) {
    // The module is imported by name on each call, which after the first import returns its entry
    // in sys.modules, and the native name is read from it then, so reassigning that attribute from
    // Python changes which callable the next call reaches.
    nb::object fn = nb::module_::import_(module_name().c_str()).attr(native);
    // Both handles go positionally, None included; the trailing nullptr ends the C API's variadic
    // argument list.
    return vxb::checked(PyObject_CallFunctionObjArgs(fn.ptr(), a.ptr(), b.ptr(), nullptr));
}

// The example checks by hand: trace 18 and determinant 80 - 49 = 31 give eigenvalues 9 ± sqrt(50),
// the smaller being 9 - 7.0711 = 1.928932.
constexpr const char* kSolverDoc = R"(Solving the minimum eigenvalue of a real Hermitian matrix.

Args:
    matrix (2Darray): The matrix need to be a real Hermitian matrix.
    para (list[float64]): the initial parameter values of the solver: a whole number of
        ansatz layers, 3 values for a 2 x 2 matrix, 4n for a matrix of side up to 2**n.

Returns:
    float64: minimum eigenvalue.

Warns:
    RuntimeWarning: when the final state is not an eigenvector (its residual
        ||H psi - E psi|| / ||H|| is above 1e-4, ||H|| the largest absolute row sum). The
        value found is still returned, but may lie above the minimum eigenvalue: more layers
        or other starting values are needed. Layers that were enough in the tests (random
        symmetric matrices, 10 per size, random starting values): 1 for 2 x 2 and 4 x 4,
        2 for 8 x 8 and 16 x 16, 6 for 64 x 64 (at 1 to 5 layers every 64 x 64 case ended
        above the minimum, and warned).

Example:
    >>> from veltrix_alg.Eigsolve import eigsolve_solver
    >>> value = eigsolve_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])
    >>> print(round(value, 6))
    1.928932
)";

constexpr const char* kCircuitDoc = R"(Building Hardware Efficient Ansatz quantum circuit.

Args:
    qubit_num (int): number of qubits should be larger than 1.
    para_list (list[float64]): the parameter values of the circuit, 4 * qubit_num per layer.

Returns:
    QCircuit: the hardware efficient ansatz circuit.

Example:
    >>> import numpy as np
    >>> from veltrix3.core import draw_qprog
    >>> from veltrix_alg.Eigsolve import hardware_efficient_circuit
    >>> nqubit = 2
    >>> print(draw_qprog(hardware_efficient_circuit(nqubit, np.zeros(4*nqubit))))
    q_0: --RZ(0.000)--RX(0.000)--RZ(0.000)------*------RY(0.000)--
                                                |          |
    q_1: --RZ(0.000)--RX(0.000)--RZ(0.000)--RY(0.000)------*------
)";

}  // namespace

NB_MODULE(eigsolve, m) {
    vxb::init_module();
    // Set first, since the package of the native module is cut from this name just below.
    module_name() = nb::cast<std::string>(m.attr("__name__"));
    // from ._eigsolve import _eigsolve_solver; from ._eigsolve import _HardwareEfficientCircuit
    const std::string pkg = module_name().substr(0, module_name().rfind('.'));
    // For a __name__ of veltrix_alg.Eigsolve.eigsolve this yields veltrix_alg.Eigsolve._eigsolve;
    // a name without a dot leaves rfind at npos, so substr keeps the whole name.
    const std::string native = pkg + "._eigsolve";
    // forward looks these names up as attributes of this module, so both must be bound here before
    // any front is called.
    vxb::import_names(m, native.c_str(), {"_eigsolve_solver"});
    vxb::import_names(m, native.c_str(), {"_HardwareEfficientCircuit"});

    m.doc() = "Minimum eigenvalue of a real symmetric matrix and the hardware-efficient ansatz.";
    // .none() lets None reach the native solver, which then decides how to treat it, instead of
    // nanobind refusing the call.
    m.def(
        "eigsolve_solver", [](nb::handle matrix, nb::handle para) { return forward("_eigsolve_solver", matrix, para); },
        "matrix"_a.none(), "para"_a.none(), nb::sig("def eigsolve_solver(matrix, para)"), kSolverDoc);
    m.def(
        "hardware_efficient_circuit",
        [](nb::handle qubit_num, nb::handle para_list) {
            return forward("_HardwareEfficientCircuit", qubit_num, para_list);
        },
        "qubit_num"_a.none(), "para_list"_a.none(), nb::sig("def hardware_efficient_circuit(qubit_num, para_list)"),
        kCircuitDoc);
}
