"""
Pauli sums: sums of complex coefficients times tensor products of X, Y and Z.
"""

from typing import Annotated, overload

import numpy
from numpy.typing import NDArray


class PauliOperator:
    """
    A Pauli sum such as ``PauliOperator({'Z0 Z1': 1.0, '': 0.5})``.

    A term is written as space-separated factors, a letter X, Y or Z followed by a qubit
    index (``'X1 Y3'``); the empty string is the identity. Terms are kept in a canonical
    form (factors in ascending qubit order), like terms are merged, and terms whose
    coefficient is zero are kept. Supports ``number * op``, ``op * number``, ``op * op``
    (the operator product, with the phases of the Pauli algebra), ``op + op``,
    ``op += op``, ``op - op`` and ``-op``.
    """

    def __init__(self, terms: object | None = None) -> None:
        """
        Build the sum of ``coefficient * term`` over a dict ``{term: coefficient}``;
        coefficients are real or complex numbers. Without an argument: the empty sum (zero).
        """

    def __add__(self, arg: PauliOperator, /) -> PauliOperator: ...

    def __iadd__(self, arg: PauliOperator, /) -> PauliOperator: ...

    def __sub__(self, arg: PauliOperator, /) -> PauliOperator: ...

    def __neg__(self) -> PauliOperator: ...

    @overload
    def __mul__(self, arg: PauliOperator, /) -> PauliOperator: ...

    @overload
    def __mul__(self, arg: object, /) -> object: ...

    def __rmul__(self, arg: object, /) -> object: ...

    def __eq__(self, arg: PauliOperator, /) -> bool: ...

    def __ne__(self, arg: PauliOperator, /) -> bool: ...

    def terms(self) -> dict:
        """
        The terms as a new dict ``{term: complex coefficient}``, zero coefficients included; ``''`` is the identity.
        """

    def to_dict(self) -> dict:
        """Same as :meth:`terms`."""

    def max_qubit(self) -> int:
        """
        Highest qubit index named by any term (zero-coefficient terms included); -1 when there is none.
        """

    def qubit_count(self) -> int:
        """Number of qubits the operator needs: ``max_qubit() + 1``."""

    def is_z_only(self) -> bool:
        """True when no term has an X or Y factor (the operator is diagonal)."""

    def diagonal(self, n: object) -> Annotated[NDArray[numpy.float64], dict(shape=(None,))]:
        """
        Diagonal of a Z-only operator on ``n`` qubits as a float numpy array of length
        2**n in basis-index order (qubit 0 the least significant bit). ValueError when
        the operator has X or Y factors, complex coefficients, or qubits beyond n - 1.
        """

    def __repr__(self) -> str: ...

    def __str__(self) -> str: ...

    __array_ufunc__: None = None

    __hash__: None = None

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
