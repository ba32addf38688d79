"""veltrix_alg.QAOA.mixerkit: XY mixers, the domain factories and the forwarders."""
import math

import numpy as np
import pytest
from scipy.linalg import expm

from veltrix3.core import QCircuit
from veltrix3.quantum_info import StateVector
from veltrix_alg.QAOA import mixerkit as mk
from veltrix_alg.QAOA import weightprep as wp
from veltrix_alg.QAOA.mixerkit import (
    complete_xy_mixer, init_d_state, iswap, linear_w_state, parity_partition_xy_mixer, prepare_dicke_state,
    xy_mixer,
)

PI = math.pi
XX = np.kron([[0, 1], [1, 0]], [[0, 1], [1, 0]])
YY = np.kron([[0, -1j], [1j, 0]], [[0, -1j], [1j, 0]])
NOT_DIVISIBLE = "^q_num should be divisible by domains$"
BAD_TYPE = "^mixer_type should be one of PXY or CXY$"
INIT_NOT_DIVISIBLE = r"^The number of qubits is not divisible by the number of domains\.$"


def rounded(circ):
    return [(name, list(q), list(c), tuple(round(a, 9) for a in p)) for name, q, c, p in circ.ops()]


def iswap_pairs(circ):
    """The (q1, q2, angle) of each iswap block of a circuit made only of iswaps."""
    ops = rounded(circ)
    assert len(ops) % 8 == 0
    out = []
    for i in range(0, len(ops), 8):
        q1, q2, a = ops[i][1][0], ops[i + 1][1][0], ops[i + 3][3][0]
        assert ops[i:i + 8] == rounded(iswap(q1, q2, a))
        out.append((q1, q2, a))
    return out


def pairs(circ):
    return [(q1, q2) for q1, q2, _ in iswap_pairs(circ)]


def probs(circ, n):
    p = np.abs(StateVector(n).evolve(circ).ndarray()) ** 2
    return {format(i, f"0{n}b"): v for i, v in enumerate(p) if v > 1e-12}


# ---------------------------------------------------------------- iswap

def test_iswap_gate_list():
    a = 0.7
    assert rounded(iswap(0, 1, a)) == [
        ("RX", [0], [], (round(PI / 2, 9),)), ("RX", [1], [], (round(PI / 2, 9),)), ("CNOT", [0, 1], [], ()),
        ("RX", [0], [], (a,)), ("RZ", [1], [], (a,)), ("CNOT", [0, 1], [], ()),
        ("RX", [0], [], (round(-PI / 2, 9),)), ("RX", [1], [], (round(-PI / 2, 9),)),
    ]


@pytest.mark.parametrize("a", [0.0, 0.3, -1.1, PI / 2, PI, 2.5])
def test_iswap_is_xy_rotation(a):
    assert np.allclose(iswap(0, 1, a).unitary(2), expm(-1j * a / 2 * (XX + YY)), atol=1e-12)


def test_iswap_at_pi_negates_single_excitations():
    u = iswap(0, 1, PI).unitary(2)
    assert np.allclose(u, np.diag([1, -1, -1, 1]), atol=1e-12)


# ---------------------------------------------------------------- mixers

@pytest.mark.parametrize("n,expected", [
    (3, [(0, 1), (1, 2)]),
    (4, [(0, 1), (2, 3), (1, 2), (3, 0)]),
    (5, [(0, 1), (2, 3), (1, 2), (3, 4)]),
    (6, [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4), (5, 0)]),
    (2, [(0, 1)]),
    (0, []),
])
def test_parity_partition_pairs(n, expected):
    assert pairs(parity_partition_xy_mixer(list(range(n)), 0.4)) == expected


def test_parity_partition_angle_and_single_qubit():
    circ = parity_partition_xy_mixer([0, 1, 2, 3], PI / 2)
    assert len(circ) == 32 and {a for *_, a in iswap_pairs(circ)} == {round(-PI, 9)}
    assert rounded(parity_partition_xy_mixer([7], 0.25)) == [("RX", [7], [], (-0.5,))]


@pytest.mark.parametrize("n,expected", [
    (3, [(0, 1), (0, 2), (1, 2)]),
    (4, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 3), (1, 2)]),
    (5, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 4), (0, 3), (1, 2), (1, 4), (2, 4), (3, 4)]),
    (1, []),
    (0, []),
])
def test_complete_pairs(n, expected):
    assert pairs(complete_xy_mixer(list(range(n)), 0.4)) == expected


@pytest.mark.parametrize("n", range(2, 12))
def test_complete_mixer_covers_every_pair_once(n):
    got = pairs(complete_xy_mixer(list(range(n)), 0.1))
    assert len(got) == n * (n - 1) // 2
    assert sorted(got) == [(i, j) for i in range(n) for j in range(i + 1, n)]


