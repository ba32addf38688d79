"""veltrix_alg.Regkern: the fidelity kernel, Quantum_SVR and the demonstration."""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as pyplot
import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

import veltrix3.core as core
import veltrix_alg.plugin as plugin
from veltrix_alg import Regkern
from veltrix_alg.Regkern import Regkern as rk
from veltrix_alg.Regkern.Regkern import Quantum_SVR

from childproc import assert_quiet_import, run_child

PI = np.pi
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
CZ = np.diag([1, 1, 1, -1])


def rx(t):
    return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])


def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])


def layer(gates):
    """One gate per qubit, gates[0] on qubit 0 (the least significant bit)."""
    m = np.eye(1)
    for g in reversed(gates):
        m = np.kron(m, g)
    return m


def cz(n):
    d = np.ones(2 ** n)
    d[[i for i in range(2 ** n) if i & 3 == 3]] = -1
    return np.diag(d)


def encoding(cs, n):
    return (layer([rx(cs[n - 1 - i]) for i in range(n)]) @ cz(n) @ layer([ry(cs[i]) for i in range(n)])
            @ layer([H] * n))


def fidelity(x, y):
    zero = np.eye(4)[0]
    return abs(np.vdot(encoding(y, 2) @ zero, encoding(x, 2) @ zero)) ** 2


def numpy_kernel(X, Y):
    return np.array([[fidelity(a, b) for b in Y] for a in X]).reshape(len(X), len(Y))


def ops(circ):
    return [(name, list(qs), tuple(round(p, 12) for p in ps)) for name, qs, ctrl, ps in circ.ops()]


@pytest.fixture
def svr():
    x = np.random.default_rng(4).uniform(0, 10, (12, 2))
    return Quantum_SVR(x, 2 * np.sin(x[:, 0]) + 1.5 * np.cos(x[:, 1]))


# ---------------------------------------------------------------- module contents


def test_module_binds_the_sdk_numpy_sklearn_pyplot_and_plugin_names():
    for name in ("CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"):
        assert getattr(rk, name) is getattr(core, name)
    assert rk.np is np and rk.plt is pyplot
    assert rk.StandardScaler is StandardScaler and rk.SVR is SVR and rk.PCA is PCA
    names = getattr(plugin, "__all__", [n for n in dir(plugin) if not n.startswith("_")])
    for name in names:
        assert getattr(rk, name) is getattr(plugin, name)
    assert Regkern.Quantum_SVR is Quantum_SVR


def test_import_prints_draws_and_samples_nothing():
    assert_quiet_import("veltrix_alg.Regkern", "veltrix_alg.Regkern.Regkern",
                        then="import matplotlib.pyplot as plt\nassert plt.get_fignums() == []\n")


# ---------------------------------------------------------------- cir_real


def test_cir_real_two_qubits_gate_table():
    a, b = 0.7, -1.3
    expected = [("H", [0], ()), ("H", [1], ()), ("RY", [0], (a,)), ("RY", [1], (b,)), ("CZ", [0, 1], ()),
                ("RX", [0], (b,)), ("RX", [1], (a,))]
    assert ops(Quantum_SVR.cir_real([0, 1], [a, b])) == expected


def test_cir_real_three_qubits_and_extra_angles():
    a, b, c = 0.1, 0.2, 0.3
    assert ops(Quantum_SVR.cir_real([5, 2, 7], [a, b, c])) == [
        ("H", [5], ()), ("H", [2], ()), ("H", [7], ()), ("RY", [5], (a,)), ("RY", [2], (b,)), ("RY", [7], (c,)),
        ("CZ", [5, 2], ()), ("RX", [5], (c,)), ("RX", [2], (b,)), ("RX", [7], (a,))]
    assert ops(Quantum_SVR.cir_real([0, 1], [a, b, c])) == ops(Quantum_SVR.cir_real([0, 1], [a, b]))


def test_cir_real_is_static_and_its_unitary_matches_numpy(svr):
    cs = [0.4, -2.1, 1.7]
    assert ops(svr.cir_real(qb=[0, 1, 2], cs=cs)) == ops(Quantum_SVR.cir_real([0, 1, 2], cs))
    for n in (2, 3):
        u = Quantum_SVR.cir_real(list(range(n)), cs).unitary(n)
        assert np.allclose(u, encoding(cs, n), atol=1e-12)


@pytest.mark.parametrize("qb, cs", [([0], [0.1, 0.2]), ([], []), ([0, 1], [0.1]), ([0, 1, 2], [0.1, 0.2])])
def test_cir_real_index_errors(qb, cs):
    with pytest.raises(IndexError):
        Quantum_SVR.cir_real(qb, cs)


