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

    Limits: the direction does not follow the data's principal axis. The chain reads the data only through the choice of its blocks, so for two distinct eigenvalues it samples the same distribution for every data set and the direction is about (1, 1) / sqrt(2) each time. On scikit-learn's data sets it ends 15 to 50 degrees off the first component of sklearn's PCA (iris petal length and width 23, breast cancer 16, wine 37 to 49), and for standardised data with a negative correlation it is the minor axis (90 degrees off).

    Raises ValueError('The K Error!') for another k, ValueError for four features (not supported) or any other feature count, ValueError for finite data so large that the column means or the covariance matrix overflow, and ValueError when no sampled outcome has the flag qubit at 1.
    """
