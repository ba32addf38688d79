"""
Dicke-state and W-state preparation circuits.

prepare_dicke_state builds D(n, k), the equal superposition of all n-qubit basis states of Hamming weight k, along a balanced tree of weight-distribution blocks; linear_w_state builds the W state D(n, 1) on a chain of neighbouring qubits. Every circuit assumes its qubits start in |0>.
"""

import veltrix3.core


def prepare_dicke_state(q_list: object | None, k: object | None, compress: object | None = True) -> veltrix3.core.QCircuit:
    """
    Circuit preparing the Dicke state D(n, k) on the n qubits of q_list from |0...0>.

    compress=True uses controlled RY gates; False builds them from RY, CNOT and TOFFOLI (the same state). Raises ValueError("Invalid Dicke state parameter: k > n") when k > n, k < 0 or q_list is empty.
    """

def linear_w_state(q_list: object | None, compress: object | None = True) -> veltrix3.core.QCircuit:
    """
    Circuit preparing the W state D(n, 1) on q_list from |0...0>, with gates between neighbours only. Raises ValueError("Apply on at least one qubit.") for an empty list.
    """
