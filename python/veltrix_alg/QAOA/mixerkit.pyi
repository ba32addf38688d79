"""
XY mixers and per-domain initial states for QAOA with Hamming-weight constraints.

iswap is the two-qubit XY rotation; parity_partition_xy_mixer and complete_xy_mixer apply it over a qubit list; xy_mixer and init_d_state return functions that divide a program's qubit list into domains and build one mixer, or one W / Dicke state, per domain.
"""

import veltrix3.core

from veltrix_alg.QAOA import weightprep as weightprep


def iswap(q1: object | None, q2: object | None, angle: object | None) -> veltrix3.core.QCircuit:
    """
    XY rotation exp(-i (angle/2) (XX + YY)) on (q1, q2): RX(pi/2) on both, CNOT, RX(angle) on q1 and RZ(angle) on q2, CNOT, RX(-pi/2) on both. |00> and |11> are unchanged; |01>, |10> mix with cos(angle) and -i sin(angle).
    """

def parity_partition_xy_mixer(qlist: object | None, beta: object | None) -> veltrix3.core.QCircuit:
    """
    Parity-partition XY mixer: iswap(-2 beta) on the pairs (0,1), (2,3), ... then (1,2), (3,4), ..., closing the ring with (last, first) for an even count. One qubit gets RX(-2 beta); none, an empty circuit.
    """

def complete_xy_mixer(qlist: object | None, angle: object | None) -> veltrix3.core.QCircuit:
    """
    Complete XY mixer: iswap(-2 angle) on every pair of qubits once, grouped by the XOR of their positions. Fewer than two qubits give an empty circuit.
    """

def xy_mixer(domains: object | None, mixer_type: object | None = 'PXY') -> object:
    """
    A function mixer_circuit(qlist, angle) applying the parity-partition ('PXY') or complete ('CXY') XY mixer to each domain of qlist.

    domains: an int d (d equal consecutive blocks), a list of position lists, or None (one qubit per domain); any other value (a bool, a tuple, a numpy integer) gives no domain and an empty circuit. Nothing is checked here: domains and mixer_type are read each time the returned function runs, so later changes to a domains list are seen.
    """

def init_d_state(domains: object | None, k: object | None = 1, compress: object | None = True) -> object:
    """
    A function init_state_circuit(qlist) preparing weight k in every domain of qlist: the linear W state when k == 1, the Dicke state of weight k otherwise.

    domains follows the rules of xy_mixer. Nothing is checked here: domains, k and compress are read each time the returned function runs.
    """

def prepare_dicke_state(q_list: object | None, k: object | None, compress: object | None = True) -> object:
    """weightprep.prepare_dicke_state(q_list, k, compress), unchanged."""

def linear_w_state(q_list: object | None, compress: object | None = True) -> object:
    """weightprep.linear_w_state(q_list, compress), unchanged."""
