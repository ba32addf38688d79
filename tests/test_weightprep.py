"""veltrix_alg.QAOA.weightprep: Dicke and W states, their blocks and the block tree."""
import math
from fractions import Fraction
from itertools import product

import numpy as np
import pytest

from veltrix3.core import X
from veltrix3.quantum_info import StateVector
from veltrix_alg.QAOA import weightprep as wp
from veltrix_alg.QAOA.weightprep import linear_w_state, prepare_dicke_state

BOTH = [True, False]
DICKE_MSG = "Invalid Dicke state parameter: k > n"


# ---------------------------------------------------------------- helpers

def state(circ, n, ones=()):
    """Amplitudes after `circ` on n qubits started in the basis state with `ones` set."""
    sv = StateVector(n)
    for q in ones:
        sv.evolve(X(q))
    return sv.evolve(circ).ndarray()


def probs(circ, n, ones=()):
    """Nonzero probabilities keyed as result keys (last character = qubit 0)."""
    p = np.abs(state(circ, n, ones)) ** 2
    return {format(i, f"0{n}b"): v for i, v in enumerate(p) if v > 1e-12}


def dicke_vector(n, k):
    v = np.zeros(2 ** n)
    for i in range(2 ** n):
        if bin(i).count("1") == k:
            v[i] = 1 / math.sqrt(math.comb(n, k))
    return v


def rounded(circ):
    return [(name, list(q), list(c), tuple(round(a, 9) for a in p)) for name, q, c, p in circ.ops()]


def op(name, qubits, controls=(), params=()):
    return (name, list(qubits), list(controls), tuple(round(a, 9) for a in params))


def cry(q1, q2, ang, ctrl=None, compress=True):
    """The documented gate forms of a controlled RY."""
    if compress:
        return [op("RY", [q2], [q1] if ctrl is None else [q1, ctrl], [ang])]
    flip = op("CNOT", [q1, q2]) if ctrl is None else op("TOFFOLI", [q1, ctrl, q2])
    return [op("RY", [q2], [], [ang / 2]), flip, op("RY", [q2], [], [-ang / 2]), flip]


def rot_swap(q1, q2, ang, ctrl=None, compress=True):
    return [op("CNOT", [q2, q1]), *cry(q1, q2, ang, ctrl, compress), op("CNOT", [q2, q1])]


def ry_matrix(a):
    c, s = math.cos(a / 2), math.sin(a / 2)
    return np.array([[c, -s], [s, c]])


# ---------------------------------------------------------------- Dicke states

@pytest.mark.parametrize("compress", BOTH)
@pytest.mark.parametrize("n,k", [(n, k) for n in range(1, 10) for k in range(n + 1)])
def test_prepare_dicke_state_gives_dicke_state(n, k, compress):
    amp = state(prepare_dicke_state(list(range(n)), k, compress=compress), n)
    assert np.allclose(amp, dicke_vector(n, k), atol=1e-10)


@pytest.mark.parametrize("compress", BOTH)
def test_dicke_4_2_gate_list(compress):
    a0, a1 = math.acos(-2 / 3), math.acos(3 / 5)
    expected = [
        op("X", [0]), op("X", [1]), op("BARRIER", [0, 1, 2, 3]),
        op("RY", [2], [], [a0]), *cry(2, 3, a1, compress=compress), op("CNOT", [2, 1]), op("CNOT", [3, 0]),
        *rot_swap(0, 1, math.pi / 2, compress=compress),
        *rot_swap(2, 3, math.pi / 2, compress=compress),
    ]
    circ = prepare_dicke_state([0, 1, 2, 3], 2, compress=compress)
    assert rounded(circ) == expected
    assert probs(circ, 4) == pytest.approx({key: 1 / 6 for key in ["0011", "0101", "0110", "1001", "1010", "1100"]})


def test_dicke_on_arbitrary_qubit_handles():
    # Positions, not handle values, decide the roles; D(4, 2) on handles 7, 2, 5, 0.
    circ = prepare_dicke_state([7, 2, 5, 0], 2)
    assert rounded(circ)[:4] == [op("X", [7]), op("X", [2]), op("BARRIER", [7, 2, 5, 0]),
                                 op("RY", [5], [], [math.acos(-2 / 3)])]
    p = np.abs(state(circ, 8)) ** 2
    support = {i for i in range(256) if p[i] > 1e-12}
    assert all(bin(i).count("1") == 2 and i & ~0b10100101 == 0 for i in support)
    assert len(support) == 6


