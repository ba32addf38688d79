"""Differential property tests of the SDK against a dense numpy reference written here.

Random circuits over every gate kind, with nested control() and dagger(), appended circuits
and amplitude-encoding blocks, are built twice: as SDK objects, and as dense matrices acting
on a numpy state. Exact probabilities, marginals, state vectors and unitaries must agree to
1e-10; sampled runs must agree with the exact distribution by a chi-square test.
"""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from scipy.linalg import expm
from scipy.stats import binom, chi2

from veltrix3.core import (
    BARRIER, CNOT, CPUQVM, CR, CZ, Encode, H, I, QCircuit, QProg, RX, RY, RZ, SWAP, TOFFOLI,
    U1, U2, U3, X, Y, Z, measure,
)
from veltrix3.quantum_info import StateVector

TOL = 1e-10
SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# ---------------------------------------------------------------- reference model

PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]])
PZ = np.diag([1.0 + 0j, -1.0])


def rotation(pauli, a):
    return expm(-0.5j * a * pauli)


def phase(a):
    return np.diag([1, np.exp(1j * a)])


def u3_matrix(t, p, l):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -np.exp(1j * l) * s], [np.exp(1j * p) * s, np.exp(1j * (p + l)) * c]])


SWAP4 = np.eye(4)[[0, 2, 1, 3]].astype(complex)

# name -> (number of qubits, number of angles, (matrix, targets, controls) from qubits/angles);
# targets[0] is the least significant bit of the matrix's index.
GATES = {
    "H": (1, 0, lambda q, a: (np.array([[1, 1], [1, -1]]) / math.sqrt(2), q, [])),
    "X": (1, 0, lambda q, a: (PX, q, [])),
    "Y": (1, 0, lambda q, a: (PY, q, [])),
    "Z": (1, 0, lambda q, a: (PZ, q, [])),
    "I": (1, 0, lambda q, a: (np.eye(2), q, [])),
    "RX": (1, 1, lambda q, a: (rotation(PX, a[0]), q, [])),
    "RY": (1, 1, lambda q, a: (rotation(PY, a[0]), q, [])),
    "RZ": (1, 1, lambda q, a: (rotation(PZ, a[0]), q, [])),
    "U1": (1, 1, lambda q, a: (phase(a[0]), q, [])),
    "U2": (1, 2, lambda q, a: (u3_matrix(math.pi / 2, a[0], a[1]), q, [])),
    "U3": (1, 3, lambda q, a: (u3_matrix(*a), q, [])),
    "CNOT": (2, 0, lambda q, a: (PX, q[1:], q[:1])),
    "CZ": (2, 0, lambda q, a: (PZ, q[1:], q[:1])),
    "CR": (2, 1, lambda q, a: (phase(a[0]), q[1:], q[:1])),
    "SWAP": (2, 0, lambda q, a: (SWAP4, q, [])),
    "TOFFOLI": (3, 0, lambda q, a: (PX, q[2:], q[:2])),
}
CONSTRUCTORS = {"H": H, "X": X, "Y": Y, "Z": Z, "I": I, "RX": RX, "RY": RY, "RZ": RZ, "U1": U1,
                "U2": U2, "U3": U3, "CNOT": CNOT, "CZ": CZ, "CR": CR, "SWAP": SWAP, "TOFFOLI": TOFFOLI}
DIAGONAL = ["Z", "I", "RZ", "U1", "CZ", "CR"]


def apply_dense(state, m, targets, controls):
    """Apply matrix m on `targets` to every column of `state` (shape (2^n, batch)) where all
    `controls` are 1. Qubit q is axis n-1-q of the state reshaped C-order to (2,)*n."""
    dim, batch = state.shape
    n = dim.bit_length() - 1
    k = len(targets)
    t = state.reshape([2] * n + [batch]).copy()
    index = [slice(None)] * n
    for c in controls:
        index[n - 1 - c] = 1
    sub = t[tuple(index)]
    free = [ax for ax in range(n) if ax not in {n - 1 - c for c in controls}]
    sub_axes = [free.index(n - 1 - q) for q in reversed(targets)]
    mt = np.asarray(m, dtype=complex).reshape([2] * (2 * k))
    out = np.tensordot(mt, sub, axes=(list(range(k, 2 * k)), sub_axes))
    t[tuple(index)] = np.moveaxis(out, list(range(k)), sub_axes)
    return t.reshape(dim, batch)


