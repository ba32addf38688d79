"""Hostile input to the SDK's public API: every call either works or raises a Python exception
with a clear message, and none crashes the interpreter.

Each check runs in a child interpreter (`python -c "import test_sdk_hostile; ..."`), so that a
segmentation fault or an abort shows up as a failed test carrying the child's output.
"""
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from veltrix3.core import (
    BARRIER, CNOT, CPUQVM, CR, CZ, Encode, H, I, QCircuit, QProg, RX, RY, RZ, SWAP, TOFFOLI,
    U1, U2, U3, X, Y, Z, draw_qprog, measure,
)
from veltrix3.hamiltonian import PauliOperator
from veltrix3.quantum_info import StateVector

from memory_limits import TOO_BIG, UNDER_ASAN

HERE = os.path.dirname(os.path.abspath(__file__))
CLEAR = (TypeError, ValueError, IndexError, MemoryError, OverflowError)
CHECK = settings(max_examples=300, deadline=None, database=None,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


# Registers of TOO_BIG qubits and more must raise MemoryError; between SMALL and TOO_BIG a run
# would really allocate, so hostile runs stay out of that range.
SMALL = 12


def attempt(fn, *args, **kwargs):
    """Call fn; a clear exception is returned, anything else propagates and fails the check."""
    try:
        return fn(*args, **kwargs)
    except CLEAR as e:
        msg = str(e)
        assert msg.strip(), f"{type(e).__name__} without a message"
        assert "std::" not in msg and "bad_cast" not in msg, f"unclear message: {type(e).__name__}: {msg}"
        return e


def runnable(n):
    """A register size the checks may run: small, or so large that it must be refused."""
    return n < SMALL or n >= TOO_BIG


def register_size(prog):
    return max([len(prog.qubits())] + [q + 1 for op in prog.ops() for q in op[1] + op[2]])


# ---------------------------------------------------------------- strategies

weird = st.sampled_from([
    None, 1.5, -0.0, float("nan"), float("inf"), "0", "", b"1", 1j, [], [0], (1,), {}, {0: 1}, object(),
    np.float64(2.0), np.array([1, 2]), np.array(3), np.array([[0, 1]]), Fraction(1, 2), Decimal("1"),
    Decimal("nan"), np.nan, range(2), {1, 2},
])
ints = st.one_of(
    st.integers(-3, 8),
    st.integers(-2 ** 70, 2 ** 70),
    st.sampled_from([2 ** 30 - 1, 2 ** 30, 2 ** 31, 2 ** 62, 2 ** 63 - 1, 2 ** 63, -2 ** 63, 2 ** 64, 10 ** 30]),
    st.booleans(),
    st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64),
    st.integers(0, 255).map(np.uint8),
    st.just(np.uint64(2 ** 64 - 1)),
)
handles = st.one_of(ints, weird)
handle_lists = st.one_of(
    handles,
    st.lists(handles, max_size=5),
    st.lists(handles, max_size=5).map(tuple),
    st.lists(st.integers(-1, 6), max_size=6),
    st.lists(st.integers(0, 5), max_size=5).map(np.array),
    st.lists(st.integers(0, 5), max_size=5).map(iter),
    st.just(range(3)),
    st.just("01"),
)
angle_values = st.one_of(
    st.floats(),
    st.integers(-10 ** 400, 10 ** 400),
    st.sampled_from([np.float32("nan"), np.float64("-inf"), np.float32(1.5), np.int64(3), 1e308, -1e-320]),
    weird,
)
GATES = {"H": (H, 1, 0), "X": (X, 1, 0), "Y": (Y, 1, 0), "Z": (Z, 1, 0), "I": (I, 1, 0),
         "RX": (RX, 1, 1), "RY": (RY, 1, 1), "RZ": (RZ, 1, 1), "U1": (U1, 1, 1), "U2": (U2, 1, 2),
         "U3": (U3, 1, 3), "CNOT": (CNOT, 2, 0), "CZ": (CZ, 2, 0), "CR": (CR, 2, 1),
         "SWAP": (SWAP, 2, 0), "TOFFOLI": (TOFFOLI, 3, 0)}


