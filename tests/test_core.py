"""veltrix3.core checked against dense numpy matrices built here, independently of the SDK."""
import math

import numpy as np
import pytest

from veltrix3.core import (
    BARRIER, CNOT, CPUQVM, CR, CZ, H, I, QCircuit, QProg, RX, RY, RZ, SWAP, TOFFOLI,
    U1, U2, U3, X, Y, Z, draw_qprog, measure,
)

S2 = 1 / math.sqrt(2)
PAULI = {
    "I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]), "H": np.array([[S2, S2], [S2, -S2]]),
}


def rot(p, a):
    return math.cos(a / 2) * np.eye(2) - 1j * math.sin(a / 2) * PAULI[p]


def u3(t, p, l):
    return np.array([[math.cos(t / 2), -np.exp(1j * l) * math.sin(t / 2)],
                     [np.exp(1j * p) * math.sin(t / 2), np.exp(1j * (p + l)) * math.cos(t / 2)]])


def embed(m, targets, controls, n):
    """Dense 2^n matrix of `m` on `targets` (first = least significant of m's index), acting
    only when every control is 1."""
    dim = 2 ** n
    out = np.zeros((dim, dim), dtype=complex)
    k = len(targets)
    for col in range(dim):
        if not all(col >> c & 1 for c in controls):
            out[col, col] = 1
            continue
        sub = sum(((col >> t) & 1) << j for j, t in enumerate(targets))
        rest = col & ~sum(1 << t for t in targets)
        for r in range(2 ** k):
            row = rest | sum(((r >> j) & 1) << t for j, t in enumerate(targets))
            out[row, col] += m[r, sub]
    return out


SWAP_M = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])

# (gate object, dense matrix on 3 qubits)
GATES = [
    (H(1), embed(PAULI["H"], [1], [], 3)),
    (X(0), embed(PAULI["X"], [0], [], 3)),
    (Y(2), embed(PAULI["Y"], [2], [], 3)),
    (Z(1), embed(PAULI["Z"], [1], [], 3)),
    (I(0), np.eye(8)),
    (CNOT(2, 0), embed(PAULI["X"], [0], [2], 3)),
    (CZ(0, 1), embed(PAULI["Z"], [1], [0], 3)),
    (SWAP(0, 2), embed(SWAP_M, [0, 2], [], 3)),
    (TOFFOLI(0, 2, 1), embed(PAULI["X"], [1], [0, 2], 3)),
    (CR(1, 2, 0.7), embed(np.diag([1, np.exp(0.7j)]), [2], [1], 3)),
    (RX(0, 0.3), embed(rot("X", 0.3), [0], [], 3)),
    (RY(1, -1.1), embed(rot("Y", -1.1), [1], [], 3)),
    (RZ(2, 2.5), embed(rot("Z", 2.5), [2], [], 3)),
    (U1(0, 0.9), embed(np.diag([1, np.exp(0.9j)]), [0], [], 3)),
    (U2(1, 0.4, -0.8), embed(u3(math.pi / 2, 0.4, -0.8), [1], [], 3)),
    (U3(2, 0.5, 1.5, -2.5), embed(u3(0.5, 1.5, -2.5), [2], [], 3)),
    (BARRIER([0, 1, 2]), np.eye(8)),
    (SWAP(0, 1).control(2), embed(SWAP_M, [0, 1], [2], 3)),
    (RY(0, 0.4).control([1, 2]), embed(rot("Y", 0.4), [0], [1, 2], 3)),
]


def circuit_of(*items):
    c = QCircuit()
    for x in items:
        c << x
    return c


@pytest.mark.parametrize("gate,expected", GATES, ids=[g.name for g, _ in GATES])
def test_gate_matrices(gate, expected):
    c = circuit_of(gate)
    assert np.allclose(c.unitary(3), expected, atol=1e-12)
    assert np.allclose(circuit_of(gate.dagger()).unitary(3), expected.conj().T, atol=1e-12)