def gate_unitary(name, qubits, angles, n):
    m, targets, controls = GATES[name][2](list(qubits), list(angles))
    return apply_dense(np.eye(2 ** n, dtype=complex), m, targets, controls)


def control_projector(ctrls, n):
    idx = np.arange(2 ** n)
    on = np.ones(2 ** n, dtype=bool)
    for c in ctrls:
        on &= (idx >> c) & 1 == 1
    return np.diag(on.astype(complex))


def node_unitary(node, n):
    kind = node[0]
    if kind == "gate":
        _, name, qubits, angles = node
        return np.eye(2 ** n) if name == "BARRIER" else gate_unitary(name, qubits, angles, n)
    if kind == "block":
        u = np.eye(2 ** n, dtype=complex)
        for child in node[1]:
            u = node_unitary(child, n) @ u
        return u
    if kind == "dagger":
        return node_unitary(node[1], n).conj().T
    if kind == "control":
        p = control_projector(node[1], n)
        return np.eye(2 ** n) - p + p @ node_unitary(node[2], n)
    raise AssertionError(kind)


def encode_dense(psi, qubits, data, ctrls):
    """Encoding block on qubits still |0>: where every control is 1, |0>_S becomes
    sum_i data[i] |i>_S (bit j of i on qubits[j]); elsewhere nothing changes."""
    out = np.zeros_like(psi)
    smask = sum(1 << q for q in qubits)
    for i in np.flatnonzero(psi):
        assert i & smask == 0
        if all(i >> c & 1 for c in ctrls):
            for j, d in enumerate(data):
                out[i | sum(((j >> b) & 1) << q for b, q in enumerate(qubits))] += psi[i] * d
        else:
            out[i] += psi[i]
    return out


def reference_state(program, n):
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    for seg in program:
        if seg[0] == "encode":
            psi = encode_dense(psi, seg[1], seg[2], seg[3])
        else:
            psi = node_unitary(seg, n) @ psi
    return psi


def marginal(probs, qubits):
    out = np.zeros(2 ** len(qubits))
    idx = np.arange(len(probs))
    key = sum(((idx >> q) & 1) << j for j, q in enumerate(qubits)) if qubits else np.zeros_like(idx)
    np.add.at(out, key, probs)
    return out


def keys(k):
    return [format(v, f"0{k}b") if k else "" for v in range(2 ** k)]


# ---------------------------------------------------------------- the SDK side


def as_controls(ctrls, form):
    if form == "int" and len(ctrls) == 1:
        return ctrls[0]
    return tuple(ctrls) if form == "tuple" else list(ctrls)


def build(node):
    kind = node[0]
    if kind == "gate":
        _, name, qubits, angles = node
        return BARRIER(list(qubits)) if name == "BARRIER" else CONSTRUCTORS[name](*qubits, *angles)
    if kind == "block":
        c = QCircuit()
        for child in node[1]:
            assert (c << build(child)) is c
        return c
    if kind == "dagger":
        return build(node[1]).dagger()
    if kind == "control":
        return build(node[2]).control(as_controls(node[1], node[3]))
    raise AssertionError(kind)


def encode_circuit(qubits, data, ctrls, form):
    e = Encode()
    e.amplitude_encode(list(qubits), data)
    c = e.get_circuit()
    return c.control(as_controls(ctrls, form)) if ctrls or form == "list" else c


def build_program(program):
    c = QCircuit()
    for seg in program:
        c << (encode_circuit(*seg[1:]) if seg[0] == "encode" else build(seg))
    return c


# ---------------------------------------------------------------- strategies

angles = st.one_of(
    st.floats(-4 * math.pi, 4 * math.pi, allow_nan=False),
    st.sampled_from([0.0, -0.0, math.pi, -math.pi, math.pi / 2, 2 * math.pi, 4 * math.pi, 1e-14]),
)


