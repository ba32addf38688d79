"""
Quantum support vector regression on two-dimensional inputs with a two-qubit fidelity kernel, fitted by scikit-learn's SVR.

Run ``python -m veltrix_alg.Regkern`` for a demonstration on random data.
"""

import numpy
import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


class Quantum_SVR:
    """
    Support vector regression with a quantum fidelity kernel.

    The features are standardised; one feature gets a zero second column, two or more are projected on their two leading principal components. The kernel of two samples is |<psi(y)|psi(x)>|^2, psi(c) the two-qubit state of ``cir_real``.

    Parameters
    ----------
    x : array-like of shape (n_samples, n_features)
        Training features.
    y : array-like of shape (n_samples,)
        Regression targets.

    Attributes
    ----------
    x : numpy.ndarray of shape (n_samples, 2)
        The conditioned training features.
    y : object
        The targets, as passed.

    Methods
    -------
    cir_real(qb, cs)
        Encoding circuit of the angles cs on the qubits qb (static).
    dist(x, y)
        Kernel value of two feature vectors.
    k_kernel(X, Y)
        Kernel matrix between two sets of samples.
    get_res()
        Predictions on the training features, and y.
    show_res()
        3-D plot of the data and the predicted surface.

    Examples
    --------
    >>> import numpy as np
    >>> from veltrix_alg import Regkern
    >>> if __name__ == "__main__":
    ...     n_samples = 100
    ...     n_features = 2
    ...     X = np.random.rand(n_samples, n_features) * 10
    ...     y = 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1])
    ...     Regkern.Quantum_SVR(X, y).show_res()
    """

    def __init__(self, x, y) -> None: ...

    @staticmethod
    def cir_real(qb, cs) -> veltrix3.core.QCircuit:
        """
        Encoding of the angles cs on the n qubits of qb: H on each, RY(qb[i], cs[i]), CZ(qb[0], qb[1]), then RX(qb[i], cs[n - 1 - i]) (3n + 1 gates). Raises IndexError when qb has fewer than two qubits or cs fewer than n angles.
        """

    def dist(self, x, y) -> float:
        """
        Kernel value of two feature vectors (entries 0 and 1 are read): the exact probability of 00 after the encoding of x and the inverse encoding of y.
        """

    def k_kernel(self, X, Y) -> numpy.ndarray:
        """
        Kernel matrix of shape (len(X), len(Y)), entry [i][j] = dist(X[i], Y[j]); the callable kernel given to SVR. When X and Y hold the same samples the matrix is exactly symmetric (entry [j][i] is entry [i][j]).
        """

    def get_res(self) -> tuple:
        """
        Fits SVR(kernel=self.k_kernel, gamma=0.1) on (x, y) and returns (predictions on x, y).
        """

    def show_res(self) -> None:
        """
        Fits the regressor and shows the training data with the predicted surface over a 30 x 30 grid spanning both columns of x, in a 3-D figure.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