@st.composite
def valid_gates(draw, n=4):
    name = draw(st.sampled_from(sorted(GATES)))
    ctor, arity, nangles = GATES[name]
    assume(arity <= n)
    qs = draw(st.permutations(range(n)))[:arity]
    return ctor(*qs, *draw(st.lists(st.floats(-7, 7), min_size=nangles, max_size=nangles)))


@st.composite
def valid_circuits(draw, n=4):
    c = QCircuit()
    for g in draw(st.lists(valid_gates(n), max_size=6)):
        c << g
    return c


def sdk_objects():
    """Things that can sit on the right of `<<`, and things that cannot."""
    return st.one_of(
        valid_gates(), valid_circuits(),
        st.lists(st.integers(0, 5), min_size=1, max_size=3).map(lambda qs: measure(qs, qs)),
        st.integers(0, 3).map(QProg), handles, st.just(H), st.just(Encode()),
    )


# ---------------------------------------------------------------- checks (run in a child)


@CHECK
@given(st.sampled_from(sorted(GATES) + ["BARRIER"]), st.lists(handles, max_size=4),
       st.lists(angle_values, max_size=4), st.booleans())
def check_gate_constructors(name, qubits, angles, exact_arity):
    if name == "BARRIER":
        g = attempt(BARRIER, qubits)
    else:
        ctor, arity, nangles = GATES[name]
        if exact_arity:
            qubits = (qubits + [0, 1, 2])[:arity]
            angles = (angles + [0.5] * 3)[:nangles]
        g = attempt(ctor, *qubits, *angles)
    if isinstance(g, Exception):
        return
    assert all(type(q) is int and 0 <= q < 2 ** 30 for q in g.qubits)
    assert all(np.isfinite(p) for p in g.params)
    repr(g)
    if max(g.qubits, default=0) < SMALL:
        p = QProg()
        p << g
        attempt(CPUQVM().run, p, 1)


@CHECK
@given(valid_gates(), valid_circuits(), handle_lists, handles)
def check_control_dagger_and_unitary(gate, circuit, ctrls, n):
    for x in (gate, circuit):
        c = attempt(x.control, ctrls)
        if not isinstance(c, Exception):
            # Controls and targets must end up distinct in every operation.
            for _, qs, cs, _ in (QCircuit() << c).ops():
                assert len(set(qs) | set(cs)) == len(qs) + len(cs) or not cs
            attempt(c.dagger().dagger)
    if isinstance(n, (int, np.integer)) and not (isinstance(n, (bool, np.bool_))) and 0 <= n <= 6:
        u = attempt(circuit.unitary, n)
        if not isinstance(u, Exception):
            assert np.allclose(u.conj().T @ u, np.eye(2 ** int(n)), atol=1e-10)
    else:
        attempt(circuit.unitary, n)


@CHECK
@given(st.one_of(st.none(), handles), st.lists(sdk_objects(), max_size=5))
def check_program_appends(n, items):
    p = attempt(QProg) if n is None else attempt(QProg, n)
    if isinstance(p, Exception):
        return
    for x in items:
        before = len(p)
        r = attempt(p.__lshift__, x)
        if isinstance(r, Exception):
            assert len(p) == before, "a refused append changed the program"
        else:
            assert r is p
    c = QCircuit()
    for x in items:
        attempt(c.__lshift__, x)
    attempt(draw_qprog, p)
    attempt(str, c)
    if runnable(register_size(p)):
        attempt(CPUQVM().run, p, 3)


