"""veltrix_alg.Ordlet: comparator circuits (carry-chain, interpolating, register and Fourier-space)."""

from .Ordlet import (
    int_comparator,
    interpolation_comparator,
    qft_comparator,
    qft_qubit_comparator,
    qubit_comparator,
)

__all__ = [
    "int_comparator",
    "interpolation_comparator",
    "qubit_comparator",
    "qft_comparator",
    "qft_qubit_comparator",
]
