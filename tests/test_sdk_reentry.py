"""Python code run in the middle of the SDK's work: a signal handler called by a long run's
poll for signals, a finaliser called by an allocation.

Such code may change the program being run or start a simulation of its own on the same
thread. A program or circuit read in place refuses changes meanwhile (BufferError, as a
bytearray being exported refuses resizing) and takes them again once the read is over; a
nested simulation leaves the outer one's result as it would have been. Each case runs in a
child interpreter: the faults these guard against are crashes. A handler acts once, the first
time a repeating timer calls it inside a call that polls many times.
"""
import os
import textwrap

import pytest

from childproc import run_child

PRELUDE = """
import gc
import numpy as np
from veltrix3.core import CNOT, CPUQVM, CR, H, QCircuit, QProg, RX, RZ, SWAP, X, Z, measure
from veltrix3.quantum_info import StateVector
from childproc import during

def refused(change):
    # change() raises BufferError; returns its message.
    try:
        change()
    except BufferError as e:
        return str(e)
    raise AssertionError("the change was taken")

# Long enough for the run to poll for signals many times; the Z gates fuse into one.
LONG = 1_000_000
def bell_then_zs(c):
    c << X(0) << CNOT(0, 1)
    for _ in range(LONG):
        c << Z(0)
    return c
"""



def child(*parts, **kwargs):
    """Runs the prelude and `parts` (each dedented on its own) in a child interpreter."""
    run_child("\n".join(textwrap.dedent(p) for p in (PRELUDE, *parts)), **kwargs)


CHANGED_DURING_THE_RUN = {
    "run of a program": """
        p = bell_then_zs(QProg(2))
        errors = []
        qvm = CPUQVM()
        during(lambda: qvm.run(p), lambda: errors.append(refused(lambda: p << H(0))))
        assert errors == ["cannot change a QProg while it is being run or read"], errors
        assert qvm.result().get_prob_dict() == {"00": 0.0, "01": 0.0, "10": 0.0, "11": 1.0}
        assert len(p) == LONG + 2
        p << H(1)  # taken once the run is over
        qvm.run(p)
        assert abs(qvm.result().get_prob_dict()["01"] - 0.5) < 1e-12
    """,
    "run of a circuit": """
        c = bell_then_zs(QCircuit())
        errors = []
        qvm = CPUQVM()
        during(lambda: qvm.run(c), lambda: errors.append(refused(lambda: c << H(0))))
        assert errors == ["cannot change a QCircuit while it is being run or read"], errors
        assert qvm.result().get_prob_dict()["11"] == 1.0
        c << H(1)
        assert len(c) == LONG + 3
    """,
    "evolution of a state": """
        c = bell_then_zs(QCircuit())
        sv = StateVector(2)
        errors = []
        during(lambda: sv.evolve(c), lambda: errors.append(refused(lambda: sv.evolve(H(0)))))
        assert errors == ["cannot change a StateVector while it is being evolved"], errors
        assert np.allclose(sv.ndarray(), [0, 0, 0, 1])
        sv.evolve(H(1))
        assert np.allclose(sv.ndarray(), [0, 2 ** -0.5, 0, -2 ** -0.5])
    """,
    "unitary of a circuit": """
        c = QCircuit() << X(0)
        for _ in range(LONG):
            c << RZ(0, 0.25)
        errors = []
        u = during(lambda: c.unitary(), lambda: errors.append(refused(lambda: c << H(0))))
        assert len(errors) == 1
        phase = np.exp(0.125j * LONG)
        assert np.allclose(u, [[0, phase.conjugate()], [phase, 0]]), u
    """,
}


@pytest.mark.parametrize("body", CHANGED_DURING_THE_RUN.values(), ids=CHANGED_DURING_THE_RUN.keys())
def test_what_a_run_reads_refuses_changes_from_a_signal_handler_during_the_run(body):
    child(body, timeout=120)


# Long reads and appends of a circuit poll for signals too: what they read, and what an append
# writes to, refuse changes meanwhile. Each: the call and the owner a handler tries to change.
READ_IN_PIECES = {
    "append, what it reads": ("lambda: t << c", "c"),
    "append, what it writes to": ("lambda: t << c", "t"),
    "copy": ("lambda: c.copy()", "c"),
    "dagger": ("lambda: c.dagger()", "c"),
    "control": ("lambda: c.control([5])", "c"),
    "drawing": ("lambda: str(c)", "c"),
}


