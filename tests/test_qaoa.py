"""veltrix_alg.QAOA.qaoa: the QAOA driver on diagonal cost Hamiltonians."""
import importlib.util
import itertools

import numpy as np
import pytest
from scipy.optimize import OptimizeWarning

from veltrix3.core import CNOT, CPUQVM, H, QProg, RX, RZ
from veltrix3.hamiltonian import PauliOperator
from veltrix_alg.QAOA.qaoa import QAOA, p_1

METHODS = ["Nelder-Mead", "Powell", "CG", "BFGS", "Newton-CG", "TNC", "COBYLA", "SLSQP",
           "trust-constr", "dogleg", "trust-ncg", "trust-exact", "trust-krylov"]

# Q(x) = 1.3 x0 - x1 - 0.5 x2 - 1.2 x0 x1 + 0.9 x1 x2 with x_i on qubit 2 - i.
DOC_H = ((0 * PauliOperator({"": 1}) + 1.3 * p_1(2) - 1 * p_1(1) - 0.5 * p_1(0))
         + (-1.2 * p_1(2) * p_1(1) + 0 * p_1(2) * p_1(0) + 0.9 * p_1(1) * p_1(0)))


def keys(n):
    return ["".join(k) for k in itertools.product("01", repeat=n)]


@pytest.mark.parametrize("k", [0, 1, 3, np.int64(2)])
def test_p_1_is_the_binary_variable(k):
    op = p_1(k)
    assert isinstance(op, PauliOperator)
    assert op.terms() == {"": 0.5, f"Z{int(k)}": -0.5}
    diag = op.diagonal(int(k) + 1)
    np.testing.assert_array_equal(diag, [(i >> int(k)) & 1 for i in range(2 ** (int(k) + 1))])


@pytest.mark.parametrize("k,exc", [(-1, IndexError), (1.0, TypeError), (None, TypeError)])
def test_p_1_bad_qubit(k, exc):
    with pytest.raises(exc):
        p_1(k)


@pytest.mark.parametrize("terms,n", [
    ({"Z0": 1.0}, 1),
    ({"Z0": 1.0, "Z3": 0.0}, 4),        # a zero-coefficient term still counts
    ({"Z1 Z2": -1.0, "": 0.5}, 3),
])
def test_qubit_count_from_highest_index(terms, n):
    probs, angles, cost = QAOA(problem=PauliOperator(terms)).run(layer=1)
    assert list(probs) == keys(n)
    assert sum(probs.values()) == pytest.approx(1.0)
    assert isinstance(angles, np.ndarray) and angles.shape == (2,)


def qaoa_circuit_probs(terms, n, angles):
    """Reference: the QAOA state built from SDK gates, one factor per Pauli term."""
    prog = QProg(n)
    for q in range(n):
        prog << H(q)
    for gamma, beta in zip(angles[::2], angles[1::2]):
        for term, c in terms.items():
            qs = [int(f[1:]) for f in term.split()]
            if len(qs) == 1:
                prog << RZ(qs[0], 2 * gamma * c.real)
            elif len(qs) == 2:
                prog << CNOT(qs[0], qs[1]) << RZ(qs[1], 2 * gamma * c.real) << CNOT(qs[0], qs[1])
        for q in range(n):
            prog << RX(q, 2 * beta)
    qvm = CPUQVM()
    qvm.run(prog, 1)
    return qvm.result().get_prob_dict(list(range(n)))


@pytest.mark.parametrize("layer,optimizer", [(1, "SLSQP"), (3, "BFGS"), (2, "COBYLA")])
def test_result_matches_the_circuit_and_the_exact_cost(layer, optimizer):
    terms = {"Z0": 0.7, "Z1": -0.4, "Z0 Z1": 1.1, "Z1 Z2": -0.6, "Z2": 0.2, "": 0.3}
    h = PauliOperator(terms)
    probs, angles, cost = QAOA(problem=h).run(layer=layer, optimizer=optimizer)
    assert angles.shape == (2 * layer,)
    reference = qaoa_circuit_probs(h.terms(), 3, angles)
    assert probs == pytest.approx(reference, abs=1e-9)
    diag = h.diagonal(3)
    assert cost == pytest.approx(sum(probs[k] * diag[int(k, 2)] for k in probs))
    assert cost < diag.mean()  # better than the uniform state the driver starts from