@pytest.mark.parametrize("n", [1, 3, 6])
def test_full_and_zero_weight(n):
    q = list(range(n))
    assert rounded(prepare_dicke_state(q, n)) == [op("X", [i]) for i in q]
    assert len(prepare_dicke_state(q, 0)) == 0


def test_dicke_2_1_gate_list():
    expected = [op("X", [0]), op("BARRIER", [0, 1]), op("RY", [1], [], [math.pi / 2]), op("CNOT", [1, 0])]
    assert rounded(prepare_dicke_state([0, 1], 1)) == expected


def test_complement_weight_4_3():
    ops = rounded(prepare_dicke_state([0, 1, 2, 3], 3))
    assert ops[:2] == [op("X", [0]), op("BARRIER", [0, 1, 2, 3])]
    assert ops[-4:] == [op("X", [q]) for q in range(4)]
    assert all(name != "X" for name, *_ in ops[2:-4])


def test_weight_at_half_is_not_complemented():
    # n = 5: k = 3 equals ceil(5/2) and is built directly; k = 4 through weight 1.
    ops3 = rounded(prepare_dicke_state(list(range(5)), 3))
    assert ops3[:4] == [op("X", [0]), op("X", [1]), op("X", [2]), op("BARRIER", list(range(5)))]
    assert ops3[-1][0] != "X"
    ops4 = rounded(prepare_dicke_state(list(range(5)), 4))
    assert ops4[:2] == [op("X", [0]), op("BARRIER", list(range(5)))]
    assert ops4[-5:] == [op("X", [q]) for q in range(5)]


@pytest.mark.parametrize("q_list,k", [([], 0), ([], 1), ([], -1), ([0, 1, 2], -1), ([0, 1, 2], 4)])
def test_dicke_invalid_parameters(q_list, k):
    with pytest.raises(ValueError, match=f"^{DICKE_MSG}$"):
        prepare_dicke_state(q_list, k)


def test_dicke_argument_types():
    assert len(prepare_dicke_state([0, 1, 2], np.int64(1))) == len(prepare_dicke_state([0, 1, 2], 1))
    with pytest.raises(TypeError):
        prepare_dicke_state([0, 1, 2], 1.0)  # a weight slices the register
    with pytest.raises(ValueError, match=DICKE_MSG):
        prepare_dicke_state([0, 1, 2], 4.5)
    with pytest.raises(TypeError):
        prepare_dicke_state(3, 1)


# ---------------------------------------------------------------- W state

def test_linear_w_state_gate_list():
    a1, a2 = math.acos(-1 / 3), math.pi / 2
    expected = [op("X", [0]), *cry(0, 1, a1), op("CNOT", [1, 0]), *cry(1, 2, a2), op("CNOT", [2, 1])]
    circ = linear_w_state([0, 1, 2])
    assert rounded(circ) == expected
    assert probs(circ, 3) == pytest.approx({"001": 1 / 3, "010": 1 / 3, "100": 1 / 3})


@pytest.mark.parametrize("compress", BOTH)
@pytest.mark.parametrize("n", range(1, 8))
def test_linear_w_state_gives_w_state(n, compress):
    circ = linear_w_state(list(range(n)), compress=compress)
    assert np.allclose(state(circ, n), dicke_vector(n, 1), atol=1e-10)
    if not compress:
        assert sum(name == "CNOT" for name, *_ in circ.ops()) == 3 * (n - 1)
    # gates act on neighbours only
    assert all(max(q + c) - min(q + c) <= 1 for _, q, c, _ in circ.ops())


def test_linear_w_state_single_and_empty():
    assert rounded(linear_w_state([4])) == [op("X", [4])]
    with pytest.raises(ValueError, match=r"^Apply on at least one qubit\.$"):
        linear_w_state([])


# ---------------------------------------------------------------- rotation primitives

@pytest.mark.parametrize("ctrl", [None, 2])
@pytest.mark.parametrize("compress", BOTH)
def test_control_ry_forms_and_unitary(ctrl, compress):
    ang = 1.234
    circ = wp._control_ry(0, 1, ang, ctrl_q=ctrl, compress=compress)
    assert rounded(circ) == cry(0, 1, ang, ctrl, compress)
    n = 3
    expected = np.eye(2 ** n)
    r = ry_matrix(ang)
    for i in range(2 ** n):
        if i & 1 and (ctrl is None or i >> ctrl & 1) and not i & 2:
            j = i | 2
            expected[np.ix_([i, j], [i, j])] = r
    assert np.allclose(circ.unitary(n), expected, atol=1e-12)


def test_control_ry_integer_angle_halves_exactly():
    assert rounded(wp._control_ry(0, 1, 3, compress=False))[0] == op("RY", [1], [], [1.5])


