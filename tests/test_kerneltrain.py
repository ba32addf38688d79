"""veltrix_alg.QSVM.kerneltrain: the kernel circuit, its runs and QuantumKernel_lumora."""
import os

import numpy as np
import pytest

import veltrix3.core as core
import veltrix_alg.plugin as plugin
from veltrix_alg import QSVM
from veltrix_alg.QSVM import kerneltrain as kt
from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora

from childproc import assert_quiet_import, run_child

PI = np.pi
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
# A pair whose exact kernel value is below 1e-30: 1024 shots never see the all-zero outcome.
ORTHOGONAL = ([0.3, 0.7], [2.6366776918034804, 4.93202639410522])


# ---------------------------------------------------------------- a numpy model of the circuit


def u1(t):
    return np.diag([1, np.exp(1j * t)])


def on(g, q, n):
    """A one-qubit matrix on qubit q of n (qubit 0 the least significant bit)."""
    m = np.eye(1)
    for k in reversed(range(n)):
        m = np.kron(m, g if k == q else np.eye(2))
    return m


def cnot(c, t, n):
    d = 2 ** n
    m = np.zeros((d, d))
    for i in range(d):
        m[i ^ (1 << t) if (i >> c) & 1 else i, i] = 1
    return m


def a(v):
    return (2.0 * (PI - v[0])) * (PI - v[1])


def feature_map(v, n):
    u = np.eye(2 ** n)
    for i in range(n):
        u = on(u1(2.0 * v[i]), i, n) @ on(H, i, n) @ u
    return cnot(0, 1, n) @ on(u1(a(v)), 1, n) @ cnot(0, 1, n) @ u


def model_unitary(n, x, y):
    """The whole kernel circuit: the feature map of x twice, then the inverse for y twice."""
    fx, fy = feature_map(x, n), feature_map(y, n)
    return fy.conj().T @ fy.conj().T @ fx @ fx


def exact_kernel(n, x, y):
    return abs(model_unitary(n, x, y)[0, 0]) ** 2


def table(q, n, x, y):
    """The 14 steps of the kernel circuit as (name, qubits, params) rows."""
    fwd = [r for i in range(n) for r in (("U2", [q[i]], (0.0, PI)), ("U1", [q[i]], (2.0 * x[i],)))]
    inv = [r for i in range(n) for r in (("U1", [q[i]], (-2.0 * y[i],)), ("U2", [q[i]], (0.0, PI)))]
    cx = ("CNOT", [q[0], q[1]], ())
    ay = (-2.0 * (PI - y[0])) * (PI - y[1])
    return (fwd + [cx, ("U1", [q[1]], (a(x),)), cx] + fwd + [cx, ("U1", [q[1]], (a(x),)), ("U1", [q[1]], (ay,)), cx]
            + inv + [cx, ("U1", [q[1]], (ay,)), cx] + inv)


def ops(circ):
    return [(name, list(qs), tuple(p)) for name, qs, ctrl, p in circ.ops()]


# ---------------------------------------------------------------- module contents


def test_module_binds_the_sdk_numpy_and_plugin_names():
    assert kt.np is np
    for name in ("CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"):
        assert getattr(kt, name) is getattr(core, name)
    for name in plugin.__all__ if hasattr(plugin, "__all__") else [n for n in dir(plugin) if not n.startswith("_")]:
        assert getattr(kt, name) is getattr(plugin, name)
    assert kt.__test__ == {}
    assert QSVM.QuantumKernel_lumora is QuantumKernel_lumora


def test_import_prints_and_draws_nothing():
    assert_quiet_import("veltrix_alg.QSVM.kerneltrain", "veltrix_alg.QSVM")


# ---------------------------------------------------------------- _build_circuit


@pytest.mark.parametrize("n, q, x, y", [
    (2, [0, 1], [0.3, -1.2], [2.5, 0.4]),
    (3, [0, 1, 2], [0.1, 0.2, 0.3], [1.0, -2.0, 3.5]),
    (3, [4, 2, 7, 9], [0.5, 1.5, -0.7, 99.0], [0.2, 0.9, 1.1]),  # handles in any order, extras unused
])
def test_build_circuit_follows_the_gate_table(n, q, x, y):
    c = kt._build_circuit(q, n, x, y)
    assert len(c.ops()) == 8 * n + 10
    assert ops(c) == table(q, n, x, y)


