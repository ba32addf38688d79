"""veltrix_alg.Eigvista: principal-component reduction of two-feature data by a fixed
phase-estimation chain (eigvista), and the circuits it is built from."""

from .Eigvista import (
    _QMachine,
    _cnot_cir,
    _init_cir,
    _measure_cir,
    _phase_estimation_cir,
    _phase_estimation_reverse_cir,
    _preprocessing,
    _transition_cir,
    _transition_reverse_cir,
    eigvista,
)

__all__ = ["eigvista"]
