"""Variational singular value decomposition (class SVD)."""

import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


class SVD:
    """
    Variational singular value decomposition of a real matrix.

    The matrix, zero-padded to power-of-two sides and divided by its Frobenius norm, is
    amplitude-encoded on a row register and a column register; each register gets a trainable
    circuit of RY layers and an open controlled-X ladder, and SLSQP turns the angles until the
    encoded matrix is diagonal.

    Args:
        matrix_in: a real two-dimensional matrix (anything numpy.array makes two-dimensional).
        depth: layers of each register's circuit, an integer from 2 to 10 (default 8).

    Raises:
        TypeError: "please input data with 2 dimension !" for input that is not two-dimensional;
            after the depth check, also for complex or non-numeric entries.
        ValueError: "please input integer number in 2~10 !" for another depth; after the type
            checks, also for an empty, zero or non-finite matrix.

    Attributes (read-only, fixed at construction):
        matrix: numpy.array(matrix_in), not padded.
        q0, q1: qubits of the row and column registers, ceil(log2(rows)) and ceil(log2(columns)),
            at least 1 each.
        q_matrix: matrix with zero rows and columns appended up to 2**q0 x 2**q1.
        normal_value: the Frobenius norm of matrix.
        iter_depth: depth.
        parameter: (q0 + q1) * depth start angles, uniform in [0, pi/2) from numpy's global
            generator. Angle vectors hold the row register's q0 * depth angles first, then the
            column register's; within a register of n qubits, entry j + n * i drives qubit j in
            layer i.

    Methods:
        cir(qlist, para): the trainable circuit of one register.
        loss(ls, return_type=True): the probability off the diagonal, or (phase, index).
        Singvar_min(): trained angles, from parameter by SLSQP (tol=1e-10).
        return_diag(par): singular-value estimates on the main diagonal.
        max_eig(return_mat='0', par=None, max_index=0): a left ('0') or right ('1') singular vector.

    Example:
        >>> import numpy as np
        >>> from veltrix_alg import Singvar
        >>> matrix = np.random.random(64).reshape([8, 8])
        >>> par = Singvar.SVD(matrix_in=matrix).Singvar_min()
        >>> values = np.diagonal(Singvar.SVD(matrix_in=matrix).return_diag(par))
        >>> print(np.sort(values)[::-1])
        >>> print(np.linalg.svd(matrix)[1])
        >>> u = Singvar.SVD(matrix_in=matrix).max_eig('0', par, 0)
        >>> v = Singvar.SVD(matrix_in=matrix).max_eig('1', par, 0)
    """

    def __init__(self, matrix_in: object | None = None, depth: object | None = 8) -> None:
        """Encode the matrix and draw the start angles (see the class docstring)."""

    @property
    def matrix(self) -> object:
        """numpy.array(matrix_in), not padded."""

    @property
    def q0(self) -> int:
        """Qubits of the row register."""

    @property
    def q1(self) -> int:
        """Qubits of the column register."""

    @property
    def q_matrix(self) -> object:
        """The matrix zero-padded to 2**q0 x 2**q1."""

    @property
    def normal_value(self) -> float:
        """Frobenius norm of the matrix."""

    @property
    def iter_depth(self) -> int:
        """Layers of each register's circuit."""

    @property
    def parameter(self) -> object:
        """Start angles of the training, uniform in [0, pi/2)."""

    def cir(self, qlist, para) -> veltrix3.core.QCircuit:
        """
        The trainable circuit of a register: per layer i, RY(para[j + n*i]) on qlist[j] for
        every qubit j, then X on qlist[j+1] controlled by qlist[j] for j < n-1. Uses the
        first len(qlist) * iter_depth angles of para (IndexError when there are fewer).
        """

    def loss(self, ls: object | None, return_type: object | None = True) -> object:
        """
        Encode the matrix, apply both register circuits with the angles ls (the first
        (q0 + q1) * iter_depth entries are used).

        return_type true: 1 minus the probability of equal row and column values, a float.
        Otherwise: (phase, index), phase the real amplitudes as a 2**q1 x 2**q0 array
        (entry [c][r] for row value r and column value c) and index numpy.argmax(abs(phase)).
        """

    def Singvar_min(self) -> object:
        """
        Train the angles from parameter with scipy's SLSQP (tol=1e-10) and return them;
        nothing is stored, so every call starts from parameter again.
        """

    def return_diag(self, par: object | None) -> object:
        """
        abs(normal_value * phase) for the angles par: a 2**q1 x 2**q0 array whose main
        diagonal holds the singular-value estimates in register order.
        """

    def max_eig(self, return_mat: object | None = '0', par: object | None = None, max_index: object | None = 0) -> object:
        """
        The inverse of one register's circuit (angles par) applied to basis state
        max_index % 2**q0: for return_mat '0' the left singular vector (2**q0 values), for
        '1' the right one (2**q1 values, the low q1 bits of the state). Any other
        return_mat gives None; without par, TypeError.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