def test_named_identities():
    assert np.allclose(circuit_of(U2(0, 0, math.pi)).unitary(1), PAULI["H"])
    assert np.allclose(circuit_of(CR(0, 1, 0.3)).unitary(2), circuit_of(U1(1, 0.3).control(0)).unitary(2))
    assert np.allclose(circuit_of(RY(0, 0.8)).unitary(1)[:, 0], [math.cos(0.4), math.sin(0.4)])


def random_circuit(rng, n, depth):
    c = QCircuit()
    for _ in range(depth):
        q = [int(x) for x in rng.permutation(n)]
        a = float(rng.uniform(-3, 3))
        kind = rng.integers(8)
        g = [H(q[0]), RX(q[0], a), U3(q[0], a, 2 * a, -a), CNOT(q[0], q[1]), CR(q[0], q[1], a),
             SWAP(q[0], q[1]), TOFFOLI(q[0], q[1], q[2]), RZ(q[0], a).control(q[1])][kind]
        c << g
    return c


def dense(c, n):
    """The unitary of a circuit composed gate by gate from this file's reference matrices."""
    u = np.eye(2 ** n, dtype=complex)
    for name, qs, ctrls, ps in c.ops():
        if name in ("BARRIER", "I"):
            continue
        base = {"CNOT": "X", "TOFFOLI": "X", "CZ": "Z", "CR": "U1"}.get(name, name)
        implicit = {"CNOT": 1, "CZ": 1, "CR": 1, "TOFFOLI": 2}.get(name, 0)
        controls = list(qs[:implicit]) + list(ctrls)
        targets = list(qs[implicit:])
        if base == "SWAP":
            m = SWAP_M
        elif base in PAULI:
            m = PAULI[base]
        elif base in ("RX", "RY", "RZ"):
            m = rot(base[1], ps[0])
        elif base == "U1":
            m = np.diag([1, np.exp(1j * ps[0])])
        elif base == "U2":
            m = u3(math.pi / 2, *ps)
        else:
            m = u3(*ps)
        u = embed(m, targets, controls, n) @ u
    return u


@pytest.mark.parametrize("seed", range(6))
def test_control_and_dagger_on_random_circuits(seed):
    rng = np.random.default_rng(seed)
    n = 5
    c = random_circuit(rng, 3, 12)  # on qubits 0..2; 3 and 4 are controls
    u = dense(c, n)
    assert np.allclose(c.unitary(n), u, atol=1e-10)
    assert np.allclose(c.dagger().unitary(n), u.conj().T, atol=1e-10)
    cc = c.control(3).control([4])
    expected = embed(dense(c, 3), [0, 1, 2], [3, 4], n)
    assert np.allclose(cc.unitary(n), expected, atol=1e-10)
    assert np.allclose(cc.dagger().unitary(n), expected.conj().T, atol=1e-10)
    assert np.allclose(c.control([]).unitary(n), u)


def test_receivers_unchanged_and_appends_copy():
    g = X(0)
    g.control(1)
    g.dagger()
    assert g.controls == []
    inner = circuit_of(H(0))
    outer = QCircuit()
    assert (outer << inner << inner) is outer
    inner << X(0)
    assert [op[0] for op in outer.ops()] == ["H", "H"]
    c = circuit_of(RX(0, 0.5))
    c.dagger()
    c.control(2)
    assert c.ops() == [("RX", [0], [], (0.5,))]


def test_dagger_folds_parameters():
    d = circuit_of(U1(0, 0.3), RZ(1, 0.2), U3(0, 0.1, 0.2, 0.3), H(0).control(1)).dagger()
    assert d.ops() == [("H", [0], [1], ()), ("U3", [0], [], (-0.1, -0.3, -0.2)),
                       ("RZ", [1], [], (-0.2,)), ("U1", [0], [], (-0.3,))]


