"""veltrix_alg.QKmeans.Clusterwave: swap-test distances and the k-means loop built on them."""
import importlib
import math

import numpy as np
import pytest

from child_cases import cases_in, run_case
from veltrix3.core import CPUQVM, H, QCircuit, QProg, SWAP, U3, measure

cw = importlib.import_module("veltrix_alg.QKmeans.Clusterwave")
from veltrix_alg.QKmeans import Clusterwave  # noqa: E402  (the class shadows the module here)

REDRAW = "CALCULATE ERROR!RECALCULATE!"
SHOTS = 1024


def angle(v):
    return (v + 1) * np.pi / 2


def exact_distance(p, c):
    """(1 - |<a|b>|^2) / 2 for the states of two points (coordinate 1 -> theta, 0 -> phi)."""
    ta, pa, tb, pb = angle(p[1]), angle(p[0]), angle(c[1]), angle(c[0])
    overlap = math.cos(ta) * math.cos(tb) + math.sin(ta) * math.sin(tb) * math.cos(pa - pb)
    return (1 - overlap) / 4


def sdk_swap_test(theta0, phi0, theta, phi):
    """The swap test written with the SDK's public calls."""
    machine = CPUQVM()
    prog = QProg(3)
    q = prog.qubits()
    c = QCircuit()
    c << H(q[2]) << U3(q[0], theta0, phi0, 0) << U3(q[1], theta, phi, 0) << SWAP(q[0], q[1]).control(q[2]) << H(q[2])
    prog << c << measure(q[2], q[2])
    machine.run(prog, SHOTS)
    return machine.result().get_prob_dict([q[2]])


def reference_fit(k, tol, data):
    """The k-means loop in numpy over the module's own distance function (first test always runs)."""
    mean, std = np.mean(data, axis=0), np.std(data, axis=0)
    centers_new = np.random.randn(k, data.shape[1]) * std + mean
    centers_old = np.zeros_like(centers_new)
    error, upper_error, clusters, moved = np.linalg.norm(centers_new - centers_old), np.inf, None, False
    while not moved or abs(error - upper_error) > tol:
        distances = np.array([cw._point_centroid_distances(x, centers_new, k) for x in data])
        clusters = np.argmin(distances, axis=1)
        if len(set(clusters)) != k:
            centers_new = np.random.randn(k, data.shape[1]) * std + mean
            continue
        centers_old = centers_new.copy()
        for i in range(k):
            centers_new[i] = np.mean(data[clusters == i], axis=0)
        upper_error, error, moved = error, np.linalg.norm(centers_new - centers_old), True
        if error < tol:
            break
    return centers_new, clusters


def blobs(seed=3, per=8, spread=0.04):
    """Three well-separated groups inside [-1, 1]^2, and their labels."""
    rng = np.random.default_rng(seed)
    centres = np.array([[-0.6, -0.6], [0.6, -0.1], [-0.2, 0.7]])
    data = np.vstack([c + spread * rng.standard_normal((per, 2)) for c in centres])
    return data, np.repeat(np.arange(3), per)


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


# ---------------------------------------------------------------- module


def test_module_is_an_extension_with_the_documented_names():
    assert cw.__file__.endswith((".so", ".pyd"))
    import copy

    from veltrix3 import core

    assert cw.np is np and cw.deepcopy is copy.deepcopy and cw.pi == np.pi
    for name in ("CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"):
        assert getattr(cw, name) is getattr(core, name)
    assert not hasattr(cw, "QFT")  # the plugin is not imported here
    assert Clusterwave is cw.Clusterwave
    assert Clusterwave.__doc__.startswith(
        "QKMeans (Quantum K-Means) is a quantum algorithm that is used for clustering data into k clusters.")


def test_constructor_keeps_its_arguments_as_given():
    assert (Clusterwave().K, Clusterwave().tol) == (2, 0.01)
    inst = Clusterwave(tol=0.5, k=3)
    assert (inst.K, inst.tol) == (3, 0.5)
    assert Clusterwave("x", None).K == "x"  # nothing is checked before fit


# ---------------------------------------------------------------- swap test


@pytest.mark.parametrize("angles", [(0.3, 1.1, 2.0, -0.4), (np.pi, 0.0, 0.0, np.pi), (1.0, 2.0, 1.0, 2.0)])
def test_swap_test_is_the_sdk_circuit_with_the_same_seed(angles):
    np.random.seed(11)
    got = cw._ClusterwaveCircuit(*angles)
    np.random.seed(11)
    assert got == sdk_swap_test(*angles)
    assert list(got) == sorted(got) and set(got) <= {"0", "1"}


