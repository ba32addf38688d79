"""veltrix_alg.Grover.ampsearch: Grover circuits, marking, iteration analysis, adaptive search."""
import numpy as np
import pytest

import veltrix_alg.Grover.ampsearch as ampsearch
import veltrix_alg.plugin as plugin
from childproc import run_child
from veltrix3.core import CPUQVM, H, QCircuit, QProg, TOFFOLI, X, Z
from veltrix_alg.Grover import (
    Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num, mark_data_reflection,
)


def names(circ):
    return [(name, qubits, controls) for name, qubits, controls, _ in circ.ops()]


def exact_probs(circ, qubits):
    prog = QProg()
    prog << circ
    machine = CPUQVM()
    machine.run(prog, 1)
    return machine.result().get_prob_dict(qubits)


def toffoli_mark(q):
    c = QCircuit()
    c << TOFFOLI(q[0], q[1], q[2]) << Z(q[2]) << TOFFOLI(q[0], q[1], q[2])
    return c


H01 = [("H", [0], []), ("H", [1], [])]
H10 = [("H", [1], []), ("H", [0], [])]
ORACLE_012 = [("TOFFOLI", [0, 1, 2], []), ("Z", [2], []), ("TOFFOLI", [0, 1, 2], [])]
S0_01 = [("X", [0], []), ("X", [1], []), ("Z", [1], [0]), ("X", [0], []), ("X", [1], [])]


def test_subpackage_exports():
    import veltrix_alg.Grover as pkg

    for name in ("Grover", "GroverAdaptiveSearch", "iter_num", "iter_analysis", "amp_operator",
                 "mark_data_reflection"):
        assert getattr(pkg, name) is getattr(ampsearch, name)


# ---------------------------------------------------------------- iteration analysis

@pytest.mark.parametrize("q_num, sol_num, expected", [
    (3, 2, 1), (2, 1, 1), (4, 1, 3), (10, 1, 25), (10, 3, 14), (2, 4, 0),
])
def test_iter_num(q_num, sol_num, expected):
    got = iter_num(q_num=q_num, sol_num=sol_num)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("iternum, prob", [(1, 1.0), (2, 0.24999999999999956)])
def test_iter_analysis(iternum, prob):
    p, theta = iter_analysis(q_num=3, sol_num=2, iternum=iternum)
    assert p == prob and theta == 1.0471975511965979
    assert isinstance(p, float) and isinstance(theta, float)


def test_iter_analysis_default_is_one_iteration():
    assert iter_analysis(3, 2) == iter_analysis(3, 2, 1)


def test_iter_num_zero_solutions():
    with pytest.raises(ZeroDivisionError):
        iter_num(3, 0)


def test_iter_analysis_more_solutions_than_states_is_nan():
    with pytest.warns(RuntimeWarning):
        p, theta = iter_analysis(2, 5)
    assert np.isnan(p) and np.isnan(theta)


# ---------------------------------------------------------------- Grover circuits

def test_documented_circuit_gates_and_probabilities():
    circ = Grover(flip_operator=toffoli_mark).cir(q_input=[0, 1], q_flip=[0, 1, 2], q_zero=[0, 1],
                                                 iternum=1)
    assert names(circ) == H01 + ORACLE_012 + H10 + S0_01 + H01
    probs = exact_probs(circ, [0, 1])
    assert list(probs) == ["00", "01", "10", "11"]
    assert probs["11"] == pytest.approx(1.0, abs=1e-12)
    for key in ("00", "01", "10"):
        assert probs[key] == pytest.approx(0.0, abs=1e-12)


def test_amp_operator_is_the_circuit_without_the_leading_preparation():
    circ = amp_operator(q_input=[0, 1], q_flip=[0, 1, 2], q_zero=[0, 1], flip_operator=toffoli_mark)
    assert names(circ) == ORACLE_012 + H10 + S0_01 + H01


def test_two_marked_strings_share_the_probability():
    def f(q):
        return mark_data_reflection(qubits=q, mark_data=["101", "001"])

    probs = exact_probs(Grover(flip_operator=f).cir(q_input=[0, 1, 2]), [0, 1, 2])
    for key, p in probs.items():
        assert p == pytest.approx(0.5 if key in ("101", "001") else 0.0, abs=1e-12)


