"""Build a two-qubit Grover search for the key "11" and print its exact probabilities."""
from veltrix3.core import CPUQVM, QCircuit, QProg, TOFFOLI, Z, H, X

# Oracle: flip the phase of |11> on the key qubits 0, 1 through the work qubit 2.
oracle = QCircuit()
oracle << TOFFOLI(0, 1, 2) << Z(2) << TOFFOLI(0, 1, 2)

diffusion = QCircuit()
diffusion << H(0) << H(1) << X(0) << X(1) << Z(1).control(0) << X(0) << X(1) << H(0) << H(1)

prog = QProg()
prog << H(0) << H(1) << oracle << diffusion

machine = CPUQVM()
machine.run(prog, 1)
for key, p in machine.result().get_prob_dict([0, 1]).items():
    print(f"{key}: {p:.6f}")
