"""veltrix_alg.Eigsolve: minimum eigenvalue of a real symmetric matrix (``eigsolve_solver``)
and its hardware-efficient ansatz circuit (``hardware_efficient_circuit``)."""

from .eigsolve import eigsolve_solver, hardware_efficient_circuit

__all__ = ["eigsolve_solver", "hardware_efficient_circuit"]
