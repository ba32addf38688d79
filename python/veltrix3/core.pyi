"""Gates, circuits, programs and the CPU state-vector simulator."""

from typing import Annotated

import numpy
from numpy.typing import NDArray


class QGate:
    """A quantum gate on given qubits; built by H, CNOT, RX, ..."""

    @property
    def name(self) -> str:
        """Gate name."""

    @property
    def qubits(self) -> list[int]:
        """The constructor's qubits in call order."""

    @property
    def controls(self) -> list[int]:
        """Qubits added by control()."""

    @property
    def params(self) -> tuple:
        """The gate's angles."""

    def control(self, qubits: object) -> QGate:
        """A new gate acting only when every listed qubit is 1."""

    def dagger(self) -> QGate:
        """The inverse gate (a new object)."""

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class QCircuit:
    """
    A quantum circuit: an ordered list of gates.

    ``c << x`` appends a gate, circuit or measurement in place and returns c.
    """

    def __init__(self) -> None:
        """A new empty circuit."""

    def __lshift__(self, value, /):
        """Return self<<value."""

    def __rlshift__(self, value, /):
        """Return value<<self."""

    def control(self, qubits: object) -> QCircuit:
        """A new circuit acting only when every listed qubit is 1."""

    def dagger(self) -> QCircuit:
        """The inverse circuit (a new object)."""

    def ops(self) -> list:
        """The operations as (name, qubits, controls, params) tuples."""

    def __len__(self) -> int: ...

    def unitary(self, n: object | None = None) -> Annotated[NDArray[numpy.complex128], dict(shape=(None, None))]:
        """
        Dense unitary over qubits 0..n-1 (n defaults to the highest qubit + 1).
        """

    def copy(self) -> QCircuit:
        """A copy of this circuit."""

    def __str__(self) -> str: ...

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class QMeasure:
    """Measurements of qubits into classical bits; built by measure()."""

    def ops(self) -> list: ...

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class QProg:
    """
    A program: gates and measurements that a simulator runs.

    ``p << x`` appends a gate, circuit, measurement or program in place and returns p.
    """

    def __init__(self, n: object | None = None) -> None:
        """A new program; with n, its register has n qubits."""

    def __lshift__(self, value, /):
        """Return self<<value."""

    def __rlshift__(self, value, /):
        """Return value<<self."""

    def qubits(self) -> list:
        """The program's qubit handles [0, 1, ..., n-1] (a new list)."""

    def ops(self) -> list: ...

    def __len__(self) -> int: ...

    def __str__(self) -> str: ...

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class QResult:
    """The outcome of the last run of a CPUQVM."""

    def get_prob_dict(self, qubits: object | None = None) -> dict:
        """
        Probabilities keyed by bit strings (first listed qubit = last character), ascending. Exact marginals for a program without measurement (every key present); observed frequencies over the listed classical bits for a measured program (unseen keys absent).
        """

    def get_prob_list(self, qubits: object | None = None) -> list:
        """
        Probabilities in basis-index order over the listed qubits (first = least significant).
        """

    def get_counts(self) -> dict:
        """Shot counts keyed by outcome over all measured bits."""

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class CPUQVM:
    """CPU state-vector simulator."""

    def __init__(self) -> None: ...

    def run(self, prog: object, shots: object = 1000) -> None:
        """
        Run a program from the all-zero state; measured programs are sampled `shots` times.
        """

    def result(self) -> QResult:
        """The outcome of the last run."""

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class Encode:
    """Amplitude encoding of a normalised vector into a circuit."""

    def __init__(self) -> None: ...

    def amplitude_encode(self, qubits: object, data: object) -> None:
        """
        Build the circuit preparing sum_i data[i]|i> (bit j of i on qubits[j]) from all-zero.
        """

    def get_circuit(self) -> QCircuit:
        """The state-preparation circuit."""

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

def measure(qubits: object, cbits: object) -> QMeasure:
    """
    Measure qubits[i] into classical bit cbits[i] (a single qubit and bit also work).
    """

def draw_qprog(prog: object) -> str:
    """A text drawing of a program or circuit (nothing is printed)."""

def H(qubit: object) -> QGate:
    """Hadamard gate."""

def X(qubit: object) -> QGate:
    """Pauli X gate."""

def Y(qubit: object) -> QGate:
    """Pauli Y gate."""

def Z(qubit: object) -> QGate:
    """Pauli Z gate."""

def I(qubit: object) -> QGate:
    """Identity gate."""

def CNOT(control: object, target: object) -> QGate:
    """Controlled NOT."""

def CZ(a: object, b: object) -> QGate:
    """Controlled Z."""

def SWAP(a: object, b: object) -> QGate:
    """Swap of two qubits."""

def TOFFOLI(control1: object, control2: object, target: object) -> QGate:
    """Doubly controlled NOT."""

def CR(control: object, target: object, theta: object) -> QGate:
    """Controlled phase diag(1, 1, 1, e^{i theta})."""

def RX(qubit: object, theta: object) -> QGate:
    """Rotation exp(-i theta X / 2)."""

def RY(qubit: object, theta: object) -> QGate:
    """Rotation exp(-i theta Y / 2)."""

def RZ(qubit: object, theta: object) -> QGate:
    """Rotation exp(-i theta Z / 2) = diag(e^{-i theta/2}, e^{i theta/2})."""

def U1(qubit: object, theta: object) -> QGate:
    """Phase gate diag(1, e^{i theta})."""

def U2(qubit: object, phi: object, lam: object) -> QGate:
    """U2(phi, lambda) = U3(pi/2, phi, lambda); U2(q, 0, pi) is H."""

def U3(qubit: object, theta: object, phi: object, lam: object) -> QGate:
    """
    [[cos(t/2), -e^{i lam} sin(t/2)], [e^{i phi} sin(t/2), e^{i(phi+lam)} cos(t/2)]].
    """

def BARRIER(qubits: object) -> QGate:
    """A barrier: no effect on the state."""
