"""veltrix_alg.Sparsamp: sparse Walsh or Fourier encoding of a probability distribution."""
from .Sparsamp import QSpare_Code

__all__ = ["QSpare_Code"]