@pytest.mark.parametrize("n", [2, 3])
def test_build_circuit_unitary_matches_numpy(n):
    rng = np.random.default_rng(n)
    x, y = rng.uniform(0, 2 * PI, n), rng.uniform(0, 2 * PI, n)
    u = kt._build_circuit(list(range(n)), n, x, y).unitary(n)
    assert np.allclose(u, model_unitary(n, x, y), atol=1e-12)
    # Its all-zero amplitude is the overlap of the two feature-map states.
    zero = np.eye(2 ** n)[0]
    phi = lambda v: feature_map(v, n) @ feature_map(v, n) @ zero
    assert abs(u[0, 0]) ** 2 == pytest.approx(abs(np.vdot(phi(y), phi(x))) ** 2, abs=1e-12)


def test_equal_vectors_give_the_identity_and_extra_features_are_ignored():
    x = [0.4, 1.9, 2.2]
    assert np.allclose(kt._build_circuit([0, 1, 2], 3, x, x).unitary(3), np.eye(8), atol=1e-12)
    short = kt._build_circuit([0, 1], 2, [0.4, 1.9], [0.1, 0.2])
    longer = kt._build_circuit([0, 1], 2, [0.4, 1.9, 7.0, 8.0], [0.1, 0.2, 5.0])
    assert ops(short) == ops(longer)


def test_evaluate_reads_only_the_first_n_qbits_features():
    # As documented: 30 features with n_qbits=2 silently use two.
    x = np.random.default_rng(2).uniform(0, 3, (6, 30))
    np.random.seed(5)
    wide = QuantumKernel_lumora(n_qbits=2).evaluate(x, x[:4] + 1)
    np.random.seed(5)
    assert np.array_equal(wide, QuantumKernel_lumora(n_qbits=2).evaluate(x[:, :2], x[:4, :2] + 1))


@pytest.mark.parametrize("q, n, x, y", [
    ([0, 1], 1, [0.1, 0.2], [0.1, 0.2]),  # the entangling phase needs two qubits
    ([0], 1, [0.1], [0.1]),
    ([0, 1], 0, [], []),
    ([0, 1], -3, [0.1, 0.2], [0.1, 0.2]),
    ([0, 1], 3, [0.1, 0.2, 0.3], [0.1, 0.2, 0.3]),  # too few qubits
    ([0, 1, 2], 3, [0.1, 0.2], [0.1, 0.2, 0.3]),  # too few features
    ([0, 1, 2], 3, [0.1, 0.2, 0.3], np.array([0.1, 0.2])),
])
def test_build_circuit_index_errors(q, n, x, y):
    with pytest.raises(IndexError):
        kt._build_circuit(q, n, x, y)


def test_build_and_run_keyword_arguments():
    c = kt._build_circuit(qlist=[0, 1], n_qbits=2, weights_x=[0.1, 0.2], weights_y=[0.3, 0.4])
    assert len(c.ops()) == 26
    assert sum(kt._run_circuit(n_qbits=2, weights_x=[0.1, 0.2], weights_y=[0.3, 0.4]).values()) == 1024


# ---------------------------------------------------------------- _run_circuit


def test_run_circuit_counts_follow_the_exact_probabilities():
    n, x, y = 2, [0.1, 0.2], [1.1, 0.2]
    p = np.abs(model_unitary(n, x, y)[:, 0]) ** 2
    assert abs(p[1] - p[2]) > 0.2  # a swapped key order would show
    np.random.seed(11)
    counts = kt._run_circuit(n, x, y)
    assert sum(counts.values()) == 1024
    for key, c in counts.items():
        assert len(key) == 2 and isinstance(c, int)
        assert c / 1024 == pytest.approx(p[int(key, 2)], abs=0.07)  # key "01": qubit 0 reads 1


def test_run_circuit_equal_vectors_and_three_qubits():
    assert kt._run_circuit(3, [0.4, 1.0, 2.0], [0.4, 1.0, 2.0]) == {"000": 1024}
    counts = kt._run_circuit(3, [0.4, 1.0, 2.0], [0.3, 1.0, 2.5])
    assert all(len(k) == 3 for k in counts) and sum(counts.values()) == 1024


