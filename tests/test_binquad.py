"""veltrix_alg.Binquad: quadratic binary forms, their phase encoding and their minimisers."""
import itertools
import re
import types

import numpy as np
import pytest
import sympy as sp

from veltrix3.core import CPUQVM, H, QCircuit, QProg, X
from veltrix3.hamiltonian import PauliOperator
from veltrix3.quantum_info import StateVector
from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary
from veltrix_alg.Binquad import Binquad as bq
from veltrix_alg.plugin import QFT

x0, x1, x2, x10 = sp.symbols("x0 x1 x2 x10")
DOC = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2
DOC_A = [[0.0, -1.2, 0.0], [0.0, 0.0, 0.9], [0.0, 0.0, 0.0]]
DOC_B = [1.3, -1.0, -0.5]


def brute_values(form):
    n = len(form.linear)
    return {x: form.function_value(list(x)) for x in itertools.product([0, 1], repeat=n)}


# ------------------------------------------------------------------ coefficients

@pytest.mark.parametrize("expr,quadratic,linear,constant", [
    (DOC, DOC_A, DOC_B, 0.0),
    (3 * x0 ** 2 + 2 * x0, [[0.0]], [5.0], 0.0),
    (x0 * x2, [[0.0, 1.0], [0.0, 0.0]], [0.0, 0.0], 0.0),
    (x2 + 2 * x10 + 4, [[0.0, 0.0], [0.0, 0.0]], [1.0, 2.0], 4.0),  # x2 numbered before x10
    (2 * x1 * x0 - x0 + sp.Rational(1, 2), [[0.0, 2.0], [0.0, 0.0]], [-1.0, 0.0], 0.5),
])
def test_sympy_coefficients(expr, quadratic, linear, constant):
    f = QuadraticBinary(expr)
    assert isinstance(f.quadratic, np.ndarray) and f.quadratic.dtype == np.float64
    assert isinstance(f.linear, np.ndarray) and f.linear.dtype == np.float64
    assert isinstance(f.constant, np.float64)
    np.testing.assert_allclose(f.quadratic, quadratic)
    np.testing.assert_allclose(f.linear, linear)
    assert f.constant == pytest.approx(constant)
    q, b, c = bq._quadratic_func_to_coeff(expr)
    np.testing.assert_array_equal(q, f.quadratic)
    np.testing.assert_array_equal(b, f.linear)
    assert c == f.constant


@pytest.mark.parametrize("expr,term", [
    (x0 ** 3 + x1, "x0**3"),
    (2 * x0 ** 2 * x1 + 1, "x0**2*x1"),
    (x0 * x1 * x2 - x0, "x0*x1*x2"),
])
def test_terms_above_degree_two_are_refused(expr, term):
    with pytest.raises(ValueError, match=rf"term {re.escape(term)} has degree 3"):
        QuadraticBinary(expr)


def test_dict_values_are_stored_uncopied():
    a, b, c = np.array([[0, 1], [0, 0]]), (1, 2), 3.5
    f = QuadraticBinary({"quadratic": a, "linear": b, "constant": c})
    assert f.quadratic is a and f.linear is b and f.constant is c
    a[0, 1] = 5  # the caller's object is the form's
    assert f.function_value([1, 1]) == 3.5 + 3 + 5


@pytest.mark.parametrize("problem,quadratic,linear", [
    ({"quadratic": None, "linear": [1, 1, 1], "constant": 0}, [[0, 0, 0]] * 3, [1, 1, 1]),
    ({"quadratic": [[1, 2], [3, 4]], "linear": None, "constant": 0}, [[1, 2], [3, 4]], [0, 0]),
    ({"quadratic": None, "linear": None, "constant": 4}, [[0]], [0]),
])
def test_dict_fills_missing_parts(problem, quadratic, linear):
    f = Binquad_QAOA(problem)
    assert f.quadratic == quadratic and f.linear == linear
    assert all(type(v) is int for row in f.quadratic for v in row)
    if problem["quadratic"] is None:
        assert len({id(row) for row in f.quadratic}) == len(f.quadratic)  # distinct rows


