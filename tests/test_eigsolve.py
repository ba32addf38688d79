"""veltrix_alg.Eigsolve: the fronts eigsolve_solver / hardware_efficient_circuit and the
native module _eigsolve, checked against numpy transcriptions of the ansatz and
numpy.linalg.eigvalsh."""
import subprocess
import sys
import warnings

import numpy as np
import pytest

from veltrix3.core import QCircuit, draw_qprog
from veltrix_alg.Eigsolve import eigsolve, eigsolve_solver, hardware_efficient_circuit
from veltrix_alg.Eigsolve._eigsolve import _energy_and_gradient, _HardwareEfficientCircuit, _eigsolve_solver

from memory_limits import UNDER_ASAN, memory_error_in_child

DRAWING = (
    "q_0: --RZ(0.000)--RX(0.000)--RZ(0.000)------*------RY(0.000)--\n"
    "                                            |          |\n"
    "q_1: --RZ(0.000)--RX(0.000)--RZ(0.000)--RY(0.000)------*------"
)


# ---------------------------------------------------------------- numpy transcription

def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def on_qubit(g, j, n):
    return np.kron(np.kron(np.eye(2 ** (n - 1 - j)), g), np.eye(2 ** j))


def controlled(g, c, t, n):
    u = np.eye(2 ** n, dtype=complex)
    for k in range(2 ** n):
        if (k >> c) & 1 and not (k >> t) & 1:
            k1 = k | (1 << t)
            u[np.ix_([k, k1], [k, k1])] = g
    return u


def ansatz_unitary(n, para):
    size = 3 if n == 1 else 4 * n
    u = np.eye(2 ** n, dtype=complex)
    for layer in range(len(para) // size):
        p = para[layer * size:(layer + 1) * size]
        for k, gate in enumerate((rz, rx, rz)):
            for j in range(n):
                u = on_qubit(gate(p[k * n + j]), j, n) @ u
        if n > 1:
            for j in range(n):
                u = controlled(ry(p[3 * n + j]), j, (j + 1) % n, n) @ u
    return u


def padded(m):
    m = np.asarray(m, dtype=float)
    n = max(1, int(np.ceil(np.log2(len(m)))))
    h = np.diag(np.full(2 ** n, np.abs(m).sum(axis=1).max() + 1.0))
    h[:len(m), :len(m)] = m
    return n, h


def energy(m, para):
    n, h = padded(m)
    psi = ansatz_unitary(n, para)[:, 0]
    return float(np.real(psi.conj() @ h @ psi))


def random_symmetric(rng, size, scale=1.0):
    a = rng.normal(size=(size, size))
    return (a + a.T) / 2 * scale


def layer_size(size):
    n = max(1, int(np.ceil(np.log2(size))))
    return n, 3 if n == 1 else 4 * n


# ---------------------------------------------------------------- ansatz

def test_drawing_of_the_two_qubit_ansatz():
    for build in (hardware_efficient_circuit, _HardwareEfficientCircuit):
        c = build(2, np.zeros(8))
        assert type(c) is QCircuit
        assert draw_qprog(c) == DRAWING


@pytest.mark.parametrize("n, layers", [(2, 1), (2, 3), (3, 1), (3, 2), (4, 1)])
def test_ansatz_unitary(n, layers):
    para = np.random.default_rng(n * 10 + layers).uniform(-np.pi, np.pi, 4 * n * layers)
    c = _HardwareEfficientCircuit(n, list(para))
    assert len(c) == 4 * n * layers
    assert np.allclose(c.unitary(n), ansatz_unitary(n, para), atol=1e-12)


def test_ansatz_layer_layout():
    ops = _HardwareEfficientCircuit(3, np.arange(12) * 0.1).ops()
    assert [(name, q, c) for name, q, c, _ in ops] == [
        ("RZ", [0], []), ("RZ", [1], []), ("RZ", [2], []),
        ("RX", [0], []), ("RX", [1], []), ("RX", [2], []),
        ("RZ", [0], []), ("RZ", [1], []), ("RZ", [2], []),
        ("RY", [1], [0]), ("RY", [2], [1]), ("RY", [0], [2]),
    ]
    assert [p[0] for *_, p in ops] == pytest.approx(np.arange(12) * 0.1)


@pytest.mark.parametrize("qubit_num, para, exc", [
    (1, np.zeros(4), ValueError),
    (0, [], ValueError),
    (-3, np.zeros(8), ValueError),
    (2, np.zeros(7), ValueError),
    (2, np.zeros(12), ValueError),
    (2, [], ValueError),
    (2, [0.0] * 7 + [np.nan], ValueError),
    (2, np.zeros((2, 4)), ValueError),
    (2 ** 40, np.zeros(8), ValueError),
    (2.0, np.zeros(8), TypeError),
    ("2", np.zeros(8), TypeError),
    (True, np.zeros(8), TypeError),
    (None, np.zeros(8), TypeError),
    (2, None, TypeError),
    (2, [1j] * 8, TypeError),
])
def test_ansatz_errors(qubit_num, para, exc):
    with pytest.raises(exc):
        hardware_efficient_circuit(qubit_num, para)


# ---------------------------------------------------------------- solver

@pytest.mark.parametrize("size, layers", [(1, 2), (2, 1), (3, 2), (4, 3), (6, 2), (8, 1)])
def test_gradient_is_the_derivative_of_the_energy(size, layers):
    # BFGS converges even on a wrong gradient (one scaled by 1/2 still points downhill), so the
    # gradient is checked directly against central differences of the energy.
    rng = np.random.default_rng(size * 10 + layers)
    m = random_symmetric(rng, size)
    n, per = layer_size(size)
    para = rng.uniform(0, 2 * np.pi, per * layers)
    e, g = _energy_and_gradient(m, para)
    assert e == pytest.approx(energy(m, para), abs=1e-12)
    h = 1e-5
    diffs = []
    for k in range(len(para)):
        step = np.zeros(len(para))
        step[k] = h
        diffs.append((_energy_and_gradient(m, para + step)[0] - _energy_and_gradient(m, para - step)[0]) / (2 * h))
    assert g.shape == para.shape
    np.testing.assert_allclose(g, diffs, rtol=0, atol=1e-7 * max(1.0, np.abs(m).sum(axis=1).max()))
    assert np.abs(g).max() > 1e-2  # a gradient of zeros would pass at a stationary point only


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_documented_example():
    value = eigsolve_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])
    assert type(value) is float
    assert value == pytest.approx(9 - np.sqrt(50), abs=1e-6)
    assert value <= energy([[10, -7], [-7, 8]], [0, 1.713, 1.571])


