"""veltrix_alg.Singvar: variational SVD, checked against numpy transcriptions of the encoded
matrix U0 M U1^T / |M| and against numpy.linalg.svd."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from veltrix3.core import QCircuit, QProg
from veltrix_alg import Singvar
from veltrix_alg.Singvar import SVD

from memory_limits import UNDER_ASAN, memory_error_in_child

HERE = os.path.dirname(os.path.abspath(__file__))
TWO_DIM = "please input data with 2 dimension !"
DEPTH = "please input integer number in 2~10 !"


# ---------------------------------------------------------------- numpy transcription

def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]])


def on_qubit(g, j, n):
    """g on qubit j of n (qubit 0 the least significant bit)."""
    return np.kron(np.kron(np.eye(2 ** (n - 1 - j)), g), np.eye(2 ** j))


def cx(c, t, n):
    u = np.zeros((2 ** n, 2 ** n))
    for k in range(2 ** n):
        u[k ^ (1 << t) if (k >> c) & 1 else k, k] = 1
    return u


def register_unitary(n, angles, depth):
    u = np.eye(2 ** n)
    for i in range(depth):
        for j in range(n):
            u = on_qubit(ry(angles[j + n * i]), j, n) @ u
        for j in range(n - 1):
            u = cx(j, j + 1, n) @ u
    return u


def encoded(matrix, depth, par):
    """(A, U0, U1): A = U0 M U1^T / |M|, M the padded matrix; A[r][c] for row r, column c."""
    m = np.asarray(matrix, dtype=float)
    q0 = max(1, int(np.ceil(np.log2(m.shape[0]))))
    q1 = max(1, int(np.ceil(np.log2(m.shape[1]))))
    mp = np.zeros((2 ** q0, 2 ** q1))
    mp[:m.shape[0], :m.shape[1]] = m
    u0 = register_unitary(q0, par[:q0 * depth], depth)
    u1 = register_unitary(q1, par[q0 * depth:(q0 + q1) * depth], depth)
    return u0 @ mp @ u1.T / np.linalg.norm(m), u0, u1


@pytest.fixture
def rng():
    return np.random.default_rng(11)


# ---------------------------------------------------------------- constructor

@pytest.mark.parametrize("args, kwargs, exc, msg", [
    ((), {}, TypeError, TWO_DIM),
    (([1, 2, 3],), {}, TypeError, TWO_DIM),
    ((np.ones((2, 2, 2)),), {}, TypeError, TWO_DIM),
    (([1, 2, 3],), {"depth": 1}, TypeError, TWO_DIM),       # the shape is tested first
    (([[1, 2], [3, 4]],), {"depth": 1}, ValueError, DEPTH),
    (([[1, 2], [3, 4]],), {"depth": 11}, ValueError, DEPTH),
    (([[1, 2], [3, 4]],), {"depth": "8"}, ValueError, DEPTH),
    (([[1, 2], [3, 4]],), {"depth": 8.5}, ValueError, DEPTH),
    (([[1j, 2], [3, 4]],), {"depth": 1}, ValueError, DEPTH),  # depth before the element type
    (([[1j, 2], [3, 4]],), {}, TypeError, "complex"),
    (([["a", "b"], ["c", "d"]],), {}, TypeError, "real numbers"),
    (([[None, 1], [2, 3]],), {}, TypeError, "real numbers"),
    ((np.zeros((3, 3)),), {}, ValueError, "zero"),
    ((np.zeros((0, 3)),), {}, ValueError, "empty"),
    (([[np.nan, 1], [2, 3]],), {}, ValueError, "finite"),
    (([[np.inf, 1], [2, 3]],), {}, ValueError, "finite"),
])
def test_constructor_errors(args, kwargs, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)) as info:
        SVD(*args, **kwargs)
    assert type(info.value) is exc


@pytest.mark.parametrize("depth", [2, 10, 2.0, np.int64(5)])
def test_accepted_depths(depth):
    s = SVD([[1, 2], [3, 4]], depth=depth)
    assert s.iter_depth == depth and len(s.parameter) == 2 * depth


@pytest.mark.parametrize("shape, q0, q1", [((3, 5), 2, 3), ((5, 3), 3, 2), ((4, 4), 2, 2),
                                           ((1, 2), 1, 1), ((2, 1), 1, 1), ((1, 1), 1, 1),
                                           ((1, 5), 1, 3)])
def test_attributes(shape, q0, q1, rng):
    m = rng.normal(size=shape)
    s = SVD(matrix_in=m, depth=3)
    assert (s.q0, s.q1, s.iter_depth) == (q0, q1, 3)
    assert np.array_equal(s.matrix, m) and s.matrix is not m
    assert s.q_matrix.shape == (2 ** q0, 2 ** q1)
    assert np.array_equal(s.q_matrix[:shape[0], :shape[1]], m)
    assert not s.q_matrix[shape[0]:].any() and not s.q_matrix[:, shape[1]:].any()
    assert s.normal_value == pytest.approx(np.linalg.norm(m), rel=1e-14)
    assert isinstance(s.normal_value, float)
    assert s.parameter.shape == ((q0 + q1) * 3,)
    assert ((0 <= s.parameter) & (s.parameter < np.pi / 2)).all()


def test_one_row_gets_a_one_qubit_register():
    s = SVD([[3, 4]], depth=2)
    assert (s.q0, s.q1) == (1, 1)
    assert np.array_equal(s.q_matrix, [[3, 4], [0, 0]])


def test_start_angles_come_from_numpys_global_generator():
    np.random.seed(123)
    s = SVD(np.ones((3, 5)), depth=4)
    np.random.seed(123)
    assert np.array_equal(s.parameter, 0.5 * np.pi * np.random.random(20))


def test_attributes_are_fixed():
    s = SVD([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(ValueError):
        s.parameter[0] = 1.0
    with pytest.raises(AttributeError):
        s.iter_depth = 3


def test_integer_and_boolean_matrices_keep_their_dtype():
    s = SVD([[1, 2, 3]])
    assert s.matrix.dtype.kind == "i" and s.q_matrix.dtype.kind == "i"
    assert s.normal_value == pytest.approx(np.sqrt(14))
    assert SVD([[True, False], [False, True]]).normal_value == pytest.approx(np.sqrt(2))


# ---------------------------------------------------------------- cir

def test_cir_gate_list():
    s = SVD(np.ones((2, 2)), depth=2)
    c = s.cir(qlist=[4, 6, 5], para=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 9.9])
    assert isinstance(c, QCircuit)
    assert c.ops() == [
        ("RY", [4], [], (0.1,)), ("RY", [6], [], (0.2,)), ("RY", [5], [], (0.3,)),
        ("X", [6], [4], ()), ("X", [5], [6], ()),
        ("RY", [4], [], (0.4,)), ("RY", [6], [], (0.5,)), ("RY", [5], [], (0.6,)),
        ("X", [6], [4], ()), ("X", [5], [6], ()),
    ]
    assert [op[0] for op in s.cir([3], [1, 2]).ops()] == ["RY", "RY"]
    assert len(s.cir([], [])) == 0


@pytest.mark.parametrize("n", [1, 2, 3])
def test_cir_unitary(n, rng):
    s = SVD(np.ones((2, 2)), depth=3)
    par = rng.uniform(-3, 3, n * 3)
    assert np.allclose(s.cir(list(range(n)), par).unitary(n), register_unitary(n, par, 3), atol=1e-12)


def test_cir_short_angle_vector_raises_index_error():
    s = SVD(np.ones((2, 2)), depth=3)
    with pytest.raises(IndexError):
        s.cir([0, 1], np.zeros(5))


# ---------------------------------------------------------------- loss, return_diag, max_eig

@pytest.mark.parametrize("shape", [(3, 5), (5, 3), (1, 3), (4, 4)])
def test_against_numpy(shape, rng):
    depth = 3
    m = rng.normal(size=shape)
    s = SVD(m, depth=depth)
    par = rng.uniform(-np.pi, np.pi, (s.q0 + s.q1) * depth)
    a, u0, u1 = encoded(m, depth, par)
    assert s.loss(par) == pytest.approx(1 - np.sum(np.diagonal(a) ** 2), abs=1e-12)
    phase, index = s.loss(par, return_type=False)
    assert phase.shape == (2 ** s.q1, 2 ** s.q0)
    assert np.allclose(phase, a.T, atol=1e-12)
    assert index == np.argmax(abs(phase))
    assert np.allclose(s.return_diag(par), np.abs(s.normal_value * a.T), atol=1e-12)
    for k in range(2 ** s.q0 + 3):
        assert np.allclose(s.max_eig('0', par, k), u0[k % 2 ** s.q0], atol=1e-12)
        assert np.allclose(s.max_eig('1', par, k), u1[k % 2 ** s.q0 % 2 ** s.q1], atol=1e-12)


def test_extra_angles_are_ignored_and_lists_accepted(rng):
    s = SVD(rng.normal(size=(3, 5)), depth=2)
    par = rng.uniform(0, 1, 10)
    assert s.loss(list(par) + [7.0, 8.0]) == s.loss(par)


def test_diagonal_matrix_at_zero_angles():
    s = SVD([[3, 0], [0, 4]], depth=2)
    z = np.zeros(4)
    assert abs(s.loss(z)) < 1e-14
    assert np.allclose(s.return_diag(z), [[3, 0], [0, 4]], atol=1e-14)
    assert np.allclose(s.max_eig('0', z, 1), [0, 1])
    assert np.allclose(s.max_eig('1', z, 0), [1, 0])
    assert np.allclose(s.max_eig(return_mat='1', par=z, max_index=3), [0, 1])


@pytest.mark.parametrize("return_mat", [0, 1, "2", None, b"0"])
def test_max_eig_other_return_mat_gives_none(return_mat):
    assert SVD([[3, 0], [0, 4]], depth=2).max_eig(return_mat, np.zeros(4), 0) is None


def test_max_eig_without_par_raises_type_error():
    s = SVD([[3, 0], [0, 4]], depth=2)
    for mat in ("0", "1"):
        with pytest.raises(TypeError, match="par"):
            s.max_eig(mat)


def test_max_eig_reads_only_the_chosen_registers_angles():
    s = SVD(np.eye(2, 4), depth=2)  # q0 = 1, q1 = 2: par holds 2 + 4 angles
    assert np.allclose(s.max_eig('0', np.zeros(2), 1), [0, 1])
    assert np.allclose(s.max_eig('1', np.zeros(6), 1), [0, 1, 0, 0])
    with pytest.raises(IndexError):
        s.max_eig('1', np.zeros(5), 1)
    with pytest.raises(IndexError):
        s.max_eig('0', np.zeros(1), 1)


@pytest.mark.parametrize("index, exc", [(1.0, ValueError), ("x", TypeError), (None, TypeError)])
def test_max_eig_index_errors(index, exc):
    with pytest.raises(exc):
        SVD([[3, 0], [0, 4]], depth=2).max_eig('0', np.zeros(4), index)


@pytest.mark.parametrize("bad, exc", [(None, TypeError), (np.zeros(1), IndexError),
                                      ([1j] * 4, TypeError), ([np.nan] * 4, ValueError),
                                      (np.zeros((2, 2)), ValueError), ("abcd", ValueError)])
def test_bad_angle_vectors(bad, exc):
    s = SVD([[3, 0], [0, 4]], depth=2)
    for call in (s.loss, s.return_diag, lambda p: s.max_eig('0', p, 0)):
        with pytest.raises(exc):
            call(bad)


# ---------------------------------------------------------------- training

@pytest.mark.parametrize("matrix", [
    [[3, 4]],
    [[1.0, 2.0], [3.0, 4.0]],
    [[2.0, 0.5, 0.1], [0.3, 1.0, 0.2], [0.4, 0.1, 3.0]],
    "random4",
])
def test_training_finds_the_singular_values(matrix):
    np.random.seed(5)
    m = np.random.random((4, 4)) if isinstance(matrix, str) else np.array(matrix, dtype=float)
    s = SVD(matrix_in=m, depth=8)
    start = s.parameter.copy()
    par = s.Singvar_min()
    assert np.array_equal(s.parameter, start)
    assert par.shape == start.shape
    assert s.loss(par) < 1e-6
    k = min(m.shape)
    values = np.diagonal(s.return_diag(par))
    assert np.allclose(np.sort(values)[::-1][:k], np.linalg.svd(m)[1], atol=1e-3 * np.linalg.norm(m))
    # The vectors of the largest value are the first singular vectors, up to sign.
    top = int(np.argmax(values))
    u, _, vt = np.linalg.svd(m)
    left = SVD(m, depth=8).max_eig('0', par, top)[:m.shape[0]]
    right = SVD(m, depth=8).max_eig('1', par, top)[:m.shape[1]]
    assert abs(abs(left @ u[:, 0]) - 1) < 1e-3 and abs(abs(right @ vt[0]) - 1) < 1e-3


def test_training_twice_starts_from_the_same_angles():
    np.random.seed(2)
    s = SVD(np.random.random((2, 4)), depth=3)
    assert np.array_equal(s.Singvar_min(), s.Singvar_min())


# ---------------------------------------------------------------- module

def test_module_names():
    from veltrix_alg.Singvar import Singvar as mod
    import veltrix3.core as core
    import scipy.optimize
    assert Singvar.SVD is SVD
    assert mod.np is np and mod.minimize is scipy.optimize.minimize
    for name in ("CPUQVM", "QCircuit", "QProg", "RY", "X", "Encode"):
        assert getattr(mod, name) is getattr(core, name)
    assert mod.StateVector.__name__ == "StateVector"
    assert callable(mod.parse_quantum_result_list)
    assert "Example" in SVD.__doc__ and "Singvar_min" in SVD.__doc__


HOSTILE = r"""
import numpy as np
from veltrix_alg.Singvar import SVD