def test_dict_subclass_is_a_dict():
    class D(dict):
        pass
    f = QuadraticBinary(D(quadratic=[[0]], linear=[2], constant=1))
    assert f.binquadbytraversal() == ([[0]], 1.0)


# The documented texts, whole.
@pytest.mark.parametrize("problem,exc,msg", [
    (sp.Integer(3), ValueError, "无法从给定函数创建多项式：函数中没有变量。"),
    (3, ValueError, "Input error."),
    (None, ValueError, "Input error."),
    ([[0]], ValueError, "Input error."),
    ({"quadratic": [[0, 0], [0, 0]], "linear": [1], "constant": 0}, ValueError,
     "Quadratic size should be eqaul to linear size"),
    ({"linear": [1], "constant": 0}, KeyError, "'quadratic'"),
    ({"quadratic": None, "constant": 0}, KeyError, "'linear'"),
    ({"quadratic": None, "linear": None}, KeyError, "'constant'"),
])
@pytest.mark.parametrize("cls", [QuadraticBinary, Binquad_GAS_tarnel, Binquad_QAOA])
def test_construction_errors(cls, problem, exc, msg):
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        cls(problem)


def test_none_constant_fails_on_use():
    f = QuadraticBinary({"quadratic": None, "linear": [1], "constant": None})
    assert f.constant is None
    for call in (f.query_qnumber, f.binquadbytraversal, lambda: f.function_value([1]),
                 lambda: f.cir([0], [1])):
        with pytest.raises(TypeError):
            call()
    assert len(f.cir([0], [])) == 0  # no result qubit, no angle to compute


# ------------------------------------------------------------------ sizes, values, traversal

@pytest.mark.parametrize("problem,sizes", [
    (DOC, [3, 3]),
    ({"quadratic": None, "linear": [1, 1, 1], "constant": 0}, [3, 2]),
    ({"quadratic": None, "linear": None, "constant": 4}, [1, 3]),
    ({"quadratic": None, "linear": [-0.5], "constant": 0}, [1, 0]),
    ({"quadratic": [], "linear": [], "constant": 0}, [1, 0]),
    ({"quadratic": None, "linear": [1, 2], "constant": 0}, [2, 2]),    # max 3: no sign bit
    ({"quadratic": None, "linear": [-1, -3], "constant": 0}, [2, 3]),  # min -4
    ({"quadratic": None, "linear": [-1, -3], "constant": -1}, [2, 4]),  # min -5
    ({"quadratic": None, "linear": [-0.25], "constant": 0}, [1, 0]),
    ({"quadratic": [[0, 4], [-1, 0]], "linear": [1.5, -2], "constant": 0.5}, [2, 3]),
])
def test_query_qnumber(problem, sizes):
    got = QuadraticBinary(problem).query_qnumber()
    assert got == sizes
    assert isinstance(got[0], np.integer) and type(got[1]) is int


@pytest.mark.parametrize("problem,x,value", [
    (DOC, [0, 1, 0], -1.0),
    (DOC, (1, 0, 0), 1.3),
    (DOC, np.array([1, 1, 1]), 1.3 - 1.0 - 0.5 - 1.2 + 0.9),
    ({"quadratic": [[0, 1], [0, 0]], "linear": [1, 1], "constant": 2}, [1, 1], 5.0),
    ({"quadratic": [[1, 1], [1, 0]], "linear": [1, 0], "constant": 0}, [2, 3], 2 + 4 + 6 + 6),
    ({"quadratic": [[0]], "linear": [2], "constant": 1}, [1, 1, 1], None),  # short rows
])
def test_function_value(problem, x, value):
    f = QuadraticBinary(problem)
    if value is None:
        with pytest.raises(IndexError):
            f.function_value(x)
        return
    got = f.function_value(x)
    assert type(got) is float and got == pytest.approx(value)


