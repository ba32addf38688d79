"""Comparator circuits of veltrix_alg.Ordlet, checked by exact simulation of every basis state."""

import itertools
import math
import operator

import numpy as np
import pytest

import veltrix3.core as core
from veltrix3.core import CNOT, CPUQVM, H, QCircuit, QProg, RY, TOFFOLI, U1, X
from veltrix_alg import plugin
import veltrix_alg.Ordlet as O
from veltrix_alg.Ordlet import Ordlet as M

REL = {"geq": operator.ge, "g": operator.gt, "seq": operator.le,
       "s": operator.lt, "eq": operator.eq, "neq": operator.ne}
ORDER = ["geq", "g", "seq", "s"]


# ---------------------------------------------------------------- helpers

def columns(circuit, nq):
    """Output state of every input basis state (column j = image of |j>)."""
    return circuit.unitary(nq)


def basis_map(circuit, nq):
    """Image index of every basis state; the circuit must permute basis states."""
    u = columns(circuit, nq)
    out = np.abs(u).argmax(axis=0)
    np.testing.assert_allclose(np.abs(u[out, np.arange(u.shape[1])]), 1.0, atol=1e-9)
    return out


def bit(y, q):
    return (int(y) >> q) & 1


def field(y, qubits):
    return sum(bit(y, q) << k for k, q in enumerate(qubits))


def index(*pairs):
    """Basis index of registers holding the given values: (value, register) pairs."""
    return sum(((value >> k) & 1) << q for value, reg in pairs for k, q in enumerate(reg))


def exact_probs(prep, circuit, qubits):
    prog = QProg()
    prog << prep << circuit
    qvm = CPUQVM()
    qvm.run(prog, 1)
    return qvm.result().get_prob_dict(qubits)


def assert_ops(circuit, expected):
    got, want = circuit.ops(), expected.ops()
    assert [o[:3] for o in got] == [o[:3] for o in want]
    for g, w in zip(got, want):
        assert g[3] == pytest.approx(w[3], abs=1e-12)


def qor_ops(a, b, res):
    return QCircuit() << X(a) << X(b) << X(res) << TOFFOLI(a, b, res) << X(a) << X(b)


def zero_ctrl(ctrls, gate):
    c = QCircuit()
    for q in ctrls:
        c << X(q)
    c << gate.control(ctrls)
    for q in ctrls:
        c << X(q)
    return c


# ---------------------------------------------------------------- module

@pytest.mark.parametrize("name", ["QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X"])
def test_module_binds_sdk_names(name):
    assert getattr(M, name) is getattr(core, name)


def test_module_binds_numpy_and_plugin_exports():
    assert M.np is np
    for name in ("QFT", "hadamard_circuit", "apply_QGate", "measure_all"):
        assert getattr(M, name) is getattr(plugin, name)
    for name in O.__all__:
        assert getattr(O, name) is getattr(M, name)


# ---------------------------------------------------------------- private blocks

def test_qor_truth_table_and_gates():
    c = M._qor(0, 1, 2)
    assert_ops(c, qor_ops(0, 1, 2))
    out = basis_map(c, 3)
    for a, b, r in itertools.product((0, 1), repeat=3):
        y = out[a | b << 1 | r << 2]
        assert (bit(y, 0), bit(y, 1), bit(y, 2)) == (a, b, r ^ (a | b))


@pytest.mark.parametrize("ctrl, inner", [
    (0, X(2)),
    ([0], X(2)),
    ([0, 1], X(2)),
    ([0, 1], QCircuit() << X(2) << CNOT(2, 3) << X(2)),
])
def test_zero_control_acts_only_on_all_zero(ctrl, inner):
    ctrls = ctrl if isinstance(ctrl, list) else [ctrl]
    c = M._zero_control(ctrl, inner)
    assert_ops(c, zero_ctrl(ctrls, inner))
    out = basis_map(c, 4)
    ref = basis_map(QCircuit() << inner, 4)
    for x in range(16):
        active = all(bit(x, q) == 0 for q in ctrls)
        assert out[x] == (ref[x] if active else x)


def test_zero_control_wraps_non_list():
    with pytest.raises(TypeError):  # a tuple is one (invalid) qubit, not a register
        M._zero_control((0, 1), X(2))