# ---------------------------------------------------------------- dist and k_kernel


@pytest.mark.parametrize("x, y, value", [
    ([0, 0], [PI / 2, 0], 0.5),
    ([0, 0], [1, 0], 0.645963),
    ([1.0, 2.0], [0.5, -0.3], 0.325731),
    ([0, 0], [PI, 0], 1.0),
    ([0.3, 2.2], [0.3, 2.2], 1.0),
])
def test_dist_values(svr, x, y, value):
    assert svr.dist(x, y) == pytest.approx(value, abs=1e-6)
    assert svr.dist(y, x) == pytest.approx(value, abs=1e-6)
    assert svr.dist(x, y) == pytest.approx(fidelity(x, y), abs=1e-12)


def test_dist_ignores_entries_beyond_two_and_stays_in_range(svr):
    rng = np.random.default_rng(0)
    for _ in range(20):
        x, y = rng.uniform(-5, 5, 4), rng.uniform(-5, 5, 3)
        v = svr.dist(x, y)
        assert 0 <= v <= 1 + 1e-12
        assert v == pytest.approx(svr.dist(x[:2], y[:2]), abs=1e-15)


def test_dist_reads_through_the_plugin_parser(svr, monkeypatch):
    seen = []
    parse = rk.parse_quantum_result_dict

    def spy(probabilities, qubits, select_max=-1):
        seen.append((dict(probabilities), list(qubits), select_max))
        return parse(probabilities, qubits, select_max=select_max)

    monkeypatch.setattr(rk, "parse_quantum_result_dict", spy)
    v = svr.dist([1.0, 2.0], [0.5, -0.3])
    (probs, qubits, select_max), = seen
    assert list(probs) == ["00", "01", "10", "11"] and qubits == [0, 1] and select_max == -1
    assert v == probs["00"] and sum(probs.values()) == pytest.approx(1)
    # key "01": qubit 0 reads 1
    state = encoding([0.5, -0.3], 2).conj().T @ encoding([1.0, 2.0], 2) @ np.eye(4)[0]
    assert probs["01"] == pytest.approx(abs(state[1]) ** 2, abs=1e-12)


def test_k_kernel_matches_a_numpy_fidelity_kernel(svr):
    X, Y = svr.x, np.random.default_rng(1).uniform(-2, 2, (5, 2))
    k = svr.k_kernel(X, Y)
    assert k.shape == (12, 5) and k.dtype == np.float64
    assert np.allclose(k, numpy_kernel(X, Y), atol=1e-12)
    kxx = svr.k_kernel(X=X, Y=X)
    assert np.allclose(np.diag(kxx), 1, atol=1e-12) and np.allclose(kxx, kxx.T, atol=1e-12)
    assert np.array_equal(svr.k_kernel(X.tolist(), Y.tolist()), k)
    # Each cell is dist's value.
    assert k[3, 2] == svr.dist(X[3], Y[2])


@pytest.mark.parametrize("same", [lambda X: X, np.copy, lambda X: X.tolist()], ids=["itself", "copy", "list"])
def test_k_kernel_of_a_set_with_itself_is_exactly_symmetric(svr, same):
    # Computed both ways, the fidelity of two samples can differ in the last place.
    X = np.random.default_rng(4).uniform(-3, 3, (40, 2))
    k = svr.k_kernel(X, same(X))
    assert np.array_equal(k, k.T)
    i, j = np.triu_indices(40, 1)
    assert np.allclose(k[i, j], numpy_kernel(X, X)[i, j], atol=1e-12)
    assert k[3, 7] == svr.dist(X[3], X[7])


def test_k_kernel_empty_sets(svr):
    assert svr.k_kernel(np.zeros((0, 2)), svr.x).shape == (0, 12)
    assert svr.k_kernel(svr.x, []).shape == (12, 0)
    assert svr.k_kernel([], []).shape == (0, 0)


def test_subclass_dist_is_called_per_cell_row_by_row(svr):
    calls = []

    class Counting(Quantum_SVR):
        def dist(self, x, y):
            calls.append((x[0], y[0]))
            return 0.25

    c = Counting([[1, 2], [2, 3], [4, 1]], [1, 2, 3])
    X = np.array([[0.0, 0], [1, 0], [2, 0]])
    k = c.k_kernel(X, X)
    assert calls == [(i, j) for i in (0.0, 1.0, 2.0) for j in (0.0, 1.0, 2.0)]
    assert k.shape == (3, 3) and (k == 0.25).all() and k.dtype == np.float64