class Weird:
    def __eq__(self, other): raise RuntimeError("eq")
    def __index__(self): raise RuntimeError("index")
    def __len__(self): raise RuntimeError("len")
    def __iter__(self): raise RuntimeError("iter")
    def __bool__(self): raise RuntimeError("bool")
    def __array__(self, *a, **k): raise RuntimeError("array")

ok = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
s = SVD([[1.0, 2.0], [3.0, 4.0]], depth=2)
z = np.zeros(4)
calls = [
    lambda: SVD(Weird()), lambda: SVD([[1, 2]], depth=Weird()), lambda: SVD([[1, 2]], depth=None),
    lambda: SVD(np.full((2, 2), 1e308)), lambda: SVD(np.array([[1, 2]], dtype=object)),
    lambda: SVD([[1, "x"]]), lambda: SVD(np.zeros((2, 0))), lambda: SVD([[2 ** 80, 1]]),
    lambda: s.loss(Weird()), lambda: s.loss(z, Weird()), lambda: s.loss(z, return_type=None),
    lambda: s.loss(np.full(4, np.inf)), lambda: s.loss(np.full(4, 1e300)),
    lambda: s.cir(Weird(), z), lambda: s.cir([0, 0], z), lambda: s.cir([-1], z), lambda: s.cir([2 ** 40], z),
    lambda: s.cir(5, z), lambda: s.cir([0], Weird()),
    lambda: s.max_eig(Weird(), z, 0), lambda: s.max_eig('0', z, Weird()), lambda: s.max_eig('0', z, 10 ** 30),
    lambda: s.max_eig('0', z, -7), lambda: s.return_diag([]),
]
for call in calls:
    try:
        call()
    except ok as e:
        assert str(e), repr(e)
