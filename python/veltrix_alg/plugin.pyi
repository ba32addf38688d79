"""Circuit helpers shared by the algorithm modules."""

import veltrix3.core


def QFT(qubits: object) -> veltrix3.core.QCircuit:
    """
    Quantum Fourier transform |k> -> 2^(-n/2) sum_j e^(2 pi i jk/2^n) |j> over the listed qubits (the first listed qubit is the least significant bit); dagger() is the inverse.
    """

def hadamard_circuit(qubits: object) -> veltrix3.core.QCircuit:
    """H on every listed qubit."""

def apply_QGate(qubits: object, gate: object) -> veltrix3.core.QCircuit:
    """gate(q) for every listed qubit, in list order, as one circuit."""

def measure_all(qubits: object, cbits: object) -> object:
    """Measure the i-th listed qubit into the i-th listed classical bit."""

def parse_quantum_result_dict(probabilities: object, qubits: object, select_max: object = -1) -> dict:
    """
    A probability dict over the qubits; select_max=-1 keeps every entry, k > 0 keeps the k largest.
    """

def parse_quantum_result_list(probabilities: object, qubits: object, select_max: object = -1) -> list:
    """
    The probabilities as a list in basis-index order; select_max=-1 keeps every entry.
    """

__all__: tuple = ('QFT', 'hadamard_circuit', 'apply_QGate', 'measure_all', 'parse_quantum_result_dict', 'parse_quantum_result_list')
