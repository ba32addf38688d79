"""veltrix_alg.Eigvista: the phase-estimation chain's gate lists and unitaries against numpy
transcriptions of its tables, the chain's exact distributions, the driver's read-out and
its errors."""

import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import veltrix3.core as core
from veltrix3.core import CPUQVM, QProg
from veltrix_alg import plugin
import veltrix_alg.Eigvista as EV
from veltrix_alg.Eigvista import Eigvista as E

PI = math.pi

# ---------------------------------------------------------------- gate tables
# Rows as the SDK's ops() reports them: (name, [qubits], [controls], (angles)), with qubits
# given by their position in q_list.

FWD_HEAD = [("H", [1], [], ()), ("H", [2], [], ())]
FWD_U3 = [("U3", [3], [2], (-PI / 2, -PI / 2, PI / 2))]
FWD_BELOW = [("U1", [2], [], (5 * PI / 4,)), ("CNOT", [1, 3], [], ()), ("U1", [1], [], (PI,))]
FWD_BETWEEN = [("U1", [2], [], (3 * PI / 4,)), ("CNOT", [1, 3], [], ())]
FWD_TAIL = [("SWAP", [1, 2], [], ()), ("H", [2], [], ()), ("CR", [1, 2], [], (-PI / 2,)), ("H", [1], [], ())]

REV_HEAD = [("H", [1], [], ()), ("U1", [2], [1], (PI / 2,)), ("H", [2], [], ()), ("SWAP", [1, 2], [], ())]
REV_BELOW = [("U1", [1], [], (-PI,)), ("CNOT", [1, 3], [], ()), ("U1", [2], [], (-5 * PI / 4,))]
REV_BETWEEN = [("CNOT", [1, 3], [], ()), ("U1", [2], [], (-3 * PI / 4,))]
REV_U3 = [("U3", [3], [2], (-PI / 2, PI / 2, -PI / 2))]
REV_TAIL = [("H", [1], [], ()), ("H", [2], [], ())]


def cnot(c, t):
    return ("CNOT", [c, t], [], ())


def cr(c, t, a):
    return ("CR", [c, t], [], (a,))


def cy(c, t):
    return ("Y", [t], [c], ())


def x(t):
    return ("X", [t], [], ())


FOUR_FWD = [
    x(3), cr(3, 4, PI / 4), cnot(2, 3), cr(3, 4, -PI / 4), cnot(2, 3), cr(2, 4, PI / 4), x(3),
    cy(3, 4), cnot(3, 4), cnot(2, 3), cnot(3, 4), cy(3, 4), cnot(2, 3), cy(2, 4), cnot(2, 4),
    cr(3, 4, PI / 4), cnot(2, 3), cr(3, 4, -PI / 4), cnot(2, 3), cr(2, 4, PI / 4), cy(1, 3),
    cnot(1, 3), cnot(4, 1), cnot(1, 3), cy(1, 3), cnot(4, 1), cy(4, 3), cnot(4, 3),
]
FOUR_REV = [
    cnot(4, 3), cy(4, 3), cnot(4, 1), cy(1, 3), cnot(1, 3), cnot(4, 1), cnot(1, 3), cy(1, 3),
    cr(2, 4, -PI / 4), cnot(2, 3), cr(3, 4, PI / 4), cnot(2, 3), cr(3, 4, -PI / 4), cnot(2, 4),
    cy(2, 4), cnot(2, 3), cy(3, 4), cnot(3, 4), cnot(2, 3), cnot(3, 4), cy(3, 4), x(3),
    cr(2, 4, -PI / 4), cnot(2, 3), cr(3, 4, PI / 4), cnot(2, 3), cr(3, 4, -PI / 4), x(3),
]

TRANS = {  # n -> (forward, reverse)
    2: ([x(2), cnot(2, 1)], [cnot(2, 1), x(2)]),
    4: ([x(2), ("TOFFOLI", [1, 2, 7], [], ()), x(2), cnot(7, 1)],
        [cnot(7, 1), x(2), ("TOFFOLI", [1, 2, 7], [], ()), x(2)]),
    3: ([x(2)], [x(2)]),
}
CNOT_LADDER = [x(1), x(2), ("TOFFOLI", [1, 2, 0], [], ()), x(1), x(2), x(0)]