@pytest.mark.parametrize(
    "point, centre, expected",
    [
        ((0.3, 0.2), (0.3, 0.2), 0.0),  # equal states
        ((-1, -1), (1, 1), 0.5),  # |0> and -|1>
        ((-1, 0), (1, 0), 0.5),  # same theta, phi 0 and pi
        ((0.7, -1), (-0.4, -1), 0.0),  # theta = 0: coordinate 0 has no influence
        ((0.7, 1), (-0.4, 1), 0.0),  # theta = pi: only a global phase differs
        ((0.1, 0.5, 9.0), (0.1, 0.5, -9.0), 0.0),  # further coordinates are ignored
        ((-0.5, 0.25), (0.8, -0.6), None),
        ((0.9, 0.9), (-0.3, 0.1), None),
        ((0.0, 0.0), (0.5, 0.0), None),
    ],
)
def test_distances_estimate_half_of_one_minus_the_overlap(point, centre, expected):
    exact = exact_distance(point, centre)
    if expected is not None:
        assert exact == pytest.approx(expected, abs=1e-12)
    np.random.seed(5)
    got = cw._point_centroid_distances(list(point), [list(centre)], 1)
    assert len(got) == 1
    if exact < 1e-12:
        assert got == [0] and type(got[0]) is int  # no shot gave 1: the key is absent
    else:
        sigma = math.sqrt(exact * (1 - exact) / SHOTS)
        assert abs(got[0] - exact) < 5 * sigma + 1e-9


def test_distances_are_the_swap_tests_in_order_with_one_seed_each():
    point = np.array([0.2, -0.3])
    centres = np.array([[0.5, 0.5], [-0.8, 0.1], [0.0, -0.9], [0.4, 0.4]])
    np.random.seed(21)
    got = cw._point_centroid_distances(point, centres, 3)
    np.random.seed(21)
    expected = [
        cw._ClusterwaveCircuit(angle(point[1]), angle(point[0]), angle(c[1]), angle(c[0])).get("1", 0)
        for c in centres[:3]
    ]
    assert got == expected