@CHECK
@given(valid_circuits(), st.lists(st.integers(0, 3), max_size=4, unique=True), st.data())
def check_runs_and_results(circuit, measured, data):
    p = QProg(4)
    p << circuit
    if measured:
        cbits = data.draw(st.lists(st.integers(0, 63), min_size=len(measured), max_size=len(measured)))
        p << measure(measured, cbits)
    shots = data.draw(st.one_of(ints, weird, st.just(1000)))
    qvm = CPUQVM()
    for getter in ("get_prob_dict", "get_prob_list", "get_counts"):
        attempt(getattr(qvm.result(), getter))  # before any run
    r = attempt(qvm.run, p, shots) if data.draw(st.booleans()) else attempt(qvm.run, p, shots=shots)
    if isinstance(r, Exception):
        return
    res = qvm.result()
    counts = attempt(res.get_counts)
    if measured and isinstance(shots, (int, np.integer)):
        assert sum(counts.values()) == shots
    for _ in range(3):
        sel = data.draw(st.one_of(
            st.none(), handle_lists,
            st.lists(st.integers(0, 70), max_size=14, unique=True),
            st.lists(st.integers(0, 20), min_size=22, max_size=70),  # repeats, by pigeonhole
            st.just(list(range(30)))))
        for getter in (res.get_prob_dict, res.get_prob_list):
            out = attempt(getter) if sel is None else attempt(getter, sel)
            if not isinstance(out, Exception):
                vals = list(out.values()) if isinstance(out, dict) else out
                assert all(0 <= v <= 1 + 1e-12 for v in vals)


@CHECK
@given(handle_lists, handle_lists)
def check_measure(qubits, cbits):
    m = attempt(measure, qubits, cbits)
    if not isinstance(m, Exception):
        repr(m)
        p = QProg()
        if attempt(p.__lshift__, m) is p and runnable(register_size(p)):
            attempt(CPUQVM().run, p, 5)


def encode_payloads():
    floats = st.floats(-2, 2) | st.sampled_from([np.nan, np.inf, -np.inf])
    return st.one_of(
        st.lists(floats, max_size=17),
        st.lists(st.complex_numbers(allow_nan=True, allow_infinity=True), max_size=9).map(np.array),
        st.integers(0, 4).map(lambda k: np.ones(2 ** k) / np.sqrt(2 ** k)),  # valid for k qubits
        st.integers(1, 3).map(lambda k: np.ones((2, 2 ** k))),
        st.just([[0.5, 0.5], [0.5, 0.5]]), st.just(np.array(["a", "b"])), st.just(np.array([1, None], dtype=object)),
        st.just("ab"), weird,
    )


@CHECK
@given(handle_lists, encode_payloads())
def check_encode(qubits, data):
    e = Encode()
    assert len(e.get_circuit()) == 0
    r = attempt(e.amplitude_encode, qubits, data)
    c = e.get_circuit()
    if isinstance(r, Exception) or not len(c):
        return
    n = max(q for op in c.ops() for q in op[1] + op[2]) + 1
    if n < SMALL:
        amps = StateVector(n).evolve(c).ndarray()
        assert abs(np.linalg.norm(amps) - 1) < 1e-9


@CHECK
@given(handles, st.one_of(valid_gates(), valid_circuits(), handles))
def check_state_vectors(n, x):
    if isinstance(n, (int, np.integer)) and not runnable(int(n)):
        return
    sv = attempt(StateVector, n)
    if isinstance(sv, Exception):
        return
    before = sv.ndarray()
    if isinstance(attempt(sv.evolve, x), Exception):
        np.testing.assert_array_equal(sv.ndarray(), before)  # a refused evolve changes nothing


pauli_terms = st.one_of(
    st.text(alphabet="XYZxIz0123456789 \t-+_", max_size=12),
    st.lists(st.tuples(st.sampled_from("XYZ"), st.integers(0, 70)), max_size=4)
      .map(lambda fs: " ".join(f"{p}{q}" for p, q in fs)),
    ints,
    st.sampled_from([None, 1.5, b"Z0", (1, 2), 1j]),
)
coefficients = st.one_of(st.floats(), st.complex_numbers(), st.integers(-10 ** 30, 10 ** 30), weird)