# (id, n, m, tao, forward rows, reverse rows)
PHASE_CASES = [
    ("below", 2, [3.0, 7.0], 1.0, FWD_U3 + FWD_BELOW, REV_BELOW + REV_U3),
    ("at-min", 2, [3.0, 7.0], 3.0, FWD_U3 + FWD_BETWEEN, REV_BETWEEN + REV_U3),
    ("between-tuple", 2, (7.0, 3.0), 5, FWD_U3 + FWD_BETWEEN, REV_BETWEEN + REV_U3),
    ("at-max-array", 2, np.array([3.0, 7.0]), np.float64(7.0), FWD_U3, REV_U3),
    ("all-equal", 2, [4, 4], 4, FWD_U3, REV_U3),
    ("nan", 2, [3.0, 7.0], float("nan"), FWD_U3, REV_U3),
    ("float-n", 2.0, [3.0, 7.0], 1.0, FWD_U3 + FWD_BELOW, REV_BELOW + REV_U3),
    ("numpy-n", np.int64(2), [3.0, 7.0], 5.0, FWD_U3 + FWD_BETWEEN, REV_BETWEEN + REV_U3),
    ("four", 4, [], "never read", FOUR_FWD, FOUR_REV),
    ("three", 3, None, None, [], []),
    ("string-n", "2", None, None, [], []),
]
PHASE_IDS = [c[0] for c in PHASE_CASES]

# Position -> handle; position 0 is never read by the phase and transition builders.
HANDLES = [6, 3, 0, 5, 1, 7, 2, 4]
Q_UNREAD0 = ["not a qubit"] + HANDLES[1:]
NQ = 6  # the handles those builders read are below 6


def on_handles(rows, handles=HANDLES):
    return [(g, [handles[p] for p in qs], [handles[p] for p in cs], ps) for g, qs, cs, ps in rows]


def assert_rows(circuit, rows):
    got = circuit.ops()
    assert [o[:3] for o in got] == [r[:3] for r in rows]
    for g, r in zip(got, rows):
        assert g[3] == pytest.approx(r[3], abs=0)


# ---------------------------------------------------------------- numpy gate matrices

S2 = 1 / np.sqrt(2)
MATS = {
    "H": lambda: np.array([[S2, S2], [S2, -S2]]),
    "X": lambda: np.array([[0, 1], [1, 0]]),
    "Y": lambda: np.array([[0, -1j], [1j, 0]]),
    "U1": lambda t: np.diag([1, np.exp(1j * t)]),
    "U3": lambda t, p, l: np.array([[np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
                                    [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)]]),
}


def apply_row(u, row, n):
    """Rows of u (a stack of states, qubit q = bit q of the index) after one table row."""
    name, qs, cs, ps = row
    idx = np.arange(1 << n)
    if name == "SWAP":
        a, b = qs
        differ = ((idx >> a) ^ (idx >> b)) & 1
        return u[idx ^ (differ << a) ^ (differ << b)]
    if name == "CNOT":
        name, cs, qs = "X", cs + qs[:1], qs[1:]
    elif name == "TOFFOLI":
        name, cs, qs = "X", cs + qs[:2], qs[2:]
    elif name == "CR":
        name, cs, qs = "U1", cs + qs[:1], qs[1:]
    m2 = MATS[name](*ps)
    (t,) = qs
    on = ((idx >> t) & 1) == 0
    for c in cs:
        on &= ((idx >> c) & 1) == 1
    i0 = idx[on]
    i1 = i0 | (1 << t)
    out = u.astype(complex)
    out[i0] = m2[0, 0] * u[i0] + m2[0, 1] * u[i1]
    out[i1] = m2[1, 0] * u[i0] + m2[1, 1] * u[i1]
    return out


def numpy_unitary(rows, n=NQ):
    u = np.eye(1 << n, dtype=complex)
    for row in rows:
        u = apply_row(u, row, n)
    return u


# ---------------------------------------------------------------- module

@pytest.mark.parametrize("name", ["CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR",
                                  "I", "H", "X", "Y", "measure"])
def test_module_binds_sdk_names(name):
    assert getattr(E, name) is getattr(core, name)