@pytest.mark.parametrize("ctrl", [None, 2])
@pytest.mark.parametrize("compress", BOTH)
def test_rotation_swap(ctrl, compress):
    ang = 0.8
    circ = wp._rotation_swap(0, 1, ang, ctrl_q=ctrl, compress=compress)
    assert rounded(circ) == rot_swap(0, 1, ang, ctrl, compress)
    u = circ.unitary(3)
    c, s = math.cos(ang / 2), math.sin(ang / 2)
    for high in (0, 4):  # ctrl (qubit 2) clear or set
        active = ctrl is None or high
        q10, q01 = high | 0b01, high | 0b10  # |q1=1,q2=0>, |q1=0,q2=1>
        if active:
            assert np.allclose(u[:, q10], c * np.eye(8)[q10] + s * np.eye(8)[q01])
            assert np.allclose(u[:, q01], -s * np.eye(8)[q10] + c * np.eye(8)[q01])
        else:
            assert np.allclose(u[:, q10], np.eye(8)[q10]) and np.allclose(u[:, q01], np.eye(8)[q01])
        for fixed in (high, high | 0b11):
            assert np.allclose(u[:, fixed], np.eye(8)[fixed])


def test_rotation_swap_half_pi():
    p = probs(wp._rotation_swap(0, 1, math.pi / 2), 2, ones=[0])
    assert p == pytest.approx({"01": 0.5, "10": 0.5})
    assert probs(wp._rotation_swap(0, 1, math.pi / 2), 2, ones=[0, 1]) == pytest.approx({"11": 1.0})


@pytest.mark.parametrize("w", range(5))
def test_padded_to_one_hot_and_back(w):
    qb = [0, 1, 2, 3]
    padded = list(range(w))
    one_hot = [w - 1] if w else []
    fwd = wp._padded_to_one_hot(qb)
    back = wp._padded_to_one_hot(qb, reverse=True)
    assert rounded(fwd) == [op("CNOT", [i + 1, i]) for i in range(3)]
    assert rounded(back) == [op("CNOT", [i + 1, i]) for i in (2, 1, 0)]
    assert np.argmax(np.abs(state(fwd, 4, padded))) == sum(1 << q for q in one_hot)
    assert np.argmax(np.abs(state(back, 4, one_hot))) == sum(1 << q for q in padded)


@pytest.mark.parametrize("qb", [[], [3]])
def test_padded_to_one_hot_short_register(qb):
    assert len(wp._padded_to_one_hot(qb)) == 0


def test_ladder_plus():
    circ = wp._ladder_plus([0, 1, 2], 3)
    assert rounded(circ) == [op("SWAP", [0, 1], [3]), op("SWAP", [1, 2], [3])]
    assert probs(circ, 4, ones=[0, 3]) == pytest.approx({"1100": 1.0})  # "001" -> "100" on qts
    assert probs(circ, 4, ones=[0]) == pytest.approx({"0001": 1.0})  # control clear


# ---------------------------------------------------------------- movement and smoothing

def test_movement_block_gate_list():
    n = 4
    expected = rot_swap(0, 1, math.acos(2 / n - 1))
    for i in range(2, n):
        expected += rot_swap(0, i, math.acos(2 * i / n - 1), ctrl=i - 1)
    assert rounded(wp._movement_block([0, 1, 2, 3])) == expected


@pytest.mark.parametrize("block", [wp._movement_block, wp._smooth_block])
def test_blocks_on_one_and_no_qubit(block):
    assert len(block([5])) == 0
    with pytest.raises(IndexError):
        block([])


@pytest.mark.parametrize("ones,keys", [([0, 1], ["011", "101", "110"]), ([0], ["001", "010", "100"])])
def test_smooth_block_three_qubits(ones, keys):
    assert probs(wp._smooth_block([0, 1, 2]), 3, ones) == pytest.approx({k: 1 / 3 for k in keys})


@pytest.mark.parametrize("compress", BOTH)
@pytest.mark.parametrize("n,w", [(n, w) for n in range(1, 6) for w in range(n + 1)])
def test_smooth_block_padded_weight_to_dicke(n, w, compress):
    circ = wp._smooth_block(list(range(n)), compress=compress)
    assert np.allclose(state(circ, n, range(w)), dicke_vector(n, w), atol=1e-10)


def test_smooth_block_rotation_swap_count():
    # n(n-1)/2 rotation swaps, three gates each in the compressed form
    assert len(wp._smooth_block(list(range(6)))) == 3 * 15