# ---------------------------------------------------------------- int_comparator

@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("function", list(REL))
@pytest.mark.parametrize("n", [1, 2, 3])
def test_int_comparator_truth_table(n, function, reuse):
    state, anc = list(range(n)), list(range(n, 2 * n))
    r = anc[-1]
    for value in range(-2, 2 ** n + 2):
        out = basis_map(O.int_comparator(value, state, anc, function, reuse), 2 * n)
        for x in range(2 ** n):
            y = out[x]
            assert field(y, state) == x
            assert bit(y, r) == REL[function](x, value), (value, x)
            if reuse:
                assert field(y, anc[:-1]) == 0


def test_int_comparator_documented_example():
    c = O.int_comparator(2, [0, 1], [2, 3], function="g", reuse=True)
    assert_ops(c, QCircuit() << CNOT(0, 2) << TOFFOLI(1, 2, 3) << CNOT(0, 2))
    prep = QCircuit() << H(0) << H(1)
    assert exact_probs(prep, c, [3]) == pytest.approx({"0": 0.75, "1": 0.25})
    assert exact_probs(prep, c, [2]) == pytest.approx({"0": 1.0, "1": 0.0})


@pytest.mark.parametrize("value, function, n_x", [
    (-1, "geq", 1), (-1, "g", 1), (-7, "s", 2), (-1, "seq", 2), (-1, "eq", 0), (-3, "neq", 1),
    (4, "geq", 0), (4, "g", 0), (9, "eq", 0), (4, "s", 1), (5, "seq", 1), (4, "neq", 1),
])
def test_int_comparator_exits_are_x_on_result(value, function, n_x):
    c = O.int_comparator(value, [0, 1], [2, 3], function)
    assert c.ops() == [("X", [3], [], ())] * n_x


@pytest.mark.parametrize("n", [54, 60, 64])
def test_int_comparator_wide_registers_use_exact_bound(n):
    state, anc = list(range(n)), list(range(n, 2 * n))
    r = anc[-1]
    for function in ("geq", "g", "eq"):
        assert O.int_comparator(2 ** n, state, anc, function).ops() == []
    for function in ("s", "seq", "neq"):
        assert O.int_comparator(2 ** n, state, anc, function).ops() == [("X", [r], [], ())]
    # The largest register value still runs the chain: n - 1 AND links, the last on r.
    ops = O.int_comparator(2 ** n - 1, state, anc, "g").ops()
    assert [o[0] for o in ops] == ["TOFFOLI"] * (n - 1)
    assert ops[-1][1] == [n - 1, anc[n - 2], r]


def test_int_comparator_one_qubit_no_uncompute_and_scalar_registers():
    a = O.int_comparator(0, [0], [1], "eq", reuse=True).ops()
    assert a == O.int_comparator(0, [0], [1], "eq").ops()
    assert O.int_comparator(0, 0, 1, "eq").ops() == a
    assert O.int_comparator(1, np.int64(0), np.int64(1), "geq").ops() == [("CNOT", [0, 1], [], ())]


@pytest.mark.parametrize("builder, value, function", [
    (O.int_comparator, 0, "geq"), (O.int_comparator, 1, "s"), (O.int_comparator, 2, "eq"),
    (O.interpolation_comparator, 1, "g"), (O.interpolation_comparator, 0.3, "s"),
])
@pytest.mark.parametrize("n", [1, 2])
def test_longer_ancilla_register_delivers_result_on_last_qubit(builder, value, function, n):
    state, anc = list(range(n)), list(range(n, 2 * n + 1))
    u = columns(builder(value, state, anc, function), 2 * n + 1)
    r = anc[-1]
    for x in range(2 ** n):
        p1 = sum(abs(u[y, x]) ** 2 for y in range(u.shape[0]) if bit(y, r))
        assert p1 == pytest.approx(interp_expect(value, x, function) if builder is O.interpolation_comparator
                                   else float(REL[function](x, value)))


