"""
Quadratic functions of binary variables, their phase-encoding circuit and their minimisation by Grover adaptive search, by QAOA or by traversal.
"""

import veltrix3.core

from veltrix_alg.Grover.ampsearch import (
    Grover as Grover,
    GroverAdaptiveSearch as GroverAdaptiveSearch
)
from veltrix_alg.QAOA import qaoa as qaoa
from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


class QuadraticBinary:
    """
    Q(x) = sum_jk A[j][k] x_j x_k + sum_k b[k] x_k + c over binary variables, from a sympy expression or a dict with the keys 'quadratic', 'linear' and 'constant'.
    """

    def __init__(self, problem: object | None) -> None: ...

    @property
    def constant(self) -> object:
        """The constant c."""

    @constant.setter
    def constant(self, value: object | None) -> None: ...

    @property
    def linear(self) -> object:
        """The vector b."""

    @linear.setter
    def linear(self, value: object | None) -> None: ...

    @property
    def quadratic(self) -> object:
        """The matrix A (both triangles and the diagonal count)."""

    @quadratic.setter
    def quadratic(self, value: object | None) -> None: ...

    def query_qnumber(self) -> List[int]:
        """
        Register sizes [n_key, n_res]: one qubit per variable (at least one) and the result-register size whose last qubit is the sign qubit of the encoded value.
        """

    def cir(self, q_key: object | None, q_res: object | None) -> veltrix3.core.QCircuit:
        """
        Circuit taking |x>|0> to |x>|Q(x) mod 2^m> (m = len(q_res)), built in Fourier space; q_key[i] holds x_i, q_res[0] is the least significant bit.
        """

    def function_value(self, var_array: object | None) -> float:
        """Value of the form at var_array, as a float."""

    def binquadbytraversal(self) -> tuple:
        """
        Exhaustive minimum: (list of minimising bit lists in enumeration order, minimum as a float); element k of a bit list is x_k. All 2**n assignments are evaluated: more than 39 variables raise ValueError, and MemoryError comes as soon as the minimisers found could not be held. Ctrl-C stops it.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class Binquad_GAS_tarnel(QuadraticBinary):
    """
    Minimiser of a quadratic binary form by Grover adaptive search: the oracle marks the assignments whose value lies below the current threshold.
    """

    def __init__(self, problem: object | None) -> None: ...

    @property
    def init_value(self) -> object:
        """The form's constant at construction."""

    @init_value.setter
    def init_value(self, value: object | None) -> None: ...

    def run(self, continue_times: int = 5, init_value=None, process_show=False):
        """
        Runs the adaptive search from init_value (the constant when None) and returns (list of minimising bit lists, minimum). The form is read once and every search is built and sampled in C++; when the instance or a subclass replaces one of the three callbacks, or the module's GroverAdaptiveSearch is rebound, the run goes through those objects instead.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class Binquad_QAOA(QuadraticBinary):
    """Minimiser of a quadratic binary form by the package's QAOA driver."""

    def __init__(self, problem: object | None) -> None: ...

    def run(self, layer: object | None = None, optimizer: object | None = 'SLSQP', optimizer_option: object | None = None) -> object:
        """
        Builds the problem Hamiltonian (x_i on qubit n-1-i), runs the QAOA driver and returns element 0 of its result: a dict from assignment keys (x0 first) to probabilities.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
