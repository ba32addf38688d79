import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


class Grover:
    """
    Grover search circuit from a state preparation, an oracle and a reflection about the all-zero state.

    Operators are callables taking one register and returning a gate or a circuit. ``mark_data`` (one bit string or a list, read from its end: the last character belongs to the first qubit) builds the oracle when ``flip_operator`` is not given: ``functools.partial(mark_data_reflection, mark_data=mark_data)``. ``amplify_operator``, when given, replaces the whole amplification operator and receives every qubit involved.
    """

    def __init__(self, in_operator=None, flip_operator=None, zero_flip=None, mark_data=None, amplify_operator=None) -> None: ...

    @property
    def in_operator(self) -> object:
        """State preparation A, called with the input register."""

    @in_operator.setter
    def in_operator(self, value: object | None) -> None: ...

    @property
    def flip_operator(self) -> object:
        """Oracle, called with the oracle register; None for Z on its last qubit."""

    @flip_operator.setter
    def flip_operator(self, value: object | None) -> None: ...

    @property
    def u_s(self) -> object:
        """
        Reflection about the all-zero state; None for the default X-CZ-X block.
        """

    @u_s.setter
    def u_s(self, value: object | None) -> None: ...

    @property
    def amplify(self) -> object:
        """Whole amplification operator, or None to build it from the others."""

    @amplify.setter
    def amplify(self, value: object | None) -> None: ...

    def cir(self, q_input=None, q_flip=None, q_zero=None, iternum: int = 1) -> veltrix3.core.QCircuit:
        """
        The Grover search circuit: the preparation on ``q_input``, then ``iternum`` amplification operators (oracle on ``q_flip``, inverse preparation, reflection about zero on ``q_zero``, preparation). ``q_flip`` and ``q_zero`` default to ``q_input``; a single handle is taken as a one-qubit register. ``iternum`` must be an int (TypeError otherwise); 0 or less gives the preparation alone.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

def iter_num(q_num, sol_num) -> int:
    """
    Optimal number of Grover iterations, floor(pi/4 * sqrt(2**q_num / sol_num)), for ``sol_num`` targets among 2**q_num states.
    """

def iter_analysis(q_num, sol_num, iternum=1) -> tuple[float, float]:
    """
    Success probability after ``iternum`` Grover iterations and the rotation angle theta = 2 arcsin(sqrt(sol_num / 2**q_num)), as the tuple (prob, theta).
    """

def amp_operator(q_input=None, q_flip=None, q_zero=None, in_operator=None, flip_operator=None, zero_flip=None) -> veltrix3.core.QCircuit:
    """
    One amplification operator: oracle on ``q_flip``, inverse preparation on ``q_input``, reflection about zero on ``q_zero``, preparation. Defaults: H on every input qubit, Z on the last input qubit, and X-CZ-X over ``q_zero`` (which defaults to ``q_input``).
    """

def mark_data_reflection(qubits: list = None, mark_data=None) -> veltrix3.core.QCircuit:
    """
    Circuit flipping the phase of each basis state named by ``mark_data`` (a bit string or a list of them; the last character belongs to ``qubits[0]``, '0' demands 0 and any other character 1). ``qubits`` must be a list or None (TypeError otherwise).
    """

class GroverAdaptiveSearch:
    """
    Grover adaptive search: minimises a caller's function over bit strings of ``n_index`` bits by repeated one-shot Grover searches that lower a threshold.

    ``oracle_circuit(qubits, current_min)`` must flip the phase of the keys better than ``current_min`` and leave the result qubits as found; ``init_circuit(qubits, current_min)``, when given, prepares the search state (H on the key qubits otherwise).
    """

    def __init__(self, init_value, n_index, init_circuit=None, oracle_circuit=None) -> None: ...

    @property
    def n_index(self) -> object:
        """Number of key qubits."""

    @n_index.setter
    def n_index(self, value: object | None) -> None: ...

    @property
    def n_value(self) -> object:
        """Number of result qubits of the latest search (None before the first)."""

    @n_value.setter
    def n_value(self, value: object | None) -> None: ...

    @property
    def init_circuit(self) -> object:
        """State-preparation callback, or None."""

    @init_circuit.setter
    def init_circuit(self, value: object | None) -> None: ...

    @property
    def oracle_circuit(self) -> object:
        """Oracle callback, or None."""

    @oracle_circuit.setter
    def oracle_circuit(self, value: object | None) -> None: ...

    def run(self, continue_times: int = 3, n_value_function=None, value_function=None, rotation_change='random', process_show=False) -> tuple[list[list[int]], object]:
        """
        Runs the adaptive search and returns (minimisers, minimum): each minimiser a list of bits, element i for key qubit i. ``n_value_function(current_min)`` gives the result-register size, ``value_function(outcome)`` the value of a measured key string. The run stops after ``continue_times`` searches in a row without improvement (an int, TypeError otherwise) or when every key has been measured. ``rotation_change`` is 'random' or 'increase' (NameError otherwise); ``process_show`` prints the progress. ``n_index`` must be a non-negative integer (TypeError, ValueError otherwise).
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