def test_module_binds_numpy_math_sys_and_plugin():
    assert E.np is np and E.math is math and E.sys is sys
    for name in plugin.__all__ if hasattr(plugin, "__all__") else ("QFT", "measure_all"):
        assert getattr(E, name) is getattr(plugin, name)


def test_subpackage_offers_the_module_names():
    for name in ("eigvista", "_QMachine", "_init_cir", "_preprocessing", "_phase_estimation_cir",
                 "_phase_estimation_reverse_cir", "_transition_cir", "_cnot_cir",
                 "_transition_reverse_cir", "_measure_cir"):
        assert getattr(EV, name) is getattr(E, name)


def test_import_is_silent():
    proc = subprocess.run([sys.executable, "-c", "import veltrix_alg.Eigvista"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == ""


# ---------------------------------------------------------------- phase estimation

@pytest.mark.parametrize("case", PHASE_CASES, ids=PHASE_IDS)
def test_phase_estimation_gate_lists(case):
    _, n, m, tao, fwd, rev = case
    assert_rows(E._phase_estimation_cir(Q_UNREAD0, m, tao, n), on_handles(FWD_HEAD + fwd + FWD_TAIL))
    assert_rows(E._phase_estimation_reverse_cir(Q_UNREAD0, m, tao, n), on_handles(REV_HEAD + rev + REV_TAIL))


@pytest.mark.parametrize("case", PHASE_CASES, ids=PHASE_IDS)
def test_phase_estimation_unitaries_and_inverse(case):
    _, n, m, tao, fwd, rev = case
    uf = E._phase_estimation_cir(Q_UNREAD0, m, tao, n).unitary(NQ)
    ur = E._phase_estimation_reverse_cir(Q_UNREAD0, m, tao, n).unitary(NQ)
    np.testing.assert_allclose(uf, numpy_unitary(on_handles(FWD_HEAD + fwd + FWD_TAIL)), atol=1e-12)
    np.testing.assert_allclose(ur, numpy_unitary(on_handles(REV_HEAD + rev + REV_TAIL)), atol=1e-12)
    np.testing.assert_allclose(ur @ uf, np.eye(1 << NQ), atol=1e-12)


def test_closing_gates_are_the_inverse_two_qubit_fourier_transform():
    u = numpy_unitary(FWD_TAIL, 3)
    for k in range(4):  # k = 2 x1 + x2, x1 on qubit 1, x2 on qubit 2
        col = u[:, ((k >> 1) << 1) | ((k & 1) << 2)]
        for j in range(4):
            assert col[((j >> 1) << 1) | ((j & 1) << 2)] == pytest.approx(np.exp(-2j * PI * j * k / 4) / 2)


def test_u3_pair_is_exactly_inverse():
    f = MATS["U3"](-PI / 2, -PI / 2, PI / 2)
    r = MATS["U3"](-PI / 2, PI / 2, -PI / 2)
    np.testing.assert_allclose(f, np.array([[1, 1j], [1j, 1]]) * S2, atol=1e-15)
    np.testing.assert_allclose(r @ f, np.eye(2), atol=1e-15)


class Probe(list):
    """A qubit list that records which positions are read."""

    def __init__(self, *a):
        super().__init__(*a)
        self.read = set()

    def __getitem__(self, i):
        self.read.add(i)
        return super().__getitem__(i)


@pytest.mark.parametrize("call, slots", [
    (lambda q: E._phase_estimation_cir(q, [1, 2], 0, 2), {1, 2, 3}),
    (lambda q: E._phase_estimation_reverse_cir(q, [1, 2], 0, 2), {1, 2, 3}),
    (lambda q: E._phase_estimation_cir(q, [], None, 4), {1, 2, 3, 4}),
    (lambda q: E._phase_estimation_reverse_cir(q, [], None, 4), {1, 2, 3, 4}),
    (lambda q: E._phase_estimation_cir(q, None, None, 3), {1, 2}),
    (lambda q: E._phase_estimation_reverse_cir(q, None, None, "2"), {1, 2}),
    (lambda q: E._transition_cir(q), {1, 2}),
    (lambda q: E._transition_reverse_cir(q, 2.0), {1, 2}),
    (lambda q: E._transition_cir(q, 4), {1, 2, 7}),
    (lambda q: E._transition_reverse_cir(q, 4), {1, 2, 7}),
    (lambda q: E._transition_cir(q, 3), {2}),
    (lambda q: E._transition_reverse_cir(q, 3), {2}),
    (lambda q: E._cnot_cir(q), {0, 1, 2}),
])
def test_builders_read_only_the_slots_their_path_needs(call, slots):
    q = Probe(range(8))
    call(q)
    assert q.read == slots


def test_m_is_scanned_afresh_for_each_test():
    with pytest.raises(ValueError):  # the second min() finds the iterator spent
        E._phase_estimation_cir([0, 1, 2, 3], iter([1.0, 2.0]), 5.0)
    E._phase_estimation_cir([0, 1, 2, 3], iter([1.0, 2.0]), 5.0, 4.0 - 1)  # n == 3: m unread


def test_reverse_reaches_the_target_in_the_first_block_before_the_second_scan():
    # The first block's CNOT reads position 3 before the second test scans the spent iterator.
    with pytest.raises(IndexError):
        E._phase_estimation_reverse_cir([0, 1, 2], iter([1.0, 2.0]), 0.0)
    with pytest.raises(ValueError):  # no first block: the second scan comes first
        E._phase_estimation_reverse_cir([0, 1, 2], iter([1.0, 2.0]), 5.0)


@pytest.mark.parametrize("builder", [E._phase_estimation_cir, E._phase_estimation_reverse_cir])
@pytest.mark.parametrize("args, exc", [
    (([0, 1, 2], [1, 2], 0, 2), IndexError),      # n == 2 reads position 3
    (([0, 1, 2, 3], [1, 2], 0, 4), IndexError),   # n == 4 reads position 4
    (([0, 1, 2, 3], [], 0, 2), ValueError),       # min() of an empty m
    (([0, 1, 2, 3], [1, 2], "a", 2), TypeError),  # tao not comparable
    (([0, 1, 1, 3], [1, 2], 0, 2), ValueError),   # one qubit twice
])
def test_phase_estimation_errors(builder, args, exc):
    with pytest.raises(exc):
        builder(*args)


def test_phase_estimation_keywords_and_default_n():
    a = E._phase_estimation_cir(q_list=[0, 1, 2, 3], m=[1, 2], tao=0)
    assert a.ops() == E._phase_estimation_cir([0, 1, 2, 3], [1, 2], 0, 2).ops()
    with pytest.raises(TypeError):
        E._phase_estimation_cir([0, 1, 2, 3], [1, 2])


# ---------------------------------------------------------------- register circuits

@pytest.mark.parametrize("n, key", [(2, 2), (2.0, 2), (4, 4), (3, 3), ("2", 3), (None, 3)])
def test_transition_gate_lists_unitaries_and_inverse(n, key):
    fwd_rows, rev_rows = TRANS[key]
    fwd, rev = E._transition_cir(Q_UNREAD0, n), E._transition_reverse_cir(Q_UNREAD0, n)
    assert_rows(fwd, on_handles(fwd_rows))
    assert_rows(rev, on_handles(rev_rows))
    uf, ur = fwd.unitary(NQ), rev.unitary(NQ)
    np.testing.assert_allclose(uf, numpy_unitary(on_handles(fwd_rows)), atol=1e-12)
    np.testing.assert_allclose(ur @ uf, np.eye(1 << NQ), atol=1e-12)


def test_transition_documented_gate_order():
    assert [o[:2] for o in E._transition_cir(list(range(8)), 4).ops()] == [
        ("X", [2]), ("TOFFOLI", [1, 2, 7]), ("X", [2]), ("CNOT", [7, 1])]


def test_cnot_ladder_gates_and_flag_truth_table():
    c = E._cnot_cir([4, 0, 2])
    assert_rows(c, on_handles(CNOT_LADDER, [4, 0, 2]))
    u = c.unitary(5)
    np.testing.assert_allclose(u, numpy_unitary(on_handles(CNOT_LADDER, [4, 0, 2]), 5), atol=1e-12)
    for x1 in (0, 1):
        for x2 in (0, 1):
            for y in (0, 1):
                j = (x1 << 0) | (x2 << 2) | (y << 4)
                out = int(np.argmax(np.abs(u[:, j])))
                assert out == (j & ~(1 << 4)) | ((y ^ (x1 | x2)) << 4)


@pytest.mark.parametrize("n, flag_for", [(2, {0, 2, 3}), (4, {1, 3})])
def test_transition_then_ladder_sets_flag_from_clock(n, flag_for):
    q = list(range(8))
    prep = core.QCircuit() << E._transition_cir(q, n) << E._cnot_cir(q)
    u = prep.unitary(8)
    for c in range(4):
        j = ((c >> 1) << 1) | ((c & 1) << 2)
        out = int(np.argmax(np.abs(u[:, j])))
        assert out & 1 == (c in flag_for)


def test_measure_cir_is_a_new_program_of_measurements_only():
    for prog in (None, "anything", QProg()):
        p = E._measure_cir(prog, [3, 1, 0], [0, 2, 4])
        assert isinstance(p, QProg) and p is not prog
        assert [(o[0], o[1]) for o in p.ops()] == [("MEASURE", [3]), ("MEASURE", [1]), ("MEASURE", [0])]
    with pytest.raises(ValueError):
        E._measure_cir(None, [0, 1], [0])


# ---------------------------------------------------------------- the chain

def chain_probs(m, tao, n=2):
    q = list(range(5))
    prog = QProg(5)
    prog << E._phase_estimation_cir(q, m, tao, n) << E._transition_cir(q, n) << E._cnot_cir(q)
    prog << E._transition_reverse_cir(q, n) << E._phase_estimation_reverse_cir(q, m, tao, n)
    qvm = CPUQVM()
    qvm.run(prog, 1)
    return {k: v for k, v in qvm.result().get_prob_dict(q).items() if v > 1e-12}


@pytest.mark.parametrize("m, tao, expected", [
    ([7.74724, 30.41942], 19.08333, {"00000": 0.25, "00001": 0.25, "01000": 0.25, "01001": 0.25}),
    ([7.74724, 30.41942], 6.74724, {"00001": 1.0}),
    ([5.0, 5.0], 5.0, {"00001": 1.0}),
])
def test_chain_distributions(m, tao, expected):
    got = chain_probs(m, tao)
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v, abs=1e-12)


# ---------------------------------------------------------------- holder, warm-up, centring

def test_qmachine_holds_a_simulator_and_handles():
    qm = E._QMachine(5, c_bit_count=None)
    assert isinstance(qm.machine, CPUQVM) and qm.q_list == [0, 1, 2, 3, 4]
    qm.extra = 1  # a plain holder
    assert E._QMachine(q_bit_count=3, c_bit_count=3).q_list == [0, 1, 2]
    assert qm.__del__() is None


def test_init_cir_runs_the_identity_and_returns_runs_value():
    qm = E._QMachine(5, 5)
    assert E._init_cir(qm, None) is None
    assert qm.machine.result().get_prob_dict([0]) == {"0": 1.0, "1": 0.0}


DOC = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])