@CHECK
@given(st.dictionaries(pauli_terms, coefficients, max_size=4), st.one_of(coefficients, st.none()), handles)
def check_pauli(terms, scalar, n):
    op = attempt(PauliOperator, terms)
    if isinstance(op, Exception):
        return
    other = PauliOperator({"X0 Z1": 1.0, "": 0.5})
    for f in (lambda: op + other, lambda: op - other, lambda: op * other, lambda: -op,
              lambda: op * scalar, lambda: scalar * op, lambda: op + scalar, lambda: op == scalar):
        attempt(f)
    repr(op)
    op.terms()
    if isinstance(n, (int, np.integer)) and not runnable(int(n)):
        return
    attempt(op.diagonal, n)


@CHECK
@given(handle_lists, st.sampled_from(["H", "junk", "raise", "circuit"]), st.one_of(ints, weird))
def check_plugin(qubits, gate_kind, select_max):
    from veltrix_alg.plugin import (QFT, apply_QGate, hadamard_circuit, measure_all,
                                    parse_quantum_result_dict, parse_quantum_result_list)

    def gate(q):
        if gate_kind == "raise":
            raise ValueError("gate callback refused")
        if gate_kind == "junk":
            return q
        return H(q) if gate_kind == "H" else QCircuit() << X(q)

    for f in (QFT, hadamard_circuit):
        attempt(f, qubits)
    attempt(apply_QGate, qubits, gate)
    attempt(measure_all, qubits, qubits)
    attempt(parse_quantum_result_dict, {"0": 0.25, "1": 0.75}, [0], select_max)
    attempt(parse_quantum_result_dict, qubits, [0])
    attempt(parse_quantum_result_list, [0.25, 0.75], [0], select_max)
    attempt(parse_quantum_result_list, qubits, [0])


# Inputs that change under the callee's feet while it converts them.


class ShrinkingIndex:
    """A qubit whose __index__ empties the list holding it."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 0


def case_list_emptied_while_read_as_qubits():
    for make in (BARRIER, lambda qs: X(5).control(qs), lambda qs: measure(qs, list(range(len(qs))))):
        qs = [0]
        qs += [ShrinkingIndex(qs) for _ in range(40)] + list(range(1, 40))
        attempt(make, qs)


def case_list_emptied_by_the_gate_callback():
    from veltrix_alg.plugin import apply_QGate

    qs = list(range(64))

    def gate(q):
        qs.clear()
        return H(q)

    attempt(apply_QGate, qs, gate)


def case_dict_emptied_by_a_coefficient():
    class Vanishing:
        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return "not a float"

    for _ in range(20):
        terms = {}
        terms["Z0"] = Vanishing(terms)
        terms["Z1"] = 1.0
        attempt(PauliOperator, terms)


def case_drawing_a_circuit_on_a_huge_qubit():
    c = QCircuit()
    c << H(2 ** 30 - 1)
    assert isinstance(attempt(str, c), ValueError)
    p = QProg()
    p << CNOT(0, 2 ** 29)
    assert isinstance(attempt(draw_qprog, p), ValueError)


def case_many_repeated_bits_in_a_selection():
    p = QProg(2)
    p << H(0) << measure([0, 1], [0, 1])
    qvm = CPUQVM()
    qvm.run(p, 20)
    for getter in (qvm.result().get_prob_dict, qvm.result().get_prob_list):
        attempt(getter, [0] * 100)
        attempt(getter, [1, 0, 1])


def case_huge_counts_convert_cleanly():
    p = QProg(1)
    p << H(0) << measure(0, 0)
    for shots in (2 ** 63, 2 ** 64, 10 ** 30, -10 ** 30):
        assert isinstance(attempt(CPUQVM().run, p, shots), (ValueError, OverflowError))
    for n in (10 ** 30, -10 ** 30, 2 ** 64):
        assert isinstance(attempt(QProg, n), (ValueError, OverflowError, MemoryError))


def case_program_grown_by_another_thread_during_runs():
    import threading

    p = QProg(4)
    p << H(0)

    def grow():  # every doubling of the program's storage moves it
        while len(p) < 200_000:
            p << RX(3, 0.1) << CNOT(2, 1)

    t = threading.Thread(target=grow)
    t.start()
    qvm = CPUQVM()
    while t.is_alive():
        qvm.run(p, 1)
    t.join()


CHECKS = sorted(name for name in dir() if name.startswith(("check_", "case_")))


def run_in_child(name):
    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_sdk_hostile as t; t.{name}()"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, (
        f"{name} exited with status {proc.returncode}\n--- stdout\n{proc.stdout[-6000:]}"
        f"\n--- stderr\n{proc.stderr[-6000:]}")


@pytest.mark.parametrize("name", CHECKS)
def test_hostile_input_in_child_interpreter(name):
    run_in_child(name)


@pytest.mark.parametrize("n", [TOO_BIG, 40, 41, 45, 64, 2 ** 20])
def test_registers_of_40_and_more_qubits_are_refused(n):
    qvm = CPUQVM()
    for prog in (QProg(n), QProg() << H(n - 1), QProg() << H(0) << measure(n - 1, 0)):
        with pytest.raises(MemoryError):
            qvm.run(prog, 10)
    with pytest.raises(MemoryError):
        StateVector(n)


# ---------------------------------------------------------------- long reads and appends stop on Ctrl-C

# A circuit of 2**k operations, by doubling a short block: an encoding's size without its cost.
DOUBLED = """
import gc, signal, time
from childproc import cpu_stretch
from veltrix3.core import CNOT, H, QCircuit, QProg, RZ, X

