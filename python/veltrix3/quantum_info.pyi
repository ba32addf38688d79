"""Exact state vectors of circuits."""

from typing import Annotated

import numpy
from numpy.typing import NDArray


class StateVector:
    """
    State vector of ``n`` qubits, starting in the all-zero state.

    Amplitudes are in basis-index order: qubit 0 is the least significant bit of an index.
    """

    def __init__(self, n: object) -> None:
        """
        The all-zero state of ``n`` qubits (MemoryError when 2**n amplitudes do not fit).
        """

    def evolve(self, circuit: object) -> StateVector:
        """
        Apply a gate or a circuit to the state in place and return this state, so calls chain.
        """

    def ndarray(self) -> Annotated[NDArray[numpy.complex128], dict(shape=(None,))]:
        """
        A new complex128 numpy array of the 2**n amplitudes in basis-index order.
        """

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