def test_single_handle_and_marked_string():
    circ = Grover(mark_data="1").cir(q_input=0)
    assert names(circ) == [("H", [0], []), ("BARRIER", [0], []), ("Z", [0], []), ("BARRIER", [0], []),
                           ("H", [0], []), ("X", [0], []), ("Z", [0], []), ("X", [0], []), ("H", [0], [])]


@pytest.mark.parametrize("iternum", [0, -3])
def test_no_iteration_leaves_the_preparation(iternum):
    assert names(Grover(flip_operator=toffoli_mark).cir([0, 1], [0, 1, 2], [0, 1], iternum)) == H01


def test_iterations_repeat_the_same_operator():
    one = names(amp_operator([0, 1], [0, 1, 2], [0, 1], flip_operator=toffoli_mark))
    circ = Grover(flip_operator=toffoli_mark).cir([0, 1], [0, 1, 2], [0, 1], iternum=3)
    assert names(circ) == H01 + one * 3


def test_constructor_attributes():
    g = Grover()
    assert g.in_operator is plugin.hadamard_circuit
    assert g.flip_operator is None and g.u_s is None and g.amplify is None
    s0, amp = object(), object()
    g = Grover(in_operator=H, flip_operator=Z, zero_flip=s0, mark_data="1", amplify_operator=amp)
    assert (g.in_operator, g.flip_operator, g.u_s, g.amplify) == (H, Z, s0, amp)
    g = Grover(mark_data=["10"])
    # The oracle keeps the data it is built from, so that the instance copies and pickles.
    assert g.flip_operator.func is ampsearch.mark_data_reflection and g.flip_operator.keywords == {"mark_data": ["10"]}
    assert names(g.flip_operator([0, 1])) == names(mark_data_reflection([0, 1], ["10"]))


@pytest.mark.parametrize("protocol", ["deepcopy", "pickle"])
def test_a_copy_keeps_its_own_mark_data(protocol):
    import copy
    import pickle
    marks = ["01"]
    g = Grover(mark_data=marks)
    clone = copy.deepcopy(g) if protocol == "deepcopy" else pickle.loads(pickle.dumps(g))
    before = clone.cir([0, 1], iternum=1).ops()
    marks[0] = "10"  # the original's data changes after the copy
    marks.append("11")
    assert clone.cir([0, 1], iternum=1).ops() == before
    assert g.cir([0, 1], iternum=1).ops() != before


def test_flip_operator_wins_over_mark_data():
    with_both = Grover(flip_operator=toffoli_mark, mark_data="00").cir([0, 1], [0, 1, 2], [0, 1])
    only_oracle = Grover(flip_operator=toffoli_mark).cir([0, 1], [0, 1, 2], [0, 1])
    assert names(with_both) == names(only_oracle)


def test_attributes_are_read_at_every_call():
    g = Grover(flip_operator=toffoli_mark)
    g.in_operator = lambda q: QCircuit() << X(q[0])
    g.u_s = lambda q: Z(q[0])
    circ = g.cir([0, 1], [0, 1, 2], [0, 1], 1)
    assert names(circ) == [("X", [0], [])] + ORACLE_012 + [("X", [0], []), ("Z", [0], []), ("X", [0], [])]


def test_preparation_is_called_three_times_per_cir():
    calls = []

    def prep(q):
        calls.append(q)
        return plugin.hadamard_circuit(q)

    reg = [0, 1]
    Grover(in_operator=prep, flip_operator=toffoli_mark).cir(reg, [0, 1, 2], [0, 1], iternum=5)
    assert len(calls) == 3 and all(c is reg for c in calls)


def test_operator_call_order():
    events = []

    def op(name, gate):
        def f(q):
            events.append((name, list(q)))
            return gate(q[0])
        return f

    Grover(in_operator=op("prep", H), flip_operator=op("oracle", Z), zero_flip=op("zero", X)).cir(
        q_input=[0, 1], q_flip=[2, 3], q_zero=[1])
    assert events == [("prep", [0, 1]), ("prep", [0, 1]), ("oracle", [2, 3]), ("zero", [1]),
                      ("prep", [0, 1])]


def test_amplify_operator_replaces_the_amplification():
    calls, forbidden = [], []

    def amplify(q_all):
        calls.append(q_all)
        return QCircuit() << X(2)

    g = Grover(flip_operator=lambda q: forbidden.append(q), zero_flip=lambda q: forbidden.append(q),
               amplify_operator=amplify)
    circ = g.cir(q_input=[0, 1], q_flip=[0, 1, 2], q_zero=[0, 1], iternum=2)
    assert calls == [[0, 1, 2]] and forbidden == []
    assert names(circ) == H01 + [("X", [2], [])] * 2


