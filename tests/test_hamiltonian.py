"""veltrix3.hamiltonian.PauliOperator checked against dense matrices built here."""
import itertools

import numpy as np
import pytest

from veltrix3.hamiltonian import PauliOperator

SINGLE = {
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]).astype(complex),
}


def term_matrix(term, n):
    """Dense 2^n matrix of a term like 'X0 Z2' (qubit 0 the least significant bit)."""
    factors = [np.eye(2, dtype=complex)] * n
    for tok in term.split():
        factors = list(factors)
        factors[int(tok[1:])] = SINGLE[tok[0]]
    out = np.eye(1, dtype=complex)
    for q in reversed(range(n)):
        out = np.kron(out, factors[q])
    return out


def dense(op, n):
    return sum((c * term_matrix(t, n) for t, c in op.terms().items()),
               np.zeros((2 ** n, 2 ** n), dtype=complex))


def random_op(rng, n, count):
    terms = {}
    for _ in range(count):
        qs = rng.choice(n, size=rng.integers(0, n + 1), replace=False)
        terms[" ".join(f"{rng.choice(list('XYZ'))}{q}" for q in qs)] = complex(*rng.normal(size=2))
    return PauliOperator(terms)


@pytest.mark.parametrize("a,b,expected", [
    ("X0", "Y0", {"Z0": 1j}),
    ("Y0", "X0", {"Z0": -1j}),
    ("Y0", "Z0", {"X0": 1j}),
    ("Z0", "Y0", {"X0": -1j}),
    ("Z0", "X0", {"Y0": 1j}),
    ("X0", "Z0", {"Y0": -1j}),
    ("Y1", "Y1", {"": 1}),
    ("X0 Z1", "Z0 Z1", {"Y0": -1j}),
    ("X0 Y1", "Y0 X1", {"Z0 Z1": 1}),
    ("Z0", "Z3", {"Z0 Z3": 1}),
    ("", "X2", {"X2": 1}),
])
def test_single_term_products(a, b, expected):
    assert PauliOperator({a: 1}) * PauliOperator({b: 1}) == PauliOperator(expected)


@pytest.mark.parametrize("seed", range(4))
def test_algebra_matches_dense_matrices(seed):
    rng = np.random.default_rng(seed)
    n = 3
    a, b = random_op(rng, n, 4), random_op(rng, n, 5)
    da, db = dense(a, n), dense(b, n)
    np.testing.assert_allclose(dense(a * b, n), da @ db, atol=1e-12)
    np.testing.assert_allclose(dense(b * a, n), db @ da, atol=1e-12)
    np.testing.assert_allclose(dense(a + b, n), da + db, atol=1e-12)
    np.testing.assert_allclose(dense(a - b, n), da - db, atol=1e-12)
    np.testing.assert_allclose(dense(-a, n), -da, atol=1e-12)
    np.testing.assert_allclose(dense((0.5 - 2j) * a, n), (0.5 - 2j) * da, atol=1e-12)
    np.testing.assert_allclose(dense(a * 3, n), 3 * da, atol=1e-12)


def test_terms_are_canonical_and_merged():
    op = PauliOperator({"Z1 Z0": 1, "Z0  Z1": 2.5, " X3 Y1 ": 1j, "": 0.5})
    assert op.terms() == {"": 0.5, "Z0 Z1": 3.5, "Y1 X3": 1j}
    assert all(isinstance(c, complex) for c in op.terms().values())
    assert op.to_dict() == op.terms()
    op.terms()["Z0 Z1"] = 0  # a copy: the operator is unchanged
    assert op.terms()["Z0 Z1"] == 3.5


def test_zero_terms_are_kept():
    zero = 0 * PauliOperator({"": 1})
    assert zero.terms() == {"": 0}
    cancel = PauliOperator({"Z0": 1, "X4": 2}) + PauliOperator({"X4": -2})
    assert cancel.terms() == {"Z0": 1, "X4": 0}
    assert cancel.max_qubit() == 4 and cancel.qubit_count() == 5
    assert (0 * PauliOperator({"Z6": 1})).max_qubit() == 6
    assert PauliOperator().terms() == {} and PauliOperator().max_qubit() == -1
    assert PauliOperator({"": 2}).qubit_count() == 0


@pytest.mark.parametrize("scalar", [
    0, 2, 1.5, 0.5j, True, np.float64(-0.75), np.float32(2.0), np.int64(3), np.complex128(1 - 1j),
])
def test_scalars_on_either_side(scalar):
    op = PauliOperator({"X0 Z1": 1.0, "": -2})
    for res in (scalar * op, op * scalar):
        assert isinstance(res, PauliOperator)
        assert res.terms() == {t: complex(scalar) * c for t, c in op.terms().items()}


