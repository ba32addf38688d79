"""veltrix_alg.Binquad: quadratic binary optimisation (Grover adaptive search, QAOA, traversal)."""
from .Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary

__all__ = ["QuadraticBinary", "Binquad_GAS_tarnel", "Binquad_QAOA"]
