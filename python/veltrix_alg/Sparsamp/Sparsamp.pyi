"""
Sparse Walsh or Fourier encoding of a probability distribution as a quantum state.
"""

import numpy
import uarray
import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


fft: uarray._Function = ...

class QSpare_Code:
    """
    Prepares a state whose distribution approximates ``prob_list`` from its ``cut`` largest Walsh or Fourier coefficients.

    The amplitudes are the square roots of the probabilities (normalised, zero-padded to 2**qubits_num entries); they are transformed to the basis named by ``mode`` ('walsh' or 'fourier'), all but the ``cut`` largest-magnitude coefficients are dropped, the rest is renormalised and amplitude-encoded, and H on every qubit (walsh) or the QFT (fourier) turns it back. ``cut_length`` defaults to 2 * qubits_num.

    Example::

        x = np.linspace(-5, 5, 1024)
        ini = np.exp(-x ** 2 / 2)
        ini = ini / np.linalg.norm(ini)
        res = QSpare_Code(ini ** 2, mode='fourier', cut_length=20).Quantum_Res()
    """

    def __init__(self, prob_list=None, cut_length=None, mode='walsh') -> None:
        """
        Checks, in order: ``prob_list`` given, a numpy array or a list, not empty, every element a float, none below 0 (ValueError with a fixed text for each), and a sum within 0.001 of 1 (the built-in Warning raised otherwise, NaN included).
        """

    @property
    def prob(self) -> object:
        """The probabilities, normalised and zero-padded."""

    @prob.setter
    def prob(self, value: object | None) -> None: ...

    @property
    def qubits_num(self) -> object:
        """ceil(log2(len(prob_list)))."""

    @qubits_num.setter
    def qubits_num(self, value: object | None) -> None: ...

    @property
    def amp(self) -> object:
        """Square roots of ``prob``."""

    @amp.setter
    def amp(self, value: object | None) -> None: ...

    @property
    def cut(self) -> object:
        """Number of coefficients kept."""

    @cut.setter
    def cut(self, value: object | None) -> None: ...

    @property
    def mode(self) -> object:
        """'walsh' or 'fourier'."""

    @mode.setter
    def mode(self, value: object | None) -> None: ...

    def select_top_n_complex_numbers(self, arr, n) -> numpy.ndarray:
        """
        A new array of the shape and type of ``arr`` keeping its ``n`` largest-magnitude entries (sign and phase kept) and zero elsewhere. ``n`` must be a positive int (ValueError "n must > 0 and with class int").
        """

    def Transform(self, amp) -> numpy.ndarray:
        """
        The coefficients of ``amp`` in the basis of ``mode``: the Walsh-Hadamard transform in natural order divided by sqrt(2**qubits_num), or scipy's unscaled fft.
        """

    def quantum_cir(self, qubits) -> veltrix3.core.QCircuit:
        """
        The circuit preparing the sparse-encoded state on ``qubits`` (qubits_num of them) from all-zero, the basis change back included.
        """

    def Quantum_Res(self) -> list[float]:
        """
        The distribution of the sparse-encoded state, 2**qubits_num floats in basis-index order (exact, from the simulator).
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
