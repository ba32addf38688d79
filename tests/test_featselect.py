"""veltrix_alg.ZiZEV.featselect: the perturbation optimiser, the selection circuit and its loss,
the selector's whole run against a numpy transcription, and the two plots."""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from veltrix3.core import QCircuit, RY  # noqa: E402
from veltrix3.quantum_info import StateVector  # noqa: E402
from veltrix_alg import ZiZEV  # noqa: E402
from veltrix_alg.ZiZEV import featselect as fsm  # noqa: E402
from veltrix_alg.ZiZEV.featselect import (  # noqa: E402
    Feature_Selection, PerturboOptimizer, control, plot_bar, plot_loss,
)

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- numpy transcription

class RefOptimizer:
    """The optimiser's rule written out in numpy."""

    def __init__(self, f, a=0.1, c=0.1, alpha=0.602, beta=0.101, max_iters=1000):
        self.f, self.a, self.c, self.alpha, self.beta, self.max_iters = f, a, c, alpha, beta, max_iters

    def optimize(self, initial_params):
        m = len(initial_params)
        history = []
        params = initial_params
        history.append(float(self.f(params.copy())))
        for k in range(1, self.max_iters + 1):
            ak = self.a / (k + 1) ** self.alpha
            ck = self.c / (k + 1) ** self.beta
            delta = np.random.choice([-1, 1], size=m)
            fp = self.f(params + ck * delta)
            fm = self.f(params - ck * delta)
            params = params - ak * ((fp - fm) / (2 * ck * delta))
            history.append(float(self.f(params.copy())))
        return params, history