big = SVD(np.full((3, 3), 1e300))
assert np.isfinite(big.normal_value) and np.isfinite(big.loss(np.zeros((big.q0 + big.q1) * big.iter_depth)))
print("done")
"""


def test_hostile_input_in_child_interpreter():
    proc = subprocess.run([sys.executable, "-c", HOSTILE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "done", proc.stdout[-3000:] + proc.stderr[-3000:]


def test_imports_silently():
    code = "import veltrix_alg.Singvar.Singvar; from veltrix_alg import Singvar; Singvar.SVD"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == "", proc.stderr

@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
def test_matrix_whose_evaluations_could_not_be_held_is_refused_at_construction():
    # 21 qubits: the 32 MiB state fits in the limit, the object and one evaluation do not.
    setup = """
        import numpy as np
        from veltrix_alg.Singvar import SVD
        m = np.ones((1, 1 << 20))
        """
    assert "qubits" in memory_error_in_child(setup, "SVD(m, 2).loss(np.zeros(42))", 100 << 20)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
def test_register_circuit_beyond_memory_is_refused_before_it_is_built():
    setup = """
        import numpy as np
        from veltrix_alg.Singvar import SVD
        s = SVD([[3, 0], [0, 4]], depth=10)
        qubits, angles = list(range(10 ** 6)), np.zeros(10 ** 7)
        """
    assert "a register circuit of 1000000 qubits" in memory_error_in_child(setup, "s.cir(qubits, angles)", 512 << 20)
