"""veltrix_alg.Singvar: variational singular value decomposition (class ``SVD``)."""

from .Singvar import SVD

__all__ = ["SVD"]
