"""veltrix3.quantum_info.StateVector."""
import numpy as np
import pytest

from veltrix3.core import CNOT, H, QCircuit, QProg, RY, RZ, SWAP, U3, X, measure
from veltrix3.quantum_info import StateVector


@pytest.mark.parametrize("n", [0, 1, 3, np.int64(2)])
def test_starts_all_zero(n):
    v = StateVector(n).ndarray()
    assert isinstance(v, np.ndarray) and v.dtype == np.complex128 and v.shape == (2 ** int(n),)
    np.testing.assert_array_equal(v, np.eye(2 ** int(n))[0])


def test_evolve_chains_and_applies_in_order():
    sv = StateVector(3)
    assert sv.evolve(H(0)) is sv
    c = QCircuit()
    c << CNOT(0, 2)
    sv.evolve(c).evolve(X(1))
    expected = np.zeros(8, dtype=complex)
    expected[0b010] = expected[0b111] = 1 / np.sqrt(2)
    np.testing.assert_allclose(sv.ndarray(), expected, atol=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_matches_the_circuit_unitary(seed):
    rng = np.random.default_rng(seed)
    qubits = QProg(3).qubits()
    c = QCircuit()
    for _ in range(12):
        a, b = rng.choice(3, 2, replace=False)
        c << [RY(int(a), rng.normal()), RZ(int(b), rng.normal()), CNOT(int(a), int(b)),
              U3(int(a), *rng.normal(size=3)), SWAP(int(a), int(b))][rng.integers(5)]
    c << H(qubits[2])
    np.testing.assert_allclose(StateVector(3).evolve(c).ndarray(), c.unitary(3)[:, 0], atol=1e-12)


def test_ndarray_is_a_new_array():
    sv = StateVector(1).evolve(X(0))
    a = sv.ndarray()
    a[:] = 0
    np.testing.assert_array_equal(sv.ndarray(), [0, 1])
    assert sv.ndarray() is not sv.ndarray()


@pytest.mark.parametrize("n,exc", [
    (-1, ValueError), (1.0, TypeError), (None, TypeError), ("2", TypeError), (True, TypeError),
    (200, MemoryError), (10 ** 40, MemoryError),
])
def test_bad_size(n, exc):
    with pytest.raises(exc):
        StateVector(n)


def test_bad_evolve_arguments():
    sv = StateVector(2)
    with pytest.raises(IndexError, match="qubit 2"):
        sv.evolve(CNOT(0, 2))
    with pytest.raises(TypeError):
        sv.evolve("H")
    c = QCircuit()
    c << H(0) << measure(0, 0)
    with pytest.raises(ValueError):
        sv.evolve(c)
    np.testing.assert_array_equal(sv.ndarray(), [1, 0, 0, 0])  # failed calls change nothing
