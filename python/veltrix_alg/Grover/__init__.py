"""veltrix_alg.Grover: Grover search circuits, iteration analysis and Grover adaptive search."""
from .ampsearch import (
    Grover,
    GroverAdaptiveSearch,
    amp_operator,
    iter_analysis,
    iter_num,
    mark_data_reflection,
)

__all__ = [
    "Grover",
    "GroverAdaptiveSearch",
    "iter_num",
    "iter_analysis",
    "amp_operator",
    "mark_data_reflection",
]
