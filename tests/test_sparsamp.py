"""veltrix_alg.Sparsamp: sparse Walsh and Fourier encoding of a probability distribution."""
import importlib
import math

import numpy as np
import pytest
import scipy.fft
import scipy.linalg
from sympy import fwht

from child_cases import cases_in, run_case
from veltrix3.core import CPUQVM, H, QCircuit, QProg
from veltrix_alg.Sparsamp import QSpare_Code

sp = importlib.import_module("veltrix_alg.Sparsamp.Sparsamp")
COUNT = "n must > 0 and with class int"
MODE = "mode only support walsh or fourier"


def reference_res(prob, cut, mode):
    """The encoder written out in numpy: truncated spectrum, renormalised, transformed back."""
    p = np.asarray(prob, dtype=float)
    q = math.ceil(math.log2(len(p))) if len(p) > 1 else 0
    n = 2 ** q
    amp = np.concatenate([p / p.sum(), np.zeros(n - len(p))]) ** 0.5
    had = scipy.linalg.hadamard(n) / math.sqrt(n)
    c = had @ amp if mode == "walsh" else np.fft.fft(amp)
    kept = np.zeros_like(c)
    top = np.argsort(np.abs(c), kind="stable")[-cut:]
    kept[top] = c[top]
    v = kept / np.linalg.norm(kept)
    state = had @ v if mode == "walsh" else math.sqrt(n) * np.fft.ifft(v)
    return np.abs(state) ** 2


def untied_cuts(prob, mode):
    """The cuts at which the ranking of coefficient magnitudes has no tie at the boundary."""
    mags = np.sort(np.abs(QSpare_Code(list(prob), mode=mode).Transform(QSpare_Code(list(prob)).amp)))[::-1]
    return [k for k in range(1, len(mags)) if mags[k - 1] - mags[k] > 1e-9]


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


# ---------------------------------------------------------------- module and constructor


def test_module_is_an_extension_with_the_documented_names():
    assert sp.__file__.endswith((".so", ".pyd"))
    from veltrix3 import core
    from veltrix_alg import plugin

    assert sp.np is np and sp.fft is scipy.fft.fft and sp.fwht is fwht
    for name in ("CPUQVM", "QCircuit", "QProg", "Encode", "H"):
        assert getattr(sp, name) is getattr(core, name)
    assert sp.QFT is plugin.QFT and sp.parse_quantum_result_list is plugin.parse_quantum_result_list
    assert QSpare_Code is sp.QSpare_Code and "fourier" in QSpare_Code.__doc__


@pytest.mark.parametrize(
    "prob, qubits, prob_attr",
    [
        ([1.0], 0, [1.0]),
        ([0.3, 0.7], 1, [0.3, 0.7]),
        ([0.5, 0.25, 0.25], 2, [0.5, 0.25, 0.25, 0.0]),
        ([0.25] * 4, 2, [0.25] * 4),
        ([0.2] * 5, 3, [0.2] * 5 + [0.0] * 3),
        ([1 / 1024] * 1024, 10, [1 / 1024] * 1024),
    ],
)
def test_constructor_normalises_pads_and_takes_square_roots(prob, qubits, prob_attr):
    code = QSpare_Code(prob)
    assert code.qubits_num == qubits and type(code.qubits_num) is int
    assert code.cut == 2 * qubits and type(code.cut) is int and code.mode == "walsh"
    np.testing.assert_allclose(code.prob, prob_attr, rtol=0, atol=1e-15)
    assert code.prob.dtype == np.float64 and code.amp.dtype == np.float64
    np.testing.assert_allclose(code.amp, np.sqrt(prob_attr), rtol=0, atol=1e-15)


def test_a_sum_close_to_one_is_renormalised_and_arguments_are_kept():
    code = QSpare_Code(np.array([0.4995, 0.5]), cut_length=3.0, mode="Walsh")
    np.testing.assert_allclose(code.prob, np.array([0.4995, 0.5]) / 0.9995, rtol=1e-15)
    assert code.cut == 3.0 and code.mode == "Walsh"
    accepted = [[0.0, 1.0], [np.float64(0.5), 0.5], np.array([0.5, 0.5], dtype=object), [0.5, 0.5005]]
    for prob in accepted:
        QSpare_Code(prob)

    class Floats(list):
        pass

    assert QSpare_Code(Floats([0.25, 0.75])).qubits_num == 1


