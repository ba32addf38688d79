"""The simulator's fast paths against a plain numpy reference: fused single-qubit gates,
diagonal runs, cache blocks of large states (above 16 qubits), and sampling.

States of 17 qubits and more are marked large_state: they reach the large-state paths at the
default thresholds; test_sdk_thresholds.py runs the rest of this module again with the
thresholds lowered, so that small registers reach the same paths."""
import numpy as np
import pytest

from veltrix3.core import (
    CNOT, CPUQVM, CR, CZ, SWAP, TOFFOLI, H, QCircuit, QProg, RX, RY, RZ, U1, U2, U3, X, Y, Z, measure,
)
from veltrix3.quantum_info import StateVector

GATES = {"H": (H, 1, 0), "X": (X, 1, 0), "Y": (Y, 1, 0), "Z": (Z, 1, 0), "RX": (RX, 1, 1), "RY": (RY, 1, 1),
         "RZ": (RZ, 1, 1), "U1": (U1, 1, 1), "U2": (U2, 1, 2), "U3": (U3, 1, 3), "CNOT": (CNOT, 2, 0),
         "CZ": (CZ, 2, 0), "CR": (CR, 2, 1), "SWAP": (SWAP, 2, 0), "TOFFOLI": (TOFFOLI, 3, 0)}
DIAGONAL = ["Z", "RZ", "U1", "CZ", "CR"]
large_state = pytest.mark.large_state


def reference(n, circuit, psi=None):
    """Applies every operation of `circuit` as a dense matrix on its qubits (controls
    restricting it to the subspace where they are 1), to |0...0> or to `psi`."""
    if psi is None:
        psi = np.zeros(2 ** n, complex)
        psi[0] = 1
    for name, qubits, controls, params in circuit.ops():
        make, arity, _ = GATES[name]
        small = QCircuit()
        small << make(*range(arity), *params)
        u = small.unitary(arity).reshape([2] * (2 * arity))
        t = psi.reshape([2] * n)  # axis n-1-q is qubit q
        sel = [slice(None)] * n
        for c in controls:
            sel[n - 1 - c] = 1
        sub = t[tuple(sel)]
        dropped = sorted(n - 1 - c for c in controls)
        axes = [(n - 1 - q) - sum(d < n - 1 - q for d in dropped) for q in reversed(qubits)]
        new = np.tensordot(u, sub, axes=(list(range(arity, 2 * arity)), axes))
        t = t.copy()
        t[tuple(sel)] = np.moveaxis(new, list(range(arity)), axes)
        psi = t.reshape(-1)
    return psi


def random_circuit(rng, n, count, kinds, low=None):
    c = QCircuit()
    for _ in range(count):
        name = kinds[rng.integers(len(kinds))]
        make, arity, nparams = GATES[name]
        span = n if low is None or rng.random() < 0.5 else min(n, low)
        qs = [int(q) for q in rng.choice(span, size=min(span, arity + 2), replace=False)]
        g = make(*qs[:arity], *rng.uniform(-3, 3, nparams))
        extra = qs[arity:]
        if extra and rng.random() < 0.3:
            g = g.control(extra[: rng.integers(1, len(extra) + 1)])
        c << g
    return c


@pytest.mark.parametrize("n, seed, count", [
    (3, 0, 200), (7, 1, 200), (12, 2, 200),
    pytest.param(17, 3, 200, marks=large_state), pytest.param(18, 4, 200, marks=large_state),
    pytest.param(20, 6, 80, marks=large_state),
])
def test_random_circuits_match_the_reference(n, seed, count):
    rng = np.random.default_rng(seed)
    c = random_circuit(rng, n, count, list(GATES), low=6)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference(n, c), atol=1e-10)


@pytest.mark.parametrize("name", [g for g in GATES if g != "TOFFOLI"])
def test_each_gate_alone_on_every_qubit_matches_the_reference(name):
    # One gate at a time on the whole state: the single-gate kernels on every target, with a
    # control or a partner on qubit 0, next to the target and far from it. At the lowest
    # thresholds (test_sdk_thresholds.py) these walk blocks, dense phases and measured walks.
    n = 12
    make, arity, nparams = GATES[name]
    rng = np.random.default_rng(11)
    start = random_circuit(rng, n, 40, list(GATES))
    sv = StateVector(n).evolve(start)
    psi = reference(n, start)
    for t in range(n):
        params = rng.uniform(-3, 3, nparams)
        for other in dict.fromkeys(q for q in (0, (t + 1) % n, (t + 3) % n, (t + 7) % n, n - 1) if q != t):
            g = make(other, t, *params) if arity == 2 else make(t, *params).control(other)
            for step in ([make(t, *params)] if arity == 1 else []) + [g]:
                c = QCircuit()
                c << step
                sv.evolve(step)
                psi = reference(n, c, psi)
                np.testing.assert_allclose(sv.ndarray(), psi, atol=1e-10, err_msg=f"{name} on {t}, {other}")


