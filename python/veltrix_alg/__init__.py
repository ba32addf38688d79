"""veltrix_alg: quantum algorithms on the veltrix3 circuit SDK.

Subpackages are imported on demand, e.g. ``from veltrix_alg.Grover import Grover``.
"""