def doubled(k, block=None):
    c = block or QCircuit() << H(0) << CNOT(0, 1) << RZ(1, 0.5) << X(0)
    while len(c) < 2 ** k:
        c << c
    return c
"""

# What each call reads or writes, and the call.
LONG_CALLS = {
    "unitary of 12 qubits": ("c = QCircuit()\nfor q in range(12): c << H(q) << CNOT(q, (q + 1) % 12)",
                             "c.unitary()"),
    "append to a circuit": ("big = doubled(22)", "QCircuit() << big"),
    "append to a declared program": ("big = doubled(22)", "QProg(2) << H(0) << big"),
    "circuit appended to itself": ("big = doubled(21)", "big << big"),
    "gate appended to a full circuit": ("big = doubled(22)", "big << H(0)"),  # its storage grows
    "copy": ("big = doubled(22)", "big.copy()"),
    "dagger": ("big = doubled(22)", "big.dagger()"),
    "control": ("big = doubled(22)", "big.control([5])"),
    "operation list": ("big = doubled(19)", "big.ops()"),
    "pickled state": ("big = doubled(19)", "big.__getstate__()"),
    "drawing": ("big = doubled(22, QCircuit() << H(0))", "str(big)"),  # the largest drawn: 2**22 cells
}


@pytest.mark.parametrize("setup, call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_long_reads_and_appends_look_for_signals_all_along(setup, call):
    # The longest stretch of the call that looked for no signal, in the CPU time of its thread
    # (childproc.cpu_stretch): the bound is a share of the call's own (a quarter second and more
    # here), so a slower build (a sanitizer) scales both, and a busy machine neither. What the
    # call returns is freed outside the measured time: freeing is no work a signal could stop.
    from childproc import POLL_EVERY_TIME, run_child

    out = run_child(DOUBLED + setup + f"""