@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(function="gt"), NameError, "^method is not recognized$"),
    (dict(function=None), NameError, "^method is not recognized$"),
    (dict(value=1.0), ValueError, None),
    (dict(q_anc_cmp=[]), IndexError, None),
    (dict(q_anc_cmp=[3]), IndexError, None),
])
def test_int_comparator_errors(kwargs, exc, match):
    args = dict(value=1, q_state=[0, 1, 2], q_anc_cmp=[3, 4, 5], function="geq") | kwargs
    with pytest.raises(exc, match=match):
        O.int_comparator(**args)


# ---------------------------------------------------------------- interpolation_comparator

def interp_expect(value, x, function):
    """Probability of result 1: states are stretches [a - 0.5, a + 0.5) of the real line."""
    b = int(round(value + 1e-10))
    p = max(value - b + 0.5, 0.0)
    below = 1.0 if x < b else p if x == b else 0.0  # P(x < value)
    return below if function == "s" else 1.0 - below


@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("function", ["g", "s"])
@pytest.mark.parametrize("n", [1, 2, 3])
def test_interpolation_comparator_probabilities(n, function, reuse):
    state, anc = list(range(n)), list(range(n, 2 * n))
    r = anc[-1]
    values = [0, 0.2, 0.5, 1, 1.4, 2.5, 3.3, 3.7, 2 ** n - 0.6, 2 ** n - 0.5, 2 ** n + 1.2]
    for value in values:
        u = columns(O.interpolation_comparator(value, state, anc, function, reuse), 2 * n)
        for x in range(2 ** n):
            col = np.abs(u[:, x]) ** 2
            support = np.nonzero(col > 1e-12)[0]
            assert all(field(y, state) == x for y in support)
            if reuse:
                assert all(field(y, anc[1:-1]) == 0 for y in support)
            p1 = col[[y for y in range(len(col)) if bit(y, r)]].sum()
            assert p1 == pytest.approx(interp_expect(value, x, function), abs=1e-9), (value, x)


def test_interpolation_comparator_documented_example():
    c = O.interpolation_comparator(3.3, [0, 1, 2], [3, 4, 5], function="g", reuse=True)
    theta = 2 * math.asin(math.sqrt(1 - (3.3 - 3 + 0.5)))
    want = (QCircuit() << RY(3, theta).control(0) << TOFFOLI(1, 3, 4) << qor_ops(2, 4, 5)
            << TOFFOLI(1, 3, 4))
    assert_ops(c, want)
    prep = QCircuit() << X(0) << X(1)
    assert exact_probs(prep, c, [5]) == pytest.approx({"0": 0.8, "1": 0.2})


@pytest.mark.parametrize("function, ops", [("g", []), ("s", [("X", [3], [], ())])])
def test_interpolation_comparator_value_beyond_register(function, ops):
    assert O.interpolation_comparator(3.6, [0, 1], [2, 3], function).ops() == ops


@pytest.mark.parametrize("n", [54, 64])
def test_interpolation_comparator_wide_registers_use_exact_bound(n):
    state, anc = list(range(n)), list(range(n, 2 * n))
    assert O.interpolation_comparator(2 ** n, state, anc, "g").ops() == []
    assert O.interpolation_comparator(2 ** n, state, anc, "s").ops() == [("X", [anc[-1]], [], ())]
    # 2**(n-1) is inside the register: the chain runs, its last AND link writing r.
    ops = O.interpolation_comparator(2 ** (n - 1), state, anc, "g").ops()
    assert ops[-1][:2] == ("TOFFOLI", [n - 1, anc[n - 2], anc[-1]])


@pytest.mark.parametrize("n, repeated", [(2, 0), (3, 1), (4, 2)])
def test_interpolation_comparator_uncomputes_middle_links(n, repeated):
    state, anc = list(range(n)), list(range(n, 2 * n))
    plain = O.interpolation_comparator(1, state, anc, "s").ops()
    again = O.interpolation_comparator(1, state, anc, "s", reuse=True).ops()
    assert again[:len(plain)] == plain
    # value 1: bit list [1, 0, 0, ...], so every repeated middle link is an OR block
    assert len(again) - len(plain) == 6 * repeated