def test_subclass_cir_real_changes_the_kernel(svr):
    class Forward(Quantum_SVR):
        @staticmethod
        def cir_real(qb, cs):
            c = rk.QCircuit()
            for q in qb:
                c << rk.H(q)
            for i in range(len(qb)):
                c << rk.RY(qb[i], cs[i])
            c << rk.CZ(qb[0], qb[1])
            for i in range(len(qb)):
                c << rk.RX(qb[i], cs[i])
            return c

    f = Forward(svr.x, svr.y)
    assert f.dist([1.0, 2.0], [0.5, -0.3]) == pytest.approx(0.2487, abs=1e-4)
    assert f.k_kernel([[1.0, 2.0]], [[0.5, -0.3]])[0, 0] == pytest.approx(0.2487, abs=1e-4)


def test_instance_attribute_dist_is_used(svr):
    svr.dist = lambda x, y: 0.5
    assert (svr.k_kernel(svr.x[:2], svr.x[:3]) == 0.5).all()


# ---------------------------------------------------------------- constructor, get_res


def test_constructor_one_feature_gets_a_zero_column():
    s = Quantum_SVR([[1], [2], [3]], [1, 2, 3])
    assert np.allclose(s.x, [[-1.224745, 0], [0, 0], [1.224745, 0]], atol=1e-6)
    assert Quantum_SVR(x=[[5], [5], [5]], y=[0, 1, 2]).x.tolist() == [[0, 0], [0, 0], [0, 0]]


def test_constructor_two_or_more_features_go_through_pca():
    s = Quantum_SVR([[1, 2], [2, 4], [3, 6]], [1, 2, 3])
    assert np.allclose(np.abs(s.x), [[1.732051, 0], [0, 0], [1.732051, 0]], atol=1e-6)
    five = Quantum_SVR(np.random.default_rng(0).normal(size=(8, 5)), np.arange(8))
    assert five.x.shape == (8, 2)


def test_constructor_keeps_y_itself_and_passes_sklearn_errors():
    y = [3, 1, 2]
    s = Quantum_SVR([[1, 0], [0, 1], [1, 1]], y)
    assert s.y is y
    assert s.get_res()[1] is y
    with pytest.raises(ValueError):
        Quantum_SVR([1, 2, 3], y)  # not two-dimensional


def test_get_res_agrees_with_sklearn_svr_on_a_numpy_kernel():
    rng = np.random.default_rng(7)
    x = rng.uniform(0, 3, (25, 2))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1]
    s = Quantum_SVR(x, y)
    pred, same = s.get_res()
    assert same is y and pred.shape == (25,)
    ref = SVR(kernel=numpy_kernel, gamma=0.1).fit(s.x, y).predict(s.x)
    assert np.allclose(pred, ref, atol=1e-9)


# ---------------------------------------------------------------- show_res


class Recorder:
    """A stand-in for figures and axes: records every call made on it."""

    def __init__(self, log, name):
        self._log, self._name = log, name

    def __getattr__(self, attr):
        def call(*args, **kwargs):
            self._log.append((f"{self._name}.{attr}", args, kwargs))
            return Recorder(self._log, "ax")
        return call


class Cheap(Quantum_SVR):
    def dist(self, x, y):
        return float(np.exp(-np.sum((np.asarray(x) - np.asarray(y)) ** 2)))


def test_show_res_grid_spans_each_column_f8(monkeypatch):
    log = []
    monkeypatch.setattr(pyplot, "figure", lambda *a, **k: log.append(("figure", a, k)) or Recorder(log, "fig"))
    monkeypatch.setattr(pyplot, "show", lambda *a, **k: log.append(("show", a, k)))
    x = np.random.default_rng(3).uniform(0, 10, (15, 2))
    c = Cheap(x, np.cos(x[:, 0]))
    # Columns with different ranges, so one shared range would show.
    assert c.x[:, 0].min() != c.x[:, 1].min() and c.x[:, 0].max() != c.x[:, 1].max()
    assert c.show_res() is None
    names = [entry[0] for entry in log]
    assert names == ["figure", "fig.add_subplot", "ax.scatter", "ax.plot_surface", "ax.set_xlabel", "ax.set_ylabel",
                     "ax.set_zlabel", "ax.set_title", "show"]
    assert log[0][2] == {"figsize": (10, 7)}
    assert log[1][1:] == ((111,), {"projection": "3d"})
    sx, sy, sz = log[2][1]
    assert np.array_equal(sx, c.x[:, 0]) and np.array_equal(sy, c.x[:, 1]) and sz is c.y
    assert log[2][2] == {"color": "darkorange", "label": "data"}
    X0, X1, y_pred = log[3][1]
    assert log[3][2] == {"color": "navy", "alpha": 0.5, "label": "SVR prediction"}
    assert X0.shape == X1.shape == y_pred.shape == (30, 30)
    assert np.allclose(X0[0], np.linspace(c.x[:, 0].min(), c.x[:, 0].max(), 30))
    assert np.allclose(X1[:, 0], np.linspace(c.x[:, 1].min(), c.x[:, 1].max(), 30))
    grid = np.c_[X0.ravel(), X1.ravel()]
    ref = SVR(kernel=c.k_kernel, gamma=0.1).fit(c.x, c.y).predict(grid).reshape(30, 30)
    assert np.allclose(y_pred, ref)
    assert [e[1] for e in log[4:8]] == [("X[:, 0]",), ("X[:, 1]",), ("y",), ("SVR with 2-Dimensional Input",)]