@st.composite
def gates(draw, avail, n, names=None):
    names = names or sorted(GATES) + ["BARRIER"]
    fitting = [g for g in names if g == "BARRIER" or GATES[g][0] <= len(avail)]
    name = draw(st.sampled_from(fitting))
    if name == "BARRIER":
        return ("gate", name, tuple(draw(st.lists(st.integers(0, n - 1), max_size=n))), ())
    arity, nangles, _ = GATES[name]
    qubits = tuple(draw(st.permutations(sorted(avail)))[:arity])
    return ("gate", name, qubits, tuple(draw(angles) for _ in range(nangles)))


@st.composite
def nodes(draw, avail, n, depth):
    choice = draw(st.sampled_from(["gate"] * 3 + (["block", "dagger", "control"] if depth > 0 else [])))
    if choice == "gate":
        return draw(gates(avail, n))
    if choice == "block":
        return ("block", tuple(draw(st.lists(nodes(avail, n, depth - 1), max_size=4))))
    if choice == "dagger":
        return ("dagger", draw(nodes(avail, n, depth - 1)))
    k = draw(st.integers(0, min(3, len(avail) - 1)))
    ctrls = tuple(draw(st.permutations(sorted(avail)))[:k])
    inner = draw(nodes(sorted(set(avail) - set(ctrls)), n, depth - 1))
    return ("control", ctrls, inner, draw(st.sampled_from(["list", "tuple", "int"])))


def node_qubits(node):
    kind = node[0]
    if kind == "gate":
        return set(node[2])
    if kind == "block":
        return set().union(*(node_qubits(c) for c in node[1]))
    if kind == "dagger":
        return node_qubits(node[1])
    return set(node[1]) | node_qubits(node[2])


@st.composite
def encode_data(draw, k):
    size = 2 ** k
    kind = draw(st.sampled_from(["real", "complex", "sparse", "basis"]))
    if kind == "basis":
        v = np.zeros(size, dtype=complex)
        v[draw(st.integers(0, size - 1))] = draw(st.sampled_from([1, -1, 1j, np.exp(0.3j)]))
        return v
    parts = st.floats(-1, 1, allow_nan=False)
    v = np.array(draw(st.lists(parts, min_size=size, max_size=size)), dtype=complex)
    if kind != "real":
        v = v + 1j * np.array(draw(st.lists(parts, min_size=size, max_size=size)))
    if kind == "sparse":
        v[np.array(draw(st.lists(st.booleans(), min_size=size, max_size=size)))] = 0
    norm = np.linalg.norm(v)
    assume(norm > 1e-3)
    v = v / norm
    return v.real.tolist() if kind == "real" and draw(st.booleans()) else v


@st.composite
def programs(draw, max_qubits=6, with_encode=True):
    """(n, segments): unitary nodes, and encoding blocks on qubits nothing has touched yet."""
    n = draw(st.integers(1, max_qubits))
    segments, touched = [], set()
    for _ in range(draw(st.integers(1, 6))):
        fresh = sorted(set(range(n)) - touched)
        if with_encode and fresh and draw(st.booleans()):
            k = draw(st.integers(1, min(3, len(fresh))))
            qubits = tuple(draw(st.permutations(fresh))[:k])
            rest = sorted(set(range(n)) - set(qubits))
            ctrls = tuple(draw(st.lists(st.sampled_from(rest), unique=True, max_size=2))) if rest else ()
            seg = ("encode", qubits, draw(encode_data(k)), ctrls, draw(st.sampled_from(["list", "int"])))
            touched |= set(qubits) | set(ctrls)
        else:
            seg = draw(nodes(list(range(n)), n, 3))
            touched |= node_qubits(seg)
        segments.append(seg)
    return n, segments


def exact_result(circuit, n):
    prog = QProg(n)
    prog << circuit
    qvm = CPUQVM()
    qvm.run(prog, 1)
    return qvm.result()


# ---------------------------------------------------------------- properties