def test_q_all_is_the_set_order_of_the_joined_registers():
    seen = []
    reg_in, reg_zero, reg_flip = [9, 3, 40], [3, 17], [40, 1]
    Grover(amplify_operator=lambda q: seen.append(q) or QCircuit()).cir(reg_in, reg_flip, reg_zero)
    assert seen == [list(set(reg_in + reg_zero + reg_flip))]


def test_default_oracle_register_differs_between_amp_operator_and_cir():
    seen = []

    def oracle(q):
        seen.append(list(q))
        return Z(q[-1])

    amp_operator(q_input=[0, 1, 2], flip_operator=oracle)
    Grover(flip_operator=oracle).cir(q_input=[0, 1, 2])
    assert seen == [[2], [0, 1, 2]]


def test_default_amp_operator():
    assert names(amp_operator(q_input=[0, 1])) == [("Z", [1], [])] + H10 + S0_01 + H01
    assert names(amp_operator(q_input=3)) == [("Z", [3], []), ("H", [3], []), ("X", [3], []),
                                             ("Z", [3], []), ("X", [3], []), ("H", [3], [])]


@pytest.mark.parametrize("n", [1, 2, 3])
def test_default_zero_reflection_flips_only_all_zero(n):
    circ = amp_operator(q_input=list(range(n)), flip_operator=lambda q: QCircuit(),
                        in_operator=lambda q: QCircuit())
    expected = np.eye(2 ** n)
    expected[0, 0] = -1
    assert np.allclose(circ.unitary(n), expected, atol=1e-12)


def test_tuple_registers_are_used_unchanged():
    circ = Grover().cir(q_input=(0, 1))
    assert names(circ) == H01 + [("Z", [1], [])] + H10 + S0_01 + H01


# ---------------------------------------------------------------- marking

@pytest.mark.parametrize("marks", [["0"], ["01"], ["110", "001"], ["111", "000", "101"]])
def test_mark_data_reflection_flips_the_named_states(marks):
    n = len(marks[0])
    diag = np.ones(2 ** n)
    for s in marks:
        diag[int(s, 2)] *= -1
    u = mark_data_reflection(list(range(n)), marks).unitary(n)
    assert np.allclose(u, np.diag(diag), atol=1e-12)


def test_mark_data_reflection_block_shape():
    assert names(mark_data_reflection([4, 7], "10")) == [
        ("X", [4], []), ("BARRIER", [7], []), ("Z", [7], [4]), ("X", [4], []), ("BARRIER", [7], [])]


@pytest.mark.parametrize("marks, flipped", [
    (["01", "01"], []),          # listed twice: flipped back
    ("10110", [int("10", 2)]),   # only the last characters are read
    (["2a"], [int("11", 2)]),    # any character other than "0" demands 1
])
def test_mark_data_reflection_reading_rules(marks, flipped):
    diag = np.ones(4)
    diag[flipped] = -1
    assert np.allclose(mark_data_reflection([0, 1], marks).unitary(2), np.diag(diag), atol=1e-12)


def test_mark_data_reflection_without_strings_is_empty():
    assert len(mark_data_reflection([0, 1], [])) == 0


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("iternum, given", [(None, "NoneType"), (True, "bool"), (1.0, "float")])
def test_iternum_must_be_an_int(iternum, given):
    with pytest.raises(TypeError, match=f'"iternum" must be int; got {given}'):
        Grover().cir([0, 1], iternum=iternum)


@pytest.mark.parametrize("qubits, given", [((0, 1), "tuple"), (3, "int")])
def test_mark_data_reflection_qubits_must_be_a_list(qubits, given):
    with pytest.raises(TypeError, match=f'"qubits" must be list; got {given}'):
        mark_data_reflection(qubits, "01")


def test_tuple_register_with_mark_data_is_refused():
    with pytest.raises(TypeError, match='^type of argument "qubits" must be list; got tuple instead$'):
        Grover(mark_data="01").cir(q_input=(0, 1))