@pytest.mark.parametrize(
    "prob, error, text",
    [
        (None, ValueError, "prob list should be supported"),
        ((0.5, 0.5), ValueError, "prob_list should be np.ndarray or list"),
        (range(2), ValueError, "prob_list should be np.ndarray or list"),
        ("0.5", ValueError, "prob_list should be np.ndarray or list"),
        ([], ValueError, "at least one number in the prob_list "),
        (np.array([]), ValueError, "at least one number in the prob_list "),
        ([0, 1], ValueError, "elements of prob_list should be float type"),
        ([-1, 2], ValueError, "elements of prob_list should be float type"),
        ([0.5, True], ValueError, "elements of prob_list should be float type"),
        (np.array([0.5, 0.5], dtype=np.float32), ValueError, "elements of prob_list should be float type"),
        (np.array([[0.5, 0.5]]), ValueError, "elements of prob_list should be float type"),
        ([0.5, np.array([0.5])], ValueError, "elements of prob_list should be float type"),
        ([-0.5, 1.5], ValueError, "prob must > 0"),
        ([0.5, -1e-300, 0.5], ValueError, "prob must > 0"),
        ([0.5, 0.498], Warning, "sum of prob list should be 1"),
        ([0.0, 0.0], Warning, "sum of prob list should be 1"),
        ([math.inf], Warning, "sum of prob list should be 1"),
        ([math.nan], Warning, "sum of prob list should be 1"),  # NaN used to pass every check
        ([0.5, math.nan, 0.5], Warning, "sum of prob list should be 1"),
        (np.array([0.25, np.nan, 0.75]), Warning, "sum of prob list should be 1"),
    ],
)
def test_constructor_checks_in_order_with_their_texts(prob, error, text):
    assert raised(lambda: QSpare_Code(prob)) == (error, text)


# ---------------------------------------------------------------- transforms and truncation


def test_walsh_coefficients_are_sympys_fwht_values_over_the_register_size():
    amp = np.random.default_rng(1).random(16)
    code = QSpare_Code([1 / 16] * 16)
    got = code.Transform(amp)
    assert got.dtype == np.float64
    assert np.array_equal(got, np.array(fwht(amp), dtype=float) / np.sqrt(2 ** 4))
    # The divisor comes from qubits_num, not from the argument, which fwht pads.
    odd = [0.1, 0.7, 0.3]
    assert np.array_equal(code.Transform(odd), np.array(fwht(odd), dtype=float) / 4)


def test_fourier_coefficients_are_scipys_fft():
    amp = np.random.default_rng(2).random(8)
    code = QSpare_Code([0.125] * 8, mode="fourier")
    assert np.array_equal(code.Transform(amp), scipy.fft.fft(amp))


def test_listed_coefficients_of_a_three_entry_input():
    walsh, fourier = QSpare_Code([0.5, 0.25, 0.25]), QSpare_Code([0.5, 0.25, 0.25], mode="fourier")
    np.testing.assert_allclose(walsh.Transform(walsh.amp), [0.8536, 0.3536, 0.3536, -0.1464], atol=1e-4)
    np.testing.assert_allclose(
        fourier.Transform(fourier.amp), [1.7071, 0.2071 - 0.5j, 0.7071, 0.2071 + 0.5j], atol=1e-4)
    np.testing.assert_allclose(QSpare_Code([0.25] * 4).Transform(QSpare_Code([0.25] * 4).amp), [1, 0, 0, 0],
                               atol=1e-15)