# ---------------------------------------------------------------- weight distribution

@pytest.mark.parametrize("n,m,nl,expected", [
    (4, 2, 1, [math.pi / 2]),
    (4, 2, 2, [math.acos(-2 / 3), math.acos(3 / 5)]),
    (6, 3, 2, [2.214297, math.pi / 3]),
    (6, 3, 3, [2.690566, 1.623452, 0.643501]),
    (5, 3, 0, []),
])
def test_generate_ry_angles_table(n, m, nl, expected):
    assert wp._generate_ry_angles(n, m, nl) == pytest.approx(expected, abs=1e-6)


def test_generate_ry_angles_count_and_range():
    for n, m, nl in product(range(1, 9), repeat=3):
        if m <= n and nl <= n:
            angles = wp._generate_ry_angles(n, m, nl)
            assert len(angles) == max(0, min(nl, n - m))
            assert all(0 <= a <= math.pi for a in angles)


@pytest.mark.parametrize("n,m,nl", [(64, 32, 32), (64, 32, 16), (48, 24, 24), (64, 40, 20)])
def test_generate_ry_angles_stay_exact_for_wide_nodes(n, m, nl):
    # cos^2(theta_i / 2) must equal p_i / (p_i + ... + p_v) also once C(n, nl) exceeds 2^53.
    v = min(nl, n - m)
    p = [math.comb(m, nl - i) * math.comb(n - m, i) for i in range(v + 1)]
    angles = wp._generate_ry_angles(n, m, nl)
    for i, a in enumerate(angles):
        assert math.cos(a / 2) ** 2 == pytest.approx(float(Fraction(p[i], sum(p[i:]))), rel=1e-12, abs=1e-15)


def test_distribute_weight_classical_and_quantum_gate_lists():
    a = wp._generate_ry_angles(4, 2, 2)
    classical = wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=2)
    assert rounded(classical) == [op("RY", [2], [], [a[0]]), *cry(2, 3, a[1])]
    quantum = wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, compress=False)
    assert rounded(quantum) == [*cry(1, 2, a[0], compress=False), *cry(1, 3, a[1], ctrl=2, compress=False),
                                *cry(0, 2, math.pi / 2, compress=False)]


def test_distribute_weight_classic_limits():
    assert len(wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=0)) == 0
    assert len(wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=2)) == 2
    with pytest.raises(ValueError, match=r"^The given classic assumption should less than k\.$"):
        wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=3)


@pytest.mark.parametrize("classic", [True, np.int64(2), 2.0])
def test_only_exact_int_selects_classical_form(classic):
    quantum = rounded(wp._distribute_weight([0, 1], [2, 3], 4, 2, 2))
    assert rounded(wp._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=classic)) == quantum


def test_weight_reduction_gate_lists():
    assert rounded(wp._weight_reduction([0, 1], [2, 3], 2, classic=2)) == [op("CNOT", [2, 1]), op("CNOT", [3, 0])]
    assert rounded(wp._weight_reduction([0, 1, 2], [3], 3, classic=3)) == [op("CNOT", [3, 2])]
    assert rounded(wp._weight_reduction([0, 1], [2, 3], 2)) == [
        op("CNOT", [3, 1]), op("SWAP", [0, 1], [2]), op("CNOT", [2, 1])]
    # positions past the end of qb2 are skipped
    assert rounded(wp._weight_reduction([0, 1, 2], [3], 3)) == [
        op("SWAP", [0, 1], [3]), op("SWAP", [1, 2], [3]), op("CNOT", [3, 2])]


@pytest.mark.parametrize("compress", BOTH)
def test_root_block_of_dicke_4_2(compress):
    a0, a1 = math.acos(-2 / 3), math.acos(3 / 5)
    circ = wp._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2, compress=compress)
    assert rounded(circ) == [op("RY", [2], [], [a0]), *cry(2, 3, a1, compress=compress),
                             op("CNOT", [2, 1]), op("CNOT", [3, 0])]
    assert probs(circ, 4, ones=[0, 1]) == pytest.approx({"0011": 1 / 6, "0101": 2 / 3, "1100": 1 / 6})


@pytest.mark.parametrize("compress", BOTH)
def test_quantum_block_of_4_2(compress):
    circ = wp._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, compress=compress)
    assert probs(circ, 4, ones=[0, 1]) == pytest.approx({"0011": 1 / 6, "0101": 2 / 3, "1100": 1 / 6})
    assert probs(circ, 4, ones=[0]) == pytest.approx({"0001": 0.5, "0100": 0.5})
    assert probs(circ, 4) == pytest.approx({"0000": 1.0})