@pytest.mark.parametrize("call, exc", [
    (lambda: Grover().cir(), TypeError),                                   # register [None]
    (lambda: mark_data_reflection(None, "1"), TypeError),                 # qubits [None]
    (lambda: mark_data_reflection([0, 1]), TypeError),                    # mark_data None
    (lambda: mark_data_reflection([0, 1, 2], "01"), IndexError),          # string too short
    (lambda: mark_data_reflection([], "01"), IndexError),                 # empty register
    (lambda: Grover().cir(q_input=[0, 1], q_zero=(0, 1)), TypeError),     # list + tuple
    (lambda: Grover(amplify_operator=lambda q: QCircuit()).cir([0], q_flip=(1,)), TypeError),
    (lambda: amp_operator(q_input=[0, 1], q_zero=[]), IndexError),        # empty zero register
    (lambda: amp_operator(q_input=[]), IndexError),                       # no last input qubit
])
def test_faults_from_the_host_and_the_sdk(call, exc):
    with pytest.raises(exc):
        call()


def test_operator_returning_something_else_is_refused():
    with pytest.raises(TypeError):
        Grover(flip_operator=lambda q: "not a circuit").cir([0, 1])


# ---------------------------------------------------------------- adaptive search

KEYS2 = ["00", "01", "10", "11"]


def f_value(key):
    """x0*x1 + x0 - x1 with the key read reversed as (x0, x1)."""
    x0, x1 = int(key[-1]), int(key[-2])
    return x0 * x1 + x0 - x1


def below_oracle(qubits, current_min):
    return mark_data_reflection(qubits[:2], [k for k in KEYS2 if f_value(k) < current_min])


def n_value(current_min):
    return 2 if current_min == 0 else 3


class ScriptedMachine:
    """Stands in for the simulator: each run yields the next scripted outcome."""

    def __init__(self, outcomes):
        self.outcomes = list(outcomes)
        self.created = 0
        self.programs = []

    def __call__(self):
        self.created += 1
        return self

    def run(self, prog, *, shots):
        assert shots == 1
        self.programs.append(prog)
        self.last = self.outcomes.pop(0)

    def result(self):
        return self

    def get_prob_dict(self):
        return {self.last: 1.0}


@pytest.fixture
def scripted(monkeypatch):
    def install(outcomes):
        machine = ScriptedMachine(outcomes)
        monkeypatch.setattr(ampsearch, "CPUQVM", machine)
        return machine
    return install


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_documented_run_printed_lines(scripted, capsys):
    machine = scripted(["00", "10", "10", "01", "11"])
    gas = GroverAdaptiveSearch(init_value=0, n_index=2, oracle_circuit=below_oracle)
    res = gas.run(continue_times=3, n_value_function=n_value, value_function=f_value, process_show=True)
    assert res == ([[0, 1]], -1)
    assert lines(capsys) == [
        "======searching 1 ,rotation = 1 ======", "minimum Key Again:  00", "minimum Value No Change:  0",
        "======searching 2 ,rotation = 1 ======", "Current minimum Key:  10", "Current minimum Value:  -1",
        "======searching 1 ,rotation = 1 ======", "minimum Key Again:  10", "minimum Value No Change:  -1",
        "======searching 2 ,rotation = 1 ======", "======searching 3 ,rotation = 1 ======", "rotations:  5"]
    assert machine.created == 1 and machine.outcomes == []
    assert len({id(p) for p in machine.programs}) == 5
    assert gas._current_min == -1 and gas.n_value == 3


@pytest.mark.parametrize("seed", [0, 1, 7, 2024])
def test_documented_run_on_the_simulator(seed, capsys):
    def run():
        np.random.seed(seed)
        gas = GroverAdaptiveSearch(init_value=0, n_index=2, oracle_circuit=below_oracle)
        res = gas.run(continue_times=3, n_value_function=n_value, value_function=f_value,
                      process_show=True)
        return res, lines(capsys)

    (res, out), again = run(), run()
    assert res == ([[0, 1]], -1) and again == (res, out)
    # The first search amplifies the only key below 0 to certainty; the next cycle marks
    # nothing and ends after three searches.
    assert out[:3] == ["======searching 1 ,rotation = 1 ======", "Current minimum Key:  10",
                       "Current minimum Value:  -1"]
    assert out[-1] == "rotations:  4"
    assert sum(line.startswith("======searching") for line in out) == 4