@settings(max_examples=150, **SETTINGS)
@given(programs(), st.data())
def test_state_and_probabilities_match_reference(prog, data):
    n, segments = prog
    circuit = build_program(segments)
    psi = reference_state(segments, n)
    assert abs(np.linalg.norm(psi) - 1) < TOL

    amps = StateVector(n).evolve(circuit).ndarray()
    np.testing.assert_allclose(amps, psi, rtol=0, atol=TOL)

    probs = np.abs(psi) ** 2
    res = exact_result(circuit, n)
    full = res.get_prob_dict()
    assert list(full) == keys(n)
    np.testing.assert_allclose(list(full.values()), probs, rtol=0, atol=TOL)
    for _ in range(3):
        k = data.draw(st.integers(0, n))
        sub = data.draw(st.permutations(range(n)))[:k]
        handles = data.draw(st.sampled_from([list, tuple]))(sub)
        d = res.get_prob_dict(handles)
        assert list(d) == keys(k)
        np.testing.assert_allclose(list(d.values()), marginal(probs, sub), rtol=0, atol=TOL)
        np.testing.assert_allclose(res.get_prob_list(handles), marginal(probs, sub), rtol=0, atol=TOL)

    # Running a circuit and then its inverse returns to |0...0>, encoding blocks included.
    back = StateVector(n).evolve(circuit).evolve(circuit.dagger()).ndarray()
    np.testing.assert_allclose(back, np.eye(2 ** n)[0], rtol=0, atol=TOL)


@settings(max_examples=120, **SETTINGS)
@given(programs(max_qubits=5, with_encode=False))
def test_unitaries_match_reference(prog):
    n, segments = prog
    circuit = build_program(segments)
    u = np.eye(2 ** n, dtype=complex)
    for seg in segments:
        u = node_unitary(seg, n) @ u
    np.testing.assert_allclose(circuit.unitary(n), u, rtol=0, atol=TOL)
    np.testing.assert_allclose(circuit.dagger().unitary(n), u.conj().T, rtol=0, atol=TOL)
    ctrl = n  # one extra qubit as control of the whole circuit
    cu = circuit.control(ctrl).unitary(n + 1)
    expected = np.eye(2 ** (n + 1), dtype=complex)
    expected[2 ** n:, 2 ** n:] = u
    np.testing.assert_allclose(cu, expected, rtol=0, atol=TOL)


@settings(max_examples=60, **SETTINGS)
@given(st.integers(1, 4), st.data())
def test_encode_then_inverse_is_identity_under_controls(k, data):
    n = k + 2
    qubits = data.draw(st.permutations(range(n)))[:k]
    ctrls = [q for q in range(n) if q not in qubits][: data.draw(st.integers(0, 2))]
    e = Encode()
    e.amplitude_encode(qubits, data.draw(encode_data(k)))
    c = e.get_circuit()
    both = QCircuit()
    both << c << c.dagger()
    np.testing.assert_allclose(both.control(ctrls).unitary(n), np.eye(2 ** n), rtol=0, atol=TOL)


# Diagonal runs are fused, and kernels split across threads, only on larger registers.
@settings(max_examples=25, **SETTINGS)
@given(st.integers(14, 15), st.data())
def test_large_register_kernels_match_reference(n, data):
    psi = np.zeros((2 ** n, 1), dtype=complex)
    psi[0] = 1
    circuit = QCircuit()
    names = DIAGONAL * 3 + ["H", "RX", "U3", "CNOT", "SWAP", "TOFFOLI", "BARRIER"]
    layer = list(range(n))
    for q in layer:  # spread amplitude everywhere first, so every phase is visible
        circuit << H(q)
        psi = apply_dense(psi, GATES["H"][2]([q], [])[0], [q], [])
    for _ in range(data.draw(st.integers(5, 40))):
        node = data.draw(gates(layer, n, names))
        _, name, qubits, a = node
        if name == "U3" and data.draw(st.booleans()):
            a = (0.0,) + a[1:]  # a diagonal U3
        free = [q for q in layer if q not in qubits]
        ctrls = data.draw(st.permutations(free))[: data.draw(st.integers(0, 2))] if name != "BARRIER" else []
        g = build(("gate", name, qubits, a))
        circuit << (g.control(ctrls) if ctrls else g)
        if name != "BARRIER":
            m, targets, implicit = GATES[name][2](list(qubits), list(a))
            psi = apply_dense(psi, m, targets, implicit + ctrls)
    psi = psi[:, 0]
    np.testing.assert_allclose(StateVector(n).evolve(circuit).ndarray(), psi, rtol=0, atol=TOL)
    res = exact_result(circuit, n)
    sub = data.draw(st.permutations(range(n)))[: data.draw(st.integers(1, n))]
    np.testing.assert_allclose(res.get_prob_list(sub), marginal(np.abs(psi) ** 2, sub), rtol=0, atol=TOL)


