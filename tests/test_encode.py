"""Encode.amplitude_encode: the prepared state, global phase included, over permuted qubits."""
import numpy as np
import pytest

from veltrix3.core import CPUQVM, Encode, H, QCircuit, QProg, X
from veltrix3.quantum_info import StateVector


def encode(qubits, data):
    e = Encode()
    e.amplitude_encode(qubits, data)
    return e.get_circuit()


def expected_state(qubits, data, n):
    """sum_i data[i] |i> with bit j of i on qubits[j], as a 2^n vector."""
    out = np.zeros(2 ** n, dtype=complex)
    for i, d in enumerate(data):
        out[sum(((i >> j) & 1) << q for j, q in enumerate(qubits))] = d
    return out


def unit(v):
    return v / np.linalg.norm(v)


def make_data(kind, size, rng):
    if kind == "real":
        return unit(rng.normal(size=size))
    if kind == "positive":
        return unit(rng.random(size))
    if kind == "complex":
        return unit(rng.normal(size=size) + 1j * rng.normal(size=size))
    if kind == "sparse complex":
        v = rng.normal(size=size) + 1j * rng.normal(size=size)
        v[rng.random(size) < 0.5] = 0
        v[size - 1] = 1j
        return unit(v)
    if kind == "basis":
        v = np.zeros(size, dtype=complex)
        v[size - 1 - size // 4] = -1j  # not the last index, so lower levels rotate too
        return v
    if kind == "phase only":
        return np.exp(1j * rng.uniform(-np.pi, np.pi, size)) / np.sqrt(size)
    raise AssertionError(kind)


QUBIT_LISTS = [([0], 1), ([1], 2), ([0, 1], 2), ([1, 0], 2), ([2, 0, 1], 3), ([3, 4, 0, 1], 5),
               ([4, 1, 3], 5)]
KINDS = ["real", "positive", "complex", "sparse complex", "basis", "phase only"]


@pytest.mark.parametrize("qubits,n", QUBIT_LISTS)
@pytest.mark.parametrize("kind", KINDS)
def test_prepares_exact_state(qubits, n, kind):
    rng = np.random.default_rng(len(qubits) * 31 + n)
    data = make_data(kind, 2 ** len(qubits), rng)
    circ = encode(qubits, data)
    state = StateVector(n).evolve(circ).ndarray()
    np.testing.assert_allclose(state, expected_state(qubits, data, n), atol=1e-10)
    back = StateVector(n).evolve(circ).evolve(circ.dagger()).ndarray()
    np.testing.assert_allclose(back, np.eye(2 ** n)[0], atol=1e-10)


def test_inside_a_program_with_list_order_bits():
    rng = np.random.default_rng(5)
    data = make_data("complex", 8, rng)
    qubits = QProg(5).qubits()
    order = qubits[3:5] + qubits[0:1]
    prog = QProg(5)
    prog << encode(order, data)
    qvm = CPUQVM()
    qvm.run(prog, 1000)
    np.testing.assert_allclose(qvm.result().get_prob_list(order), np.abs(data) ** 2, atol=1e-12)


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_under_control_keeps_the_global_phase(kind):
    rng = np.random.default_rng(9)
    data = make_data(kind, 4, rng)
    circ = encode([1, 2], data).control(0)
    prep = QCircuit()
    prep << H(0) << circ
    state = StateVector(3).evolve(prep).ndarray()
    zero = np.eye(8)[0]
    on_one = np.roll(expected_state([1, 2], data, 3), 1)  # the same amplitudes with qubit 0 set
    np.testing.assert_allclose(state, (zero + on_one) / np.sqrt(2), atol=1e-10)
    # With the control at 0 the circuit does nothing.
    np.testing.assert_allclose(StateVector(3).evolve(circ).ndarray(), zero, atol=1e-12)
    flipped = QCircuit()
    flipped << X(0) << circ
    np.testing.assert_allclose(StateVector(3).evolve(flipped).ndarray(), on_one, atol=1e-10)


@pytest.mark.parametrize("data,n_ops,names", [
    (np.array([1.0, 0, 0, 0]), 0, set()),
    (np.full(8, 1 / np.sqrt(8)), 3, {"RY"}),
    (np.array([0, -1.0]), 1, {"RY"}),
])
def test_trivial_data_gives_short_circuits(data, n_ops, names):
    circ = encode(list(range(int(np.log2(len(data))))), data)
    assert len(circ) == n_ops
    assert {op[0] for op in circ.ops()} == names


@pytest.mark.parametrize("qubits,data", [
    ([0, 1], np.ones(3) / np.sqrt(3)),
    ([0, 1], np.ones(8) / np.sqrt(8)),
    ([0], np.array([1.0, 1.0])),
    ([0], np.array([1e-3, 0])),
    ([0], np.zeros(2)),
    ([0], np.array([np.nan, 1.0])),
    ([], np.array([1.0])),
    ([1, 1], np.array([1.0, 0, 0, 0])),
])
def test_bad_input_raises_value_error(qubits, data):
    with pytest.raises(ValueError):
        encode(qubits, data)


def test_norm_tolerance():
    data = np.array([0.6, 0.8]) * (1 + 1e-10)
    np.testing.assert_allclose(StateVector(1).evolve(encode([0], data)).ndarray(), [0.6, 0.8],
                               atol=1e-9)
    with pytest.raises(ValueError, match="norm"):
        encode([0], np.array([0.6, 0.8]) * (1 + 1e-6))


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_prepares_exact_state_of_many_amplitudes(kind):
    # 2**15 amplitudes: the passes over the lowest levels, and the growth of the circuit being
    # built, go in more than one polled piece, the last of them part-filled.
    rng = np.random.default_rng(15)
    data = make_data(kind, 2 ** 15, rng)
    qubits = list(rng.permutation(15))
    state = StateVector(15).evolve(encode(qubits, data)).ndarray()
    np.testing.assert_allclose(state, expected_state(qubits, data, 15), atol=1e-9)