def test_search_program_measures_the_key_register(scripted):
    machine = scripted(["01"])
    GroverAdaptiveSearch(0, 2, oracle_circuit=below_oracle).run(1, n_value, f_value)
    ops = machine.programs[0].ops()
    assert ops[-2:] == [("MEASURE", [0], [], (0,)), ("MEASURE", [1], [], (1,))]
    assert not any(op[0] == "MEASURE" for op in ops[:-2])


# The module's QProg, rebound to hand out a caller's program where the search once took a
# fresh one from it (a call without a qubit count); calls with a count keep the real one.
HANDED_OUT = """
import pickle
import numpy as np
import veltrix_alg.Grover.ampsearch as A
from childproc import during
from test_ampsearch import below_oracle, f_value, n_value
from veltrix3.core import CNOT, CPUQVM, H, QProg, X, Z, measure

def search():
    np.random.seed(5)
    return A.GroverAdaptiveSearch(0, 2, oracle_circuit=below_oracle).run(3, n_value, f_value)

def handing_out(p):
    real = A.QProg
    A.QProg = lambda *n: real(*n) if n else p
"""


@pytest.mark.parametrize("make", [
    "QProg(2) << X(0) << CNOT(0, 1) << measure([0, 1], [0, 1])",
    "QProg(1)",  # a one-qubit bound the search's program would break
    "QProg() << H(3)",
])
def test_the_search_samples_its_own_program_never_one_a_module_name_hands_out(make):
    run_child(HANDED_OUT + f"""
p = {make}
before = p.__getstate__()
handing_out(p)
assert search() == ([[0, 1]], -1)
assert p.__getstate__() == before, p.__getstate__()
assert pickle.loads(pickle.dumps(p)).__getstate__() == before
""", timeout=120)


def test_a_search_run_by_a_signal_handler_leaves_the_run_it_interrupts_alone():
    # The handler's search runs while the caller's program is being run in place.
    run_child(HANDED_OUT + """
LONG = 1_000_000  # enough polls for the handler; the Z gates fuse into one
p = QProg(2) << X(0) << CNOT(0, 1)
for _ in range(LONG):
    p << Z(0)
p << measure([0, 1], [0, 1])
handing_out(p)
found = []
qvm = CPUQVM()
during(lambda: qvm.run(p, 1), lambda: found.append(search()))
assert found == [([[0, 1]], -1)], found
assert qvm.result().get_counts() == {"11": 1}
assert len(p) == LONG + 4
qvm.run(p, 1)
assert qvm.result().get_counts() == {"11": 1}
""", timeout=180)


@pytest.mark.parametrize("handed", [1, 3, 5])
def test_a_register_of_another_size_than_asked_for_is_refused(handed):
    # The search asks the module's QProg for 4 qubits (2 key, 2 result); a rebound name that
    # hands out a register of another size is refused by type, before anything is sampled.
    run_child(HANDED_OUT + f"""
real = A.QProg
A.QProg = lambda *n: real({handed}) if n == (4,) else real(*n)
from childproc import clear
e = clear(search)
assert type(e) is TypeError and str(e) == "QProg(4).qubits() must give 4 qubits, got {handed}", repr(e)
A.QProg = lambda *n: real(*n) if n != (4,) else QProg(4)
assert search() == ([[0, 1]], -1)
""", timeout=120)


def test_each_search_samples_a_fresh_program_declared_over_its_register():
    # A simulator bound to the module's name sees every program sampled: a new one each time,
    # declared over the whole register (2 key qubits and n_value's result qubits for the
    # threshold of the time), that pickles and unpickles as it is.
    run_child(HANDED_OUT + """
sizes, programs = [], []

def n_value_seen(current_min):
    sizes.append(2 + n_value(current_min))
    return n_value(current_min)

class Checking(CPUQVM):
    def run(self, prog, shots=1000):
        assert type(prog) is QProg and all(prog is not p for p in programs)
        programs.append(prog)  # held: a later program cannot reuse its address
        assert len(prog.qubits()) == sizes[-1], (prog.qubits(), sizes)
        assert pickle.loads(pickle.dumps(prog)).__getstate__() == prog.__getstate__()
        return super().run(prog, shots)

A.CPUQVM = Checking
np.random.seed(5)
assert A.GroverAdaptiveSearch(0, 2, oracle_circuit=below_oracle).run(3, n_value_seen, f_value) == ([[0, 1]], -1)
assert len(programs) == len(sizes) >= 3 and set(sizes) == {4, 5}, sizes
""", timeout=120)