# ---------------------------------------------------------------- sampling

SHOTS = 4000


def pearson(counts, expected_p, total):
    """Pearson's statistic and its degrees of freedom; bins expecting fewer than 5 hits pooled."""
    order = np.argsort(expected_p)
    obs, exp, pool_o, pool_e = [], [], 0, 0.0
    for j in order:
        pool_o += counts[j]
        pool_e += expected_p[j] * total
        if pool_e >= 5:
            obs.append(pool_o)
            exp.append(pool_e)
            pool_o, pool_e = 0, 0.0
    if pool_e > 0 or pool_o:
        if exp:
            obs[-1] += pool_o
            exp[-1] += pool_e
        else:
            obs, exp = [pool_o], [pool_e]
    if len(exp) < 2:
        return 0.0, 0
    return sum((o - e) ** 2 / e for o, e in zip(obs, exp)), len(exp) - 1


def chi_square_ok(counts, expected_p, shots):
    """Pearson's test at a 1e-6 false-alarm rate."""
    stat, dof = pearson(counts, expected_p, shots)
    return dof == 0 or stat <= chi2.ppf(1 - 1e-6, dof)


def counts_vector(counts, k):
    v = np.zeros(2 ** k)
    for key, c in counts.items():
        assert len(key) == k and set(key) <= {"0", "1"}
        v[int(key, 2) if k else 0] += c
    return v


@settings(max_examples=40, **SETTINGS)
@given(programs(max_qubits=5), st.data())
def test_sampled_frequencies_match_exact_probabilities(prog, data):
    n, segments = prog
    circuit = build_program(segments)
    probs = np.abs(reference_state(segments, n)) ** 2
    k = data.draw(st.integers(1, n))
    qubits = data.draw(st.permutations(range(n)))[:k]
    cbits = data.draw(st.lists(st.integers(0, 63), min_size=k, max_size=k, unique=True))
    p = QProg(n)
    p << circuit << measure(qubits, cbits)
    np.random.seed(20240611)
    qvm = CPUQVM()
    qvm.run(p, SHOTS)
    # Keys list the measured classical bits, highest address first.
    by_bit = [q for _, q in sorted(zip(cbits, qubits))]
    expected = marginal(probs, by_bit)
    observed = counts_vector(qvm.result().get_counts(), k)
    assert observed.sum() == SHOTS
    assert not observed[expected < 1e-12].any(), "an impossible outcome was sampled"
    assert chi_square_ok(observed, expected, SHOTS)
    freq = qvm.result().get_prob_dict()
    assert all(abs(freq[key] - c / SHOTS) < 1e-15 for key, c in qvm.result().get_counts().items())


def branch_measure(branches, qubits, cbits):
    """Projective measurement of `qubits` into `cbits` on every branch (classical register
    as a dict bit -> value, probability, normalised state)."""
    out = []
    idx = None
    for reg, p, psi in branches:
        idx = np.arange(len(psi))
        for v in range(2 ** len(qubits)):
            keep = np.ones(len(psi), dtype=bool)
            for j, q in enumerate(qubits):
                keep &= ((idx >> q) & 1) == ((v >> j) & 1)
            proj = np.where(keep, psi, 0)
            w = np.vdot(proj, proj).real
            if w * p > 1e-14:
                new = dict(reg)
                for j, c in enumerate(cbits):  # a later measurement into a bit overwrites it
                    new[c] = (v >> j) & 1
                out.append((new, p * w, proj / math.sqrt(w)))
    return out