@pytest.mark.parametrize("optimizer", METHODS)
def test_every_method_lowers_the_cost(optimizer):
    probs, angles, cost = QAOA(problem=DOC_H).run(layer=2, optimizer=optimizer)
    assert np.isfinite(cost) and cost < DOC_H.diagonal(3).mean() - 0.3
    assert max(probs, key=probs.get) in {"010", "011"}  # the minimum -1 and next best -0.6


def test_layer_none_is_one_layer_and_defaults():
    probs, angles, cost = QAOA(problem=DOC_H).run()
    assert angles.shape == (2,)
    assert QAOA(problem=DOC_H).problem is DOC_H


def test_documented_problem_favours_the_minimum():
    probs, angles, cost = QAOA(problem=DOC_H).run(
        layer=5, loss_type="default", optimize_type="default", optimizer="SLSQP",
        optimizer_option={"options": {"eps": 1e-3}})
    assert max(probs, key=probs.get) == "010" and probs["010"] > 0.5
    assert cost < -0.9


def test_bounds_are_passed_on():
    bounds = [(0.1, 0.2), (-0.3, -0.2), (0.1, 0.2), (-0.3, -0.2)]
    _, angles, _ = QAOA(problem=DOC_H).run(layer=2, optimizer="SLSQP",
                                           optimizer_option={"bounds": bounds})
    for a, (lo, hi) in zip(angles, bounds):
        assert lo - 1e-9 <= a <= hi + 1e-9


def test_options_are_passed_on():
    with pytest.warns(OptimizeWarning, match="not_an_option"):
        QAOA(problem=DOC_H).run(optimizer="BFGS", optimizer_option={"options": {"not_an_option": 1}})


def test_options_limit_the_optimiser():
    h = PauliOperator({"Z0": 1.0, "Z1": -0.5, "Z0 Z1": 0.8})
    _, start, _ = QAOA(problem=h).run(layer=2, optimizer="BFGS",
                                      optimizer_option={"options": {"maxiter": 0}})
    _, moved, _ = QAOA(problem=h).run(layer=2, optimizer="BFGS")
    assert not np.allclose(start, moved)


def test_perturbo():
    if importlib.util.find_spec("veltrix_alg.QAOA.perturbo") is None:
        with pytest.raises(ImportError, match="PERTURBO"):
            QAOA(problem=DOC_H).run(optimizer="PERTURBO")
        return
    np.random.seed(3)
    probs, angles, cost = QAOA(problem=DOC_H).run(
        layer=1, optimizer="PERTURBO", optimizer_option={"options": {"maxiter": 50}})
    assert angles.shape == (2,) and sum(probs.values()) == pytest.approx(1.0)


def test_identity_only_hamiltonian_has_no_qubits():
    probs, angles, cost = QAOA(problem=PauliOperator({"": 2.0})).run()
    assert probs == {"": 1.0} and cost == pytest.approx(2.0)


@pytest.mark.parametrize("kwargs,exc,match", [
    ({"layer": 0}, ValueError, "layer"),
    ({"layer": 1.0}, TypeError, "layer"),
    ({"layer": True}, TypeError, "layer"),
    ({"layer": -2**70}, ValueError, "positive integer, got -1180591620717411303424"),
    ({"layer": 2**70}, ValueError, "at most"),
    ({"layer": 2**40}, ValueError, "at most"),
    ({"optimizer": "L-BFGS-B"}, ValueError, "L-BFGS-B"),
    ({"optimizer": 3}, TypeError, "optimizer"),
    ({"loss_type": "other"}, ValueError, "loss_type"),
    ({"optimize_type": None}, ValueError, "optimize_type"),
    ({"optimizer_option": {"tol": 1e-3}}, ValueError, "tol"),
    ({"optimizer_option": [1]}, TypeError, "optimizer_option"),
    ({"optimizer_option": {"options": 5}}, TypeError, "options"),
])
def test_bad_run_arguments(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        QAOA(problem=DOC_H).run(**kwargs)


@pytest.mark.parametrize("problem,exc", [
    ({"Z0": 1.0}, TypeError),
    (PauliOperator({"X0": 1.0}), ValueError),
    (PauliOperator({"Z0 Y1": 1.0}), ValueError),
])
def test_bad_problem(problem, exc):
    with pytest.raises(exc):
        QAOA(problem=problem)