def test_preprocessing_documented_example():
    norm_x, cov = E._preprocessing(DOC)
    np.testing.assert_allclose(norm_x, DOC - [1 / 3, 5 / 6], rtol=1e-15)
    np.testing.assert_allclose(cov, [[58 / 3, 34 / 3], [34 / 3, 113 / 6]], rtol=1e-14)
    np.testing.assert_allclose(sorted(np.linalg.eigvals(cov)), [7.74724, 30.41942], atol=1e-5)


# ---------------------------------------------------------------- eigvista

def test_documented_example_within_sampling_tolerance():
    centred = DOC - DOC.mean(axis=0)
    expected = centred.sum(axis=1) / np.sqrt(2)  # about -0.118 -2.946 -2.946 2.003 1.296 2.711
    np.testing.assert_allclose(expected, [-0.118, -2.946, -2.946, 2.003, 1.296, 2.711], atol=1e-3)
    for seed in range(3):
        np.random.seed(seed)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = E.eigvista(DOC, 1)
        assert got.shape == (6, 1) and got.dtype == np.float64
        # Shares of two outcomes near 1/4 each over 8192 shots: the direction stays within
        # 0.02 of (1, 1)/sqrt(2) far beyond five standard deviations.
        assert np.all(np.abs(got[:, 0] - expected) <= 0.02 * np.abs(centred).sum(axis=1))


