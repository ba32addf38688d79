"""veltrix_alg.QAOA.perturbo: the SPSA minimiser, its bounds and its stop rules."""
import warnings

import numpy as np
import pytest

from veltrix_alg.QAOA import perturbo as pb
from veltrix_alg.QAOA.perturbo import perturbo_minimize

SMALL = "Parameter is too small or is less than 0: "
DIM = "Dimension of ``bounds`` does not match the dimension of variable ``x``."
INVERTED = "One of the lower bounds is greater than an upper bound."
WARNING = "Warning: empty bounds are treated as no bounds.\n"


class Recorder:
    """An objective that records every point it sees (as copies) and returns a quadratic."""

    def __init__(self, noise=0.0):
        self.points, self.noise = [], noise

    def __call__(self, x, *args):
        self.points.append((np.array(x, copy=True), args))
        return float(np.sum(np.asarray(x) ** 2)) + self.noise * np.random.normal()


def reference_spsa(func, x0, lo=None, hi=None, maxiter=100, a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10):
    """The update rule written out in numpy, to compare a seeded run against."""
    clip = (lambda v: v) if lo is None else (lambda v: np.clip(v, lo, hi))
    x = clip(np.asarray(x0, dtype=float))
    for k in range(1, max(1, maxiter) + 1):
        ak, ck = a / (k + A) ** alpha, c / k ** gamma
        delta = np.random.choice([-1, 1], size=len(x))
        xp, xm = clip(x + ck * delta), clip(x - ck * delta)
        fp = func(xp)
        fm = func(xm)
        grad = (fp - fm) / (xp - xm)
        x = clip(x - ak * grad)
    return x


@pytest.mark.parametrize("bounds", [None, [(-1.5, 2.5)] * 3])
def test_seeded_run_matches_the_update_rule(bounds):
    x0 = np.array([1.0, -2.0, 0.5])
    lo = hi = None
    if bounds:
        lo, hi = np.array(bounds)[:, 0], np.array(bounds)[:, 1]
    np.random.seed(7)
    f1 = Recorder()
    got = perturbo_minimize(f1, x0, bounds=bounds, maxiter=25, a=0.5, A=3)
    np.random.seed(7)
    f2 = Recorder()
    expected = reference_spsa(f2, x0, lo, hi, maxiter=25, a=0.5, A=3)
    assert np.array_equal(got, expected)
    assert all(np.array_equal(p, q) for (p, _), (q, _) in zip(f1.points, f2.points, strict=True))


def test_default_run_counts_and_callback_iterates():
    f, seen = Recorder(), []
    x0 = np.array([1.0, 2.0, 3.0, 4.0])
    x = perturbo_minimize(f, x0, callback=seen.append)
    assert len(f.points) == 200 and len(seen) == 100
    assert len({id(s) for s in seen}) == 100  # a new array for every iterate
    assert np.array_equal(seen[-1], x)
    assert np.array_equal(x0, [1.0, 2.0, 3.0, 4.0]) and x is not x0


@pytest.mark.parametrize("maxiter,iterations", [(0, 1), (1, 1), (2, 2), (7, 7)])
def test_maxiter(maxiter, iterations):
    f = Recorder()
    perturbo_minimize(f, [0.3, 0.1], maxiter=maxiter)
    assert len(f.points) == 2 * iterations


def test_first_evaluation_is_the_plus_point_and_args_follow():
    np.random.seed(3)
    f = Recorder()
    perturbo_minimize(f, [0.0, 0.0, 0.0], args=[5, "z"], maxiter=1)
    np.random.seed(3)
    delta = np.random.choice([-1, 1], size=3)
    (xp, args_p), (xm, args_m) = f.points
    assert np.array_equal(xp, delta) and np.array_equal(xm, -delta)  # ck = 1 at k = 1
    assert args_p == args_m == (5, "z")


def test_integer_start_and_result_type():
    x = perturbo_minimize(Recorder(), [1, 2], maxiter=3)
    assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (2,)


@pytest.mark.parametrize("options,value", [
    ({"a": 0}, "0"),
    ({"c": -1.0}, "-1.0"),
    ({"A": 0}, "0"),
    ({"alpha": 0.0}, "0.0"),
    ({"gamma": 1e-09}, "1e-09"),
    ({"a": 0, "c": -3}, "0"),  # a is tested first
    ({"gamma": -1, "A": 0}, "0"),  # A before alpha and gamma
])
def test_parameter_check(options, value):
    f = Recorder()
    with pytest.raises(ValueError) as err:
        perturbo_minimize(f, [1.0], **options)
    assert str(err.value) == SMALL + value
    assert f.points == []


def test_parameter_limit_passes_and_unknown_options_are_ignored():
    f = Recorder()
    perturbo_minimize(f, [1.0], a=1e-08, c=1e-08, A=1e-08, alpha=1e-08, gamma=1e-08, maxiter=2, method="x")
    assert len(f.points) == 4


def test_empty_bounds_warn_and_run_unbounded(capsys):
    np.random.seed(1)
    x = perturbo_minimize(Recorder(), [3.0, -3.0], bounds=[], maxiter=5)
    assert capsys.readouterr().out == WARNING
    np.random.seed(1)
    assert np.array_equal(x, perturbo_minimize(Recorder(), [3.0, -3.0], maxiter=5))


