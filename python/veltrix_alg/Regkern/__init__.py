"""veltrix_alg.Regkern: support vector regression with a two-qubit quantum fidelity kernel.

``python -m veltrix_alg.Regkern`` runs a demonstration on random data.
"""
from .Regkern import Quantum_SVR

__all__ = ["Quantum_SVR"]