def test_same_seed_same_result():
    np.random.seed(7)
    a = E.eigvista(DOC, 1)
    np.random.seed(7)
    assert np.array_equal(a, EV.eigvista(sample_A=DOC, k=1))


@pytest.mark.parametrize("data", [
    [[1, 0], [0, 1], [-1, 0], [0, -1]],
    [[8, -1], [2, -3], [6, -5], [4, 1]],  # a rotated square around (5, -2)
    [[2.5, 2.5], [2.5, 2.5], [2.5, 2.5]],  # no spread at all
])
def test_equal_eigenvalues_give_the_exact_normalised_sum(data):
    data = np.array(data, dtype=float)
    centred = data - data.mean(axis=0)
    for seed in (0, 1):
        np.random.seed(seed)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = E.eigvista(data, 1)
        np.testing.assert_allclose(got[:, 0], centred.sum(axis=1) / np.sqrt(2), rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("k, projected", [(1, True), (1.0, True), (True, True), (2, False), (2.0, False),
                                          (np.int64(2), False)])
def test_k_by_host_equality(k, projected):
    got = E.eigvista(DOC, k)
    if projected:
        assert got.shape == (6, 1)
    else:
        assert got == 0 and type(got) is int


class FakeMachine:
    """Stands for CPUQVM with a chosen outcome dict."""
    probs = {}
    runs = []

    def run(self, prog, shots):
        FakeMachine.runs.append(shots)

    def result(self):
        return self

    def get_prob_dict(self, qubits):
        return FakeMachine.probs


@pytest.fixture
def fake_outcomes(monkeypatch):
    monkeypatch.setattr(E, "CPUQVM", FakeMachine)
    FakeMachine.runs = []

    def use(probs):
        FakeMachine.probs = probs
    return use


def test_read_out_rounds_keeps_flag_one_and_takes_first_and_last(fake_outcomes):
    # Dict order, not key order: first 0.7, last 0.0001 (0.00012 rounded); flag-0 keys ignored.
    fake_outcomes({"10001": 0.7, "00000": 0.9, "00011": 0.25, "00110": 0.3, "00001": 0.00012})
    got = E.eigvista(DOC, 1)
    assert FakeMachine.runs == [1000, 8192]
    total = 0.7 + 0.25 + 0.0001
    v = np.array([(0.7 / total) ** 0.25, (0.0001 / total) ** 0.25])
    v /= np.linalg.norm(v)
    np.testing.assert_allclose(got[:, 0], (DOC - DOC.mean(axis=0)) @ v, rtol=1e-12)


def test_read_out_single_kept_outcome_gives_equal_weights(fake_outcomes):
    fake_outcomes({"01001": 0.3, "01000": 0.7})
    got = E.eigvista(DOC, 1)
    np.testing.assert_allclose(got[:, 0], (DOC - DOC.mean(axis=0)).sum(axis=1) / np.sqrt(2), rtol=1e-14)


@pytest.mark.parametrize("probs", [{}, {"00000": 0.5, "00010": 0.5}, {"00001": 0.00004, "00000": 0.99996}])
def test_no_kept_flag_one_outcome_is_a_clear_error(fake_outcomes, probs):
    fake_outcomes(probs)
    with pytest.raises(ValueError, match="flag qubit at 1"):
        E.eigvista(DOC, 1)
    assert E.eigvista(DOC, 2) == 0  # k == 2 needs no direction


class NoHolder:
    def __init__(self, *a):
        raise AssertionError("a holder was created")


@pytest.mark.parametrize("data, k, exc, match", [
    (DOC, 3, ValueError, "^The K Error!$"),
    (DOC, 0, ValueError, "^The K Error!$"),
    (DOC, "1", ValueError, "^The K Error!$"),
    (DOC, None, ValueError, "^The K Error!$"),
    (np.arange(24.0).reshape(6, 4) ** 2, 1, ValueError, "not supported"),
    (np.arange(24.0).reshape(6, 4) ** 2, 3, ValueError, "not supported"),
    (np.arange(24.0).reshape(6, 4) ** 2, "x", ValueError, "not supported"),
    (np.arange(6.0).reshape(6, 1), 1, ValueError, "two feature columns"),
    (np.arange(18.0).reshape(6, 3), 1, ValueError, "two feature columns"),
    (np.zeros((2, 10 ** 6)), 1, ValueError, "two feature columns"),
    (np.zeros((0, 2)), 1, ValueError, "at least one sample"),
    (np.arange(6.0), 1, ValueError, "unpack"),
    (np.zeros((2, 2, 2)), 1, ValueError, "unpack"),
    (DOC.tolist(), 1, AttributeError, "shape"),
    (DOC * 1j, 1, TypeError, "real-valued"),
    (np.array([[np.nan, 1.0], [2.0, 3.0]]), 1, np.linalg.LinAlgError, "NaN"),
    # Finite data whose covariance or means overflow: named, not numpy's "infs or NaNs".
    (DOC * 1e200, 1, ValueError,
     r"^eigvista: sample_A is too large \(largest magnitude 3e\+200\): its covariance matrix"),
    (DOC * 1e160, 2, ValueError, r"^eigvista: sample_A is too large .*covariance matrix .* overflows"),
    (np.array([[1.7e308, 1.0], [1.7e308, 2.0], [1.0, 3.0]]), 1, ValueError,
     r"^eigvista: sample_A is too large \(largest magnitude 1\.7e\+308\): its column means overflow"),
])
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning",
                            "ignore:invalid value encountered:RuntimeWarning")
