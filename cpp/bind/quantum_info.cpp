// veltrix3.quantum_info: exact state vectors.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <complex>
#include <string>

#include "bind/common.hpp"
#include "core/simulator.hpp"

namespace nb = nanobind;

namespace {

struct StateVector {
    vx::State state;
    // A counter rather than a flag: refuse_in_use raises while it is nonzero. Python code run
    // during an evolution's polls therefore cannot start a second evolution of the same state.
    int evolving = 0;  // evolutions in progress (Python code run by their polls may not start one)
};

}  // namespace

NB_MODULE(quantum_info, m) {
    vxb::require_sdk();
    vxb::init_module();
    m.doc() = "Exact state vectors of circuits.";

    nb::class_<StateVector>(m, "StateVector",
                            "State vector of ``n`` qubits, starting in the all-zero state.\n\n"
                            "Amplitudes are in basis-index order: qubit 0 is the least "
                            "significant bit of an index.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<StateVector> self, nb::handle n) {
                // State checks the memory.
                vxb::place(self, StateVector{vx::State(vxb::to_qubit_count(n, "a state", vx::kMaxQubits))});
            },
            nb::arg("n"),
            "The all-zero state of ``n`` qubits (MemoryError when 2**n amplitudes do not fit).")
        .def(
            "evolve",
            [](StateVector& self, nb::handle circuit) -> StateVector& {
                // Taken from the start: the copy of a long circuit already polls for signals.
                vxb::refuse_in_use(self.evolving, "StateVector", "evolved");
                // The guard is taken before the circuit conversion, so it also covers the polls
                // made while copying a long circuit.
                const vxb::InUse evolving(self.evolving);
                vx::Circuit c = vxb::to_circuit(circuit);
                // Measurements are refused before any amplitude is touched.
                if (c.has_measure())
                    throw nb::value_error("evolve() takes a circuit without measurements");
                const int n = self.state.nqubits();
                const int top = c.max_qubit();
                // The width check comes before apply, so a circuit that is too wide leaves the
                // state unchanged. For example, n = 2 and a gate on qubit 2 raise "the circuit
                // acts on qubit 2, but the state has 2 qubits". Circuits narrower than the state
                // are accepted.
                if (top >= n) {
                    std::string msg = "the circuit acts on qubit " + std::to_string(top) +
                                      ", but the state has " + std::to_string(n) + " qubit" +
                                      (n == 1 ? "" : "s");
                    throw nb::index_error(msg.c_str());
                }
                self.state.apply(c);
                vx::clear_in_pieces(c.ops);  // millions of operations take a while to go
                // Returned with rv_policy::reference, so chained calls such as
                // s.evolve(a).evolve(b) all act on the same Python object.
                return self;
            },
            nb::arg("circuit"), nb::rv_policy::reference,
            "Apply a gate or a circuit to the state in place and return this state, so calls "
            "chain.")
        .def(
            "ndarray",
            [](const StateVector& self) {
                // The amplitudes are copied into a new array, so later evolve calls do not change
                // an array returned earlier.
                return vxb::to_numpy(vx::copied_in_pieces(self.state.data(), self.state.size()));
            },
            "A new complex128 numpy array of the 2**n amplitudes in basis-index order.")
        .def("__repr__", [](const StateVector& self) {
            // The repr shows only the qubit count, never the amplitudes.
            return "StateVector(" + std::to_string(self.state.nqubits()) + ")";
        });

    // Instances pickle and copy with their state.
    vxb::def_pickle<StateVector>(
        m.attr("StateVector"), [](const StateVector& s) { return vxb::amplitudes_state(s.state); },
        [](nb::handle s) { return StateVector{vxb::state_from_amplitudes(s)}; });
}