@pytest.mark.parametrize("case", [
    "pd3", "pd5", "diag1", "r2", "r3", "r4", "r5", "r7", "r8", "r11", "r16", "big16", "tiny8",
])
@pytest.mark.filterwarnings("error::RuntimeWarning")  # enough layers: the final state is an eigenvector
def test_solver_table(case):
    rng = np.random.default_rng(sum(map(ord, case)))
    if case.startswith("pd"):
        size = int(case[2:])
        a = rng.normal(size=(size, size))
        m = a @ a.T + 0.1 * np.eye(size)
    elif case == "diag1":
        m = np.array([[-2.5]])
    elif case == "big16":
        m = random_symmetric(rng, 16, 1e3)
    elif case == "tiny8":
        m = random_symmetric(rng, 8, 1e-3)
    else:
        m = random_symmetric(rng, int(case[1:]))
    n, size = layer_size(len(m))
    para = rng.uniform(0, 2 * np.pi, size * n)  # L = n layers
    np.random.seed(3)
    value = _eigsolve_solver(m, para)
    exact = np.linalg.eigvalsh(m)[0]
    scale = max(1.0, np.linalg.norm(m, 2))
    assert abs(value - exact) <= 1e-6 * scale
    assert value >= exact - 1e-12 * scale
    assert value <= energy(m, para) + 1e-12 * scale


@pytest.mark.parametrize("m", [
    [[1e308, 0], [0, 1e308]],
    [[1e300, 1e300], [1e300, -1e300]],
    [[3e200, -1e200, 0], [-1e200, 2e200, 5e199], [0, 5e199, -4e200]],
    [[1e308, -1e308], [-1e308, 1e308]],  # a row sum overflows; the eigenvalues are 0 and 2e308
])
def test_huge_entries_give_the_eigenvalue_not_nan(m):
    np.random.seed(0)
    value = _eigsolve_solver(m, np.zeros(3 if len(m) == 2 else 8))
    exact = np.linalg.eigvalsh(np.array(m) / 1e300)[0] * 1e300
    assert abs(value - exact) <= 1e-6 * np.abs(m).max()