@pytest.mark.parametrize("call, changed", READ_IN_PIECES.values(), ids=READ_IN_PIECES.keys())
def test_long_reads_and_appends_refuse_changes_from_a_signal_handler(call, changed):
    child(f"""
        c = bell_then_zs(QCircuit())
        t = QProg(6) << H(0)
        errors = []
        out = during({call}, lambda: errors.append(refused(lambda: {changed} << H(1))))
        owner = "QProg" if "{changed}" == "t" else "QCircuit"
        assert errors == [f"cannot change a {{owner}} while it is being run or read"], errors
        assert len(c) == LONG + 2 and len(t) == (LONG + 3 if "<<" in "{call}" else 1)
        {changed} << H(1)  # taken once the call is over
    """, timeout=120)


READ_AGAIN = {
    "run of a program": ("p = bell_then_zs(QProg(2))", "CPUQVM().run(p)", "p << H(0)", "QProg"),
    "run of a circuit": ("p = bell_then_zs(QCircuit())", "CPUQVM().run(p)", "p << H(0)", "QCircuit"),
    "evolution of a state": ("c = bell_then_zs(QCircuit()); sv = StateVector(2)", "sv.evolve(c)",
                             "sv.evolve(H(0))", "StateVector"),
}


@pytest.mark.parametrize("setup, read, change, owner", READ_AGAIN.values(), ids=READ_AGAIN.keys())
def test_a_read_releases_its_hold_once(setup, read, change, owner):
    # A hold released twice would leave the count below zero: each read after it would
    # hold nothing, and a change made during it would be taken.
    doing = "evolved" if owner == "StateVector" else "run or read"
    child(setup, f"""
        def read():
            {read}

        def change():
            {change}

        def refused_during_read():
            errors = []
            during(read, lambda: errors.append(refused(change)))
            return errors

        read()  # nothing in its way
        want = ["cannot change a {owner} while it is being {doing}"]
        assert refused_during_read() == want
        change()  # taken once the read is over
        assert refused_during_read() == want
        read()
        assert refused_during_read() == want
        change()
    """, timeout=180)


# Each case: what is read, the finaliser's change, the read, what it must equal and the
# owner the refusal names.
FILLED_CIRCUIT = """
    c = QCircuit()
    for q in range(2000):
        c << RX(q % 7, 0.5) << CNOT(q % 5, 5 + q % 3)
    def change():
        for _ in range(5000):  # moves the circuit's storage
            c << H(0)
"""
# Appends taken before the read are in what it read; the refused one is nowhere.
FILLED_CIRCUIT_READ = "len(c) % 5000 == 4000 and "
ENCODED = """
    from veltrix3.core import Encode
    e = Encode()
    e.amplitude_encode(list(range(8)), np.full(256, 1 / 16))
    before = e.__getstate__()
    def change():  # replaces (and frees) the circuit being read
        e.amplitude_encode([0, 1], [0.0, 0.6, 0.8, 0.0])
"""
FINALISED_DURING_THE_READ = {
    "ops()": (FILLED_CIRCUIT, "c.ops()", FILLED_CIRCUIT_READ + "out == c.ops()", "QCircuit"),
    "pickled state": (FILLED_CIRCUIT, "c.__getstate__()", FILLED_CIRCUIT_READ + "out[0] == c.__getstate__()[0]",
                      "QCircuit"),
    "pickled state of an Encode": (ENCODED, "e.__getstate__()", "out == before", "circuit of an Encode"),
}


@pytest.mark.parametrize("setup, read, same, owner", FINALISED_DURING_THE_READ.values(),
                         ids=FINALISED_DURING_THE_READ.keys())
def test_a_circuit_changed_by_a_finaliser_while_it_is_read_refuses_the_change(setup, read, same, owner):
    # With a collection at every allocation of a container, a finaliser that puts itself
    # back into the garbage runs again and again, until it has run inside the read.
    child(setup, f"""
        errors = []

        class Changer:
            def __del__(self):
                try:
                    change()
                except BufferError as err:
                    errors.append(str(err))
                if not errors:
                    arm()

        def arm():
            g = Changer()
            g.me = g  # garbage only the collector finds

        gc.disable()
        arm()
        gc.set_threshold(1)
        gc.enable()
        out = {read}
        gc.set_threshold(700)
        assert errors == ["cannot change a {owner} while it is being run or read"], errors
        assert {same}
        change()  # taken once the read is over
    """, timeout=120)