def test_single_pair_bounds_every_point_and_iterate():
    f, seen = Recorder(noise=1.0), []
    perturbo_minimize(f, [5.0, -5.0, 0.5, 2.0], bounds=[(0, 1)], callback=seen.append, maxiter=30)
    for p in [p for p, _ in f.points] + seen:
        assert np.all((p >= 0) & (p <= 1))
    # the start point is clipped before the first step: the first two points straddle (1, 0, 0.5, 1)
    xp, xm = f.points[0][0], f.points[1][0]
    assert np.all(np.minimum(xp, xm) <= [1, 0, 0.5, 1]) and np.all(np.maximum(xp, xm) >= [1, 0, 0.5, 1])


def test_per_variable_bounds_clip_each_coordinate():
    bounds = [(0, 1), (-2, -1), (10, 20), (-0.5, 0.5)]
    f, seen = Recorder(noise=1.0), []
    perturbo_minimize(f, [0.0, 0.0, 0.0, 0.0], bounds=bounds, callback=seen.append, maxiter=20)
    lo, hi = np.array(bounds).T
    for p in [p for p, _ in f.points] + seen:
        assert np.all((p >= lo) & (p <= hi))


@pytest.mark.parametrize("bounds,exc,message", [
    ([(0, 1), (0, 1)], IndexError, DIM),
    ([(1, 0)], ValueError, INVERTED),
    ([(0, 1), (2, 1), (0, 1)], ValueError, INVERTED),
])
def test_bound_errors_before_any_evaluation(bounds, exc, message):
    f = Recorder()
    with pytest.raises(exc) as err:
        perturbo_minimize(f, [0.0, 0.0, 0.0], bounds=bounds)
    assert err.value.args[0] == message
    assert f.points == []


def test_pinned_coordinate_gets_zero_gradient():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        x = perturbo_minimize(Recorder(), [0.9, 0.9], bounds=[(0.5, 0.5), (-1, 1)], maxiter=50)
    assert x[0] == 0.5 and np.all(np.isfinite(x)) and abs(x[1]) < 0.1


@pytest.mark.parametrize("tol,maxiter,iterations", [
    (1e-300, 9, 9),  # never small enough: maxiter ends the run
    (1e300, 50, 1),  # small at once: the first test ends it
])
def test_tol_stops_at_gradient_or_maxiter(tol, maxiter, iterations):
    f = Recorder(noise=1.0)
    perturbo_minimize(f, [1.0, 1.0], tol=tol, maxiter=maxiter)
    assert len(f.points) == 2 * iterations


def test_tol_gradient_test_uses_mean_norm():
    # f(x) = 3 x0: grad is exactly (3, 0) for one variable pinned; ||grad|| / nx = 1.5
    def f(x):
        return 3.0 * x[0]

    calls = []
    perturbo_minimize(lambda x: calls.append(1) or f(x), [0.0, 0.0], tol=1.6, bounds=[(-9, 9), (0, 0)])
    assert len(calls) == 2
    calls.clear()
    perturbo_minimize(lambda x: calls.append(1) or f(x), [0.0, 0.0], tol=1.4, bounds=[(-9, 9), (0, 0)], maxiter=4)
    assert len(calls) == 8


def test_noisy_quadratic_converges():
    np.random.seed(2024)
    x0 = np.array([1.0, 2.0, 3.0, 4.0])
    seen, calls = [], []

    def noisy(x):
        calls.append(1)
        return np.linalg.norm(x ** 2) + np.random.normal()

    x = perturbo_minimize(noisy, x0, callback=seen.append)
    assert len(calls) == 200 and len(seen) == 100
    assert np.linalg.norm(x) < 1.0 < np.linalg.norm(x0) / 5


def test_errors_of_func_and_callback_pass_through():
    def bad(x):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        perturbo_minimize(bad, [1.0])
    with pytest.raises(RuntimeError):
        perturbo_minimize(Recorder(), [1.0], callback=lambda x: (_ for _ in ()).throw(RuntimeError("stop")))


# ---------------------------------------------------------------- private helpers

def test_check_bounds(capsys):
    rows = pb._check_bounds(3, [(0, 2)])
    assert rows.shape == (3, 2) and np.array_equal(rows, [[0, 2]] * 3)
    pairs = [(0, 1), (1, 1), (-3, 5)]
    assert np.array_equal(pb._check_bounds(3, pairs), pairs)
    assert pb._check_bounds(3, []) is None
    assert capsys.readouterr().out == WARNING
    with pytest.raises(IndexError, match="Dimension of"):
        pb._check_bounds(2, pairs)
    with pytest.raises(ValueError, match="lower bounds is greater"):
        pb._check_bounds(1, [(2, 1)])


def test_jail_inside():
    x = np.array([-2.0, 0.5, 7.0])
    assert pb._jail_inside(x, None) is x
    clipped = pb._jail_inside(x, np.array([[0, 1]] * 3))
    assert np.array_equal(clipped, [0.0, 0.5, 1.0]) and clipped is not x