@pytest.mark.parametrize("name", ["H", "RY", "RX", "U3", "RZ", "U1", "Z", "X", "SWAP"])
@pytest.mark.parametrize("qubits", [[1, 3, 4, 5, 2], [2, 0, 4, 5, 1]], ids=["above-qubit-0", "on-qubit-0"])
def test_gates_under_three_controls_match_the_reference(name, qubits):
    # Four touched qubits or more: the kernels' generic forms (index arithmetic not unrolled),
    # for every matrix shape; the vector kernels need qubit 0 left alone.
    n = 6
    make, arity, nparams = GATES[name]
    rng = np.random.default_rng(7)
    c = QCircuit()
    for q in range(n):
        c << H(q) << RZ(q, 0.3 * (q + 1))
    c << make(*qubits[:arity], *rng.uniform(-3, 3, nparams)).control(qubits[arity:arity + 3])
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference(n, c), atol=1e-10)


def diagonal_run(rng, qubits, count):
    """Random diagonal gates (controlled ones included) on the given qubits only."""
    c = QCircuit()
    for _ in range(count):
        name = DIAGONAL[rng.integers(len(DIAGONAL))]
        make, arity, nparams = GATES[name]
        qs = [int(q) for q in rng.choice(qubits, size=arity + 2, replace=False)]
        g = make(*qs[:arity], *rng.uniform(-3, 3, nparams))
        if rng.random() < 0.4:
            g = g.control(qs[arity:arity + 1 + int(rng.integers(2))])
        c << g
    return c


@pytest.mark.parametrize("n, touched, count", [
    (5, None, 60), (8, [0, 2, 5, 7], 60),
    pytest.param(17, None, 60, marks=large_state), pytest.param(17, [0, 3, 9, 12, 16], 60, marks=large_state),
    pytest.param(18, [1, 2, 8, 17], 60, marks=large_state),
    pytest.param(19, [0, 6, 11, 17, 18], 30, marks=large_state), pytest.param(20, None, 20, marks=large_state),
])
def test_runs_of_diagonal_gates_match_the_reference(n, touched, count):
    rng = np.random.default_rng(n)
    qubits = list(range(n)) if touched is None else touched
    c = QCircuit()
    for q in range(n):
        c << H(q)
    c << diagonal_run(rng, qubits, count) << RX(n - 1, 0.4) << diagonal_run(rng, qubits, count)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference(n, c), atol=1e-10)


def shared_bit_run(rng, n, common, decoy, count, cover=False):
    """Controlled diagonal gates that all need the qubits `common` set, and no uncontrolled one:
    a fused run of them visits only the amplitudes where those bits are 1. Every gate also
    touches `decoy`, needed by the phases but the target of the controlled RZs, which act where
    it is 0 as well. With `cover`, the gates' other qubits go round every qubit of the state."""
    others = [q for q in range(n) if q not in common and q != decoy]
    c = QCircuit()
    for j in range(count):
        if cover:
            extra = [others[(2 * j + k) % len(others)] for k in range(2)]
        else:
            extra = [int(q) for q in rng.choice(others, size=int(rng.integers(1, 3)), replace=False)]
        name = ["CZ", "CR", "Z", "U1", "RZ"][rng.integers(5)]
        make, arity, nparams = GATES[name]
        params = rng.uniform(-3, 3, nparams)
        if name == "RZ":
            c << make(decoy, *params).control(list(common) + extra)
        else:
            qs = [int(q) for q in rng.permutation(list(common) + [decoy] + extra)]
            c << make(*qs[:arity], *params).control(qs[arity:])
    return c