@pytest.mark.parametrize("n,m,k", [(5, 3, 2), (6, 3, 3), (7, 4, 2), (8, 5, 3), (7, 4, 4)])
def test_quantum_block_distributes_every_padded_weight(n, m, k):
    circ = wp._weight_distribution_block(list(range(n)), n, m, k)
    u = circ.unitary(n)
    for w in range(k + 1):
        expected = np.zeros(2 ** n)
        for l in range(min(w, n - m) + 1):
            idx = sum(1 << q for q in range(w - l)) + sum(1 << (m + q) for q in range(l))
            expected[idx] = math.sqrt(math.comb(m, w - l) * math.comb(n - m, l) / math.comb(n, w))
        assert np.allclose(u[:, (1 << w) - 1], expected, atol=1e-10)


@pytest.mark.parametrize("classic", [None, 0])
def test_block_leaves_weight_zero_alone(classic):
    circ = wp._weight_distribution_block(list(range(6)), 6, 3, 3, classic=classic)
    assert probs(circ, 6) == pytest.approx({"000000": 1.0})


def test_block_rejects_small_upper_regime_first():
    with pytest.raises(ValueError, match=r"^Expect the upper regime is bigger\.$"):
        wp._weight_distribution_block([0, 1, 2, 3], 4, 1, 1, classic=5)


# ---------------------------------------------------------------- the block tree

@pytest.mark.parametrize("n,k,left", [
    (4, 2, 2), (7, 2, 4), (8, 3, 5), (10, 3, 6), (9, 4, 5), (5, 1, 3), (3, 1, 2), (2, 1, 1), (6, 3, 3),
    (5, 3, 3), (3, 4, None),
])
def test_cal_left(n, k, left):
    assert wp._cal_left(n, k) == left


def leaf(a, b):
    return [(a, b), None]


@pytest.mark.parametrize("n,k,tree", [
    (4, 2, [[[(0, 4), 2]], [leaf(0, 2), leaf(2, 4)]]),
    (3, 2, [[[(0, 3), 2]], [leaf(0, 2), leaf(2, 3)]]),
    (7, 2, [[[(0, 7), 4]], [[(0, 4), 2], [(4, 7), 2]], [leaf(0, 2), leaf(2, 4), leaf(4, 6), leaf(6, 7)]]),
    (8, 3, [[[(0, 8), 5]], [[(0, 5), 3], leaf(5, 8)], [leaf(0, 3), leaf(3, 5)]]),
    (5, 1, [[[(0, 5), 3]], [[(0, 3), 2], [(3, 5), 1]], [[(0, 2), 1], leaf(2, 3), leaf(3, 4), leaf(4, 5)],
            [leaf(0, 1), leaf(1, 2)]]),
    (12, 2, [[[(0, 12), 6]], [[(0, 6), 4], [(6, 12), 4]],
             [[(0, 4), 2], leaf(4, 6), [(6, 10), 2], leaf(10, 12)],
             [leaf(0, 2), leaf(2, 4), leaf(6, 8), leaf(8, 10)]]),
])
def test_grow_wbd_tree(n, k, tree):
    assert wp._grow_wbd_tree(n, k) == tree


def test_tree_shape():
    # layer count, block contract at every inner node, leaves covering every position once
    for n in range(2, 40):
        for k in range(1, (n + 1) // 2 + 1):
            tree = wp._grow_wbd_tree(n, k)
            assert len(tree) == next(L for L in range(1, 64) if k * 2 ** (L - 1) >= n)
            covered = []
            for layer in tree:
                for (st, end), lw in layer:
                    if lw is None:
                        covered += range(st, end)
                    else:
                        assert k <= lw < end - st and lw >= end - st - lw
            assert sorted(covered) == list(range(n))


def test_tree_weight_faults():
    with pytest.raises(ZeroDivisionError):
        wp._grow_wbd_tree(5, 0)
    with pytest.raises(ValueError):
        wp._grow_wbd_tree(5, -2)  # would otherwise grow without end
    assert wp._cal_left(-5, -2) == -3  # floor division rules of the host


def test_module_names():
    public = {name for name in dir(wp) if not name.startswith("_")}
    assert public == {"prepare_dicke_state", "linear_w_state"}
    for name in ["_control_ry", "_rotation_swap", "_padded_to_one_hot", "_generate_ry_angles",
                 "_distribute_weight", "_ladder_plus", "_weight_reduction", "_weight_distribution_block",
                 "_cal_left", "_grow_wbd_tree", "_movement_block", "_smooth_block"]:
        assert callable(getattr(wp, name))