def ref_state(n, select_num, para, order=None):
    """Amplitudes (index bit q = qubit q) after the selection circuit on qubits `order`."""
    order = list(range(n)) if order is None else order
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1.0
    idx = np.arange(2 ** n)

    def bit(q):
        return (idx >> q) & 1

    def cnot(c, t):
        nonlocal psi
        psi = psi[np.where(bit(c) == 1, idx ^ (1 << t), idx)]

    for i in range(select_num):
        psi = psi[idx ^ (1 << order[i])]
    pairs = [(i, i + 1) for i in range(0, n - 1, 2)] + [(j, j + 1) for j in range(1, n - 1, 2)]
    kf = 0
    for _ in range(n // 2):
        for a, b in pairs:
            qa, qb = order[a], order[b]
            cnot(qb, qa)
            c, s = np.cos(para[kf] / 2), np.sin(para[kf] / 2)
            new = psi.copy()
            for v in range(2 ** n):
                if (v >> qa) & 1:
                    w = v ^ (1 << qb)
                    if (v >> qb) & 1 == 0:
                        new[v] = c * psi[v] - s * psi[w]
                    else:
                        new[v] = s * psi[w] + c * psi[v]
            psi = new
            cnot(qb, qa)
            kf += 1
    return psi


def ref_theory(n, select_num, para):
    p = np.abs(ref_state(n, select_num, para)) ** 2
    return {format(v, f"0{n}b") if n else "": p[v] for v in range(2 ** n)}


def ref_loss(Q, u, n, select_num, para):
    loss1 = loss2 = 0
    for key, p in ref_theory(n, select_num, para).items():
        c = np.array([int(ch) for ch in key])
        loss1 = (-c @ u) * p + loss1
        loss2 = (c @ Q @ c) * p + loss2
    return loss2 - loss1, loss1, loss2


def ref_select_key(dit, select_num):
    new = {k: v for k, v in dit.items() if k.count("1") == select_num}
    top = dict(sorted(new.items(), key=lambda x: x[1], reverse=True)[:10])
    top = {k: round(v, 3) for k, v in top.items()}
    return next(iter(top)), top


def ref_his_res(Q, u, select_num, ini):
    n = len(u)
    np.random.seed(1234)
    params, his = RefOptimizer(lambda x: ref_loss(Q, u, n, select_num, x)[0], max_iters=200).optimize(ini)
    key, dic = ref_select_key(ref_theory(n, select_num, params), select_num)
    return his, [int(ch) for ch in key], dic


def problem(n, seed=5):
    rng = np.random.default_rng(seed)
    a = rng.random((n, n))
    return (a + a.T) / 2, rng.random(n), rng.random(n // 2 * n) * np.pi


# ---------------------------------------------------------------- the optimiser

class Recorder:
    """Objective recording a copy of every point it sees; optionally scribbles on its argument."""

    def __init__(self, scribble=False, dtype=float):
        self.points, self.scribble, self.dtype = [], scribble, dtype

    def __call__(self, x):
        self.points.append(np.array(x, dtype=float, copy=True))
        v = self.dtype(np.sum((np.asarray(x, dtype=float) - 0.3) ** 2))
        if self.scribble:
            x[0] = 99.0
        return v


@pytest.mark.parametrize("kw", [
    dict(max_iters=1),
    dict(max_iters=40),
    dict(max_iters=25, a=0.5, c=0.2, alpha=1.0, beta=0.3),
])
@pytest.mark.parametrize("start", [np.array([1.0, -2.0, 0.5]), [1.0, -2.0, 0.5, 0.25]])
def test_seeded_run_matches_the_rule_call_by_call(kw, start):
    np.random.seed(11)
    f1 = Recorder()
    x1, h1 = PerturboOptimizer(f1, **kw).optimize(start)
    after1 = np.random.random()
    np.random.seed(11)
    f2 = Recorder()
    x2, h2 = RefOptimizer(f2, **kw).optimize(start)
    assert np.array_equal(x1, x2) and h1 == h2 and np.random.random() == after1
    assert len(f1.points) == 1 + 3 * kw["max_iters"] and len(h1) == kw["max_iters"] + 1
    assert all(np.array_equal(p, q) for p, q in zip(f1.points, f2.points, strict=True))
    assert isinstance(x1, np.ndarray) and all(type(h) is float for h in h1)


def test_first_step_closed_form():
    np.random.seed(3)
    delta = np.random.choice([-1, 1], size=2)
    np.random.seed(3)
    f = Recorder()
    x, hist = PerturboOptimizer(f, max_iters=1).optimize(np.array([1.0, 2.0]))
    ck, ak = 0.1 / 2 ** 0.101, 0.1 / 2 ** 0.602
    fp, fm = f(np.array([1.0, 2.0]) + ck * delta), f(np.array([1.0, 2.0]) - ck * delta)
    assert np.array_equal(f.points[1], np.array([1.0, 2.0]) + ck * delta)
    assert np.array_equal(x, np.array([1.0, 2.0]) - ak * ((fp - fm) / (2 * ck * delta)))
    assert hist[1] == f(x)


def test_objective_gets_copies_and_the_start_is_untouched():
    start = np.array([1.0, -1.0, 2.0])
    np.random.seed(2)
    x1, h1 = PerturboOptimizer(Recorder(scribble=True), max_iters=10).optimize(start)
    np.random.seed(2)
    x2, h2 = PerturboOptimizer(Recorder(), max_iters=10).optimize(start.copy())
    assert np.array_equal(start, [1.0, -1.0, 2.0])
    assert np.array_equal(x1, x2) and h1 == h2


def test_list_start_first_evaluation_sees_a_list():
    seen = []
    PerturboOptimizer(lambda x: seen.append(type(x)) or 0.0, max_iters=1).optimize([0.1, 0.2])
    assert seen == [list, np.ndarray, np.ndarray, np.ndarray]


@pytest.mark.parametrize("iters", [0, -3])
def test_no_step_returns_the_callers_own_object(iters):
    start = np.array([0.5, 1.5])
    seen = []
    x, hist = PerturboOptimizer(lambda v: seen.append(v) or np.float32(2.5), max_iters=iters).optimize(start)
    assert x is start and hist == [2.5] and type(hist[0]) is float
    assert len(seen) == 1 and seen[0] is not start


def test_raw_results_are_subtracted_before_conversion():
    np.random.seed(4)
    x1, h1 = PerturboOptimizer(Recorder(dtype=np.float32), max_iters=15).optimize(np.array([0.7, -0.4]))
    np.random.seed(4)
    x2, h2 = RefOptimizer(Recorder(dtype=np.float32), max_iters=15).optimize(np.array([0.7, -0.4]))
    assert np.array_equal(x1, x2) and h1 == h2


def test_c_zero_gives_non_finite_values():
    np.random.seed(0)
    x, hist = PerturboOptimizer(lambda v: float(np.sum(v ** 2)), c=0, max_iters=2).optimize(np.array([1.0, 2.0]))
    assert not np.all(np.isfinite(x)) and not np.isfinite(hist[-1])


def test_attributes_defaults_and_fresh_reads():
    f = Recorder()
    opt = PerturboOptimizer(f)
    got = (opt.objective_function, opt.a, opt.c, opt.alpha, opt.beta, opt.max_iters)
    assert got == (f, 0.1, 0.1, 0.602, 0.101, 1000)
    assert type(opt.a) is float and type(opt.max_iters) is int
    opt = PerturboOptimizer(objective_function=f, a="kept", max_iters=None)
    assert opt.a == "kept" and opt.max_iters is None
    opt.a, opt.max_iters = 0.1, 3
    np.random.seed(1)
    base = opt.optimize(np.array([1.0]))
    opt.a = 0.7
    np.random.seed(1)
    assert not np.array_equal(opt.optimize(np.array([1.0]))[0], base[0])
    np.random.seed(1)
    assert np.array_equal(RefOptimizer(f, a=0.7, max_iters=3).optimize(np.array([1.0]))[0],
                          opt.optimize(np.array([1.0]))[0])


def test_attributes_changed_by_the_objective_apply_from_the_next_step():
    def f(x):
        opt.a = 1.0  # read afresh in every step
        return float(np.sum(x ** 2))

    def g(x):
        return float(np.sum(x ** 2))

    opt = PerturboOptimizer(f, max_iters=5)
    np.random.seed(8)
    got = opt.optimize(np.array([0.5, 0.5]))[0]
    np.random.seed(8)
    assert np.array_equal(got, RefOptimizer(g, a=1.0, max_iters=5).optimize(np.array([0.5, 0.5]))[0])


@pytest.mark.parametrize("bad, exc", [(2.0, TypeError), ("3", TypeError)])
def test_non_integer_max_iters_fails_after_the_first_evaluation(bad, exc):
    calls = []
    with pytest.raises(exc):
        PerturboOptimizer(lambda x: calls.append(1) or 0.0, max_iters=bad).optimize(np.array([1.0]))
    assert calls == [1]


def test_objective_errors_pass_through():
    def f(x):
        if len(calls) == 2:
            raise KeyError("boom")
        calls.append(1)
        return 0.0

    calls = []
    with pytest.raises(KeyError, match="boom"):
        PerturboOptimizer(f, max_iters=5).optimize(np.array([1.0, 2.0]))


def test_reference_cycles_through_the_instances_are_collected():
    import gc
    gone = []

    class Box:
        def __del__(self):
            gone.append(1)

    b, c = Box(), Box()
    b.opt = PerturboOptimizer(b)
    c.fs = Feature_Selection(np.eye(1), [0.0], 1)
    c.fs.l1.append(c)
    del b, c
    gc.collect()
    assert gone == [1, 1]


# ---------------------------------------------------------------- circuit and loss

def test_module_names_and_subpackage():
    assert fsm.__test__ == {}
    assert fsm.plt is plt and fsm.np is np
    for name in ("CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY", "parse_quantum_result_dict", "QFT"):
        assert hasattr(fsm, name)
    for name in ("Feature_Selection", "PerturboOptimizer", "control", "plot_bar", "plot_loss"):
        assert getattr(ZiZEV, name) is getattr(fsm, name)


@pytest.mark.parametrize("ctrl", [0, [0, 2]])
def test_control_is_a_controlled_ry(ctrl):
    assert (QCircuit() << control(ctrl, 1, 0.7)).ops() == (QCircuit() << RY(1, 0.7).control(ctrl)).ops()


def test_block_layout_for_six_qubits():
    fs = Feature_Selection(np.eye(6), np.zeros(6), 2)
    para = np.arange(18) / 10
    qbs = [5, 3, 1, 0, 2, 4]
    ops = fs.Circuit(qbs, para).ops()
    assert ops[:2] == [("X", [5], [], ()), ("X", [3], [], ())]
    blocks = [ops[i:i + 3] for i in range(2, len(ops), 3)]
    assert len(blocks) == 15
    pairs = [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4)]
    for k, blk in enumerate(blocks):
        a, b = (qbs[i] for i in pairs[k % 5])
        assert blk[0] == blk[2] == ("CNOT", [b, a], [], ())
        assert blk[1][:3] == ("RY", [b], [a]) and blk[1][3] == pytest.approx((para[k],))


@pytest.mark.parametrize("n, s", [(1, 0), (1, 1), (2, 1), (3, 1), (3, 2), (4, 2), (5, 3), (6, 3), (6, 0), (6, 6)])
def test_circuit_state_matches_the_transcription(n, s):
    para = np.random.default_rng(n * 7 + s).random(max(1, n // 2 * n)) * np.pi
    fs = Feature_Selection(np.eye(n), np.zeros(n), s)
    got = StateVector(n).evolve(fs.Circuit(list(range(n)), para)).ndarray()
    assert np.allclose(got, ref_state(n, s, para), atol=1e-12)
    weights = [bin(v).count("1") for v in range(2 ** n) if abs(got[v]) > 1e-12]
    assert set(weights) == {s}


@pytest.mark.parametrize("n, count", [(0, 0), (1, 0), (2, 1), (3, 2), (4, 6), (5, 8), (6, 15)])
def test_parameter_counts(n, count):
    fs = Feature_Selection(np.eye(n), np.zeros(n), 0)
    fs.Circuit(list(range(n)), [0.1] * count + [None, "never read"])
    if count:
        with pytest.raises(ValueError, match=f"para holds {count - 1} angles; a circuit of {n} qubits reads {count}"):
            fs.Circuit(list(range(n)), [0.1] * (count - 1))
        with pytest.raises(ValueError, match="para holds"):
            fs.cal_loss(np.zeros(count - 1))


@pytest.mark.parametrize("select_num, error", [(-1, ValueError), (4, ValueError), (10 ** 30, ValueError),
                                               (1.0, TypeError), ("1", TypeError), (None, TypeError)])
def test_constructor_refuses_a_select_num_outside_the_features(select_num, error):
    with pytest.raises(error, match="select_num must be between 0 and the number of features|integer"):
        Feature_Selection(np.eye(3), np.zeros(3), select_num)


def test_select_num_beyond_the_register_and_negative():
    fs = Feature_Selection(np.eye(3), np.zeros(3), 3)
    fs.select_num = 4  # reassigned after construction: the methods check it as they read it
    with pytest.raises(ValueError, match="select_num is 4 but the circuit has only 3 qubits"):
        fs.Circuit([0, 1, 2], np.zeros(2))
    with pytest.raises(ValueError, match="select_num is 4"):
        fs.cal_loss(np.zeros(2))
    fs.select_num = -1
    assert fs.Circuit([0, 1, 2], np.zeros(2)).ops()[0][0] == "CNOT"


@pytest.mark.parametrize("n, s", [(3, 1), (4, 2), (6, 3)])
def test_get_theory_and_cal_loss_match_the_transcription(n, s):
    Q, u, para = problem(n)
    fs = Feature_Selection(Q, list(u), s)
    theory = fs.get_theory(para)
    ref = ref_theory(n, s, para)
    assert list(theory) == list(ref) and np.allclose(list(theory.values()), list(ref.values()), atol=1e-12)
    loss = fs.cal_loss(para)
    want, l1, l2 = ref_loss(Q, u, n, s, para)
    assert type(loss) is np.float64 and loss == pytest.approx(want, rel=1e-12)
    assert fs.l1 == [pytest.approx(l1, rel=1e-12)] and fs.l2 == [pytest.approx(l2, rel=1e-12)]
    assert type(fs.l1[0]) is np.float64


@pytest.mark.parametrize("s", [0, 4])
def test_loss_of_the_fixed_selections(s):
    Q, u, para = problem(4, seed=9)
    fs = Feature_Selection(Q, u, s)
    want = 0.0 if s == 0 else Q.sum() + u.sum()
    assert fs.cal_loss(para) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("where", ["quadratic", "linear"])
def test_infinite_costs_give_nan_as_the_matrix_products_do(where):
    Q, u, para = problem(3)
    if where == "quadratic":
        Q[0, 2] = np.inf
    else:
        u[2] = -np.inf
    fs = Feature_Selection(Q, u, 1)
    with np.errstate(invalid="ignore"):
        assert np.isnan(fs.cal_loss(para)) and np.isnan(ref_loss(Q, u, 3, 1, para)[0])


def test_one_feature():
    fs = Feature_Selection(np.array([[2.5]]), [0.5], 1)
    assert fs.cal_loss([]) == pytest.approx(3.0)
    assert fs.select_key(fs.get_theory([])) == ("1", {"1": 1.0})
    his, choice, dic = fs.get_his_res(np.array([]))
    assert choice == [1] and dic == {"1": 1.0} and his == [3.0] * 201


@pytest.mark.parametrize("q, u, qb, exc, msg", [
    # The message names the argument that disagrees, never a size only qb_num implies.
    (np.eye(2), np.zeros(3), None, ValueError, r"^linear holds 3 numbers but quadratic is 2 x 2: both must"),
    (np.eye(5), [1.0] * 6, None, ValueError, r"^linear holds 6 numbers but quadratic is 5 x 5"),
    (np.eye(5), [1.0] * 4, None, ValueError, r"^linear holds 4 numbers but quadratic is 5 x 5"),
    (np.ones((3, 2)), np.zeros(3), None, ValueError, r"^quadratic must be a square matrix, got 3 x 2$"),
    (np.eye(3), np.zeros(3), 4, ValueError, r"^linear holds 3 numbers but qb_num is 4"),
    (np.eye(3), [[0.0, 0.0, 0.0]], None, ValueError, "linear must be one-dimensional"),
    (np.zeros(3), np.zeros(3), None, ValueError, "quadratic must be two-dimensional"),
    (np.eye(3) * 1j, np.zeros(3), None, TypeError, "must hold real numbers"),
])
def test_mismatched_costs(q, u, qb, exc, msg):
    fs = Feature_Selection(q, u, 1)
    if qb is not None:
        fs.qb_num = qb
    with pytest.raises(exc, match=msg):
        fs.cal_loss(np.zeros(12))
    with pytest.raises(exc, match=msg):
        fs.get_his_res(np.zeros(12))


# ---------------------------------------------------------------- ranking and the whole run

@pytest.mark.parametrize("dit, s, best, top", [
    ({"01": 0.3, "10": 0.3, "11": 0.4}, 1, "01", {"01": 0.3, "10": 0.3}),
    ({"10": 0.3, "01": 0.3}, 1, "10", {"10": 0.3, "01": 0.3}),
    ({"100": 0.1231, "010": 0.1234, "001": 0.7535}, 1, "001", {"001": 0.753, "010": 0.123, "100": 0.123}),
    ({"100": 0.1231, "010": 0.1234}, 1, "010", {"010": 0.123, "100": 0.123}),
    ({"": 1.0}, 0, "", {"": 1.0}),
])
def test_select_key_table(dit, s, best, top):
    got = Feature_Selection(np.eye(1), [0], s).select_key(dit)
    assert got == (best, top) and list(got[1]) == list(top)


def test_select_key_keeps_the_ten_most_probable_in_order():
    keys = [format(v, "06b") for v in range(64) if bin(v).count("1") == 3]
    dit = {k: (i * 37 % 20) / 100 for i, k in enumerate(keys)}
    best, top = Feature_Selection(np.eye(6), np.zeros(6), 3).select_key(dit)
    assert (best, top) == ref_select_key(dit, 3) and len(top) == 10


@pytest.mark.parametrize("dit", [{}, {"11": 0.5, "00": 0.5}])
def test_select_key_without_a_candidate(dit):
    with pytest.raises(ValueError, match="no key of the dictionary has select_num = 1 ones"):
        Feature_Selection(np.eye(2), [0, 0], 1).select_key(dit)


@pytest.mark.parametrize("n, s", [(4, 2), (6, 3), (5, 0), (3, 3)])
def test_get_his_res_matches_the_transcription(n, s):
    Q, u, ini = problem(n, seed=n + s)
    fs = Feature_Selection(Q, u, s)
    his, choice, dic = fs.get_his_res(ini)
    rhis, rchoice, rdic = ref_his_res(Q, u, s, ini)
    assert len(his) == 201 and all(type(h) is float for h in his)
    assert np.allclose(his, rhis, rtol=1e-9, atol=1e-12)
    assert choice == rchoice and dic == rdic and sum(choice) == s
    assert len(fs.l1) == len(fs.l2) == 601


def test_get_his_res_reseeds_and_repeats():
    Q, u, ini = problem(4)
    fs = Feature_Selection(Q, u, 2)
    np.random.seed(99)
    first = fs.get_his_res(ini)
    after = np.random.random()
    np.random.seed(5)
    assert fs.get_his_res(ini) == first and np.random.random() == after
    assert len(fs.l1) == len(fs.l2) == 1202


def test_the_bound_loss_runs_in_cpp_with_the_python_result():
    Q, u, ini = problem(4)
    fast, slow = Feature_Selection(Q, u, 2), Feature_Selection(Q, u, 2)
    np.random.seed(6)
    a = PerturboOptimizer(fast.cal_loss, max_iters=30).optimize(ini)
    np.random.seed(6)
    b = PerturboOptimizer(lambda x: slow.cal_loss(x), max_iters=30).optimize(ini)
    assert np.array_equal(a[0], b[0]) and a[1] == b[1] and fast.l1 == slow.l1 and fast.l2 == slow.l2


def test_objective_replaced_during_the_run_is_used_from_the_next_call():
    Q, u, ini = problem(4)
    fast, first, ref = (Feature_Selection(Q, u, 2) for _ in range(3))

    def f(x):
        opt.objective_function = fast.cal_loss
        return first.cal_loss(x)

    opt = PerturboOptimizer(f, max_iters=10)
    np.random.seed(6)
    a = opt.optimize(ini)
    np.random.seed(6)
    b = PerturboOptimizer(lambda x: ref.cal_loss(x), max_iters=10).optimize(ini)
    assert np.array_equal(a[0], b[0]) and a[1] == b[1]
    assert len(first.l1) == 1 and first.l1 + fast.l1 == ref.l1


def test_a_subclass_circuit_is_used_by_theory_and_loss():
    class Reversed(Feature_Selection):
        def Circuit(self, qbs, para):
            return super().Circuit(qbs=qbs[::-1], para=para)

    Q, u, ini = problem(4)
    fs = Reversed(Q, u, 1)
    theory = fs.get_theory(ini)
    assert theory["1000"] == pytest.approx(ref_theory(4, 1, ini)["0001"])
    loss = sum(p * (np.array([int(c) for c in k]) @ Q @ np.array([int(c) for c in k])
                    + np.array([int(c) for c in k]) @ u) for k, p in theory.items())
    assert fs.cal_loss(ini) == pytest.approx(loss, rel=1e-12)


def test_a_subclass_circuit_beyond_the_register_fails_in_theory_and_loss_alike():
    class Shifted(Feature_Selection):
        def Circuit(self, qbs, para):
            return super().Circuit(qbs=[q + 1 for q in qbs], para=para)

    Q, u, ini = problem(3)
    fs = Shifted(Q, u, 1)
    with pytest.raises(IndexError):
        fs.get_theory(ini)
    with pytest.raises(IndexError):
        fs.cal_loss(ini)
    assert fs.l1 == [] and fs.l2 == []


# ---------------------------------------------------------------- plots

@pytest.fixture
def shown(monkeypatch):
    """What the current figure holds each time show() is called."""
    snaps = []

    def show():
        ax = plt.gca()
        snaps.append(dict(
            bars=[(p.get_height(), matplotlib.colors.to_hex(p.get_facecolor())) for p in ax.patches],
            labels=[t.get_text() for t in ax.get_xticklabels()],
            lines=[(list(ln.get_xdata()), list(ln.get_ydata())) for ln in ax.get_lines()]))

    monkeypatch.setattr(plt, "show", show)
    plt.figure()
    yield snaps
    plt.close("all")


RED, BLUE = "#ff0000", "#0000ff"


@pytest.mark.parametrize("dic, colors", [
    ({"011": 0.2, "101": 0.5, "110": 0.5}, [BLUE, RED, BLUE]),
    ({"1": 1.0}, [RED]),
    ({"a": 3, "b": 1}, [RED, BLUE]),
])
def test_plot_bar(shown, dic, colors):
    assert plot_bar(dic) is None
    assert shown[0]["bars"] == list(zip(dic.values(), colors))
    assert shown[0]["labels"] == list(dic)
    assert not plt.gcf().axes  # cleared


@pytest.mark.parametrize("los", [[3.0, 2.0, 2.5], [], list(np.linspace(1, 0, 201))])
def test_plot_loss(shown, los):
    assert plot_loss(los=los) is None
    assert shown[0]["lines"] == [(list(range(1, len(los) + 1)), los)]
    assert not plt.gcf().axes


def test_plot_bar_empty_raises_before_drawing(shown):
    with pytest.raises(ValueError, match="at least one entry"):
        plot_bar({})
    assert shown == [] and not plt.gcf().axes


def test_plots_look_up_pyplot_when_they_run(monkeypatch):
    calls = []

    class Fake:
        def __getattr__(self, name):
            return lambda *a, **k: calls.append((name, a, k))

    monkeypatch.setattr(fsm, "plt", Fake())
    plot_bar({"01": 0.4, "10": 0.6})
    plot_loss([1.0])
    assert calls == [("bar", (["01", "10"], [0.4, 0.6]), {"color": ["blue", "red"]}), ("show", (), {}),
                     ("clf", (), {}), ("plot", ([1], [1.0]), {}), ("show", (), {}), ("clf", (), {})]


# ---------------------------------------------------------------- hostile input (child interpreter)

CLEAR = (TypeError, ValueError, IndexError, MemoryError, OverflowError, AttributeError, KeyError)


def attempt(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except CLEAR as e:
        assert str(e).strip() and "std::" not in str(e), repr(e)
        return e


def case_wrong_types_and_values():
    fs = Feature_Selection(np.eye(3), [1, 2, 3], 1)
    for para in (None, 3.0, "abc", [np.nan, 0.0], [np.inf, 1.0], [1j, 2.0], [object(), 1.0], np.array([[1.0, 2.0]])):
        for fn in (fs.cal_loss, fs.get_theory, lambda p: fs.Circuit([0, 1, 2], p)):
            attempt(fn, para)
    for qbs in (None, [0, 0, 1], [-1, 0, 1], ["a", 1, 2], 7):
        attempt(fs.Circuit, qbs, [0.1, 0.2])
    for sel in (None, 1.5, "1", 10 ** 30, -(10 ** 30)):
        fs.select_num = sel
        attempt(fs.cal_loss, [0.1, 0.2])
        attempt(fs.select_key, {"001": 1.0})
    fs.select_num = 1
    for qb in (None, -1, 10 ** 30, 45, 1.5):
        fs.qb_num = qb
        attempt(fs.cal_loss, [0.1] * 100)
        attempt(fs.get_theory, [0.1] * 100)
    fs.qb_num = 3
    for q in (None, "abc", np.full((3, 3), np.nan), [[1, 2], [3]], np.eye(3, dtype=object)):
        fs.quadratic = q
        attempt(fs.cal_loss, [0.1, 0.2])
    fs.quadratic = np.eye(3)
    fs.l1 = None
    attempt(fs.cal_loss, [0.1, 0.2])
    for dit in (None, 5, {1: 0.5}, {"1": object()}, {"100": 0.5, "010": "x"}):
        attempt(fs.select_key, dit)
    for fn in (Feature_Selection.cal_loss, Feature_Selection.get_theory, Feature_Selection.select_key,
               Feature_Selection.get_his_res):
        attempt(fn, object(), [0.1])
    attempt(Feature_Selection, np.eye(2), None, 1)
    attempt(Feature_Selection, np.eye(2), [1.0, 2.0], 3)
    beyond = Feature_Selection(np.eye(2), [1.0, 2.0], 2)
    beyond.select_num = 3
    attempt(beyond.get_his_res, [0.1])
    attempt(Feature_Selection(np.eye(50), np.zeros(50), 3).get_his_res, np.zeros(2000))
    for arg in (None, 5, {}, {"a": "b", "c": 1}):
        attempt(plot_bar, arg)
    for arg in (None, 5):
        attempt(plot_loss, arg)
    for args in ((None, 1, 0.1), (0, 0, 0.1), (0, 1, np.nan), ([0, 1], 1, 0.2)):
        attempt(control, *args)


def case_hostile_objectives():
    opt = PerturboOptimizer(None, max_iters=3)
    for f in (None, lambda x: "abc", lambda x: 1j, lambda x: np.ones(5), lambda x: [1.0], lambda x: np.nan,
              lambda x: 10 ** 400):
        opt.objective_function = f
        attempt(opt.optimize, np.array([1.0, 2.0]))

    def rebinding(x):
        opt.objective_function = None
        return 1.0

    opt.objective_function = rebinding
    attempt(opt.optimize, np.array([1.0]))
    fs = Feature_Selection(np.eye(3), [1, 2, 3], 1)

    def breaks_selector(x):
        fs.quadratic = None
        fs.l2 = None
        return 0.0

    opt.objective_function = fs.cal_loss
    for start in (None, 5, "ab", [[1.0, 2.0]], np.zeros(1), [1j, 2.0], np.full(2, np.nan)):
        attempt(opt.optimize, start)
    opt.objective_function = breaks_selector
    attempt(opt.optimize, np.zeros(2))
    for name, bad in (("a", "x"), ("c", None), ("alpha", 1j), ("beta", [])):
        opt = PerturboOptimizer(lambda x: 0.0, max_iters=2)
        setattr(opt, name, bad)
        attempt(opt.optimize, np.zeros(2))
    calls = []

    def stops(x):  # a run of 10**40 steps ends with the objective's error
        calls.append(1)
        if len(calls) > 30:
            raise KeyError("enough")
        return 0.0

    attempt(PerturboOptimizer(stops, max_iters=10 ** 40).optimize, np.zeros(2))


def case_loss_swapped_for_a_blank_selector():
    # The run re-reads its objective at every evaluation: a blank selector's cal_loss taken up
    # mid-run (by a Python objective, or by the overriding Circuit of a selector whose loss runs
    # in C++) is refused, its values never read.
    Q, u, ini = problem(3)
    blank = Feature_Selection.__new__(Feature_Selection)

    class Swaps(Feature_Selection):
        def Circuit(self, qbs, para):
            opt.objective_function = blank.cal_loss
            return super().Circuit(qbs=qbs, para=para)

    def swaps(x):
        opt.objective_function = blank.cal_loss
        return 0.0

    for first in (swaps, Swaps(Q, u, 1).cal_loss):
        opt = PerturboOptimizer(first, max_iters=5)
        try:
            opt.optimize(ini)
        except TypeError as e:
            assert "not initialised" in str(e), e
        else:
            raise AssertionError("a blank selector's loss was evaluated")


def case_perturbation_of_the_wrong_size():
    original = np.random.choice
    try:
        for drawn in (np.ones(1), np.ones(5), np.zeros(0)):
            np.random.choice = lambda *a, drawn=drawn, **k: drawn
            try:
                PerturboOptimizer(lambda x: float(np.sum(x)), max_iters=3).optimize(np.zeros(3))
            except ValueError as e:
                assert "perturbation" in str(e)
            else:
                raise AssertionError("a perturbation of the wrong size was used")
    finally:
        np.random.choice = original


def case_interrupt_stops_a_long_run():
    import signal

    def interrupt(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    Q, u, ini = problem(8)
    for f in (Feature_Selection(Q, u, 4).cal_loss, lambda x: float(np.sum(x))):
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            PerturboOptimizer(f, max_iters=10 ** 12).optimize(ini)
        except KeyboardInterrupt:
            continue
        raise AssertionError("the run was not interrupted")


CASES = sorted(name for name in dir() if name.startswith("case_"))


@pytest.mark.parametrize("name", CASES)
def test_hostile_input_in_child_interpreter(name):
    code = (f"import sys, matplotlib; matplotlib.use('Agg'); sys.path.insert(0, {HERE!r}); "
            f"import matplotlib.pyplot as plt; plt.show = lambda: None; import test_featselect as t; t.{name}()")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"{name}: status {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