def test_errors_before_any_holder_and_silent(monkeypatch, capsys, data, k, exc, match):
    monkeypatch.setattr(E, "_QMachine", NoHolder)
    with pytest.raises(exc, match=match):
        E.eigvista(data, k)
    assert capsys.readouterr().out == ""


def test_hostile_input_in_child_interpreter():
    code = textwrap.dedent("""
        import numpy as np
        from veltrix_alg.Eigvista import Eigvista as E
        CLEAR = (TypeError, ValueError, IndexError, AttributeError, MemoryError, OverflowError)

        class Bad:
            shape = (3, 2)
            def __eq__(self, o): raise RuntimeError("eq")
            def __getitem__(self, i): raise KeyError(i)

        class Handles(list):
            def __getitem__(self, i):
                if i == 3: raise RuntimeError("handle")
                return super().__getitem__(i)

        calls = [
            lambda: E.eigvista(Bad(), 1),
            lambda: E.eigvista(np.ones((3, 2)), Bad()),
            lambda: E.eigvista(np.ones((3, 2)), np.array([1, 1])),
            lambda: E.eigvista(np.array([[1, 2], [3, 4]], dtype=object), 1),
            lambda: E.eigvista(np.array([["a", "b"], ["c", "d"]]), 1),
            lambda: E.eigvista(np.array([[np.inf, 1.0], [1.0, 2.0]]), 1),
            lambda: E.eigvista(np.array([[1e308, 1.0], [-1e308, 2.0]]), 1),
            lambda: E.eigvista(None, None),
            lambda: E._phase_estimation_cir(None, None, None),
            lambda: E._phase_estimation_cir([0, 1, 2, 3], [1, 2], 0, Bad()),
            lambda: E._phase_estimation_cir(Handles(range(5)), [1, 2], 0),
            lambda: E._phase_estimation_cir([0, -1, 2, 3], [1, 2], 0),
            lambda: E._phase_estimation_cir([0, 1.5, 2, 3], [1, 2], 0),
            lambda: E._phase_estimation_cir([0, 1, 2**80, 3], [1, 2], 0),
            lambda: E._phase_estimation_reverse_cir([0, 1, 2, 3], [1, np.nan], np.nan),
            lambda: E._transition_cir(list(range(7)), 4),
            lambda: E._transition_reverse_cir(5, 2),
            lambda: E._cnot_cir([0, 0, 1]),
            lambda: E._measure_cir(None, [0, 1], "ab"),
            lambda: E._QMachine(-1, 0),
            lambda: E._QMachine(10**6, 0),
            lambda: E._init_cir(object(), None),
            lambda: E._preprocessing(np.zeros(3)),
        ]
        for i, call in enumerate(calls):
            try:
                call()
            except CLEAR + (RuntimeError, KeyError) as e:
                assert str(e).strip(), (i, type(e))
        print("done")
    """)
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "done", proc.stdout[-3000:] + proc.stderr[-3000:]