@pytest.mark.parametrize("value, function, exc, match", [
    (-0.1, "g", ValueError, "^Negative input$"),
    (-1, "geq", NameError, "^method is not recognized$"),
    (1.0, "eq", NameError, "^method is not recognized$"),
    (1.0, 2, NameError, "^method is not recognized$"),
])
def test_interpolation_comparator_errors(value, function, exc, match):
    with pytest.raises(exc, match=match):
        O.interpolation_comparator(value, [0, 1], [2, 3], function)


# ---------------------------------------------------------------- qubit_comparator

LENGTHS = list(itertools.product([1, 2, 3], repeat=2)) + [(4, 1), (1, 4), (4, 2), (2, 4)]


@pytest.mark.parametrize("function", list(REL))
@pytest.mark.parametrize("m1, m2", LENGTHS)
def test_qubit_comparator_truth_table(m1, m2, function):
    k = min(m1, m2)
    s1 = list(range(m1))
    s2 = list(range(m1, m1 + m2))
    anc = list(range(m1 + m2, m1 + m2 + k))
    out = basis_map(O.qubit_comparator(s1, s2, anc, function), m1 + m2 + k)
    for x1, x2 in itertools.product(range(2 ** m1), range(2 ** m2)):
        y = out[index((x1, s1), (x2, s2))]
        assert (field(y, s1), field(y, s2)) == (x1, x2)
        assert bit(y, anc[-1]) == REL[function](x1, x2), (x1, x2)


@pytest.mark.parametrize("function", ["geq", "s", "eq"])
@pytest.mark.parametrize("m1, m2", [(1, 1), (1, 3), (3, 2)])
def test_qubit_comparator_longer_ancilla_register(m1, m2, function):
    k = min(m1, m2) + 1
    s1, s2 = list(range(m1)), list(range(m1, m1 + m2))
    anc = list(range(m1 + m2, m1 + m2 + k))
    out = basis_map(O.qubit_comparator(s1, s2, anc, function), m1 + m2 + k)
    for x1, x2 in itertools.product(range(2 ** m1), range(2 ** m2)):
        assert bit(out[index((x1, s1), (x2, s2))], anc[-1]) == REL[function](x1, x2)


def test_qubit_comparator_documented_example():
    c = O.qubit_comparator([0, 1], [2, 3], [4, 5], function="g")
    want = (QCircuit() << zero_ctrl([2], CNOT(0, 4)) << X(3) << qor_ops(1, 4, 5).control([3]) << X(3)
            << TOFFOLI(1, 4, 5).control([3]) << X(3) << X(3))
    assert_ops(c, want)
    prep = QCircuit() << H(0) << H(1) << X(3)
    assert exact_probs(prep, c, [5]) == pytest.approx({"0": 0.75, "1": 0.25})


def test_qubit_comparator_scalar_registers_give_first_link():
    c = O.qubit_comparator(0, 1, 2, "g")
    assert c.ops() == O.qubit_comparator([0], [1], [2], "g").ops()
    assert_ops(c, zero_ctrl([1], CNOT(0, 2)))


@pytest.mark.parametrize("function", ["ge", "gt", None, 1])
def test_qubit_comparator_unknown_relation(function):
    with pytest.raises(NameError, match="^Distribution is not recognized$"):
        O.qubit_comparator([0, 1], [2, 3], [4, 5], function)


@pytest.mark.parametrize("anc", [[], [4]])
def test_qubit_comparator_short_ancilla_register(anc):
    with pytest.raises(IndexError):
        O.qubit_comparator([0, 1], [2, 3], anc, "g")


# ---------------------------------------------------------------- qft_comparator

@pytest.mark.parametrize("n_cmp", [1, 2])
@pytest.mark.parametrize("function", ORDER)
@pytest.mark.parametrize("n", [1, 2, 3])
def test_qft_comparator_truth_table(n, function, n_cmp):
    state = list(range(n))
    cmp = list(range(n, n + n_cmp))
    for value in range(-2, 2 ** n + 2):
        out = basis_map(O.qft_comparator(value, state, cmp, function), n + n_cmp)
        for x in range(2 ** n):
            y = out[x]
            assert field(y, state) == x
            assert [bit(y, q) for q in cmp] == [REL[function](x, value)] * n_cmp, (value, x)