@pytest.mark.parametrize(
    "arr, n, expected",
    [
        (np.array([3, -4, 1]), 2, np.array([3, -4, 0])),
        (np.array([3, -4, 1]), 5, np.array([3, -4, 1])),
        (np.array([0.5, -2.0, 1.0, -0.1]), 1, np.array([0.0, -2.0, 0.0, 0.0])),
        (np.array([1j, -3 + 0j, 2 - 2j]), 2, np.array([0, -3, 2 - 2j])),
        (np.array([np.nan, 1.0, 2.0]), 1, np.array([np.nan, 0.0, 0.0])),
        ([1.0, -5.0, 2.0], 10 ** 30, np.array([1.0, -5.0, 2.0])),
    ],
)
def test_select_keeps_the_largest_magnitudes_with_their_type(arr, n, expected):
    before = np.array(arr, copy=True)
    got = QSpare_Code([1.0]).select_top_n_complex_numbers(arr, n)
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == np.asarray(arr).dtype and got is not arr
    np.testing.assert_array_equal(arr, before)


@pytest.mark.parametrize("n", [0, -1, 2.0, True, np.int64(2), None, "2"])
def test_select_refuses_a_count_that_is_not_a_positive_int(n):
    assert raised(lambda: QSpare_Code([1.0]).select_top_n_complex_numbers(np.arange(3), n)) == (ValueError, COUNT)


# ---------------------------------------------------------------- results


@pytest.mark.parametrize(
    "prob, cut, mode, expected",
    [
        ([0.25] * 4, None, "walsh", [0.25] * 4),
        ([0.5, 0.25, 0.25], None, "walsh", [0.5, 0.25, 0.25, 0.0]),
        ([0.5, 0.25, 0.25], 3, "walsh", [0.6223, 0.1861, 0.1861, 0.0055]),
        ([0.5, 0.25, 0.25], 1, "walsh", [0.25] * 4),
        ([0.5, 0.25, 0.25], 1, "fourier", [0.25] * 4),
        ([0.5, 0.25, 0.25], 4, "fourier", [0.5, 0.25, 0.25, 0.0]),
        ([0.5, 0.25, 0.25], 50, "walsh", [0.5, 0.25, 0.25, 0.0]),
    ],
)
def test_listed_results(prob, cut, mode, expected):
    got = QSpare_Code(prob, cut_length=cut, mode=mode).Quantum_Res()
    assert type(got) is list and all(type(x) is float for x in got)
    np.testing.assert_allclose(got, expected, atol=1e-4)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