def test_show_res_draws_a_3d_figure(monkeypatch):
    shown = []
    monkeypatch.setattr(pyplot, "show", lambda *a, **k: shown.append(pyplot.gcf()))
    c = Cheap([[1], [3], [2], [5]], [1.0, 2.0, 0.5, 3.0])
    try:
        c.show_res()
        (fig,) = shown
        (ax,) = fig.axes
        assert ax.name == "3d" and ax.get_title() == "SVR with 2-Dimensional Input"
        assert tuple(fig.get_size_inches()) == (10, 7)
    finally:
        pyplot.close("all")


def test_show_res_with_the_quantum_kernel(monkeypatch):
    monkeypatch.setattr(pyplot, "show", lambda *a, **k: None)
    x = np.random.default_rng(5).uniform(0, 10, (20, 2))
    try:
        Quantum_SVR(x, np.sin(x[:, 0])).show_res()
    finally:
        pyplot.close("all")


# ---------------------------------------------------------------- demonstration


def test_demonstration_ends_headless_and_writes_nothing(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env["MPLCONFIGDIR"] = str(tmp_path / "mpl")
    os.mkdir(env["MPLCONFIGDIR"])
    work = tmp_path / "cwd"
    work.mkdir()
    proc = subprocess.run([sys.executable, "-m", "veltrix_alg.Regkern"], cwd=work, env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert list(work.iterdir()) == []


# ---------------------------------------------------------------- hostile input, in a child interpreter

HOSTILE = """
    import numpy as np
    from childproc import clear
    from veltrix_alg.Regkern.Regkern import Quantum_SVR

    s = Quantum_SVR([[1, 2], [2, 1], [0, 0]], [1, 2, 3])
    ok = np.array([[0.1, 0.2], [0.3, 0.4]])
    for bad in (np.nan, np.inf, 1e308 * 10):
        assert isinstance(clear(s.k_kernel, [[0.1, bad]], ok), ValueError), bad
        assert isinstance(clear(s.k_kernel, ok, [[bad, 0.1]]), ValueError), bad
        assert isinstance(clear(s.dist, [0.1, bad], [0.1, 0.2]), ValueError), bad
    for bad in ([["a", "b"]], [[1j, 0]], [1.0, 2.0], np.zeros((2, 2, 2)), [[0.1], [0.2]], [[[1, 2], [3]]],
                [[0.1, 0.2], [0.3]], "ab", 5, None):
        assert clear(s.k_kernel, bad, ok) is not None, bad
        assert clear(s.k_kernel, ok, bad) is not None, bad
    for bad in ([0.1], [], None, "ab", 1.5, [[0.1, 0.2]]):
        assert clear(s.dist, bad, [0.1, 0.2]) is not None, bad
    for qb in ([0, 0], [-1, 2], None, [0.5, 1], 7, [2 ** 40, 1]):
        assert clear(Quantum_SVR.cir_real, qb, [0.1, 0.2]) is not None, qb
    assert isinstance(clear(s.k_kernel, np.zeros((10 ** 7, 2)), np.ones((10 ** 7, 2))), MemoryError)
    for x, y in (([[1, 2]], [1, 2]), ([[np.nan, 1], [2, 3]], [1, 2]), ([], []), (None, None), ("x", [1])):
        assert clear(Quantum_SVR, x, y) is not None, (x, y)

    class Odd(Quantum_SVR):
        def dist(self, x, y):
            return "far"
    assert isinstance(clear(Odd([[1], [2]], [1, 2]).k_kernel, ok, ok), ValueError)

    class Measuring(Quantum_SVR):
        @staticmethod
        def cir_real(qb, cs):
            from veltrix3.core import QCircuit, H, measure
            return QCircuit() << H(0) << measure(0, 0)
    assert clear(Measuring([[1], [2]], [1, 2]).dist, [0.1, 0.2], [0.3, 0.4]) is not None
    print("ok")
"""


def test_hostile_input_in_a_child_interpreter():
    assert run_child(HOSTILE).stdout.strip() == "ok"