def test_complete_mixer_angle_on_handles():
    got = iswap_pairs(complete_xy_mixer([9, 4, 6, 2], PI / 2))
    assert [(a, b) for a, b, _ in got] == [(9, 4), (6, 2), (9, 6), (4, 2), (9, 2), (4, 6)]
    assert {a for *_, a in got} == {round(-PI, 9)}


@pytest.mark.parametrize("mixer", [parity_partition_xy_mixer, complete_xy_mixer])
def test_mixers_preserve_hamming_weight(mixer):
    n = 4
    u = mixer(list(range(n)), 0.37).unitary(n)
    weight = np.array([bin(i).count("1") for i in range(2 ** n)])
    assert np.allclose(u[weight[:, None] != weight[None, :]], 0, atol=1e-12)


# ---------------------------------------------------------------- xy_mixer

@pytest.mark.parametrize("domains", [2, [[0, 1], [2, 3]]])
@pytest.mark.parametrize("mixer_type", ["PXY", "CXY"])
def test_xy_mixer_two_domains(domains, mixer_type):
    circ = xy_mixer(domains, mixer_type)([0, 1, 2, 3], PI / 2)
    assert iswap_pairs(circ) == [(0, 1, round(-PI, 9)), (2, 3, round(-PI, 9))]


def test_xy_mixer_default_type_and_single_qubit_domains():
    assert rounded(xy_mixer(None)([3, 5, 8], 0.5)) == [("RX", [q], [], (-1.0,)) for q in (3, 5, 8)]
    assert len(xy_mixer(None, "CXY")([3, 5, 8], 0.5)) == 0


def test_xy_mixer_domains_by_position():
    circ = xy_mixer([[2, 0, 1], [-1]], "CXY")([10, 11, 12, 13], 0.2)
    assert rounded(circ) == rounded(complete_xy_mixer([12, 10, 11], 0.2))
    # the one-qubit domain [-1] under CXY adds nothing


@pytest.mark.parametrize("domains", [(([0, 1], [2, 3])), True, np.int64(2), -2, 2.0])
@pytest.mark.parametrize("mixer_type", ["PXY", "XY"])
def test_xy_mixer_without_domains_is_empty(domains, mixer_type):
    assert len(xy_mixer(domains, mixer_type)([0, 1, 2, 3], 0.3)) == 0


@pytest.mark.parametrize("domains,mixer_type,qlist,exc,match", [
    (3, "PXY", [0, 1, 2, 3], ValueError, NOT_DIVISIBLE),
    (2, "XY", [0, 1, 2, 3], ValueError, BAD_TYPE),
    (2, "pxy", [0, 1, 2, 3], ValueError, BAD_TYPE),
    (None, None, [0], ValueError, BAD_TYPE),
    (0, "PXY", [0, 1], ZeroDivisionError, None),
    (2, "PXY", [], ValueError, None),  # zero-width blocks
    ([[0, 4]], "PXY", [0, 1, 2, 3], IndexError, None),
])
def test_xy_mixer_errors_when_run(domains, mixer_type, qlist, exc, match):
    fn = xy_mixer(domains, mixer_type)  # never raises itself
    with pytest.raises(exc, match=match):
        fn(qlist, 0.1)


def test_xy_mixer_reads_domains_when_run():
    domains = [[0, 1]]
    fn = xy_mixer(domains, "PXY")
    domains.append([2, 3])
    assert pairs(fn([0, 1, 2, 3], 0.1)) == [(0, 1), (2, 3)]


def test_factories_return_new_local_functions():
    f, g = xy_mixer(2), xy_mixer(2)
    assert f is not g
    assert f.__qualname__ == "xy_mixer.<locals>.mixer_circuit"
    assert init_d_state(None).__qualname__ == "init_d_state.<locals>.init_state_circuit"
    assert init_d_state(None) is not init_d_state(None)
    assert rounded(f(qlist=[0, 1], angle=0.2)) == rounded(g([0, 1], 0.2))


# ---------------------------------------------------------------- initial states

def test_init_d_state_two_dicke_domains():
    circ = init_d_state([[0, 1, 2], [3, 4, 5]], 2)(list(range(6)))
    block = lambda a, b, c: [  # noqa: E731
        ("X", [a], [], ()), ("X", [b], [], ()), ("BARRIER", [a, b, c], [], ()),
        ("RY", [c], [], (round(math.acos(-1 / 3), 9),)), ("CNOT", [c, b], [], ()),
        ("CNOT", [b, a], [], ()), ("RY", [b], [a], (round(PI / 2, 9),)), ("CNOT", [b, a], [], ()),
    ]
    assert rounded(circ) == block(0, 1, 2) + block(3, 4, 5)
    keys = [x + y for x in ("011", "101", "110") for y in ("011", "101", "110")]
    assert probs(circ, 6) == pytest.approx({k: 1 / 9 for k in keys})