# A long circuit is inverted in polled pieces of 16,384 operations: the whole list reverses,
# not each piece.
@pytest.mark.parametrize("n", [2 ** 14, 2 ** 14 + 1, 2 ** 15 + 1])
def test_dagger_of_a_long_circuit_reverses_all_of_it(n):
    c = QCircuit()
    for i in range(n):
        c << RZ(i % 3, i + 0.5)
    assert c.dagger().ops() == [("RZ", [i % 3], [], (-(i + 0.5),)) for i in reversed(range(n))]


def run_exact(circ, n=None):
    prog = QProg() if n is None else QProg(n)
    prog << circ
    m = CPUQVM()
    m.run(prog, 1)
    return m.result()


@pytest.mark.parametrize("qubits", [[0], [2], [1, 0], [2, 0, 1], [0, 1, 2, 3], [3, 1]])
def test_exact_marginals_any_subset_and_order(qubits):
    rng = np.random.default_rng(7)
    c = random_circuit(rng, 4, 20)
    psi = dense(c, 4)[:, 0]
    probs = np.abs(psi) ** 2
    expected = np.zeros(2 ** len(qubits))
    for i, p in enumerate(probs):
        expected[sum(((i >> q) & 1) << j for j, q in enumerate(qubits))] += p
    res = run_exact(c, 4)
    d = res.get_prob_dict(qubits)
    keys = [format(v, f"0{len(qubits)}b") for v in range(2 ** len(qubits))]
    assert list(d) == keys
    assert all(type(v) is float for v in d.values())
    assert np.allclose(list(d.values()), expected, atol=1e-12)
    assert np.allclose(res.get_prob_list(qubits), expected, atol=1e-12)


def test_key_order_last_character_is_first_listed_qubit():
    res = run_exact(circuit_of(X(0)), 3)
    assert res.get_prob_dict([0, 1, 2])["001"] == 1.0
    assert res.get_prob_dict([2, 1, 0])["100"] == 1.0


def test_untouched_qubits_read_as_zero():
    res = run_exact(circuit_of(X(0)))  # register inferred: one qubit
    assert res.get_prob_dict([0, 3]) == {"00": 0.0, "01": 1.0, "10": 0.0, "11": 0.0}


def test_qubits_and_programs():
    p = QProg(3)
    assert p.qubits() == [0, 1, 2] and p.qubits() is not p.qubits()
    assert QProg(0).qubits() == []
    q = QProg()
    q << p  # a program appended to a program
    with pytest.raises(IndexError):
        p << X(5)
    assert len(p) == 0
    assert isinstance(draw_qprog(p), str)


def sampled(circ, qubits, shots, cbits=None):
    prog = QProg()
    prog << circ << measure(qubits, qubits if cbits is None else cbits)
    m = CPUQVM()
    m.run(prog, shots=shots)
    return m.result()


def test_sampling_statistics_and_repeatability():
    c = circuit_of(RY(0, 1.0), H(1), CNOT(1, 2))
    shots = 20000
    np.random.seed(3)
    res = sampled(c, [0, 1, 2], shots)
    counts = res.get_counts()
    assert sum(counts.values()) == shots
    assert set(counts) <= {"000", "001", "110", "111"}
    p0 = math.sin(0.5) ** 2
    exact = {"000": (1 - p0) / 2, "001": p0 / 2, "110": (1 - p0) / 2, "111": p0 / 2}
    for k, p in exact.items():
        sd = math.sqrt(p * (1 - p) / shots)
        assert abs(counts.get(k, 0) / shots - p) < 5 * sd
    freq = res.get_prob_dict()
    assert list(freq) == sorted(freq)
    assert freq == {k: v / shots for k, v in counts.items()}
    np.random.seed(3)
    assert sampled(c, [0, 1, 2], shots).get_counts() == counts