def test_function_value_length_mismatch():
    f = QuadraticBinary({"quadratic": [[0] * 3] * 3, "linear": [1, 2, 3], "constant": 0})
    with pytest.raises(ValueError):
        f.function_value([1, 0])


@pytest.mark.parametrize("problem,result", [
    (DOC, ([[0, 1, 0]], -1.0)),
    ({"quadratic": None, "linear": None, "constant": 4}, ([[0], [1]], 4.0)),
    ({"quadratic": None, "linear": [0, 0], "constant": 1},
     ([[0, 0], [0, 1], [1, 0], [1, 1]], 1.0)),
    ({"quadratic": [], "linear": [], "constant": 0}, ([[]], 0.0)),
    ({"quadratic": [[0, -2], [0, 0]], "linear": [1, 1], "constant": 0}, ([[0, 0], [1, 1]], 0.0)),
    ({"quadratic": [[0, 0], [0, 0]], "linear": [1, float("nan")], "constant": 0}, ([], np.inf)),
])
def test_traversal(problem, result):
    got = QuadraticBinary(problem).binquadbytraversal()
    assert got == result and type(got[1]) is float


@pytest.mark.parametrize("seed", range(4))
def test_traversal_matches_brute_force(seed):
    rng = np.random.default_rng(seed)
    n = 5
    f = QuadraticBinary({"quadratic": rng.normal(size=(n, n)), "linear": rng.normal(size=n),
                         "constant": rng.normal()})
    values = brute_values(f)
    best = min(values.values())
    assert f.binquadbytraversal() == ([list(x) for x, v in values.items() if v == best], best)


@pytest.mark.parametrize("call,expected", [
    (lambda: bq._bit_to_list(5, 4), [0, 1, 0, 1]),
    (lambda: bq._bit_to_list(0, 3), [0, 0, 0]),
    (lambda: bq._bit_to_list(1, 3), [0, 0, 1]),
    (lambda: bq._get_index((1, 0, 2, 1), 1), [0, 3]),
    (lambda: bq._get_index([2, 2], 1), []),
    (lambda: bq._pre_init_select([[0, 2], [0, 0]], [1, 1], 3), 4.5),
])
def test_private_helpers(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call,exc,match", [
    (lambda: bq._bit_to_list(8, 3), IndexError, "^list assignment index out of range$"),
    (lambda: bq._pre_init_select([], [], 0), ZeroDivisionError, "^float division$"),
])
def test_private_helper_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


# ------------------------------------------------------------------ phase encoding

def op_rows(ops):
    return [(name, list(q), list(c), tuple(round(p, 6) for p in params))
            for name, q, c, params in ops]


def op_table(circuit):
    return op_rows(circuit.ops())


def test_cir_gate_order_and_angles():
    ops = op_table(QuadraticBinary(DOC).cir([0, 1, 2], [3, 4]))
    assert ops[:12] == [
        ("H", [3], [], ()), ("H", [4], [], ()),
        ("U1", [3], [0], (2.042035,)), ("U1", [4], [0], (4.08407,)),
        ("U1", [3], [1], (-1.570796,)), ("U1", [4], [1], (-3.141593,)),
        ("U1", [3], [2], (-0.785398,)), ("U1", [4], [2], (-1.570796,)),
        ("U1", [3], [0, 1], (-1.884956,)), ("U1", [4], [0, 1], (-3.769911,)),
        ("U1", [3], [1, 2], (1.413717,)), ("U1", [4], [1, 2], (2.827433,)),
    ]
    assert ops[12:] == op_table(QFT([3, 4]).dagger())


def test_cir_three_result_qubits_halves_angles():
    ops = op_table(QuadraticBinary(DOC).cir([0, 1, 2], [3, 4, 5]))
    assert [p for name, q, c, p in ops if c == [0]] == [(1.021018,), (2.042035,), (4.08407,)]