def test_run_circuit_is_repeatable_under_a_seed():
    np.random.seed(5)
    first = kt._run_circuit(2, [0.1, 0.2], [1.3, 2.2])
    np.random.seed(5)
    assert kt._run_circuit(2, [0.1, 0.2], [1.3, 2.2]) == first


def test_run_circuit_of_an_orthogonal_pair_never_sees_all_zero():
    x, y = ORTHOGONAL
    assert exact_kernel(2, x, y) < 1e-20
    assert "00" not in kt._run_circuit(2, x, y)


@pytest.mark.parametrize("n", [1, 0])
def test_run_circuit_too_few_qubits(n):
    with pytest.raises(IndexError):
        kt._run_circuit(n, [0.1, 0.2], [0.1, 0.2])


# ---------------------------------------------------------------- evaluate through a fake _run_circuit


class Fake:
    """Stands in for _run_circuit: records each call and answers with `answer(x, y)`."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer or (lambda x, y: {"00": 512, "11": 512})

    def __call__(self, n_qbits, x, y):
        self.calls.append((n_qbits, np.array(x, dtype=float), np.array(y, dtype=float)))
        return self.answer(x, y)

    def pairs(self, rows_x, rows_y):
        """The calls as (i, j) row indices."""
        find = lambda rows, v: next(i for i, r in enumerate(rows) if np.array_equal(r, v))
        return [(find(rows_x, x), find(rows_y, y)) for _, x, y in self.calls]


@pytest.fixture
def fake(monkeypatch):
    f = Fake()
    monkeypatch.setattr(kt, "_run_circuit", f)
    return f


X4 = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]])
Y3 = np.array([[1.0, 1.1], [1.2, 1.3], [1.4, 1.5]])


@pytest.mark.parametrize("batch", [1, 2, 3, 5, 6, 7, 100])
def test_symmetric_pairs_in_row_major_order_for_every_batch_size(fake, batch):
    fake.answer = lambda x, y: {"00": int(100 * (x[0] + y[0])), "11": 1024 - int(100 * (x[0] + y[0]))}
    k = QuantumKernel_lumora(batch_size=batch, n_qbits=2).evaluate(X4)
    assert fake.pairs(X4, X4) == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert all(n == 2 for n, _, _ in fake.calls)
    raw = np.eye(4)
    for i in range(4):
        for j in range(i + 1, 4):
            raw[i, j] = raw[j, i] = int(100 * (X4[i, 0] + X4[j, 0])) / 1024
    d, u = np.linalg.eigh(raw)
    assert np.allclose(k, u @ np.diag(np.maximum(d, 0)) @ u.T, atol=1e-12)


@pytest.mark.parametrize("batch", [1, 4, 12, 13, 1000])
def test_full_pairs_in_row_major_order_and_no_clipping(fake, batch):
    fake.answer = lambda x, y: {"00": 256, "01": 768}
    k = QuantumKernel_lumora(batch_size=batch, n_qbits=2).evaluate(X4, Y3)
    assert fake.pairs(X4, Y3) == [(i, j) for i in range(4) for j in range(3)]
    assert k.shape == (4, 3) and k.dtype == np.float64
    assert (k == 0.25).all()


def test_entry_is_the_all_zero_count_over_the_total(fake):
    fake.answer = lambda x, y: {"001": 100, "000": 300, "111": 624}
    k = QuantumKernel_lumora(n_qbits=3).evaluate([[0.1, 0.2, 0.3]], [[0.4, 0.5, 0.6], [0.7, 0.8, 0.9]])
    assert k.tolist() == [[300 / 1024, 300 / 1024]]
    assert [n for n, _, _ in fake.calls] == [3, 3]


def test_x_and_a_copy_of_x_take_the_symmetric_path(fake):
    kern = QuantumKernel_lumora(n_qbits=2)
    a = kern.evaluate(X4)
    calls = len(fake.calls)
    b = kern.evaluate(X4, X4.copy())
    assert len(fake.calls) == 2 * calls == 12
    assert np.array_equal(a, b)


def test_equal_rows_are_one_without_a_run(fake):
    x = np.array([[0.1, 0.2], [0.3, 0.4], [0.1, 0.2]])
    fake.answer = lambda x, y: {"00": 0, "11": 1024}
    k = QuantumKernel_lumora(n_qbits=2).evaluate(x)
    # (0, 2) holds equal rows: only (0, 1) and (1, 2) run.
    assert [(a.tolist(), b.tolist()) for _, a, b in fake.calls] == [([0.1, 0.2], [0.3, 0.4]), ([0.3, 0.4], [0.1, 0.2])]
    # Before clipping [[1, 0, 1], [0, 1, 0], [1, 0, 1]] is already PSD.
    assert np.allclose(k, [[1, 0, 1], [0, 1, 0], [1, 0, 1]], atol=1e-12)
    fake.calls.clear()
    k = QuantumKernel_lumora(n_qbits=2).evaluate(Y3, np.vstack([X4[:1], Y3[1:2]]))
    assert k[1, 1] == 1.0 and (1, 1) not in fake.pairs(Y3, np.vstack([X4[:1], Y3[1:2]]))
    assert len(fake.calls) == 5


@pytest.mark.parametrize("answer", [
    lambda x, y: {"11": 1024},  # the all-zero key never came up
    lambda x, y: None,
    lambda x, y: {"00": 3, "01": "many"},  # the sum fails
    lambda x, y: {"00": "3", "01": 5},
    lambda x, y: [1024],
])
def test_failed_read_out_gives_the_floor(fake, answer):
    fake.answer = answer
    k = QuantumKernel_lumora(n_qbits=2).evaluate(X4[:2], Y3[:2])
    assert (k == 0.0001).all()


@pytest.mark.parametrize("answer, shown", [
    (lambda x, y: {"00": 0, "11": 0}, "{'00': 0, '11': 0} is np.float64(nan)"),  # no shot at all: 0 / 0
    (lambda x, y: {"00": float("inf"), "11": 1}, "{'00': inf, '11': 1} is np.float64(nan)"),
])
@pytest.mark.parametrize("y, second", [(None, "x_vec row 1"), (Y3[:2], "y_vec row 0")])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_counts_that_give_no_number_name_the_replacement_and_the_pair(fake, answer, shown, y, second):
    # Before, the symmetric path ended in numpy's "Eigenvalues did not converge" and the other
    # returned NaN entries.
    fake.answer = answer
    with pytest.raises(ValueError) as e:
        QuantumKernel_lumora(n_qbits=2).evaluate(X4[:2], y)
    assert str(e.value) == ("_run_circuit returned counts that give no kernel value for x_vec row 0 and " + second +
                            ": the all-zero share of " + shown + " (counts must be finite and sum to a positive number)")


@pytest.mark.parametrize("call, text", [
    # Finite features whose rotation angles overflow: the row and feature are named.
    (lambda: QuantumKernel_lumora(n_qbits=2).evaluate(np.array([[0.1, 0.2], [1e308, 0.3]])),
     r"^x_vec row 1 feature 0 is 1e\+308: its rotation angle 2 \* v is not finite"),
    (lambda: QuantumKernel_lumora(n_qbits=2).evaluate(X4, np.array([[0.1, 0.2], [1e200, 1e200]])),
     r"^y_vec row 1 features 0 and 1 are 1e\+200 and 1e\+200: the entangling angle "),
    (lambda: kt._run_circuit(2, [0.1, 0.2], [0.3, -1e308]), r"^weights_y feature 1 is -1e\+308: its rotation angle"),
    (lambda: kt._build_circuit([0, 1], 2, [1e200, 1e200], [0.1, 0.2]), r"^weights_x features 0 and 1 are 1e\+200"),
])
def test_angles_that_overflow_name_their_input(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_more_qubits_than_features_names_both():
    with pytest.raises(IndexError, match=r"^n_qbits is 3 but the samples have 2 features: the kernel circuit reads"):
        QuantumKernel_lumora(n_qbits=3).evaluate(X4)


def test_read_out_guard_lets_keyboard_interrupt_through(fake):
    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    fake.answer = lambda x, y: Interrupting()
    with pytest.raises(KeyboardInterrupt):
        QuantumKernel_lumora(n_qbits=2).evaluate(X4[:2], Y3[:2])


def test_errors_of_the_run_itself_reach_the_caller(fake):
    def fail(x, y):
        raise RuntimeError("simulator down")

    fake.answer = fail
    with pytest.raises(RuntimeError, match="simulator down"):
        QuantumKernel_lumora(n_qbits=2).evaluate(X4)


@pytest.mark.parametrize("size", [2, 3, 6])
def test_psd_kernel_with_repeated_eigenvalues_comes_back_unchanged(fake, size):
    # Every off-diagonal entry at the floor: eigenvalues 1 - 0.0001 (size - 1 times) and one more.
    fake.answer = lambda x, y: {"01": 1024}
    x = np.arange(2 * size, dtype=float).reshape(size, 2) / 10
    k = QuantumKernel_lumora(n_qbits=2).evaluate(x)
    expected = np.full((size, size), 0.0001) + (1 - 0.0001) * np.eye(size)
    assert k.dtype == np.float64 and not np.iscomplexobj(k)
    assert np.allclose(k, expected, rtol=0, atol=1e-12)


def test_negative_eigenvalues_are_clipped_to_a_real_psd_matrix(fake):
    # [[1, .9, 0], [.9, 1, .9], [0, .9, 1]] has the eigenvalue 1 - 0.9 * sqrt(2) < 0.
    x = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    count = {1.0: 922, 2.0: 0}
    fake.answer = lambda a, b: {"00": count[abs(a[0] - b[0])], "11": 1024 - count[abs(a[0] - b[0])]}
    k = QuantumKernel_lumora(n_qbits=2).evaluate(x)
    c = 922 / 1024
    raw = np.array([[1, c, 0], [c, 1, c], [0, c, 1]])
    d, u = np.linalg.eigh(raw)
    assert d.min() < 0
    assert k.dtype == np.float64
    assert np.allclose(k, u @ np.diag(np.maximum(d, 0)) @ u.T, atol=1e-12)
    assert np.array_equal(k, k.T) and np.linalg.eigvalsh(k).min() > -1e-12


@pytest.mark.parametrize("seed", range(4))
def test_clipped_kernel_is_exactly_symmetric(fake, seed):
    # Entries from a hash of the pair: a symmetric matrix far from PSD, so the clip applies,
    # and the product that clips it is symmetric only up to the last place.
    x = np.random.default_rng(seed).uniform(0, 3, (16, 2))
    count = lambda a, b: int(abs(np.sin(1e3 * (a @ b))) * 1024)
    fake.answer = lambda a, b: {"00": count(a, b), "11": 1024 - count(a, b)}
    k = QuantumKernel_lumora(n_qbits=2).evaluate(x)
    raw = np.array([[1.0 if i == j else count(x[i], x[j]) / 1024 for j in range(16)] for i in range(16)])
    d, u = np.linalg.eigh(raw)
    assert d.min() < -0.1
    assert np.array_equal(k, k.T)
    assert np.allclose(k, u @ np.diag(np.maximum(d, 0)) @ u.T, atol=1e-12)


@pytest.mark.parametrize("batch", [0, -1, -100, -10 ** 30])
def test_batch_size_below_one_is_refused_before_any_run(fake, batch):
    kern = QuantumKernel_lumora(n_qbits=2)
    kern._batch_size = batch  # reassigned after construction
    with pytest.raises(ValueError, match=f"^_batch_size must be a positive integer, got {batch}$"):
        kern.evaluate(X4)
    with pytest.raises(ValueError, match=f"^batch_size must be a positive integer, got {batch}$"):
        QuantumKernel_lumora(batch_size=batch, n_qbits=2)
    assert fake.calls == []


def test_non_integer_batch_size_before_any_run(fake):
    kern = QuantumKernel_lumora(n_qbits=2)
    kern._batch_size = 2.0
    with pytest.raises(TypeError):
        kern.evaluate(X4)
    assert fake.calls == []


@pytest.mark.parametrize("n_qbits", [None, 2.0, "2", [2]])
def test_non_integer_n_qbits_is_a_type_error_before_any_run(fake, n_qbits):
    with pytest.raises(TypeError, match="can't multiply sequence by non-int"):
        QuantumKernel_lumora(n_qbits=n_qbits).evaluate(X4)
    assert fake.calls == []


def test_n_qbits_is_passed_unchanged_to_the_runs(fake):
    QuantumKernel_lumora(n_qbits=np.int64(2)).evaluate(X4[:2])
    assert type(fake.calls[0][0]) is np.int64


def test_shape_messages():
    kern = QuantumKernel_lumora(n_qbits=2)
    cube = np.zeros((2, 2, 2))
    with pytest.raises(ValueError, match=r"^x_vec must be a 1D or 2D array$"):
        kern.evaluate(cube, cube)
    with pytest.raises(ValueError, match=r"^y_vec must be a 1D or 2D array$"):
        kern.evaluate(X4, cube)
    with pytest.raises(ValueError) as e:
        kern.evaluate(np.zeros((3, 2)), np.zeros((4, 3)))
    assert str(e.value) == ("x_vec and y_vec have incompatible dimensions.\n"
                            "x_vec has 2 dimensions, but y_vec has 3.")


def test_one_dimensional_input_is_one_sample(fake):
    kern = QuantumKernel_lumora(n_qbits=2)
    assert kern.evaluate([0.3, 0.4]).tolist() == [[1.0]]
    k = kern.evaluate([0.3, 0.4], Y3)
    assert k.shape == (1, 3)
    assert kern.evaluate(np.zeros((0, 2))).shape == (0, 0)
    assert kern.evaluate(np.zeros((0, 2)), Y3).shape == (0, 3)


@pytest.mark.parametrize("bad", [True, False, None, 1.0, "100", np.int64(100)])
def test_batch_size_must_be_exactly_int(bad):
    with pytest.raises(TypeError, match='batch_size.*int.*' + type(bad).__name__):
        QuantumKernel_lumora(batch_size=bad)


def test_int_subclass_batch_size_says_subclasses_are_rejected():
    class Count(int):
        pass

    for bad in (Count(5), True):
        with pytest.raises(TypeError, match="subclasses of built-in types are rejected"):
            QuantumKernel_lumora(bad, 2)


def test_constructor_defaults_and_attributes():
    kern = QuantumKernel_lumora()
    assert kern._batch_size == 100 and kern._n_qbits is None
    kern = QuantumKernel_lumora(7, n_qbits="anything")
    assert (kern._batch_size, kern._n_qbits) == (7, "anything")


# ---------------------------------------------------------------- evaluate through real runs


def test_real_runs_estimate_the_exact_kernel():
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0, PI, (6, 2)), rng.uniform(0, PI, (5, 2))
    np.random.seed(0)
    k = QuantumKernel_lumora(n_qbits=2).evaluate(x, y)
    exact = np.array([[exact_kernel(2, a, b) for b in y] for a in x])
    assert np.abs(k - exact).max() < 0.07
    assert np.all(np.isclose(k * 1024, np.round(k * 1024)) | (k == 0.0001))


def test_real_run_of_an_orthogonal_pair_gives_the_floor():
    x, y = ORTHOGONAL
    k = QuantumKernel_lumora(n_qbits=2).evaluate([x], [y, x])
    assert k.tolist() == [[0.0001, 1.0]]


def test_native_runs_equal_one_run_circuit_call_per_pair(monkeypatch):
    x = np.random.default_rng(2).uniform(0, PI, (7, 3))
    kern = QuantumKernel_lumora(batch_size=4, n_qbits=3)
    np.random.seed(21)
    native = kern.evaluate(x), kern.evaluate(x[:3], x)
    after = np.random.get_state()[1].copy()
    own = kt._run_circuit
    monkeypatch.setattr(kt, "_run_circuit", lambda n, a, b: own(n, a, b))
    np.random.seed(21)
    by_call = kern.evaluate(x), kern.evaluate(x[:3], x)
    assert np.array_equal(native[0], by_call[0]) and np.array_equal(native[1], by_call[1])
    assert np.array_equal(np.random.get_state()[1], after)  # the same draws from the generator


REPEAT = """
    import hashlib, numpy as np
    from veltrix_alg.QSVM import QuantumKernel_lumora
    x = np.random.default_rng(3).uniform(0, np.pi, (40, 2))
    out = []
    for batch in (1, 7, 1000):
        np.random.seed(9)
        kern = QuantumKernel_lumora(batch_size=batch, n_qbits=2)
        out.append(hashlib.sha1(kern.evaluate(x).tobytes() + kern.evaluate(x[:5], x).tobytes()).hexdigest())
    print(" ".join(out))