def test_init_d_state_w_chains_by_count():
    circ = init_d_state(2)(list(range(6)))
    assert rounded(circ) == rounded(linear_w_state([0, 1, 2])) + rounded(linear_w_state([3, 4, 5]))
    keys = [x + y for x in ("001", "010", "100") for y in ("001", "010", "100")]
    assert probs(circ, 6) == pytest.approx({k: 1 / 9 for k in keys})


def test_init_d_state_single_qubit_domains():
    assert rounded(init_d_state(None)([0, 1, 2])) == [("X", [q], [], ()) for q in range(3)]
    assert rounded(init_d_state(None, 1.0)([0, 1])) == [("X", [0], [], ()), ("X", [1], [], ())]
    with pytest.raises(ValueError, match="^Invalid Dicke state parameter: k > n$"):
        init_d_state(None, 2)([0, 1, 2])


@pytest.mark.parametrize("domains", [([0, 1, 2], [3, 4, 5]), True, -3, np.int64(2)])
def test_init_d_state_without_domains_is_empty(domains):
    assert len(init_d_state(domains, 2)(list(range(6)))) == 0


def test_init_d_state_weight_zero_and_compress():
    assert len(init_d_state([[0, 1], [2, 3, 4]], 0)(list(range(5)))) == 0
    plain = init_d_state([[0, 1, 2, 3]], 2, False)(list(range(4)))
    assert rounded(plain) == rounded(wp.prepare_dicke_state([0, 1, 2, 3], 2, compress=False))


@pytest.mark.parametrize("domains,k,qlist,exc,match", [
    (4, 1, list(range(6)), ValueError, INIT_NOT_DIVISIBLE),
    ([[0], []], 1, [0, 1], ValueError, r"^Apply on at least one qubit\.$"),
    ([[0], []], 2, [0, 1], ValueError, "^Invalid Dicke state parameter: k > n$"),
    ([[0, 1]], 3, [0, 1], ValueError, "^Invalid Dicke state parameter: k > n$"),
    ([[0, 1]], -1, [0, 1], ValueError, "^Invalid Dicke state parameter: k > n$"),
    ([[0, 7]], 1, [0, 1], IndexError, None),
    (0, 1, [0, 1], ZeroDivisionError, None),
])
def test_init_d_state_errors_when_run(domains, k, qlist, exc, match):
    fn = init_d_state(domains, k)  # never raises itself
    with pytest.raises(exc, match=match):
        fn(qlist)


def test_init_d_state_reads_domains_when_run():
    domains = []
    fn = init_d_state(domains, 1)
    domains.append([1, 0])
    assert rounded(fn([5, 6])) == rounded(linear_w_state([6, 5]))


# ---------------------------------------------------------------- forwarders

@pytest.mark.parametrize("args", [([0, 1, 2, 3], 2), ([0, 1, 2, 3], 3, False), ([2, 5, 1], 1)])
def test_prepare_dicke_forwarder(args):
    assert rounded(prepare_dicke_state(*args)) == rounded(wp.prepare_dicke_state(*args))


@pytest.mark.parametrize("args", [([0, 1, 2],), ([3, 1], False)])
def test_linear_w_forwarder(args):
    assert rounded(linear_w_state(*args)) == rounded(wp.linear_w_state(*args))


def test_forwarders_pass_errors_and_positions(monkeypatch):
    with pytest.raises(ValueError, match="^Invalid Dicke state parameter: k > n$"):
        prepare_dicke_state([], 0)
    with pytest.raises(ValueError, match=r"^Apply on at least one qubit\.$"):
        linear_w_state([])
    calls = []
    record = lambda *a, **kw: calls.append((a, kw)) or QCircuit()  # noqa: E731
    monkeypatch.setattr(wp, "prepare_dicke_state", record)
    monkeypatch.setattr(wp, "linear_w_state", record)
    prepare_dicke_state([0, 1], k=1, compress=0)
    linear_w_state([0, 1])
    init_d_state([[0, 1]], 2, "yes")([4, 5])
    assert calls == [(([0, 1], 1, 0), {}), (([0, 1], True), {}), (([4, 5], 2, "yes"), {})]


def test_module_names():
    public = {name for name in dir(mk) if not name.startswith("_")}
    assert {"iswap", "parity_partition_xy_mixer", "complete_xy_mixer", "xy_mixer", "init_d_state",
            "prepare_dicke_state", "linear_w_state"} <= public
    assert mk.weightprep is wp
