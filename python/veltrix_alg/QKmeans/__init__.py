"""veltrix_alg.QKmeans: k-means clustering with swap-test distances.

``from veltrix_alg.QKmeans import Clusterwave`` gives the class; the extension module of the
same name stays reachable as ``importlib.import_module("veltrix_alg.QKmeans.Clusterwave")``.
"""
from .Clusterwave import Clusterwave

__all__ = ["Clusterwave"]