def test_callback_contract(scripted):
    scripted(["10", "00"])
    events = []

    def init(q, t):
        events.append(("init", list(q), t))
        return plugin.hadamard_circuit(q[:2])

    def oracle(q, t):
        events.append(("oracle", list(q), t))
        return below_oracle(q, t)

    def nv(t):
        events.append(("n_value", t))
        return n_value(t)

    def value(key):
        events.append(("value", key))
        return f_value(key)

    gas = GroverAdaptiveSearch(0, 2, init_circuit=init, oracle_circuit=oracle)
    assert gas.run(1, nv, value) == ([[0, 1]], -1)
    q4, q5 = [0, 1, 2, 3], [0, 1, 2, 3, 4]
    assert events == [
        ("n_value", 0), ("init", q4, 0), ("init", q4, 0), ("oracle", q4, 0), ("init", q4, 0), ("value", "10"),
        ("n_value", -1), ("init", q5, -1), ("init", q5, -1), ("oracle", q5, -1), ("init", q5, -1),
        ("value", "00")]


@pytest.mark.parametrize("outcomes, n_index, continue_times, init_value, expected, searches", [
    (["01", "11"], 2, 1, 0, ([], 0), 1),                # no improvement, nothing equal
    (["01"], 2, 0, 0, ([], 0), 1),                      # 0 or less ends at the first search too
    (["01"], 2, -4, 0, ([], 0), 1),
    (["00"], 2, 1, 0, ([[0, 0]], 0), 1),                # a key at the start threshold is kept
    (["00", "00", "11"], 2, 3, 0, ([[0, 0]], 0), 3),     # measured again: listed once
    (["1", "1", "0", "0"], 1, 10, 0, ([[0]], 0), 3),     # one key qubit: both keys end the run
    (["00", "01", "00", "10", "11"], 2, 9, -5, ([], -5), 5),  # key space exhausted
    (["01", "10", "11", "10", "00"], 2, 3, 5, ([[0, 1]], -1), 5),  # improvements restart the count
])
def test_stop_rules(scripted, capsys, outcomes, n_index, continue_times, init_value, expected, searches):
    def value(key):
        return f_value(key) if n_index == 2 else int(key)

    scripted(outcomes)
    gas = GroverAdaptiveSearch(init_value, n_index)
    assert gas.run(continue_times, lambda t: 1, value, process_show=True) == expected
    out = lines(capsys)
    assert sum(line.startswith("======searching") for line in out) == searches
    assert out[-1] == f"rotations:  {searches}"


def test_several_minimisers(scripted):
    values = {"00": 0, "01": -1, "10": -1, "11": 2}
    scripted(["01", "10", "01", "11"])
    opt, best = GroverAdaptiveSearch(0, 2).run(3, lambda t: 0, values.__getitem__)
    assert best == -1 and sorted(opt) == [[0, 1], [1, 0]]


def test_second_run_starts_from_the_threshold_left(scripted):
    scripted(["10", "11", "10"])
    gas = GroverAdaptiveSearch(0, 2, oracle_circuit=below_oracle)
    assert gas.run(1, n_value, f_value) == ([[0, 1]], -1)
    assert gas.run(1, n_value, f_value) == ([[0, 1]], -1)
    assert gas._current_min == -1


def test_increase_mode_counts(scripted, capsys):
    counts = [1, 1, 1, 2, 3, 4, 4, 4]
    scripted(["0000"] * len(counts))
    GroverAdaptiveSearch(0, 4).run(len(counts), lambda t: 0, lambda k: 1, rotation_change="increase",
                                   process_show=True)
    shown = [int(line.split()[-2]) for line in lines(capsys) if line.startswith("======searching")]
    assert shown == counts


def test_random_mode_draws_below_the_bound(scripted, monkeypatch):
    draws = []

    def randint(*, low, high):
        draws.append((low, high))
        return low

    monkeypatch.setattr(np.random, "randint", randint)
    scripted(["0000"] * 8)
    GroverAdaptiveSearch(0, 4).run(8, lambda t: 0, lambda k: 1)
    assert [low for low, _ in draws] == [1] * 5
    assert [high for _, high in draws] == pytest.approx([2.406104, 3.22417936, 4.0, 4.0, 4.0])


def test_random_mode_counts_are_at_least_one(scripted, capsys):
    np.random.seed(3)
    scripted(["000000"] * 12)
    GroverAdaptiveSearch(0, 6).run(12, lambda t: 0, lambda k: 1, process_show=True)
    shown = [int(line.split()[-2]) for line in lines(capsys) if line.startswith("======searching")]
    assert shown[:4] == [1] * 4 and all(1 <= c <= 7 for c in shown)