NESTED = {
    "program run": ("""
        p = bell_then_zs(QProg(2))
        qvm = CPUQVM()
        during(lambda: qvm.run(p), inner)
        assert qvm.result().get_prob_dict() == {"00": 0.0, "01": 0.0, "10": 0.0, "11": 1.0}
    """),
    "state evolved": ("""
        c = bell_then_zs(QCircuit())
        out = during(lambda: StateVector(2).evolve(c).ndarray(), inner)
        assert np.allclose(out, [0, 0, 0, 1]), out
    """),
    "random circuit on more qubits": ("""
        rng = np.random.default_rng(5)
        c = QCircuit()
        for _ in range(300):
            a, b = (int(x) for x in rng.choice(7, 2, replace=False))
            c << H(a) << CNOT(a, b) << RZ(b, float(rng.normal())) << CR(b, a, 0.3) << SWAP(a, b)
        for _ in range(LONG):
            c << RX(6, 1e-9)
        want = StateVector(7).evolve(c).ndarray()
        out = during(lambda: StateVector(7).evolve(c).ndarray(), inner)
        assert np.array_equal(out, want)
    """),
}

INNER = """
inner_done = []
def inner():
    # A run of its own on 8 qubits: at the lowest thresholds it takes the threaded, tiled
    # and fused diagonal paths.
    c = QCircuit()
    for q in range(8):
        c << H(q)
    for k in range(60):
        q = k % 8
        c << RZ(q, 0.1 * k) << CNOT(q, (q + 3) % 8) << CR((q + 5) % 8, q, 0.2) << Z(7 - q)
    for _ in range(70_000):
        c << RZ(0, 1e-9)
    inner_done.append(StateVector(8).evolve(c).ndarray())
    qvm = CPUQVM()
    qvm.run(QProg(8) << c << measure(list(range(8)), list(range(8))), 100)
    inner_done.append(qvm.result().get_counts())
"""

CHECK_INNER = """
assert len(inner_done) == 2
inner()
assert np.array_equal(inner_done[0], inner_done[2]) and sum(inner_done[1].values()) == 100
"""


@pytest.mark.parametrize("thresholds", [None, "min"], ids=["default-thresholds", "lowest-thresholds"])
@pytest.mark.parametrize("body", NESTED.values(), ids=NESTED.keys())
def test_a_simulation_run_by_a_signal_handler_leaves_the_outer_run_alone(body, thresholds):
    env = dict(os.environ, OMP_NUM_THREADS="3")
    env.pop("VX_SIM_THRESHOLDS", None)
    if thresholds:
        env["VX_SIM_THRESHOLDS"] = thresholds
    child(INNER, body, CHECK_INNER, timeout=300, env=env)


def test_a_handler_that_raises_stops_the_run_and_leaves_the_program_usable():
    child(INNER, """
        for make in (lambda: bell_then_zs(QProg(2)), lambda: bell_then_zs(QCircuit())):
            p = make()
            errors = []

            def interrupt():
                errors.append(refused(lambda: p << H(0)))
                inner()  # a run of its own first, on the buffers the stopped run leaves
                raise KeyboardInterrupt

            qvm = CPUQVM()
            try:
                during(lambda: qvm.run(p), interrupt)
            except KeyboardInterrupt:
                pass
            else:
                raise AssertionError("the run was not stopped")
            assert len(errors) == 1 and len(p) == LONG + 2
            p << H(1)  # the stopped run no longer holds the program
            qvm.run(p)
            assert abs(qvm.result().get_prob_dict()["01"] - 0.5) < 1e-12
            out = StateVector(2).evolve(QCircuit() << X(0) << CNOT(0, 1)).ndarray()
            assert np.allclose(out, [0, 0, 0, 1])
    """, timeout=120)


def test_a_run_takes_the_program_as_the_conversion_of_its_arguments_left_it():
    from veltrix3.core import CPUQVM, H, QProg, X

    p = QProg() << H(0)

    class Shots:
        def __index__(self):
            p << X(3)
            return 10

    qvm = CPUQVM()
    qvm.run(p, Shots())
    assert qvm.result().get_prob_list() == pytest.approx([0.0] * 8 + [0.5, 0.5] + [0.0] * 6)