def test_in_place_sum_builds_a_binary_hamiltonian():
    # The way a QAOA problem is assembled: x_k = (I - Z_k) / 2, summed with += from 0 * I.
    def p1(k):
        return PauliOperator({"": 0.5, f"Z{k}": -0.5})

    lin, quad = [1.3, -1.0, -0.5], {(0, 1): -1.2, (0, 2): 0.0, (1, 2): 0.9}
    h = 0 * PauliOperator({"": 1})
    for i, c in enumerate(lin):
        h += np.float64(c) * p1(i)
    for (j, k), c in quad.items():
        h += (c * p1(j)) * p1(k)
    h = h + PauliOperator({"": 0.25})
    values = [sum(c * x[i] for i, c in enumerate(lin)) + sum(c * x[j] * x[k] for (j, k), c in quad.items())
              + 0.25 for x in (tuple(b >> q & 1 for q in range(3)) for b in range(8))]
    assert h.is_z_only()
    np.testing.assert_allclose(h.diagonal(3), values, atol=1e-12)


def test_in_place_add_keeps_the_object():
    op = PauliOperator({"Z0": 1})
    ref = op
    op += PauliOperator({"Z0": 1, "Z1": 1})
    assert op is ref and op.terms() == {"Z0": 2, "Z1": 1}


@pytest.mark.parametrize("seed", range(3))
def test_diagonal_matches_dense(seed):
    rng = np.random.default_rng(seed)
    terms = {" ".join(f"Z{q}" for q in qs): float(rng.normal())
             for r in range(4) for qs in itertools.combinations(range(4), r)}
    op = PauliOperator(terms)
    for n in (4, 5):
        d = op.diagonal(n)
        assert isinstance(d, np.ndarray) and d.dtype == np.float64 and d.shape == (2 ** n,)
        np.testing.assert_allclose(d, np.diag(dense(op, n)).real, atol=1e-12)
    assert PauliOperator().diagonal(2).tolist() == [0, 0, 0, 0]
    assert PauliOperator({"": 2}).diagonal(0).tolist() == [2]


@pytest.mark.parametrize("op,n,exc", [
    (PauliOperator({"X0": 1}), 2, ValueError),
    (PauliOperator({"Z3": 1}), 3, ValueError),
    (PauliOperator({"Z0": 1j}), 1, ValueError),
    (PauliOperator({"Z0": 1}), -1, ValueError),
    (PauliOperator({"Z0": 1}), 2.0, TypeError),
    (PauliOperator({"Z0": 1}), None, TypeError),
    (PauliOperator({"Z0": 1}), 10 ** 30, MemoryError),
])
def test_diagonal_errors(op, n, exc):
    with pytest.raises(exc):
        op.diagonal(n)


@pytest.mark.parametrize("terms,exc", [
    ({"A0": 1}, ValueError),
    ({"Z": 1}, ValueError),
    ({"Z0Z1": 1}, ValueError),
    ({"Z0 X0": 1}, ValueError),
    ({"Z64": 1}, ValueError),
    ({"z0": 1}, ValueError),
    ({"Z-1": 1}, ValueError),
    ({0: 1}, TypeError),
    ({"Z0": "1"}, TypeError),
    ({"Z0": None}, TypeError),
    ([("Z0", 1)], TypeError),
    ("Z0", TypeError),
])
def test_bad_construction(terms, exc):
    with pytest.raises(exc):
        PauliOperator(terms)


@pytest.mark.parametrize("expr", [
    lambda op: op * "2",
    lambda op: op + 1,
    lambda op: 1 + op,
    lambda op: op - 1.0,
    lambda op: op * [1, 2],
    lambda op: np.ones(2) * op,
])
def test_unsupported_operands(expr):
    with pytest.raises(TypeError):
        expr(PauliOperator({"Z0": 1}))


def test_equality_repr_and_hash():
    op = PauliOperator({"Z0 Z1": 1.0, "": 0.5, "X2": 1 - 2j})
    assert op == PauliOperator({"Z1 Z0": 1, "": 0.5, "X2": 1 - 2j})
    assert op != PauliOperator({"Z0 Z1": 1.0, "": 0.5})
    assert op != {"Z0 Z1": 1.0}
    assert eval(repr(op)) == op
    assert "Z0 Z1" in str(op)
    with pytest.raises(TypeError):
        hash(op)
    assert PauliOperator.__doc__ and PauliOperator.diagonal.__doc__
