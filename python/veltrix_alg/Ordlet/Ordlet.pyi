"""
Comparator circuits: a result qubit is set when a register stands in a chosen relation ('geq', 'g', 'seq', 's', 'eq', 'neq') to a classical number or to a second register.
"""

import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


def int_comparator(value, q_state, q_anc_cmp, function='geq', reuse=False) -> veltrix3.core.QCircuit:
    """
    Carry-chain comparator of a register with an integer.

    After the circuit, the last qubit of ``q_anc_cmp`` is 1 exactly for the basis states x of
    ``q_state`` with ``x <function> value``: 'geq' x >= v, 'g' x > v, 'seq' x <= v, 's' x < v,
    'eq' x = v, 'neq' x != v. Any integer value is allowed (values below 0 or above
    2**n - 1 give a constant answer). ``q_anc_cmp`` must be as long as ``q_state`` and start in
    |0>; a register without ``__len__`` is one qubit. With ``reuse`` true the other ancillas
    are returned to 0.

    Raises NameError('method is not recognized') for another relation string.
    """

def interpolation_comparator(value, q_state, q_anc_cmp, function='g', reuse=False) -> veltrix3.core.QCircuit:
    """
    Comparator of a register with a non-negative real value, interpolating at the nearest integer.

    A basis state a stands for the stretch [a - 0.5, a + 0.5) of the real line. With
    value_int = round(value) (halves up) and p = value - value_int + 0.5, the last qubit of
    ``q_anc_cmp`` ends, for 's' (state below value), at 1 for every state below value_int,
    0 for every state above it, and 1 with probability p at value_int; for 'g' (state above
    value) it is the reverse, 1 with probability 1 - p at value_int. A value_int beyond the
    register gives 1 for 's' and 0 for 'g' on every state. ``q_anc_cmp`` must be as long as
    ``q_state`` and start in |0>. With ``reuse`` true the middle ancillas are returned to 0;
    the first keeps its rotation.

    Raises NameError('method is not recognized') for a relation other than 'g' or 's', then
    ValueError('Negative input') for a negative value.
    """

def qubit_comparator(q_state_1, q_state_2, q_anc_cmp, function='geq') -> veltrix3.core.QCircuit:
    """
    Carry-chain comparator of two registers of any lengths.

    After the circuit, the last qubit of ``q_anc_cmp`` is 1 exactly for the basis states with
    ``x1 <function> x2`` (x1 held by ``q_state_1``, x2 by ``q_state_2``; relations as in
    int_comparator). ``q_anc_cmp`` needs as many qubits as the shorter register, all in |0>;
    the other ancillas keep partial comparisons. Both registers end unchanged.

    Raises NameError('Distribution is not recognized') for another relation string.
    """

def qft_comparator(value, q_state, q_cmp, function='geq') -> veltrix3.core.QCircuit:
    """
    Fourier-space comparator of a register with an integer, without ancillas.

    After the circuit every qubit of ``q_cmp`` (a qubit or a list, all in |0>) is 1 exactly for
    the basis states x of ``q_state`` with ``x <function> value``, for 'geq', 'g', 'seq', 's';
    ``q_state`` (a list) ends unchanged. Every integer value gives the true relation.

    Raises NameError('method is not recognized') for another relation string.
    """

def qft_qubit_comparator(q_state_1, q_state_2, q_cmp, function='geq') -> veltrix3.core.QCircuit:
    """
    Fourier-space comparator of two registers, without ancillas.

    After the circuit the first qubit of ``q_cmp`` (a qubit or a list, all in |0>) is 1 exactly
    for the basis states with ``x1 <function> x2``, for 'geq', 'g', 'seq', 's'; ``q_state_1``
    acts only as a control and ``q_state_2`` ends unchanged.

    Raises ValueError when q_state_1 is longer than q_state_2 (the subtraction would wrap),
    NameError('method is not recognized') for another relation string.
    """