@pytest.mark.parametrize("seed, size", [(0, 8), (1, 13), (2, 32)])
def test_results_match_the_numpy_transcription(mode, seed, size):
    prob = np.random.default_rng(seed).random(size)
    prob = list(prob / prob.sum())
    cuts = untied_cuts(prob, mode)
    assert cuts
    for cut in cuts[:: max(1, len(cuts) // 5)]:
        got = QSpare_Code(prob, cut_length=cut, mode=mode).Quantum_Res()
        np.testing.assert_allclose(got, reference_res(prob, cut, mode), rtol=0, atol=1e-10)


def test_a_complex_amp_in_the_walsh_basis_keeps_the_real_parts_of_its_coefficients():
    # A caller's complex amplitudes: the Walsh coefficients' real parts are ranked, kept and
    # encoded, computed here apart from the module. Random amplitudes put every coefficient
    # among the three kept in some draw, and each sign matters to the result.
    had = scipy.linalg.hadamard(8) / math.sqrt(8)
    kept_anywhere = set()
    for seed in range(12):
        rng = np.random.default_rng(seed)
        amp = rng.normal(size=8) + 1j * rng.normal(size=8)
        code = QSpare_Code([1 / 8] * 8, cut_length=3)
        code.amp = amp
        c = (had @ amp).real
        top = np.argsort(np.abs(c))[-3:]
        assert np.sort(np.abs(c))[-3] - np.sort(np.abs(c))[-4] > 1e-6  # no tie at the cut
        kept_anywhere.update(top.tolist())
        v = np.zeros(8)
        v[top] = c[top] / np.linalg.norm(c[top])
        np.testing.assert_allclose(code.Quantum_Res(), np.abs(had @ v) ** 2, rtol=0, atol=1e-12)
    assert kept_anywhere == set(range(8))


def test_the_documented_normal_density_is_followed():
    x = np.linspace(-5, 5, 2 ** 10)
    ini = np.exp(-x ** 2 / 2)
    ini = ini / np.linalg.norm(ini)
    got = np.array(QSpare_Code(ini ** 2, mode="fourier", cut_length=20).Quantum_Res())
    assert got.shape == (1024,)
    assert abs(got.sum() - 1) < 1e-9
    assert np.abs(got - ini ** 2).sum() < 0.02


def test_the_circuit_runs_in_a_callers_program_and_attributes_are_read_at_each_call():
    code = QSpare_Code([0.1, 0.2, 0.3, 0.15, 0.25], cut_length=5)
    prog = QProg(code.qubits_num)
    qubits = prog.qubits()
    circuit = code.quantum_cir(qubits)
    assert isinstance(circuit, QCircuit)
    prog << circuit
    machine = CPUQVM()
    machine.run(prog, 1000)
    np.testing.assert_allclose(machine.result().get_prob_list(qubits), code.Quantum_Res(), atol=1e-12)
    code.cut, code.mode = 1, "fourier"
    np.testing.assert_allclose(code.Quantum_Res(), [1 / 8] * 8, atol=1e-12)
    code.mode = "walsh"
    np.testing.assert_allclose(code.Quantum_Res(), [1 / 8] * 8, atol=1e-12)


def test_a_subclass_transform_selection_and_circuit_are_used_through_the_instance():
    calls = []

    class Traced(QSpare_Code):
        def Transform(self, amp):
            calls.append("Transform")
            return super().Transform(amp)

        def select_top_n_complex_numbers(self, arr, n):
            calls.append(("select", n))
            return super().select_top_n_complex_numbers(arr, n)

    prob = [0.5, 0.25, 0.25]
    code = Traced(prob, cut_length=3)
    circuit = code.quantum_cir([0, 1])
    assert calls == ["Transform", ("select", 3)]
    assert circuit.ops() == QSpare_Code(prob, cut_length=3).quantum_cir([0, 1]).ops()
    np.testing.assert_allclose(code.Quantum_Res(), [0.6223, 0.1861, 0.1861, 0.0055], atol=1e-4)
    assert calls[2:] == ["Transform", ("select", 3)]

    class Keeps(QSpare_Code):  # a selection of its own: keep every coefficient
        def select_top_n_complex_numbers(self, arr, n):
            return np.array(arr)

    np.testing.assert_allclose(Keeps(prob, cut_length=1).Quantum_Res(), [0.5, 0.25, 0.25, 0.0], atol=1e-12)

    class Uniform(QSpare_Code):  # a circuit of its own
        def quantum_cir(self, qubits):
            c = QCircuit()
            for q in qubits:
                c << H(q)
            return c

    np.testing.assert_allclose(Uniform(prob).Quantum_Res(), [0.25] * 4, atol=1e-12)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(prob_list=[1.0]), COUNT),  # the default cut is 0 for one entry
        (dict(prob_list=[0.5, 0.5], cut_length=3.0), COUNT),
        (dict(prob_list=[0.5, 0.5], cut_length=np.int64(3)), COUNT),
        (dict(prob_list=[0.5, 0.5], cut_length=True), COUNT),
        (dict(prob_list=[0.5, 0.5], cut_length=-2), COUNT),
        (dict(prob_list=[0.5, 0.5], mode="Walsh"), MODE),
        (dict(prob_list=[0.5, 0.5], mode=None), MODE),
        (dict(prob_list=[0.5, 0.5], mode="Walsh", cut_length=0), MODE),
    ],
)
def test_a_bad_cut_or_mode_fails_at_first_use(kwargs, error):
    code = QSpare_Code(**kwargs)
    assert raised(code.Quantum_Res) == (ValueError, error)
    assert raised(lambda: code.quantum_cir(list(range(code.qubits_num)))) == (ValueError, error)
    if error == MODE:
        assert raised(lambda: code.Transform(code.amp)) == (ValueError, MODE)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_a_one_entry_input_reaches_the_encoder_which_needs_a_qubit(mode):
    code = QSpare_Code([1.0], cut_length=1, mode=mode)
    with pytest.raises(ValueError, match="at least one qubit"):
        code.Quantum_Res()