def test_unknown_rotation_mode(scripted):
    scripted(["00"])
    calls = []
    gas = GroverAdaptiveSearch(0, 2)
    with pytest.raises(NameError, match="^Method not recognized$"):
        gas.run(3, lambda t: calls.append(t) or 2, f_value, rotation_change="linear")
    assert calls == [0] and gas.n_value == 2 and gas._current_min == 0


@pytest.mark.parametrize("continue_times, given", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_continue_times_must_be_an_int(scripted, continue_times, given):
    machine = scripted([])
    calls = []
    with pytest.raises(TypeError, match=f'"continue_times" must be int; got {given}'):
        GroverAdaptiveSearch(0, 2).run(continue_times, calls.append, f_value)
    assert calls == [] and machine.created == 0


@pytest.mark.parametrize("n_index, exc", [(-1, ValueError), (2.0, TypeError), (None, TypeError),
                                          ("2", TypeError)])
def test_bad_key_register_size_is_refused_before_any_search(scripted, n_index, exc):
    machine = scripted([])
    calls = []
    with pytest.raises(exc):
        GroverAdaptiveSearch(0, n_index).run(3, calls.append, f_value)
    assert calls == [] and machine.created == 0


@pytest.mark.parametrize("n_index", [True, np.int64(2)])
def test_key_register_size_taken_as_an_index(scripted, n_index):
    machine = scripted(["1"] if n_index is True else ["01"])
    res = GroverAdaptiveSearch(0, n_index).run(1, lambda t: 0, lambda k: 0)
    assert res == (([[1]], 0) if n_index is True else ([[1, 0]], 0))
    assert machine.outcomes == []


@pytest.mark.parametrize("missing", ["n_value_function", "value_function"])
def test_missing_callbacks_fail_at_the_first_search(scripted, missing):
    scripted(["00"])
    kwargs = {"n_value_function": n_value, "value_function": f_value, missing: None}
    with pytest.raises(TypeError):
        GroverAdaptiveSearch(0, 2).run(3, **kwargs)


def test_callback_errors_pass_through_and_keep_the_last_improvement(scripted):
    scripted(["10", "00"])
    seen = []

    def value(key):
        seen.append(key)
        if len(seen) == 2:
            raise KeyError("boom")
        return f_value(key)

    gas = GroverAdaptiveSearch(0, 2)
    with pytest.raises(KeyError, match="boom"):
        gas.run(3, n_value, value)
    assert gas._current_min == -1


def test_constructor_and_default_callbacks():
    gas = GroverAdaptiveSearch(init_value=1.5, n_index=2)
    assert (gas._current_min, gas.n_index, gas.n_value, gas.init_circuit, gas.oracle_circuit) == (
        1.5, 2, None, None, None)
    assert names(gas._init_circuit([0, 1, 2, 3])) == H01
    assert names(QCircuit() << gas._oracle_circuit([0, 1, 2, 3])) == [("Z", [3], [])]


@pytest.mark.parametrize("bits, value", [("101", -3.0), ("011", 3.0), ("1", -1.0), ("0", 0.0), ("1111", -1.0)])
def test_bin_to_int(bits, value):
    got = GroverAdaptiveSearch._bin_to_int(bits)
    assert got == value and type(got) is float


def test_search_keys_count_characters_as_python_does():
    # Keys come from whatever the module's CPUQVM returns: a key of characters beyond ASCII, or
    # one UTF-8 cannot hold, is read by its characters (any but '1' a 0), never by its bytes.
    run_child("""
    import importlib
    A = importlib.import_module("veltrix_alg.Grover.ampsearch")
    keys = []

    class Result:
        def get_prob_dict(self):
            return {keys[0]: 1.0}

    class Machine:
        def run(self, prog, shots=1):
            pass

        def result(self):
            return Result()

    A.CPUQVM = Machine
    for key, n_index, bits in [("1\\ud800", 2, [0, 1]), ("é1", 3, [0, 1, 0]), ("1é", 2, [0, 1])]:
        keys[:] = [key]
        assert A.GroverAdaptiveSearch(0, n_index).run(1, lambda t: 1, lambda k: -1) == ([bits], -1), key
    """)
