"""veltrix_alg.plugin: Fourier transform arithmetic, layers, measurement and result parsing."""
import math

import numpy as np
import pytest
import scipy.fft

import veltrix_alg.plugin as plugin
from veltrix3.core import CPUQVM, H, QCircuit, QProg, U1, X, Z
from veltrix_alg.plugin import (
    QFT, apply_QGate, hadamard_circuit, measure_all, parse_quantum_result_dict, parse_quantum_result_list,
)


def state_of(circ, n):
    return circ.unitary(n)[:, 0]


def basis_prep(qubits, value):
    c = QCircuit()
    for j, q in enumerate(qubits):
        if value >> j & 1:
            c << X(q)
    return c


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_qft_matrix_and_inverse(n):
    qubits = list(range(n))
    u = QFT(qubits).unitary(n)
    N = 2 ** n
    expected = np.array([[np.exp(2j * math.pi * j * k / N) for k in range(N)] for j in range(N)]) / math.sqrt(N)
    assert np.allclose(u, expected, atol=1e-12)
    assert np.allclose(QFT(qubits).dagger().unitary(n) @ u, np.eye(N), atol=1e-12)


def test_qft_inverts_scipy_forward_fft_up_to_a_constant():
    rng = np.random.default_rng(1)
    v = rng.normal(size=8) + 1j * rng.normal(size=8)
    back = QFT([0, 1, 2]).unitary(3) @ scipy.fft.fft(v)
    ratio = back / v
    assert np.allclose(ratio, ratio[0])


@pytest.mark.parametrize("m,v", [(1, 0), (1, 1), (2, 3), (3, 5), (3, -2), (4, 11), (4, 17)])
def test_phase_register_decodes_under_inverse_qft(m, v):
    # |v mod 2^m> from a Hadamard layer plus phases 2 pi 2^k v / 2^m on qubit k.
    reg = list(range(m))
    c = QCircuit()
    c << hadamard_circuit(reg)
    for k in reg:
        c << U1(k, 2 * math.pi * 2 ** k * v / 2 ** m)
    c << QFT(reg).dagger()
    probs = np.abs(state_of(c, m)) ** 2
    assert probs[v % 2 ** m] == pytest.approx(1.0)


@pytest.mark.parametrize("m,x,v", [(2, 1, 3), (3, 5, 2), (3, 1, 6), (4, 9, 12), (4, 0, 1), (3, 7, -3)])
@pytest.mark.parametrize("sign", [-1, 1])
def test_fourier_add_and_subtract(m, x, v, sign):
    reg = [2, 0, 3, 1][:m] if m <= 4 else list(range(m))  # handles out of order
    reg = sorted(reg)[:m]
    c = basis_prep(reg, x)
    c << QFT(reg)
    for i, q in enumerate(reg):
        c << U1(q, sign * 2 * math.pi * 2 ** i * v / 2 ** m)
    c << QFT(reg).dagger()
    probs = np.abs(state_of(c, max(reg) + 1)) ** 2
    idx = (x + sign * v) % 2 ** m
    assert probs[sum(((idx >> j) & 1) << q for j, q in enumerate(reg))] == pytest.approx(1.0)


def test_qft_empty_and_layers():
    assert len(QFT([])) == 0
    assert hadamard_circuit([0, 2]).ops() == [("H", [0], [], ()), ("H", [2], [], ())]
    c = apply_QGate([3, 1], Z)
    assert c.ops() == [("Z", [3], [], ()), ("Z", [1], [], ())]
    assert c.control([0]).ops()[0] == ("Z", [3], [0], ())


def test_measure_all_and_parsers():
    prog = QProg()
    prog << X(1) << measure_all([0, 1], [0, 1])
    m = CPUQVM()
    m.run(prog, 10)
    assert m.result().get_counts() == {"10": 10}
    exact = QProg()
    exact << H(0)
    m.run(exact, 1)
    d = m.result().get_prob_dict([0, 1])
    assert parse_quantum_result_dict(d, [0, 1]) == d
    lst = m.result().get_prob_list([0, 1])
    assert parse_quantum_result_list(lst, [0, 1], select_max=-1) == pytest.approx([0.5, 0.5, 0, 0])


def test_star_import_keeps_sdk_names():
    assert set(plugin.__all__) == {
        "QFT", "hadamard_circuit", "apply_QGate", "measure_all",
        "parse_quantum_result_dict", "parse_quantum_result_list",
    }
    ns = {}
    exec("from veltrix3.core import *\nfrom veltrix_alg.plugin import *", ns)
    assert ns["H"] is H and ns["QCircuit"] is QCircuit