def register_value(circuit, n_key, key_bits, q_res):
    """Exact distribution of the result register after |x>|0> -> circuit."""
    prog = QProg(n_key + len(q_res))
    for i, bit in enumerate(key_bits):
        if bit:
            prog << X(i)
    prog << circuit
    qvm = CPUQVM()
    qvm.run(prog, 1)
    probs = qvm.result().get_prob_list(q_res)
    return int(np.argmax(probs)), max(probs)


@pytest.mark.parametrize("problem,m,results", [
    ({"quadratic": [[0, 2], [0, 0]], "linear": [-1, -2], "constant": 0}, 3, [0, 7, 6, 7]),
    ({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 3}, 3, [3, 3, 3, 3]),
    ({"quadratic": None, "linear": [3, 0], "constant": 0}, 2, [0, 3, 0, 3]),  # 3 reads as -1
    ({"quadratic": np.array([[1, 1], [2, 0]]), "linear": np.array([0, -1]), "constant": 1},
     4, [1, 2, 0, 4]),
])
def test_cir_encodes_value_mod_2m(problem, m, results):
    f = QuadraticBinary(problem)
    q_key, q_res = [0, 1], list(range(2, 2 + m))
    circuit = f.cir(q_key, q_res)
    for (xa, xb), expected in zip([(0, 0), (1, 0), (0, 1), (1, 1)], results):
        value, prob = register_value(circuit, 2, (xa, xb), q_res)
        assert value == expected and prob == pytest.approx(1.0)
        assert value == int(f.function_value([xa, xb])) % 2 ** m