@pytest.mark.parametrize("size, layers", [(8, 1), (16, 1), (64, 2)])
def test_too_few_layers_return_the_value_and_warn(size, layers):
    rng = np.random.default_rng(4)
    m = random_symmetric(rng, size)
    n, per = layer_size(size)
    np.random.seed(0)
    with pytest.warns(RuntimeWarning) as caught:
        value = eigsolve_solver(m, rng.uniform(0, 1, per * layers))
    assert value - np.linalg.eigvalsh(m)[0] > 1e-3 * np.linalg.norm(m, 2)  # still the value found
    assert len(caught) == 1
    text = str(caught[0].message)
    assert text.startswith("eigsolve_solver: the final state is not an eigenvector (relative residual "
                           "||H psi - E psi|| / ||H|| = ")
    assert f"so {value!r} may lie above" in text and "more layers (a longer para) or other starting values" in text
    residual = float(text.split(" = ")[1].split(",")[0])
    assert residual > 1e-4
    assert caught[0].filename == __file__  # attributed to the caller's line


@pytest.mark.parametrize("size, layers", [(2, 1), (4, 1), (8, 2), (16, 2), (5, 2)])
@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_enough_layers_stay_silent(size, layers):
    rng = np.random.default_rng(size)
    m = random_symmetric(rng, size)
    n, per = layer_size(size)
    np.random.seed(1)
    value = eigsolve_solver(m, rng.uniform(0, 2 * np.pi, per * layers))
    assert value == pytest.approx(np.linalg.eigvalsh(m)[0], abs=1e-6 * np.linalg.norm(m, 2))


def test_warning_turned_into_an_error_reaches_the_caller():
    m = random_symmetric(np.random.default_rng(4), 8)
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="not an eigenvector"):
            eigsolve_solver(m, np.zeros(12))


def test_zero_start_is_left_by_random_restarts():
    # Zeros are a stationary point for real matrices: only the restarts can leave it.
    m = np.array([[1.0, 2.0, 0.0, 0.0], [2.0, -1.0, 0.5, 0.0], [0.0, 0.5, 0.0, 1.0], [0.0, 0.0, 1.0, 2.0]])
    assert energy(m, np.zeros(16)) == pytest.approx(1.0)
    np.random.seed(8)
    assert eigsolve_solver(m, np.zeros(16)) == pytest.approx(np.linalg.eigvalsh(m)[0], abs=1e-6)


@pytest.mark.filterwarnings("ignore:eigsolve_solver. the final state is not an eigenvector:RuntimeWarning")
def test_restarts_are_repeatable_with_numpys_seed():
    m = random_symmetric(np.random.default_rng(1), 8)
    results = []
    for _ in range(2):
        np.random.seed(42)
        results.append(_eigsolve_solver(m, np.zeros(12)))
    assert results[0] == results[1]


def test_accepts_lists_tuples_and_nearly_symmetric_products():
    b = np.random.default_rng(2).normal(size=(5, 5))
    m = b @ b.T * 1.0000001
    value = eigsolve_solver(tuple(map(tuple, m)), [0.1] * 36)
    assert value == pytest.approx(np.linalg.eigvalsh(m)[0], abs=1e-6 * np.linalg.norm(m, 2))


@pytest.mark.parametrize("matrix, para, exc", [
    ([[1, 2, 3], [2, 1, 0]], np.zeros(8), ValueError),     # not square
    ([[1, 2], [3, 1]], np.zeros(3), ValueError),           # not symmetric
    ([[1, 2], [2, 1]], np.zeros(4), ValueError),           # 3 values a layer on one qubit
    ([[1, 2], [2, 1]], [], ValueError),
    (np.eye(3), np.zeros(3), ValueError),                  # 8 values a layer on two qubits
    (np.eye(3), np.zeros(12), ValueError),
    (np.zeros((0, 0)), np.zeros(3), ValueError),
    ([1, 2, 3], np.zeros(3), ValueError),
    (np.ones((2, 2, 2)), np.zeros(3), ValueError),
    ([[np.nan, 0], [0, 1]], np.zeros(3), ValueError),
    ([[1, 0], [0, 1]], [np.inf, 0, 0], ValueError),
    ([[1, 0], [0, 1]], np.zeros((1, 3)), ValueError),
    ([[1j, 0], [0, 1]], np.zeros(3), TypeError),
    (np.eye(2, dtype=complex), np.zeros(3), TypeError),
    ([["a", "b"], ["b", "a"]], np.zeros(3), TypeError),
    ([[None, 0], [0, 1]], np.zeros(3), TypeError),
    ([[1, 0], [0, 1]], None, TypeError),
    ([[1, 0], [0, 1]], [1j, 0, 0], TypeError),
])
def test_solver_errors(matrix, para, exc):
    with pytest.raises(exc):
        eigsolve_solver(matrix, para)