def test_quantum_cir_refuses_a_register_of_the_wrong_size():
    code = QSpare_Code([0.25] * 4)
    with pytest.raises(ValueError):
        code.quantum_cir([0, 1, 2])


# ---------------------------------------------------------------- hostile input (child interpreter)


def case_hostile_constructor_arguments():
    class OddFloat(float):
        def __float__(self):
            raise RuntimeError("not called")

        def __lt__(self, other):
            raise RuntimeError("not called")

    class Shrinking(list):
        def __len__(self):
            return 10 ** 6

    payloads = [[OddFloat(0.5), OddFloat(0.5)], Shrinking([0.5, 0.5]), np.array(0.5), np.array([[[0.5]]]),
                [1e308, 1e308], [5e-324, 1.0], np.array([0.5, 0.5], dtype=np.complex128), [0.5, "0.5"],
                np.array([0.5, 0.5])[::-1],
                [0.5] + [0.0] * 3000, np.zeros(0)]
    for prob in payloads:
        for cut in (None, 1, 0, 2 ** 70, -(2 ** 70), "x"):
            for mode in ("walsh", "fourier", None, b"walsh", np.array(["walsh"]), 1j):
                try:
                    code = QSpare_Code(prob, cut, mode)
                    code.Quantum_Res()
                except (TypeError, ValueError, IndexError, OverflowError, MemoryError, Warning) as e:
                    assert str(e)


def case_hostile_method_arguments():
    code = QSpare_Code([0.25, 0.25, 0.5, 0.0])
    for arr in ([], None, "abc", np.zeros((2, 2)), [1j, np.nan], np.arange(10 ** 5), [object()]):
        for n in (1, 3, 2 ** 80):
            try:
                code.select_top_n_complex_numbers(arr, n)
            except (TypeError, ValueError, IndexError, OverflowError) as e:
                assert str(e)
        for mode in ("walsh", "fourier"):
            code.mode = mode
            try:
                code.Transform(arr)
            except (TypeError, ValueError, IndexError, OverflowError) as e:
                assert str(e)
    for attr, value in (("amp", [np.inf, 0, 0, 0]), ("amp", np.zeros(4)), ("amp", [1.0]), ("qubits_num", 50),
                        ("qubits_num", -1), ("qubits_num", None), ("amp", np.ones(2 ** 12))):
        fresh = QSpare_Code([0.25, 0.25, 0.5, 0.0])
        setattr(fresh, attr, value)
        for call in (fresh.Quantum_Res, lambda: fresh.quantum_cir([0, 1]), lambda: fresh.quantum_cir(None)):
            try:
                call()
            except (TypeError, ValueError, IndexError, OverflowError, MemoryError) as e:
                assert str(e)


def case_hostile_subclass_methods():
    from veltrix3.core import H as gate_h

    results = (None, "x", 3, np.zeros(4), np.ones((2, 2)), [np.nan] * 4, np.ones(8), [1j, 0, 0, 0])
    for value in results:
        class Transformed(QSpare_Code):
            def Transform(self, amp, value=value):
                return value

        class Selected(QSpare_Code):
            def select_top_n_complex_numbers(self, arr, n, value=value):
                return value

        class Circuit(QSpare_Code):
            def quantum_cir(self, qubits, value=value):
                return value

        for cls in (Transformed, Selected, Circuit):
            code = cls([0.25, 0.25, 0.5, 0.0])
            for call in (code.Quantum_Res, lambda: code.quantum_cir([0, 1])):
                try:
                    call()
                except (TypeError, ValueError, IndexError) as e:
                    assert str(e)

    class Outside(QSpare_Code):
        def quantum_cir(self, qubits):
            return QCircuit() << gate_h(7)

    try:
        Outside([0.5, 0.5]).Quantum_Res()
    except IndexError as e:
        assert str(e)


@pytest.mark.parametrize("name", cases_in(dir()))
def test_hostile_input_in_child_interpreter(name):
    run_case("test_sparsamp", name)