@large_state
@pytest.mark.parametrize("n, common, decoy, count, cover", [
    (17, [16], 5, 2, False),        # per-amplitude terms (fewer than the table takes)
    (17, [16, 0], 9, 12, False),    # one phase table over some of the qubits
    (17, [16], 3, 9, True),         # ... over every qubit
    (20, [19], 7, 12, False),       # all threads on the top qubit
    (20, [16, 2], 11, 6, False),    # below the parts that threads take (when there are several)
])
def test_runs_of_controlled_diagonal_gates_sharing_bits_match_the_reference(n, common, decoy, count, cover):
    rng = np.random.default_rng(n + count)
    c = QCircuit()
    for q in range(n):
        c << H(q) << RY(q, rng.uniform(0, 3))
    for q in range(n):  # entangling, and every pending single-qubit gate placed before the runs
        c << CNOT(q, (q + 1) % n)
    for _ in range(3):
        c << shared_bit_run(rng, n, common, decoy, count, cover) << RX(decoy, 0.7).control(common[0])
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference(n, c), atol=1e-10)


@large_state
def test_layers_of_fused_rotations_match_the_reference():
    n = 17
    rng = np.random.default_rng(5)
    c = QCircuit()
    for _ in range(3):
        for q in range(n):
            c << RX(q, rng.uniform(0, 6)) << RZ(q, rng.uniform(0, 6))
        for q in range(n):
            c << CNOT(q, (q + 1) % n)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference(n, c), atol=1e-10)


@large_state
@pytest.mark.parametrize("measured", [list(range(17)), [3, 16, 0]])
def test_sampling_a_large_state_hits_only_possible_outcomes(measured):
    n = 17
    prog = QProg(n)
    prog << H(0)
    for q in range(1, n):
        prog << CNOT(0, q)
    prog << measure(measured, list(range(len(measured))))
    np.random.seed(11)
    m = CPUQVM()
    m.run(prog, 4000)
    counts = m.result().get_counts()
    k = len(measured)
    assert set(counts) <= {"0" * k, "1" * k}
    assert sum(counts.values()) == 4000
    assert 1700 < counts["0" * k] < 2300
    np.random.seed(11)
    m.run(prog, 4000)
    assert m.result().get_counts() == counts


@large_state
def test_a_run_leaves_a_reused_state_clean():
    # Freed large states are recycled: a later run must still start from |0...0>.
    n = 17
    m = CPUQVM()
    busy = QProg(n)
    for q in range(n):
        busy << H(q)
    empty = QProg(n)
    for _ in range(3):
        m.run(busy, 1)
        m.run(empty, 1)
        p = m.result().get_prob_list([0, 1, 16])
        assert p[0] == pytest.approx(1.0)


@pytest.mark.parametrize("spare", [False, True])
@pytest.mark.parametrize("shots", [3, 100])  # fewer shots than outcomes, and more
@pytest.mark.parametrize("k, value", [(4, 0), (4, 1), (4, 14), (4, 15), (1, 1), (5, 0b10110)])
def test_sampling_a_basis_state_gives_only_that_outcome(k, value, shots, spare):
    # Both samplers (sorted uniforms for few shots, a chain of binomials for many) must reach
    # the first and the last outcome, drawing from the amplitudes (every qubit measured in
    # order) or from a marginal (a spare qubit 1 left unmeasured, in superposition).
    n = k + spare
    measured = [0] + list(range(2, n)) if spare else list(range(k))
    prog = QProg(n)
    if spare:
        prog << H(1)
    for j, q in enumerate(measured):
        if value >> j & 1:
            prog << X(q)
    prog << measure(measured, list(range(k)))
    np.random.seed(3)
    m = CPUQVM()
    m.run(prog, shots)
    assert m.result().get_counts() == {format(value, f"0{k}b"): shots}