"""


def test_seeded_matrix_is_the_same_for_every_batch_size_and_thread_count():
    digests = set()
    for threads in ("1", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        digests.update(run_child(REPEAT, env=env).stdout.split())
    assert len(digests) == 1


def test_svc_on_iris_setosa_versicolor():
    from sklearn.datasets import load_iris
    from sklearn.model_selection import train_test_split
    from sklearn.preprocessing import MinMaxScaler
    from sklearn.svm import SVC

    data = load_iris()
    keep = data.target < 2
    x = MinMaxScaler().fit_transform(data.data[keep][:, 2:4])
    x_train, x_test, y_train, y_test = train_test_split(x, data.target[keep], test_size=0.3, random_state=0,
                                                        stratify=data.target[keep])
    np.random.seed(0)
    kern = QuantumKernel_lumora(n_qbits=2)
    svc = SVC(kernel=kern.evaluate).fit(x_train, y_train)
    assert svc.score(x_test, y_test) >= 0.9
    assert kern.evaluate(x_vec=x_train).shape == (70, 70)
    assert kern.evaluate(x_vec=x_test, y_vec=x_train).shape == (30, 70)


# ---------------------------------------------------------------- hostile input, in a child interpreter

HOSTILE = """
    import numpy as np
    from childproc import clear
    from veltrix_alg.QSVM import kerneltrain as kt
    from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora as K

    x = np.array([[0.1, 0.2], [0.3, 0.4]])
    for bad in (np.nan, np.inf, -np.inf, 1e308, -1e308):
        e = clear(K(n_qbits=2).evaluate, [[0.1, bad], [0.3, 0.4]])
        assert isinstance(e, ValueError), (bad, e)
        e = clear(K(n_qbits=2).evaluate, x, [[0.1, 0.2], [bad, 0.4]])
        assert isinstance(e, ValueError), (bad, e)
    for bad in ([["a", "b"], ["c", "d"]], [[1j, 2j], [0, 1]], [[None, 1], [2, 3]], [[object(), 1.0], [2, 3]],
                [[[1, 2], [3]], [[1, 2], [3]]], np.array(1.0)):
        assert clear(K(n_qbits=2).evaluate, bad) is not None, bad
        if not isinstance(bad, np.ndarray):
            assert clear(K(n_qbits=2).evaluate, x[:1], bad) is not None, bad
    for n in (10 ** 30, -10 ** 30, -1, 1, 3, True):
        assert isinstance(clear(K(n_qbits=n).evaluate, x), IndexError), n
    assert isinstance(clear(K(n_qbits=41).evaluate, np.ones((2, 41)) * np.arange(2)[:, None]), MemoryError)
    assert isinstance(clear(K(batch_size=10 ** 30, n_qbits=2).evaluate, x), type(None))
    assert isinstance(clear(K, 10 ** 30 * 1.0), TypeError)
    # Huge sizes: refused, never attempted.
    assert isinstance(clear(K(n_qbits=2).evaluate, np.zeros((10 ** 7, 2)), np.ones((10 ** 7, 2))), MemoryError)
    for bad in (None, 1.5, "x", [1], [0.1], object()):
        assert clear(kt._build_circuit, [0, 1], 2, bad, [0.1, 0.2]) is not None, bad
        assert clear(kt._build_circuit, bad, 2, [0.1, 0.2], [0.1, 0.2]) is not None, bad
        assert clear(kt._run_circuit, bad, [0.1, 0.2], [0.1, 0.2]) is not None, bad
    assert isinstance(clear(kt._build_circuit, [0, 0], 2, [0.1, 0.2], [0.1, 0.2]), ValueError)
    assert isinstance(clear(kt._run_circuit, 10 ** 6, [0.1] * 10, [0.1] * 10), (IndexError, MemoryError))

    # Hostile replacements of _run_circuit: the inputs they receive are views of the caller's
    # data; changing them does not change what is queued.
    def mutate(n, a, b):
        a[...] = np.nan
        return {"00": 1}
    kt._run_circuit = mutate
    m = K(n_qbits=2).evaluate(np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]))
    assert m.shape == (3, 3)
    del kt._run_circuit
    assert isinstance(clear(K(n_qbits=2).evaluate, x), NameError)
    print("ok")
"""


def test_hostile_input_in_a_child_interpreter():
    assert run_child(HOSTILE).stdout.strip() == "ok"