@pytest.mark.parametrize("problem", [
    {"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0},
    {"quadratic": [[0, 1.5], [-1.5, 0]], "linear": [0.0, 0], "constant": 0.0},
    {"quadratic": None, "linear": None, "constant": 0},
])
def test_cir_zero_coefficients_add_no_gate(problem):
    f = QuadraticBinary(problem)
    n = len(f.linear)
    ops = f.cir(list(range(n)), [5, 6, 7]).ops()
    assert [o[0] for o in ops[:3]] == ["H"] * 3
    assert op_rows(ops[3:]) == op_table(QFT([5, 6, 7]).dagger())


def test_cir_arguments_are_not_single_qubits_and_leave_form_alone():
    f = QuadraticBinary({"quadratic": [[0, 1], [0, 0]], "linear": [1, 1], "constant": 1})
    with pytest.raises(TypeError):
        f.cir(0, [2, 3])
    with pytest.raises(TypeError):
        f.cir([0, 1], 2)
    with pytest.raises(IndexError):
        f.cir([0, 1, 2], [3])
    assert len(f.cir([0], [3]).ops()) == 1 + 1 + 1 + 1  # H, constant, x0 term, inverse QFT
    assert f.quadratic == [[0, 1], [0, 0]] and f.linear == [1, 1] and f.constant == 1


# ------------------------------------------------------------------ adaptive-search callbacks

ORACLE_FORMS = [
    {"quadratic": [[0, 2, -1], [0, 0, 1], [0, 0, 0]], "linear": [-1, -2, 1], "constant": 1},
    {"quadratic": np.array([[1, -3], [1, 0]]), "linear": np.array([2, -1]), "constant": 0},
    {"quadratic": [[0, 1, 1], [0, 0, -2], [0, 0, 0]], "linear": [-1, 1, -1], "constant": 2},
]


@pytest.mark.parametrize("problem,threshold", [
    (p, t) for p in ORACLE_FORMS for t in range(-2, 5)
])
def test_oracle_flips_keys_by_sign_qubit(problem, threshold):
    g = Binquad_GAS_tarnel(problem)
    n = len(g.linear)
    m = g._n_value_function(threshold)
    qubits = QProg(n + m).qubits()
    circuit = QCircuit()
    for q in qubits[:n]:
        circuit << H(q)
    circuit << g._flip_oracle_function(qubits, threshold)
    state = StateVector(n + m).evolve(circuit).ndarray()
    # The result register returns to zero; each key keeps its amplitude up to the sign.
    np.testing.assert_allclose(np.abs(state[: 2 ** n]), 2 ** (-n / 2), atol=1e-9)
    np.testing.assert_allclose(state[2 ** n:], 0, atol=1e-9)
    for idx in range(2 ** n):
        x = [(idx >> i) & 1 for i in range(n)]  # key qubit i holds x_i
        shifted = int(g.function_value(x)) - threshold
        flipped = (shifted % 2 ** m) >= 2 ** (m - 1)  # the sign qubit of the encoding
        fits = -(2 ** (m - 1)) <= shifted < 2 ** (m - 1)
        if fits:
            assert flipped == (shifted < 0)
        assert np.sign(state[idx].real) == (-1 if flipped else 1)


def test_oracle_with_empty_result_register_marks_nothing():
    g = Binquad_GAS_tarnel({"quadratic": None, "linear": [-0.5], "constant": 0})
    assert g.query_qnumber() == [1, 0] and g._n_value_function(0) == 0
    circuit = g._flip_oracle_function(QProg(1).qubits(), 0)
    assert isinstance(circuit, QCircuit) and len(circuit) == 0


@pytest.mark.parametrize("key,value", [("010", -1.0), ("001", 1.3), ("000", 0.0), ("111", -0.5)])
def test_value_of_a_measured_key(key, value):
    assert Binquad_GAS_tarnel(DOC)._value_function(key) == pytest.approx(value)


def test_value_of_a_bad_key():
    with pytest.raises(ValueError):
        Binquad_GAS_tarnel(DOC)._value_function("0a1")


def test_register_size_follows_the_shifted_form():
    g = Binquad_GAS_tarnel(DOC)
    for t in (0, -1.0, 0.5, 3):
        shifted = QuadraticBinary({"quadratic": g.quadratic, "linear": g.linear,
                                   "constant": g.constant - t})
        assert g._n_value_function(t) == shifted.query_qnumber()[1]


@pytest.fixture
def recording_search(monkeypatch):
    calls = {}

    class Search:
        def __init__(self, **kwargs):
            calls["init"] = kwargs

        def run(self, **kwargs):
            calls["run"] = kwargs
            return "result"

    monkeypatch.setattr(bq, "GroverAdaptiveSearch", Search)
    return calls


@pytest.mark.parametrize("init_value,start", [(None, 2.5), (0, 0), (-1.5, -1.5)])
def test_run_hands_callbacks_to_the_search(recording_search, init_value, start):
    g = Binquad_GAS_tarnel({"quadratic": [[0, 1], [0, 0]], "linear": [1, -1], "constant": 2.5})
    assert g.init_value == 2.5
    assert g.run(continue_times=7, init_value=init_value, process_show=True) == "result"
    init, run = recording_search["init"], recording_search["run"]
    assert init["init_value"] == start and type(init["init_value"]) is type(start)
    assert init["n_index"] == 2 and "init_circuit" not in init
    assert same_method(init["oracle_circuit"], g, "_flip_oracle_function")
    assert list(run) == ["continue_times", "n_value_function", "value_function", "process_show"]
    assert run["continue_times"] == 7 and run["process_show"] is True
    assert same_method(run["n_value_function"], g, "_n_value_function")
    assert same_method(run["value_function"], g, "_value_function")


def same_method(bound, obj, name):
    return bound.__self__ is obj and bound.__func__ is getattr(type(obj), name)


@pytest.mark.parametrize("continue_times, given", [
    (5.0, "float"), (True, "bool instead (subclasses of built-in types are rejected)"), (None, "NoneType"),
    ("5", "str"), (np.int64(5), "int64")])
def test_run_continue_times_must_be_int(continue_times, given):
    if not given.endswith(")"):
        given += " instead"
    with pytest.raises(TypeError, match=f'^type of argument "continue_times" must be int; got {re.escape(given)}$'):
        Binquad_GAS_tarnel(DOC).run(continue_times=continue_times)


# ------------------------------------------------------------------ adaptive search, end to end

@pytest.mark.parametrize("seed", range(5))
def test_gas_solves_the_documented_problem(seed):
    np.random.seed(seed)
    assert Binquad_GAS_tarnel(DOC).run(init_value=0, continue_times=10, process_show=False) == (
        [[0, 1, 0]], -1.0)


@pytest.mark.parametrize("seed", range(12))
def test_gas_agrees_with_traversal_on_integer_qubos(seed):
    rng = np.random.default_rng(seed)
    n = 4 + seed % 3
    problem = {"quadratic": np.triu(rng.integers(-4, 5, size=(n, n)), 1),
               "linear": rng.integers(-4, 5, size=n), "constant": int(rng.integers(-2, 3))}
    np.random.seed(seed)
    xs, minimum = Binquad_GAS_tarnel(problem).run(continue_times=20)
    best_xs, best = QuadraticBinary(problem).binquadbytraversal()
    assert minimum == best
    assert all(x in best_xs for x in xs)
    # No minimiser is listed only when the start (the constant) was already the minimum and
    # no search happened to measure a key of that value.
    assert xs or minimum == problem["constant"]


@pytest.mark.parametrize("seed", range(3))
def test_gas_solves_a_form_with_an_empty_result_register(seed):
    np.random.seed(seed)
    assert Binquad_GAS_tarnel({"quadratic": None, "linear": [-0.5], "constant": 0}).run(
        init_value=0, continue_times=10) == ([[1]], -0.5)


def test_gas_prints_progress(capsys):
    np.random.seed(0)
    Binquad_GAS_tarnel(DOC).run(init_value=0, continue_times=3, process_show=True)
    out = capsys.readouterr().out
    assert "======searching 1 ,rotation = 1 ======" in out and "rotations: " in out


class ThroughPython(Binquad_GAS_tarnel):
    """Overrides a callback, so its runs go through GroverAdaptiveSearch and Python callbacks."""

    def _value_function(self, var_array):
        self.calls = getattr(self, "calls", 0) + 1
        return super()._value_function(var_array)


def integer_qubo(seed, n):
    rng = np.random.default_rng(100 + seed)
    return {"quadratic": np.triu(rng.integers(-4, 5, size=(n, n)), 1).astype(float),
            "linear": rng.integers(-4, 5, size=n).tolist(), "constant": int(rng.integers(-2, 3))}


@pytest.mark.parametrize("seed, n, init_value", [
    (0, 3, None), (1, 4, 0), (2, 5, None), (3, 6, 1.5), (4, 6, None), (5, 6, -1), (6, 5, 2),
])
def test_search_in_cpp_matches_the_python_callbacks(capsys, seed, n, init_value):
    # The C++ search draws the same numbers from numpy's generator (seeds and rotation
    # counts) as the search through Python callbacks: same minimisers, minimum, lines.
    problem = integer_qubo(seed, n)

    def run(cls):
        np.random.seed(seed)
        solver = cls(problem)
        res = solver.run(continue_times=12, init_value=init_value, process_show=True)
        return res, capsys.readouterr().out, np.random.random(), solver

    fast, slow = run(Binquad_GAS_tarnel), run(ThroughPython)
    assert slow[3].calls > 0
    assert fast[:3] == slow[:3]
    assert type(fast[0][1]) is type(slow[0][1])
    if n >= 6:  # the last cycle's searches from the fifth on draw their rotation counts
        assert fast[1].count("======searching") >= 12


def test_replaced_callbacks_are_honoured():
    g = ThroughPython(DOC)
    np.random.seed(0)
    assert g.run(init_value=0, continue_times=10) == ([[0, 1, 0]], -1.0)
    assert g.calls > 0

    h = Binquad_GAS_tarnel(DOC)
    seen = []
    h._n_value_function = lambda t: seen.append(t) or Binquad_GAS_tarnel._n_value_function(h, t)
    np.random.seed(0)
    h.run(init_value=0, continue_times=3)
    assert seen and seen[0] == 0

    # A key of the instance's dictionary that collides with a callback's name and cannot be
    # compared: reading the callback raises, and so does the run, rather than look past it.
    class Colliding:
        def __hash__(self):
            return hash("_n_value_function")

        def __eq__(self, other):
            raise LookupError("no comparison")

    k = Binquad_GAS_tarnel(DOC)
    k.__dict__[Colliding()] = 1
    for read in (lambda: k._n_value_function, lambda: k.run(init_value=0, continue_times=3)):
        with pytest.raises(LookupError, match="^no comparison$"):
            read()


# ------------------------------------------------------------------ QAOA solver

@pytest.fixture
def recording_driver(monkeypatch):
    calls = {}

    class Driver:
        def __init__(self, **kwargs):
            calls["problem"] = kwargs

        def run(self, **kwargs):
            calls["run"] = kwargs
            return ("element 0", "element 1")

    monkeypatch.setattr(bq, "qaoa", types.SimpleNamespace(QAOA=Driver))
    return calls


def test_qaoa_hamiltonian_of_the_documented_problem(recording_driver):
    from veltrix_alg.QAOA.qaoa import p_1
    I = PauliOperator({"": 1})
    expected = ((0 * I + 1.3 * p_1(2) - 1 * p_1(1) - 0.5 * p_1(0))
                + (0 * I - 1.2 * p_1(2) * p_1(1) + 0 * p_1(2) * p_1(0) + 0.9 * p_1(1) * p_1(0))
                + 0 * I)
    opt = {"options": {"eps": 1e-3}}
    assert Binquad_QAOA(DOC).run(layer=5, optimizer="SLSQP", optimizer_option=opt) == "element 0"
    assert list(recording_driver["problem"]) == ["problem"]
    H = recording_driver["problem"]["problem"]
    assert H.terms() == pytest.approx(expected.terms())
    assert set(H.terms()) == set(expected.terms())  # zero-coefficient terms included
    run = recording_driver["run"]
    assert list(run) == ["layer", "loss_type", "optimize_type", "optimizer", "optimizer_option"]
    assert run == {"layer": 5, "loss_type": "default", "optimize_type": "default",
                   "optimizer": "SLSQP", "optimizer_option": opt}
    assert run["optimizer_option"] is opt


@pytest.mark.parametrize("args,passed", [((), (None, "SLSQP", None)),
                                         ((None, None, None), (None, None, None))])
def test_qaoa_defaults_and_one_variable(recording_driver, args, passed):
    Binquad_QAOA({"quadratic": [[2]], "linear": [-3], "constant": 1}).run(*args)
    run = recording_driver["run"]
    assert (run["layer"], run["optimizer"], run["optimizer_option"]) == passed
    H = recording_driver["problem"]["problem"]
    np.testing.assert_allclose(H.diagonal(1), [1, 0])  # Q(0) = 1, Q(1) = 1 - 3 + 2


@pytest.mark.parametrize("seed", range(4))
def test_qaoa_hamiltonian_takes_the_form_values(recording_driver, seed):
    rng = np.random.default_rng(seed)
    n = 4
    f = Binquad_QAOA({"quadratic": rng.normal(size=(n, n)), "linear": rng.normal(size=n),
                      "constant": rng.normal()})
    f.run()
    diag = recording_driver["problem"]["problem"].diagonal(n)
    for key, value in brute_values(f).items():
        # x_i sits on qubit n-1-i: the key read as a binary number, x0 first.
        assert diag[int("".join(map(str, key)), 2)] == pytest.approx(value)


def test_qaoa_solves_the_documented_problem():
    probs = Binquad_QAOA(DOC).run(layer=5, optimizer="SLSQP",
                                  optimizer_option={"options": {"eps": 1e-3}})
    assert sorted(probs) == ["".join(k) for k in itertools.product("01", repeat=3)]
    assert max(probs, key=probs.get) == "010"
    assert sum(probs.values()) == pytest.approx(1.0)


def test_qaoa_one_variable_and_half_negative():
    probs = Binquad_QAOA({"quadratic": None, "linear": [-0.5], "constant": 0}).run(layer=2)
    assert set(probs) == {"0", "1"} and probs["1"] > 0.99