# ---------------------------------------------------------------- fronts

def test_fronts_forward_positionally_and_return_unchanged(monkeypatch):
    calls = []
    marker = object()

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return marker

    monkeypatch.setattr(eigsolve, "_eigsolve_solver", record)
    monkeypatch.setattr(eigsolve, "_HardwareEfficientCircuit", record)
    m, p = [[1]], [0.5]
    assert eigsolve_solver(para=p, matrix=m) is marker
    assert hardware_efficient_circuit(para_list=p, qubit_num=m) is marker
    assert calls == [((m, p), {}), ((m, p), {})]
    assert calls[0][0][0] is m and calls[0][0][1] is p


def test_front_module_and_docstrings():
    assert eigsolve._eigsolve_solver is _eigsolve_solver
    assert eigsolve._HardwareEfficientCircuit is _HardwareEfficientCircuit
    doc = eigsolve_solver.__doc__
    for text in ("Solving the minimum eigenvalue of a real Hermitian matrix.", "2Darray", "list[float64]",
                 "float64", "The matrix need to be a real Hermitian matrix.", "Example"):
        assert text in doc
    doc = hardware_efficient_circuit.__doc__
    for text in ("Building Hardware Efficient Ansatz quantum circuit.", "int", "list[float64]", "QCircuit",
                 "number of qubits should be larger than 1.", DRAWING.splitlines()[0]):
        assert text in doc


def test_imports_silently_in_order():
    code = ("import veltrix_alg.Eigsolve.eigsolve as e; "
            "print([k for k in vars(e) if not k.startswith('__')])")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert proc.stdout.strip() == str(["_eigsolve_solver", "_HardwareEfficientCircuit",
                                       "eigsolve_solver", "hardware_efficient_circuit"])


HOSTILE = r"""
import numpy as np
from veltrix_alg.Eigsolve import eigsolve_solver, hardware_efficient_circuit

class Weird:
    def __index__(self): raise RuntimeError("index")
    def __len__(self): raise RuntimeError("len")
    def __iter__(self): raise RuntimeError("iter")
    def __float__(self): raise RuntimeError("float")
    def __array__(self, *a, **k): raise RuntimeError("array")

ok = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
calls = [
    lambda: eigsolve_solver(Weird(), [0, 0, 0]), lambda: eigsolve_solver([[1]], Weird()),
    lambda: eigsolve_solver(np.array([[Weird()]], dtype=object), [0, 0, 0]),
    lambda: eigsolve_solver([[1e308, -1e308], [-1e308, 1e308]], [0, 1, 2]),
    lambda: eigsolve_solver([[1]], [1e300, -1e300, 1e300]),
    lambda: eigsolve_solver(np.eye(2 ** 7), np.zeros(28)),
    lambda: eigsolve_solver(np.eye(3), np.zeros(10 ** 7 + 3)),
    lambda: hardware_efficient_circuit(Weird(), [0] * 8), lambda: hardware_efficient_circuit(2, Weird()),
    lambda: hardware_efficient_circuit(10 ** 30, [0] * 8), lambda: hardware_efficient_circuit(-10 ** 30, [0] * 8),
]
for call in calls:
    try:
        call()
    except ok as e:
        assert str(e), repr(e)
print("done")
"""


def test_hostile_input_in_child_interpreter():
    proc = subprocess.run([sys.executable, "-c", HOSTILE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "done", proc.stdout[-3000:] + proc.stderr[-3000:]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
@pytest.mark.parametrize("call, margin, message", [
    ("eigsolve_solver([[1, 0], [0, 1]], np.zeros(12000))", 2 << 30, "BFGS over 12000 parameters"),
    ("hardware_efficient_circuit(10 ** 6, np.zeros(4 * 10 ** 6))", 256 << 20,
     "a hardware-efficient ansatz on 1000000 qubits"),
])
def test_work_beyond_memory_is_refused_before_it_starts(call, margin, message):
    setup = "import numpy as np\nfrom veltrix_alg.Eigsolve import eigsolve_solver, hardware_efficient_circuit\n"
    assert message in memory_error_in_child(setup, call, margin)
