"""veltrix_alg.QAOA: circuit blocks and an optimiser for QAOA with Hamming-weight constraints.

The QAOA driver ``qaoa`` (``QAOA``, ``p_1``) runs and optimises QAOA on a Pauli-Z problem;
``weightprep`` prepares Dicke and W states, ``mixerkit`` offers XY mixers and per-domain
initial states as circuit factories, ``perturbo`` the SPSA minimiser ``perturbo_minimize``.
"""
from .weightprep import linear_w_state, prepare_dicke_state
from .mixerkit import complete_xy_mixer, init_d_state, iswap, parity_partition_xy_mixer, xy_mixer
from .perturbo import perturbo_minimize
from .qaoa import QAOA, p_1
