"""
Quantum kernel for support vector machines.

The kernel value of two samples x and y is the probability that every qubit reads 0 after the feature map of x followed by the inverse feature map of y, estimated from 1024 shots: |<phi(y)|phi(x)>|^2. ``QuantumKernel_lumora(n_qbits=2).evaluate`` is a callable kernel for scikit-learn's SVC.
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


class QuantumKernel_lumora:
    """
    A help class to create Quantum Kernal Matrix.The evaluate function can be used in ``sklearn.svm`` .

    Parameters
    ----------
    batch_size : int, default 100
        Number of sample pairs queued, run and written back together (exactly int, at least 1).
    n_qbits : int
        Qubits of the kernel circuit (at least 2); the circuit reads the first n_qbits features of each sample and ignores the others without a warning.

    Examples
    --------
    >>> from sklearn.svm import SVC
    >>> from veltrix_alg.QSVM import QuantumKernel_lumora
    >>> qkernel = QuantumKernel_lumora(n_qbits=2)
    >>> svc = SVC(kernel=qkernel.evaluate)
    >>> svc.fit(train_features, train_labels)
    >>> svc.score(test_features, test_labels)
    >>> train_matrix = qkernel.evaluate(x_vec=train_features)
    >>> test_matrix = qkernel.evaluate(x_vec=test_features, y_vec=train_features)
    """

    def __init__(self, batch_size: int = 100, n_qbits=None) -> None: ...

    def evaluate(self, x_vec: numpy.ndarray, y_vec: numpy.ndarray = None) -> numpy.ndarray:
        """
        Evaluation function to build quantum kernel.

        Parameters
        ----------
        x_vec : numpy.ndarray
            Samples, one per row (a 1-D array is one sample); features are angles in radians, so their scale decides the accuracy: scale them into [0, 1] (MinMaxScaler), not to unit variance. On iris sepal features (setosa against versicolor) 5-fold accuracy is 0.87 after MinMaxScaler and 0.48 after StandardScaler (an RBF SVC: 0.99 with either): values from about -2 to 3 turn the entangling phase 2 (pi - x0) (pi - x1) over some 40 radians, and a sample's nearest neighbour gets a kernel value of 0.63 on average (0.98 in [0, 1]). Only the first n_qbits features of each sample are read: further columns are ignored without a warning (30 features with n_qbits=2 use two).
        y_vec : numpy.ndarray, optional
            Second set of samples; None (or samples equal to x_vec) gives the symmetric matrix of x_vec with itself, with diagonal 1 and negative eigenvalues clipped to 0. The clip raises the diagonal above 1, by more the more samples: the shot noise of the entries gives the matrix negative eigenvalues, and clipping them adds a positive semidefinite matrix, whose diagonal is positive. The largest diagonal entry grows about as the square root of the number of samples: 1.03 at 30, 1.06 at 100, 1.09 at 200 and 1.13 at 400 samples (random in [0, 1]^2).

        Returns
        -------
        numpy.ndarray
            Kernel matrix of shape (rows of x_vec, rows of y_vec): each entry the all-zero frequency of a 1024-shot run, 1 for equal samples, 0.0001 when the all-zero outcome was never seen (a symmetric matrix then clipped, as above).

        Raises ValueError for arrays of more than two dimensions, column counts that differ, an ndarray subclass whose shape differs from its data, a _batch_size below 1, features whose rotation angles overflow, or counts from a replaced _run_circuit that give no number (both naming the rows), IndexError when the samples have fewer than n_qbits features, and TypeError when _n_qbits is not an integer.

        Ctrl-C stops the call within about 0.1 s of work, except during the symmetric matrix's eigenvalue clip: numpy's eigendecomposition and product there are the one step that cannot be interrupted (signals are looked at right before and after it).

        Examples
        --------
        >>> qkernel = QuantumKernel_lumora(n_qbits=2)
        >>> SVC(kernel=qkernel.evaluate).fit(train_features, train_labels)
        >>> qkernel.evaluate(x_vec=test_features, y_vec=train_features)
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

__test__: dict = {}