@pytest.mark.parametrize("function, p1", [("g", 0.25), ("geq", 0.5), ("seq", 0.75), ("s", 0.5)])
def test_qft_comparator_documented_example(function, p1):
    c = O.qft_comparator(2, [0, 1], [2], function=function)
    probs = exact_probs(QCircuit() << H(0) << H(1), c, [2])
    assert probs == pytest.approx({"0": 1 - p1, "1": p1})


def test_qft_comparator_gate_list():
    c = O.qft_comparator(2, [0, 1], 2, "g")  # v = 3 on a widened register of 3 qubits
    want = QCircuit() << plugin.QFT([0, 1, 2])
    for i, q in enumerate([0, 1, 2]):
        want << U1(q, (-math.pi * 2 ** (1 - 3) * 2 ** i) * 3)
    want << plugin.QFT([0, 1, 2]).dagger() << plugin.QFT([0, 1])
    for i, q in enumerate([0, 1]):
        want << U1(q, (math.pi * 2 ** (1 - 2) * 2 ** i) * 3)
    want << plugin.QFT([0, 1]).dagger() << X(2)
    assert_ops(c, want)
    assert c.ops() == O.qft_comparator(2, [0, 1], [2], "g").ops()


@pytest.mark.parametrize("value, function, same_as", [
    (-5, "s", 0), (-1, "geq", 0), (-3, "g", -1), (-2, "seq", -1),
    (9, "geq", 4), (5, "s", 4), (7, "seq", 3), (100, "g", 3),
])
def test_qft_comparator_out_of_range_matches_nearest_end(value, function, same_as):
    c = O.qft_comparator(value, [0, 1], [2], function)
    assert c.ops() == O.qft_comparator(same_as, [0, 1], [2], function).ops()


@pytest.mark.parametrize("args, exc, match", [
    ((0, [0, 1], [2], "eq"), NameError, "^method is not recognized$"),
    ((0, [0, 1], [2], None), NameError, "^method is not recognized$"),
    ((0, (0, 1), [2], "eq"), TypeError, None),  # building fails before the relation is read
    ((0, 0, [1], "geq"), TypeError, None),
])
def test_qft_comparator_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        O.qft_comparator(*args)


# ---------------------------------------------------------------- qft_qubit_comparator

@pytest.mark.parametrize("function", ORDER)
@pytest.mark.parametrize("m1, m2", [(m1, m2) for m1, m2 in itertools.product([1, 2, 3], repeat=2) if m1 <= m2])
def test_qft_qubit_comparator_truth_table(m1, m2, function):
    s1, s2 = list(range(m1)), list(range(m1, m1 + m2))
    r = m1 + m2
    out = basis_map(O.qft_qubit_comparator(s1, s2, r, function), m1 + m2 + 1)
    for x1, x2 in itertools.product(range(2 ** m1), range(2 ** m2)):
        y = out[index((x1, s1), (x2, s2))]
        assert (field(y, s1), field(y, s2)) == (x1, x2)
        assert bit(y, r) == REL[function](x1, x2), (x1, x2)


def test_qft_qubit_comparator_documented_example():
    c = O.qft_qubit_comparator([0, 1], [2, 3], [4], function="g")
    probs = exact_probs(QCircuit() << H(0) << H(1) << X(3), c, [4])
    assert probs == pytest.approx({"0": 0.75, "1": 0.25})


def test_qft_qubit_comparator_extra_result_qubits_follow_r():
    out = basis_map(O.qft_qubit_comparator([0], [1, 2], [3, 4], "s"), 5)
    for x1, x2 in itertools.product(range(2), range(4)):
        y = out[index((x1, [0]), (x2, [1, 2]))]
        assert bit(y, 3) == (x1 < x2)
        assert bit(y, 4) == (x1 >= x2)  # the sign bit, before the final X on r


@pytest.mark.parametrize("args, exc, match", [
    (([0, 1, 2], [3, 4], [5], "g"), ValueError, "q_state_1 has 3 qubits but q_state_2 only 2"),
    (([0, 1], [2, 3], [], "g"), IndexError, None),
    (([0, 1], [2, 3], [4], "eq"), NameError, "^method is not recognized$"),
    (([0, 1], (2, 3), [4], "g"), TypeError, None),
])
def test_qft_qubit_comparator_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        O.qft_qubit_comparator(*args)