@pytest.mark.parametrize("k", [0, -2])
def test_no_centres_means_no_distance_and_no_draw(k):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    assert cw._point_centroid_distances([0.0, 0.0], [[0.5, 0.5]], k) == []
    assert np.array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: cw._point_centroid_distances([0.0], [[0.0, 0.0]], 1), IndexError),
        (lambda: cw._point_centroid_distances([0.0, 0.0], [[0.0, 0.0]], 2), IndexError),
        (lambda: cw._point_centroid_distances([0.0, 0.0], [[0.0, 0.0]], 1.0), TypeError),
        (lambda: cw._point_centroid_distances([0.0, float("nan")], [[0.0, 0.0]], 1), ValueError),
        (lambda: cw._point_centroid_distances([0.0, 0.0], [["a", 0.0]], 1), TypeError),
        (lambda: cw._ClusterwaveCircuit(0.0, 0.0, float("inf"), 0.0), ValueError),
        (lambda: cw._ClusterwaveCircuit(0.0, 0.0, "1", 0.0), TypeError),
        (lambda: cw._ClusterwaveCircuit(0.0, 0.0, 1.0), TypeError),
        (lambda: cw._ClusterwaveCircuit(theta0=0.0, phi0=0.0, theta=1.0, psi=0.0), TypeError),
    ],
)
def test_distance_functions_raise_clearly(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("point, text", [
    ([0.0, 1e308], r"^coordinate is 1e\+308, too large for its swap-test angle \(v \+ 1\) \* pi / 2; "
                   r"the distances expect coordinates in \[-1, 1\]$"),
    ([float("nan"), 0.0], r"^coordinate is nan, not a finite number"),
])
def test_coordinates_without_an_angle_are_named(point, text):
    with pytest.raises(ValueError, match=text):
        cw._point_centroid_distances(point, [[0.0, 0.0]], 1)


def test_a_drawn_centre_without_an_angle_is_named(monkeypatch):
    monkeypatch.setattr(np.random, "randn", lambda *shape: np.full(shape, np.inf))
    with pytest.raises(ValueError, match=r"^centre 0 column 0 as drawn is inf, not a finite number"):
        Clusterwave(2).fit(np.array([[0.1, 0.2], [0.3, 0.4], [-0.5, 0.6]]))


# ---------------------------------------------------------------- fit


def test_separated_groups_are_recovered_and_centres_are_the_means_of_their_rows():
    data, truth = blobs()
    np.random.seed(4)
    centres, labels = Clusterwave(3).fit(data)
    assert centres.shape == (3, 2) and centres.dtype == np.float64
    assert labels.shape == (len(data),) and labels.dtype == np.int64
    assert same_partition(labels, truth)
    for i in range(3):
        np.testing.assert_allclose(centres[i], data[labels == i].mean(axis=0), rtol=0, atol=1e-12)


def test_fit_follows_the_loop_over_the_module_distances_at_a_fixed_seed():
    data, _ = blobs(seed=8, per=4, spread=0.3)
    np.random.seed(2024)
    got_c, got_l = Clusterwave(2, 0.05).fit(data)
    np.random.seed(2024)
    exp_c, exp_l = reference_fit(2, 0.05, data)
    np.testing.assert_allclose(got_c, exp_c, rtol=0, atol=1e-12)
    assert np.array_equal(got_l, exp_l)
    np.random.seed(2024)
    again_c, again_l = Clusterwave(2, 0.05).fit(data)  # repeatable
    assert np.array_equal(again_c, got_c) and np.array_equal(again_l, got_l)


@pytest.mark.parametrize("seed", range(6))
def test_the_loop_stops_on_the_size_of_the_change_in_shift(seed):
    # Overlapping groups and a small tolerance take several iterations, with shifts that shrink
    # and grow: each is compared with the last by the size of their difference, as the reference
    # does, so the same iterations run (the generator ends in the same state).
    data, _ = blobs(seed=seed, per=5, spread=0.35)
    np.random.seed(seed)
    got_c, got_l = Clusterwave(2, 0.002).fit(data)
    after = np.random.get_state()[1].copy()
    np.random.seed(seed)
    exp_c, exp_l = reference_fit(2, 0.002, data)
    np.testing.assert_allclose(got_c, exp_c, rtol=0, atol=1e-12)
    assert np.array_equal(got_l, exp_l)
    assert np.array_equal(np.random.get_state()[1], after)


def test_all_columns_are_averaged_but_only_two_enter_the_distances():
    data, truth = blobs(per=6)
    extra = np.column_stack([data, 100 + 50 * np.random.default_rng(0).standard_normal((len(data), 2))])
    np.random.seed(4)
    centres, labels = Clusterwave(3).fit(extra)
    assert centres.shape == (3, 4)
    assert same_partition(labels, truth)
    for i in range(3):
        np.testing.assert_allclose(centres[i], extra[labels == i].mean(axis=0), rtol=0, atol=1e-9)


@pytest.mark.parametrize("tol", [1.5, 2, math.inf])
def test_a_tolerance_of_one_or_more_still_runs_one_iteration(tol, capsys):
    data, truth = blobs(per=5)
    np.random.seed(9)
    centres, labels = Clusterwave(3, tol).fit(data)
    assert labels is not None and len(labels) == len(data)
    for i in range(3):
        np.testing.assert_allclose(centres[i], data[labels == i].mean(axis=0), rtol=0, atol=1e-12)


@pytest.mark.parametrize("tol", [0.0, 0.3])
def test_one_cluster_gives_the_column_means(tol):
    data, _ = blobs(per=4)
    np.random.seed(0)
    centres, labels = Clusterwave(1, tol).fit(data)
    np.testing.assert_allclose(centres, [data.mean(axis=0)], rtol=0, atol=1e-12)
    assert np.array_equal(labels, np.zeros(len(data), dtype=np.int64))


def test_an_empty_cluster_prints_once_and_redraws(monkeypatch, capsys):
    # Three groups of exact states: |0> (row 1 = -1), |1> (row 1 = 1) and the equator.
    data = np.array([[-1, -1], [0.5, -1], [-1, 1], [0.5, 1], [0, 0], [0.1, 0]], dtype=float)
    mean, std = data.mean(axis=0), data.std(axis=0)
    # The first centres leave cluster 2 empty (it ties with cluster 1 on the |1> rows); the
    # second ones match the three groups.
    draws = [np.array([[-1, -1], [-1, 1], [-1, 1]]), np.array([[-1, -1], [-1, 1], [0, 0]])]
    calls = []

    def randn(*shape):
        calls.append(shape)
        return (draws[len(calls) - 1] - mean) / std

    monkeypatch.setattr(np.random, "randn", randn)
    centres, labels = Clusterwave(3).fit(data)
    assert calls == [(3, 2), (3, 2)]
    assert capsys.readouterr().out == REDRAW + "\n"
    assert labels.tolist() == [0, 0, 1, 1, 2, 2]
    np.testing.assert_allclose(centres, [[-0.25, -1], [-0.25, 1], [0.05, 0]], atol=1e-12)


def test_rows_that_can_never_split_stop_after_a_thousand_redraws(capsys):
    # Coordinate 1 is -1 everywhere: every row and every drawn centre is the state |0>.
    data = np.array([[-0.5, -1.0], [0.0, -1.0], [0.5, -1.0]])
    np.random.seed(3)
    with pytest.raises(ValueError, match="1000 redraws"):
        Clusterwave(2).fit(data)
    assert capsys.readouterr().out == (REDRAW + "\n") * 1000


@pytest.mark.parametrize(
    "k, tol, data, error, text",
    [
        (2, -0.1, np.zeros((4, 2)) + np.arange(4)[:, None] / 4, ValueError, "tol"),
        (2, float("nan"), np.arange(8.0).reshape(4, 2) / 8, ValueError, "tol"),
        (3, 0.01, np.array([[0.1, 0.2, 5], [0.1, 0.2, 6], [0.3, 0.4, 7]]), ValueError, "distinct"),
        (2, 0.01, np.array([[0.0, 0.5], [-0.0, 0.5]]), ValueError, "distinct"),
        (2, 0.01, np.zeros((0, 2)), ValueError, "distinct"),
        (2, 0.01, np.array([[0.1 + 1j, 0.2], [0.3, 0.4]]), ValueError, "real"),
        (2, 0.01, np.array([[0.1, np.nan], [0.3, 0.4]]), ValueError, "finite"),
        (2, 0.01, np.array([[0.1, 0.2], [0.3, np.inf]]), ValueError, "finite"),
        (0, 0.01, np.arange(8.0).reshape(4, 2) / 8, ValueError, "K"),
        (2.0, 0.01, np.arange(8.0).reshape(4, 2) / 8, TypeError, "K"),
        (2, "0.1", np.arange(8.0).reshape(4, 2) / 8, TypeError, "tol"),
        (2, 0.01, np.arange(4.0) / 4, IndexError, "tuple index"),
        (2, 0.01, np.arange(4.0).reshape(4, 1) / 4, IndexError, "two columns"),
        (2, 0.01, [[0.1, 0.2], [0.3, 0.4]], AttributeError, "shape"),
        # Finite data too large for the distances or the first draw: named, not "angle must be finite".
        (2, 0.01, np.array([[0.1, 0.2], [1.2e308, 0.4]]), ValueError,
         r"^data row 1 column 0 is 1\.2e\+308, too large for its swap-test angle"),
        (2, 0.01, np.array([[0.1, -0.2], [0.3, 0.4], [-0.5, 0.6]]) * 1e300, ValueError,
         r"^data is too large: the standard deviation of column 0 overflows"),
        (2, 0.01, np.array([[0.1, -0.2, 1e300], [0.3, 0.4, -1e300]]), ValueError,
         r"^data is too large: the standard deviation of column 2 overflows"),
    ],
)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_bad_input_fails_before_any_draw(k, tol, data, error, text, capsys):
    np.random.seed(17)
    state = np.random.get_state()[1].copy()
    with pytest.raises(error, match=text):
        Clusterwave(k, tol).fit(data)
    assert np.array_equal(np.random.get_state()[1], state)
    assert capsys.readouterr().out == ""


def test_fit_reads_the_attributes_at_each_call():
    data, _ = blobs(per=4)
    inst = Clusterwave(2)
    inst.K = 3
    np.random.seed(4)
    centres, labels = inst.fit(data)
    assert centres.shape == (3, 2) and (inst.K, inst.tol) == (3, 0.01)
    with pytest.raises(TypeError):
        inst.fit(data=data, extra=1)


# ---------------------------------------------------------------- hostile input (child interpreter)


def case_hostile_fit_arguments():
    good = np.array([[0.1, 0.2], [0.5, -0.4], [-0.3, 0.6]])
    weird = [None, "", 1j, object(), np.array(3.0), np.array([[["x"]]]), np.array([["a", "b"], ["c", "d"]]),
             np.array([[None, 1.0], [2.0, 3.0]], dtype=object), good.T.copy(), good[:, ::-1], good.astype(np.float32),
             np.ones((2, 10 ** 6)), np.full((3, 2), 1e308), good.astype(bool),
             np.array([[1e308, 0.1], [-1e308, 0.2], [1e308, 0.3]])]
    for k in (2, 0, -1, 10 ** 30, True, np.int64(2), None, "2", 2.5):
        for tol in (0.01, -1e-300, 1e300, None, np.float32(0.1)):
            for data in weird + [good]:
                try:
                    Clusterwave(k, tol).fit(data)
                except (TypeError, ValueError, IndexError, AttributeError, OverflowError, MemoryError) as e:
                    assert str(e)


def case_hostile_distance_arguments():
    class Endless:
        def __getitem__(self, i):
            return [0.0, 0.0]

    for point in ([0.0, 0.0], [], None, "ab", np.array([1e308, 1e308])):
        for centroids in ([[0.0, 0.0]], [], [None], [[1j, 0.0]], "xy", [[0.0]]):
            for k in (1, 5, -1, 10 ** 30, 1.0, None):
                try:
                    cw._point_centroid_distances(point, centroids, k)
                except (TypeError, ValueError, IndexError, OverflowError) as e:
                    assert str(e)
    assert len(cw._point_centroid_distances([0.0, 0.0], Endless(), 300)) == 300


@pytest.mark.parametrize("name", cases_in(dir()))
def test_hostile_input_in_child_interpreter(name):
    run_case("test_clusterwave", name)