@pytest.mark.parametrize("spare", [False, True])
@pytest.mark.parametrize("shots", [3, 100, 20000])  # sorted uniforms (fewer shots than outcomes), binomials
@pytest.mark.parametrize("k, value, other", [
    (4, 0, 15), (4, 15, 0),  # the tiny weight at the far end, on the last or the first outcome
    (4, 0, 1), (4, 15, 14), (4, 6, 7),  # beside it
    (1, 0, 1), (1, 1, 0),
    (14, 0, 2 ** 14 - 1), (14, 2 ** 14 - 1, 0), (14, 8191, 8192),  # outcomes in different chunks
])
def test_sampling_a_basis_state_with_a_tiny_amplitude_elsewhere(k, value, other, shots, spare):
    # Amplitude 1e-9 (probability 1e-18) on `other`: every shot gives `value`. A sampler that is
    # one outcome off at either end, or that hands a rounding remainder to the wrong outcome,
    # puts shots on `other` or on a third outcome.
    n = k + spare
    measured = [0] + list(range(2, n)) if spare else list(range(k))
    flip = value ^ other
    first = measured[(flip & -flip).bit_length() - 1]  # the lowest qubit that differs
    c = QCircuit()
    if spare:
        c << H(1)
    c << RY(first, 2e-9)
    for j, q in enumerate(measured):
        if q != first and flip >> j & 1:
            c << CNOT(first, q)
    for j, q in enumerate(measured):
        if value >> j & 1:
            c << X(q)
    m = CPUQVM()
    exact = QProg(n)
    exact << c
    m.run(exact, 1)
    p = m.result().get_prob_list(measured)
    assert p[value] == pytest.approx(1.0, abs=1e-15) and p[other] == pytest.approx(1e-18, rel=1e-6)
    prog = QProg(n)
    prog << c << measure(measured, list(range(k)))
    np.random.seed(3)
    m.run(prog, shots)
    assert m.result().get_counts() == {format(value, f"0{k}b"): shots}


THREADS_CHILD = r"""
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_simulator import GATES, random_circuit, diagonal_run
from veltrix3.core import CPUQVM, H, QProg, measure
from veltrix3.quantum_info import StateVector
n = 18
rng = np.random.default_rng(21)
c = random_circuit(rng, n, 120, list(GATES), low=6)
c << diagonal_run(rng, list(range(n)), 40) << random_circuit(rng, n, 40, list(GATES))
sv = StateVector(n).evolve(c)
for q in (0, 9, n - 1):  # one gate at a time: each spread over the threads on its own
    sv.evolve(H(q))
m = CPUQVM()
counts = []
for measured in (list(range(n)), [17, 2, 9]):
    prog = QProg(n)
    prog << c << measure(measured, list(range(len(measured))))
    np.random.seed(3)
    m.run(prog, 5000)
    counts.append(sorted(m.result().get_counts().items()))
exact = QProg(n)
exact << c
m.run(exact, 1)
np.savez(sys.argv[2], amps=sv.ndarray(), probs=np.asarray(m.result().get_prob_list([5, 0, 17, 11])))
print(repr(counts))
"""


@large_state
def test_results_do_not_depend_on_the_thread_count(tmp_path):
    # Chunks are shared out differently on every run and thread count: a lost, doubled or
    # racing chunk changes amplitudes or counts. (How runs of gates are grouped depends on
    # the thread count, so amplitudes may differ in their last bits; counts, drawn from the
    # same uniforms, do not.)
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for threads in (1, 3, 8):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        path = tmp_path / f"t{threads}.npz"
        r = subprocess.run([sys.executable, "-c", THREADS_CHILD, here, str(path)], env=env, capture_output=True,
                           text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        data = np.load(path)
        outs.append((r.stdout, data["amps"], data["probs"]))
    for counts, amps, probs in outs[1:]:
        assert counts == outs[0][0]
        np.testing.assert_allclose(amps, outs[0][1], rtol=0, atol=1e-12)
        np.testing.assert_allclose(probs, outs[0][2], rtol=0, atol=1e-12)


@large_state
def test_runs_reaching_the_top_qubits_of_a_large_state_match_gate_by_gate():
    # Large states take runs of gates on a few top qubits tile by tile; one gate at a time
    # takes the plain kernels (checked against the reference above).
    n = 23
    rng = np.random.default_rng(8)
    gates = [H(q) for q in range(n)]
    high = list(range(n - 6, n))
    for _ in range(24):
        name = ["H", "RX", "U3", "CNOT", "CZ", "SWAP", "TOFFOLI", "RZ"][rng.integers(8)]
        make, arity, nparams = GATES[name]
        pool = high if rng.random() < 0.7 else list(range(n))
        qs = [int(q) for q in rng.choice(pool, size=arity + 1, replace=False)]
        g = make(*qs[:arity], *rng.uniform(-3, 3, nparams))
        gates.append(g.control(qs[arity:]) if rng.random() < 0.3 else g)
    c = QCircuit()
    for g in gates:
        c << g
    whole = StateVector(n).evolve(c).ndarray()
    one = StateVector(n)
    for g in gates:
        one.evolve(g)
    np.testing.assert_allclose(whole, one.ndarray(), rtol=0, atol=1e-12)
