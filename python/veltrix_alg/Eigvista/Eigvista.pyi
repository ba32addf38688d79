"""
Principal-component reduction of two-feature data by a fixed phase-estimation chain: eigvista(sample_A, k) and the circuits it is built from.
"""

import numpy

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


def eigvista(sample_A, k) -> numpy.ndarray | int:
    """
    Quantum version of principal component analysis for data with two feature columns.

    sample_A: samples in rows, two features in columns. k == 1 returns the centred data projected onto a unit direction read from 8192 sampled shots of the chain (one column); k == 2 returns the integer 0.

    Raises ValueError('The K Error!') for another k, ValueError for four features (not supported) or any other feature count, and ValueError when no sampled outcome has the flag qubit at 1.
    """