gc.disable()  # a collection over millions of new objects is no stretch of ours
kept = []
took, gap, _ = cpu_stretch(lambda: kept.append({call}))
print(took, gap)
""", timeout=300, env=dict(os.environ, **POLL_EVERY_TIME)).stdout
    took, gap = map(float, out.split())
    assert gap < took / 3, f"{gap:.3f} s without a poll in a call of {took:.3f} s"


# Calls that make passes over states of millions of amplitudes, each with what it prepares.
# Those whose stretches are but the 20 ms between two questions to Python at the default
# interval at two million amplitudes take a second at 2**26: on one thread, no pass over a state
# (its fill, a blocked or tiled run of gates, a marginal, a sampling sum, a sort of the shots, a
# copy) may go on for more than a few milliseconds of it without a look.
LARGE_STATE_CALLS = {
    "empty run": ("m = CPUQVM(); p = QProg(25)", "m.run(p)"),
    "run of low gates": ("m = CPUQVM(); p = QProg(24)\nfor j in range(12): p << RY(j % 8, 0.1 + j)", "m.run(p)"),
    "run of top gates": ("m = CPUQVM(); p = QProg(24)\nfor j in range(12): p << H(23 - j % 3) << CNOT(23 - j % 3, 20)",
                         "m.run(p)"),
    "marginal": ("m = CPUQVM(); m.run(QProg(25) << H(24))", "m.result().get_prob_list([24, 0])"),
    "sampled outcomes": ("m = CPUQVM(); p = QProg(24) << measure(list(range(24)), list(range(24)))",
                         "m.run(p, 1000)"),
    "sort of the shots": ("m = CPUQVM(); p = QProg(22) << H(0) << measure(list(range(22)), list(range(22)))",
                          "m.run(p, 1 << 21)"),
    "binomial draws": ("m = CPUQVM(); p = QProg(19)\nfor q in range(19): p << H(q)\n"
                       "p << measure(list(range(19)), list(range(19)))", "m.run(p, 1 << 20)"),
    "dictionary of counts": ("m = CPUQVM(); p = QProg(19)\nfor q in range(19): p << H(q)\n"
                             "m.run(p << measure(list(range(19)), list(range(19))), 1 << 20)", "m.result().get_counts()"),
    "dictionary of probabilities": ("m = CPUQVM(); m.run(QProg(19) << H(3))", "m.result().get_prob_dict()"),
    "list of probabilities": ("m = CPUQVM(); m.run(QProg(21) << H(3))", "m.result().get_prob_list()"),
    "new state vector": ("", "StateVector(25)"),
    "amplitudes of a state vector": ("s = StateVector(24)", "s.ndarray()"),
    "copy of a state vector": ("s = StateVector(23)", "copy.copy(s)"),
}


def test_passes_over_large_states_look_for_signals_all_along():
    # One child for all: each call's longest stretch without a poll, in the CPU time of its
    # thread (childproc.cpu_stretch), against the call's own: a slower build scales both.
    # AddressSanitizer's allocator marks a new state's memory (an eighth of its size) in one
    # go: there a new state's stretch before its first poll is a quarter of its fill.
    from childproc import POLL_EVERY_TIME, run_child

    share = 2 if UNDER_ASAN else 4
    calls = "".join(f"""
{setup}
kept = []
print({name!r}, *cpu_stretch(lambda: kept.append({call}))[:2])
del kept
""" for name, (setup, call) in LARGE_STATE_CALLS.items())
    out = run_child("""
import copy, gc
from childproc import cpu_stretch
from veltrix3.core import CNOT, CPUQVM, H, QProg, RY, measure
from veltrix3.quantum_info import StateVector
gc.disable()  # a collection over millions of new objects is no stretch of ours
""" + calls, timeout=300, env=dict(os.environ, OMP_NUM_THREADS="1", **POLL_EVERY_TIME)).stdout
    long = []
    for line in out.splitlines():
        name, took, gap = line.rsplit(" ", 2)
        if float(gap) >= float(took) / share:
            long.append(f"{name}: {float(gap):.3f} s without a poll in {float(took):.3f} s")
    assert not long and len(out.splitlines()) == len(LARGE_STATE_CALLS), out


# Targets of an append, as the caller holds them, and what is appended.
INTERRUPTED_APPENDS = {
    "circuit": ("QCircuit() << H(0) << CNOT(0, 1)", "doubled(22)"),
    "declared program": ("QProg(3) << X(2) << measure(0, 0)", "doubled(22)"),
    # A refused append leaves its room behind: the next one is made in place.
    "program with room": ("grown()", "doubled(21)"),
}


@pytest.mark.parametrize("target, appended", INTERRUPTED_APPENDS.values(), ids=INTERRUPTED_APPENDS.keys())
def test_an_append_that_ctrl_c_stops_leaves_its_target_as_it_was(target, appended):
    # Stopped a quarter of the way through, four times over: the target is as it was, and what
    # the stopped appends took is given back (resident memory; AddressSanitizer keeps freed
    # memory aside).
    from childproc import POLL_EVERY_TIME, run_child

    out = run_child(DOUBLED + f"""
