"""
Minimum eigenvalue of a real symmetric matrix and the hardware-efficient ansatz.
"""



def eigsolve_solver(matrix, para):
    """
    Solving the minimum eigenvalue of a real Hermitian matrix.

    Args:
        matrix (2Darray): The matrix need to be a real Hermitian matrix.
        para (list[float64]): the initial parameter values of the solver: a whole number of
            ansatz layers, 3 values for a 2 x 2 matrix, 4n for a matrix of side up to 2**n.

    Returns:
        float64: minimum eigenvalue.

    Example:
        >>> from veltrix_alg.Eigsolve import eigsolve_solver
        >>> value = eigsolve_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])
        >>> print(round(value, 6))
        1.928932
    """

def hardware_efficient_circuit(qubit_num, para_list):
    """
    Building Hardware Efficient Ansatz quantum circuit.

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
    """