@settings(max_examples=30, **SETTINGS)
@given(programs(max_qubits=4, with_encode=False), programs(max_qubits=4, with_encode=False), st.data())
def test_mid_circuit_measurement_matches_branching_reference(first, second, data):
    n = max(first[0], second[0])
    pieces = []
    for _ in range(2):
        k = data.draw(st.integers(1, n))
        qubits = data.draw(st.permutations(range(n)))[:k]
        cbits = data.draw(st.lists(st.integers(0, 5), min_size=k, max_size=k, unique=True))
        pieces.append((qubits, cbits))
    p = QProg(n)
    p << build_program(first[1]) << measure(*pieces[0]) << build_program(second[1]) << measure(*pieces[1])
    np.random.seed(77)
    qvm = CPUQVM()
    qvm.run(p, 2000)

    psi = reference_state(first[1], n)
    branches = branch_measure([({}, 1.0, psi)], *pieces[0])
    u2 = np.eye(2 ** n, dtype=complex)
    for seg in second[1]:
        u2 = node_unitary(seg, n) @ u2
    branches = branch_measure([(r, w, u2 @ s) for r, w, s in branches], *pieces[1])
    bits = sorted(set(pieces[0][1]) | set(pieces[1][1]))
    expected = np.zeros(2 ** len(bits))
    for reg, w, _ in branches:
        expected[sum(reg[b] << j for j, b in enumerate(bits))] += w
    observed = counts_vector(qvm.result().get_counts(), len(bits))
    assert observed.sum() == 2000
    assert not observed[expected < 1e-12].any(), "an impossible outcome was sampled"
    assert chi_square_ok(observed, expected, 2000)


@pytest.mark.parametrize("shots", [1, 7, 100_000])
def test_shot_totals_and_zero_probability_outcomes(shots):
    p = QProg(3)
    p << H(0) << CNOT(0, 2) << measure([0, 1, 2], [0, 1, 2])
    np.random.seed(5)
    qvm = CPUQVM()
    qvm.run(p, shots)
    counts = qvm.result().get_counts()
    assert sum(counts.values()) == shots
    assert set(counts) <= {"000", "101"}


@pytest.mark.parametrize("spare, measured, p_one, shots", [
    ((), (0,), (0.5,), 2),  # H: {0: 2}, {0: 1, 1: 1}, {1: 2} at 1/4, 1/2, 1/4
    ((), (0, 1, 2), (0.2, 0.35, 0.7), 8),  # eight unequal outcomes, drawn from the amplitudes
    ((1,), (3, 0, 2), (0.25, 1.0, 0.6), 8),  # from a marginal; outcomes 0, 1, 4, 5 impossible
])
def test_few_shots_drawn_many_times_follow_the_multinomial_law(spare, measured, p_one, shots):
    # No more outcomes than shots: the sampler's chain of binomials. Each outcome's hits in a
    # draw follow Binomial(shots, p). At this seed no statistic exceeds 7; a chain one shot off
    # (at the first or the last outcome, or in the shots left) gives 140 or more on some
    # outcome. The bound, the 1e-6 quantile, lies between (24 to 38).
    n = max(measured) + 1
    prog = QProg(n)
    for q in spare:
        prog << H(q)
    for q, p in zip(measured, p_one):
        prog << RY(q, 2 * math.asin(math.sqrt(p)))
    prog << measure(list(measured), list(range(len(measured))))
    probs = np.ones(1)
    for p in p_one:  # key bit j is qubit measured[j]
        probs = np.kron([1 - p, p], probs)
    draws = 400
    hist = np.zeros((len(probs), shots + 1), dtype=int)  # hist[j, h]: draws with h hits on j
    np.random.seed(8)
    qvm = CPUQVM()
    for _ in range(draws):
        qvm.run(prog, shots)
        hits = counts_vector(qvm.result().get_counts(), len(measured)).astype(int)
        assert hits.sum() == shots
        hist[np.arange(len(probs)), hits] += 1
    for j, p in enumerate(probs):
        law = binom.pmf(np.arange(shots + 1), shots, p)
        assert not hist[j, law == 0].any(), f"outcome {j}: an impossible number of hits"
        stat, dof = pearson(hist[j], law, draws)
        assert dof == 0 or stat <= chi2.ppf(1 - 1e-6, dof), f"outcome {j}: {stat:.1f} on {dof}"
