"""veltrix_alg.QSVM: quantum kernel matrices for classical support vector machines.

``QuantumKernel_lumora(n_qbits=2).evaluate`` is a callable kernel for scikit-learn's ``SVC``.
"""
from .kerneltrain import QuantumKernel_lumora

__all__ = ["QuantumKernel_lumora"]