def test_one_shot_and_subset_of_measured_bits():
    np.random.seed(0)
    res = sampled(circuit_of(H(0), X(1)), [0, 1], 1)
    d = res.get_prob_dict()
    assert len(d) == 1 and list(d.values()) == [1.0]
    res = sampled(circuit_of(X(1)), [0, 1], 10)
    assert res.get_prob_dict([1]) == {"1": 1.0}
    assert res.get_prob_dict([1, 0]) == {"01": 1.0}
    assert res.get_counts() == {"10": 10}


def test_mid_circuit_measurement_runs_shot_by_shot():
    # Measure, then flip the measured qubit: the second measurement must see the flip.
    prog = QProg()
    prog << H(0) << measure(0, 0) << CNOT(0, 1) << X(0) << measure([0, 1], [2, 1])
    np.random.seed(5)
    m = CPUQVM()
    m.run(prog, 400)
    counts = m.result().get_counts()
    assert set(counts) == {"100", "011"}
    assert sum(counts.values()) == 400


@pytest.mark.parametrize("make,exc", [
    (lambda: H(None), TypeError),
    (lambda: H(1.5), TypeError),
    (lambda: H(-1), IndexError),
    (lambda: CNOT(1, 1), ValueError),
    (lambda: TOFFOLI(0, 1, 0), ValueError),
    (lambda: X(0).control([1, 1]), ValueError),
    (lambda: X(0).control(0), ValueError),
    (lambda: RX(0, float("nan")), ValueError),
    (lambda: RX(0, "a"), TypeError),
    (lambda: measure([0, 1], [0]), ValueError),
    (lambda: QProg(-1), ValueError),
])
def test_bad_input_raises(make, exc):
    with pytest.raises(exc):
        make()


def test_run_errors():
    m = CPUQVM()
    with pytest.raises(ValueError):
        m.result().get_prob_dict()
    big = QProg()
    big << H(45)
    with pytest.raises(MemoryError):
        m.run(big, 1)
    p = QProg()
    p << H(0)
    with pytest.raises(ValueError):
        m.run(p, -1)
    m.run(p, 1)
    with pytest.raises(ValueError):
        m.result().get_counts()


def test_numpy_scalars_and_int_handles_accepted():
    c = circuit_of(RX(np.int64(1), np.float32(0.5)), U1(np.uint8(0), np.float64(0.1)))
    assert c.ops()[0][1] == [1]
    assert c.ops()[0][3] == pytest.approx((0.5,))


def test_long_qubit_and_control_lists():
    # Lists longer than a handful of handles, built at once and grown one control() at a time.
    b = BARRIER(list(range(9, -1, -1)))
    assert b.qubits == list(range(9, -1, -1))
    g = X(0).control([1, 2, 3])
    for q in (4, 5, 6):
        g = g.control([q])
    assert g.qubits == [0]
    assert g.controls == [1, 2, 3, 4, 5, 6]
    assert g.dagger().controls == g.controls
    c = QCircuit()
    c << g << b << g
    kept = c.copy()
    del g, b
    assert [op[2] for op in kept.ops()] == [[1, 2, 3, 4, 5, 6], [], [1, 2, 3, 4, 5, 6]]
    assert np.allclose(kept.unitary(10), np.eye(2 ** 10))
    assert np.allclose(QCircuit().__lshift__(X(0).control([1, 2, 3, 4, 5, 6])).unitary(7),
                       embed(PAULI["X"], [0], [1, 2, 3, 4, 5, 6], 7))
    with pytest.raises(ValueError):
        X(0).control([1, 2, 3, 4, 5, 1])


def test_lshift_accepts_subclasses():
    class MyCircuit(QCircuit):
        pass

    c = MyCircuit()
    c << H(0) << X(1)
    p = QProg()
    p << c << measure(0, 0)
    assert p.ops() == [("H", [0], [], ()), ("X", [1], [], ()), ("MEASURE", [0], [], (0,))]
    with pytest.raises(TypeError, match="expected a gate, circuit, measurement or program, got int"):
        p << 3