from veltrix3.core import measure
import numpy as np

def grown():
    p = QProg(2) << H(0)
    try:
        p << (QCircuit() << narrow << H(5))
    except IndexError:
        pass
    return p

narrow = big = {appended}

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

t = {target}
took, _, _ = cpu_stretch(lambda: t << big)
assert len(t) > len(big)
del t
stopped = 0
for attempt in range(4):
    t = {target}
    before, n = t.__getstate__(), len(t)
    # Stopped a quarter of the way through, in CPU time: a busy machine cannot let it finish.
    cpu_stretch(lambda: t << big, stop_after=took / 4)
    if len(t) != n + len(big):
        assert t.__getstate__() == before, (len(t), n)
        stopped += 1
    if attempt == 0:
        first = rss()
    del t
assert stopped >= 3, f"stopped {{stopped}} of 4 times"
grown_by = rss() - first
t = {target}
n = len(t)
t << big  # taken in full once nothing stops it
assert len(t) == n + len(big)
print(grown_by)
""", timeout=300, env=dict(os.environ, **POLL_EVERY_TIME)).stdout
    assert UNDER_ASAN or int(out) < 64 << 20, f"resident memory grew by {int(out) >> 20} MiB"


PIECE = 2 ** 14  # operations copied or checked between two polls


def test_an_append_polls_once_a_piece_from_a_whole_piece_on():
    # Each pass over what is appended (the copy; a declared register's check) polls before each
    # piece once it is a whole piece long; a shorter append polls never.
    from childproc import run_child

    sizes = [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 1]
    out = run_child(DOUBLED + f"""
import operator
from childproc import count_polls
for n in {sizes}:
    c = QCircuit()
    for i in range(n):
        c << H(i % 2)
    print(n, count_polls(operator.lshift, QCircuit(), c), count_polls(operator.lshift, QProg(2), c))
""", start_new_session=True).stdout
    polls = {int(n): (int(c), int(p)) for n, c, p in map(str.split, out.splitlines())}
    # into a circuit (the copy), into a declared program (the copy and the check)
    assert polls == {PIECE - 1: (0, 0), PIECE: (1, 2), PIECE + 1: (2, 4), 2 * PIECE + 1: (3, 6)}


# Targets that must grow to take what is appended, and how many times the append polls: its
# target's copy to new storage and the release of the old, the copy of what is appended, a
# declared register's check. The
# gates hold more controls than a gate keeps inline: a copy that moved them would empty them.
GROWN_BY_AN_APPEND = {
    "circuit": ("QCircuit() << long_controls", "doubled(14)", 5),
    "declared program": ("QProg(8) << long_controls", "doubled(14)", 6),
    "circuit appended to itself": ("long_controls.copy()", "t", 6),
}


@pytest.mark.parametrize("target, appended, polls", GROWN_BY_AN_APPEND.values(), ids=GROWN_BY_AN_APPEND.keys())
def test_an_append_stopped_at_any_of_its_polls_leaves_its_target_as_it_was(target, appended, polls):
    from childproc import run_child

    run_child(DOUBLED + f"""
import operator
from childproc import count_polls
long_controls = doubled(14, QCircuit() << X(0).control([1, 2, 3, 4, 5, 6]) << RZ(7, 0.5).control([6, 5, 4, 3, 2]))
long_controls << H(0)  # 2**14 + 1 operations: the storage of a copy (2**15) takes 2**14 - 1 more
t = {target}
n = len(t) + len({appended})
polls = count_polls(operator.lshift, t, {appended})
assert polls == {polls} and len(t) == n, (polls, len(t))
for stop_at in range(1, {polls} + 1):
    t = {target}
    before = t.__getstate__()
    try:
        count_polls(operator.lshift, t, {appended}, stop_at=stop_at)
        raise AssertionError("not stopped")
    except KeyboardInterrupt:
        pass
    assert t.__getstate__() == before, stop_at
    t << {appended}  # then taken in full
    assert len(t) == n
""", start_new_session=True)
