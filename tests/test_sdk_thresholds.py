"""The simulator's size-dependent paths, reached on small registers.

The simulator picks its kernels by size: threads or none, cache blocks of runs on low qubits,
fused runs of diagonal gates (per-amplitude terms or one phase table), AVX2 or portable
kernels. With its defaults, registers of a few qubits take none of the large-state paths.
The environment variable VX_SIM_THRESHOLDS (documented in cpp/core/thresholds.hpp) lowers the
thresholds for a process, so here the differential tests of the SDK (random circuits against a
dense numpy reference, in test_sdk_properties.py and test_simulator.py) run again in child
interpreters: with the defaults on one thread, and with every threshold at its lowest on one
thread and on several, with the AVX2 kernels and with the portable ones. The states of 17 to
20 qubits in test_simulator.py (marked large_state) cover the real sizes; the children at the
lowest thresholds leave them out, since they would only repeat them slowly. Sums over a state
(expectation values, marginals, the samplers' totals) are compared to the bit across thread
counts, at the lowest thresholds and at the defaults. Single gates on large states walk them
plain or streaming, as measured per size (or as the knob forces): timings injected through the
knob must decide the walk, and every walk must give the same amplitudes to the bit.
"""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DIFFERENTIAL = [os.path.join(HERE, "test_sdk_properties.py"), os.path.join(HERE, "test_simulator.py")]
LOWEST = ("parallel_min=1 parallel_qubits=1 tile_qubits=3 block_qubits=2 l1_qubits=1 diag_table_terms=1 "
          "diag_table_qubits=3 marginal_split_qubits=1 stream_qubits=1 measure_qubits=1 near_pairs=5:6 far_pairs=8 dense_phase=3 "
          "measure_blocks=0 measure_dense=0 follow_load=0")
MEASURED = LOWEST.replace("stream_qubits=1", "stream_qubits=0")


def child_env(spec, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               # Threads that sleep while they wait: tiny parallel loops by the thousand must
               # not spin against each other on a busy machine.
               OMP_WAIT_POLICY="passive")
    env.pop("VX_SIM_THRESHOLDS", None)
    if spec is not None:
        env["VX_SIM_THRESHOLDS"] = spec
    return env


@pytest.mark.parametrize("spec, threads, expect", [
    pytest.param(None, 1, None, id="defaults-1-thread"),
    pytest.param("min", 1, LOWEST + " scalar=0", id="lowest-1-thread"),
    pytest.param("min", 3, LOWEST + " scalar=0", id="lowest-3-threads"),
    pytest.param("min,scalar", 3, LOWEST + " scalar=1", id="lowest-portable-3-threads"),
    # Every size measures its walk on its first gates: parts of each plain, parts streaming.
    pytest.param("min,stream_qubits=0", 3, MEASURED + " scalar=0", id="lowest-measured-walks-3-threads"),
])
def test_differential_tests_pass_at_every_threshold_setting(spec, threads, expect):
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--capture=sys", *DIFFERENTIAL]
    if spec is not None:
        cmd += ["-m", "not large_state"]
    # --capture=sys leaves file descriptor 2 alone: the simulator's report of its settings
    # reaches our pipe.
    r = subprocess.run(cmd, env=child_env(spec, threads), cwd=HERE, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-3000:]
    if expect is not None:
        assert f"VX_SIM_THRESHOLDS: {expect}\n" in r.stderr, r.stderr[-3000:]


CHILD = """
import numpy as np
from veltrix3.core import CNOT, H, QCircuit, RZ
from veltrix3.quantum_info import StateVector
c = QCircuit()
c << H(0) << CNOT(0, 1) << RZ(1, 0.5) << CNOT(1, 2)
print(repr(StateVector(3).evolve(c).ndarray().tolist()))
"""


@pytest.mark.parametrize("spec, reported", [
    ("block_qubits=4,l1_qubits=4", ["l1_qubits must be below block_qubits", "block_qubits=4 l1_qubits=3"]),
    ("bogus,parallel_min=0,scalar=2,min", ["ignored 'bogus'", "ignored 'parallel_min=0'", "ignored 'scalar=2'",
                                           LOWEST]),
])
def test_settings_not_understood_are_reported_and_leave_results_alone(spec, reported):
    r = subprocess.run([sys.executable, "-c", CHILD], env=child_env(spec, 2), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    for line in reported:
        assert line in r.stderr
    amps = np.array(eval(r.stdout))
    s = 1 / np.sqrt(2)
    expected = np.zeros(8, complex)
    expected[0] = s * np.exp(-0.25j)
    expected[7] = s * np.exp(0.25j)
    np.testing.assert_allclose(amps, expected, atol=1e-12)


def has_avx2():
    with open("/proc/cpuinfo") as f:
        flags = f.read().split()
    return "avx2" in flags and "fma" in flags


WALK_CHILD = """
import hashlib
import numpy as np
from test_simulator import GATES, reference, random_circuit
from veltrix3.core import X
from veltrix3.quantum_info import StateVector
for n in (12, 10, 8):
    c = random_circuit(np.random.default_rng(n), n, 60, list(GATES))
    sv = StateVector(n).evolve(c)
    for _ in range(6):  # single gates on the whole state, enough to decide its walk
        sv.evolve(X(n - 1))
    psi = sv.ndarray()
    np.testing.assert_allclose(psi, reference(n, c), atol=1e-10)
    print(n, hashlib.sha256(psi.tobytes()).hexdigest())
"""
REPORT = re.compile(r"VX_SIM_THRESHOLDS: single gates on (\d+) qubits, ([a-z0-9 ]+): walk (plain|streaming) \((.*)\)")


def walk_child(spec):
    """The child's state hashes and, per size and kind of kernel, the walks it reported choosing
    and why."""
    r = subprocess.run([sys.executable, "-c", WALK_CHILD], env=child_env(spec, 3), cwd=HERE, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    chosen = {}
    for m in REPORT.finditer(r.stderr):
        chosen.setdefault((int(m[1]), m[2]), []).append((m[3], m[4]))
    return r.stdout, chosen


@pytest.fixture(scope="module")
def plain_hashes():
    # At the lowest settings the pairs of X(11) and X(n - 1) on 12 qubits walk blocks.
    return walk_child("min,stream_qubits=41")[0]


def measurement(first, second, injected):
    """A report's reason: the times of a contest's two ways, its wins and whether it is decided."""
    return re.compile(rf"(?:measured: {first} (\S+) ms, {second} (\S+) ms|{injected}: {first} (\S+), {second} (\S+))"
                      rf"; won by {second} (\d), {first} (\d) of (\d)(, decided)?")


WALKS = ("plain", "streaming", "walk_times")


def check_measurements(reports, times, complete, ways=WALKS):
    """Each report, printed before its contest is released, adds one measurement, won by a way
    only when clearly faster (times as measured, or as injected), and the way taken is the
    second (streaming) once it has won twice and the first (plain) otherwise, until one has won
    twice or six measurements are made (by the last report when `complete`)."""
    pattern = measurement(*ways)
    won = [0, 0]  # second, first
    for made, (way, why) in enumerate(reports, 1):
        # A line printed after the contest is released may follow the next measurement's (when
        # another thread measures in between, rarely): each line says whether it was.
        assert "released" not in why, reports
        m = pattern.fullmatch(why)
        assert m, why
        first, second = (float(x) for x in ((m[1], m[2]) if m[1] else (m[3], m[4])))
        if times is not None:
            assert (first, second) == times, why
        won[0] += second < 0.9 * first
        won[1] += first < 0.9 * second
        assert (int(m[5]), int(m[6]), int(m[7])) == (*won, made), why
        assert way == (ways[1] if won[0] >= 2 else ways[0]), why
        assert bool(m[8]) == (max(won) == 2 or made == 6), why
    assert reports[-1][1].endswith(", decided") or not complete, reports


@pytest.mark.skipif(not has_avx2(), reason="only the AVX2 kernels have two walks")
@pytest.mark.parametrize("items, times, forced", [
    ("stream_qubits=0,walk_times=10:5", (10, 5), None),
    ("stream_qubits=0,walk_times=10:9.5", (10, 9.5), None),  # neither clearly faster
    ("stream_qubits=0,walk_times=2:30", (2, 30), None),
    ("stream_qubits=0", None, None),  # what the parts measured, whichever that is
    # Forced, against what the times say.
    ("stream_qubits=7,walk_times=1:10", None, 7),
    ("stream_qubits=41,walk_times=10:1", None, 41),
])
def test_each_size_walks_as_measured_or_forced_with_the_same_results(items, times, forced, plain_hashes):
    # Sizes from 1 qubit measure (min); the largest state comes first, so that its parts of 10
    # qubits, which three threads run at once, all reach the measurements for 10 qubits
    # together: only one thread may make each. No pairs walk blocks here, so that X(n - 1)
    # measures its walks.
    hashes, chosen = walk_child("min," + items + ",near_pairs=0:0,far_pairs=41")
    assert hashes == plain_hashes  # to the bit: a walk changes only the order of the steps
    # The states (and their parts) from 4 qubits on are StateVector's alone; the gate matrices
    # of the reference, on up to 3 qubits, come from another extension module, with a
    # simulator (and choices) of its own.
    # Each kind of kernel has a walk of its own: X(n - 1) decides that of pairs.
    assert {(8, "pairs"), (10, "pairs"), (12, "pairs")} <= chosen.keys(), chosen
    for (n, kind), reports in chosen.items():
        if n < 4:
            continue
        if forced is not None:
            assert reports == [("streaming" if n >= forced else "plain", "stream_qubits")], n
        else:
            check_measurements(reports, times, n in (8, 10, 12) and kind == "pairs")


REDUCTIONS_CHILD = """
import hashlib
import sys
import numpy as np
import veltrix_alg.QAOA.perturbo as perturbo
from veltrix3.core import CNOT, CPUQVM, QCircuit, QProg, RY, measure
from veltrix3.hamiltonian import PauliOperator
from veltrix3.quantum_info import StateVector
from veltrix_alg.QAOA.qaoa import QAOA

n = int(sys.argv[1])
rng = np.random.default_rng(7)
# Rotations off the diagonal and permutations only: every thread count applies them with the
# same arithmetic, so the state agrees to the bit and any difference below is a reduction's.
c = QCircuit()
for q in range(n):
    c << RY(q, float(rng.uniform(0.2, 2.9)))
for q in range(n - 1):
    c << CNOT(q, q + 1)
for q in range(n):
    c << RY(q, float(rng.uniform(0.2, 2.9)))
out = {"state": hashlib.sha256(StateVector(n).evolve(c).ndarray().tobytes()).hexdigest()}
prog = QProg(n)
prog << c
m = CPUQVM()
m.run(prog, 1)
# Marginals of one qubit are gathered in parts, one partial table each.
for qs in ([0], [n - 1], [3, 0], list(range(n))):
    out[f"marginal {qs}"] = [float(p).hex() for p in m.result().get_prob_list(qs)]
for shots in (1000, 1 << 19):  # sorted uniforms along chunk sums, and a chain of binomials
    sampled = QProg(n)
    sampled << c << measure(list(range(n)), list(range(n)))
    np.random.seed(2)
    m.run(sampled, shots)
    out[f"counts {shots}"] = sorted(m.result().get_counts().items())
# QAOA's expectation value, a sum over the whole state, at fixed angles: the optimiser the
# driver looks up is replaced by one that only evaluates.
terms = {f"Z{q}": float(v) for q, v in enumerate(rng.uniform(-1, 1, n))}
terms.update({f"Z{q} Z{q + 1}": float(v) for q, v in enumerate(rng.uniform(-1, 1, n - 1))})
values = []
def evaluate_only(fun, x0, **kwargs):
    for angles in ([0.3, 0.7], [1.1, -0.4], [2.0, 0.25]):
        values.append(float(fun(np.array(angles))).hex())
    return np.array([0.3, 0.7])
perturbo.perturbo_minimize = evaluate_only
probs, angles, cost = QAOA(problem=PauliOperator(terms)).run(layer=1, optimizer="PERTURBO")
out["expectation"] = values + [float(cost).hex()]
out["qaoa probabilities"] = hashlib.sha256(repr(sorted(probs.items())).encode()).hexdigest()
print(repr(out))
"""


@pytest.mark.parametrize("spec, n", [
    pytest.param("min", 16, id="lowest-16-qubits"),
    pytest.param("follow_load=0", 17, id="defaults-17-qubits"),  # the real sizes at which loops split
])
def test_reductions_are_the_same_to_the_bit_on_any_thread_count(spec, n):
    # Sums over a state (expectation values, marginals, the sampler's totals) go part by part in
    # a fixed order. A sum kept per thread instead gives other last bits on other thread counts
    # (and from run to run), which only a comparison to the bit notices. follow_load=0: every
    # thread allowed is used, however busy the machine.
    outs = {}
    for threads in ("1", "3", None):  # None: every core this process may run on
        env = child_env(spec, 1)
        if threads is None:
            env.pop("OMP_NUM_THREADS")
        else:
            env["OMP_NUM_THREADS"] = threads
        r = subprocess.run([sys.executable, "-c", REDUCTIONS_CHILD, str(n)], env=env, capture_output=True,
                           text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        outs[threads] = eval(r.stdout)
    first = outs["1"]
    for threads, out in outs.items():
        assert out["state"] == first["state"], "the state itself differs: the comparison below would mean nothing"
        for key in first:
            assert out[key] == first[key], f"{key} differs between 1 thread and {threads or 'all'}"


SWEEP_CHILD = """
import hashlib
import sys
import numpy as np
from test_simulator import GATES, reference
from veltrix3.core import CNOT, QCircuit, RY, RZ
from veltrix3.quantum_info import StateVector

n = int(sys.argv[1])
rng = np.random.default_rng(3)
start = QCircuit()  # a state with no symmetry a wrong gate could hide behind
for q in range(n):
    start << RY(q, float(rng.uniform(0.3, 2.8))) << RZ(q, float(rng.uniform(-3, 3)))
for q in range(n - 1):
    start << CNOT(q, q + 1)
for q in range(n):
    start << RY(q, float(rng.uniform(0.3, 2.8)))
gates = []
for name, (make, arity, nparams) in GATES.items():
    params = lambda: [float(x) for x in rng.uniform(-3, 3, nparams)]
    if arity == 1:
        for t in range(n):
            gates.append(make(t, *params()))
            for c in range(n):  # every ordered control/target pair
                if c != t:
                    gates.append(make(t, *params()).control([c]))
        for t in range(n):  # two controls: on qubit 0, beside the target, far from it
            for cs in ([0, (t + 1) % n], [(t + 5) % n, (t + 6) % n]):
                if len({t, *cs}) == 3:
                    gates.append(make(t, *params()).control(cs))
    elif arity == 2:
        for a in range(n):
            for b in range(n):
                if a != b:
                    gates.append(make(a, b, *params()))
        for a in range(n):
            b = (a + 3) % n
            gates.append(make(a, b, *params()).control([(a + 7) % n]))
    else:
        for c in (0, 5):
            for c2 in range(n):
                for t in range(n):
                    if len({c, c2, t}) == 3:
                        gates.append(make(c, c2, t))
sv = StateVector(n).evolve(start)
wrong = []
for g in gates:
    c = QCircuit()
    c << g
    expected = reference(n, c, sv.ndarray())  # each gate alone, on the state the simulator had
    sv.evolve(g)
    if not np.allclose(sv.ndarray(), expected, atol=1e-10):
        wrong.append(str(c.ops()[0]))
print(len(gates), hashlib.sha256(sv.ndarray().tobytes()).hexdigest())
print(len(wrong), wrong[:6])
"""

# Large-state paths on 12 qubits: every kind of gate, alone, on every target and every ordered
# pair. The options (blocks, gaps, dense phases) are forced on with each range where it ships
# (far pairs lowered into the register, just past the near ones) and moved by one either way,
# forced off, and measured (as this machine finds, and with the times injected either way);
# at 1 and 3 threads (parts of 10 qubits, and the whole state spread over threads), each walk
# forced.
SWEEP_BASE = "measure_qubits=8,near_pairs=5:9,far_pairs=11,dense_phase=9"
SWEEP_RANGES = ["", "near_pairs=4:9", "near_pairs=6:9", "near_pairs=5:8",
                "near_pairs=5:10", "far_pairs=10", "far_pairs=12", "dense_phase=4", "dense_phase=5", "dense_phase=6",
                "dense_phase=8", "dense_phase=10", "near_pairs=0:0,far_pairs=41,dense_phase=1",
                "measured", "measured,option_times=10:1", "measured,option_times=1:10"]
SWEEP_THREADS = {1: "", 3: ",parallel_min=1,parallel_qubits=1,block_qubits=4,l1_qubits=2,follow_load=0"}
SWEEP_WALKS = ["stream_qubits=41", "stream_qubits=1"]


def sweep(specs):
    """Runs the sweep child for each (spec, threads) at once; their outputs, by spec."""
    from concurrent.futures import ThreadPoolExecutor

    def one(case):
        spec, threads = case
        r = subprocess.run([sys.executable, "-c", SWEEP_CHILD, "12"], env=child_env(spec, threads), cwd=HERE,
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, spec + "\n" + r.stderr[-3000:]
        return r.stdout.splitlines()

    with ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
        return dict(zip(specs, pool.map(one, specs)))


@pytest.mark.skipif(not has_avx2(), reason="blocks, gaps and dense phases are AVX2 kernels")
@pytest.mark.parametrize("threads", [1, 3])
def test_every_gate_on_every_qubit_at_each_range_boundary_matches_the_reference(threads):
    # A range given alone leaves the others where they ship, far pairs lowered.
    specs = [(",".join(filter(None, [SWEEP_BASE, rng, walk])) + SWEEP_THREADS[threads],
              threads) for rng in SWEEP_RANGES for walk in SWEEP_WALKS]
    outs = sweep(specs)
    failures = [f"{spec}: {out[1]}" for (spec, _), out in outs.items() if not out[1].startswith("0 ")]
    assert not failures, "\n".join(failures)
    # Every choice gives the same amplitudes, to the bit.
    assert len({out[0] for out in outs.values()}) == 1, {spec: out[0] for (spec, _), out in outs.items()}


OPTIONS_CHILD = """
import numpy as np
from veltrix3.core import CNOT, H, SWAP, Z
from veltrix3.quantum_info import StateVector
sv = StateVector(12)
for q in range(12):
    sv.evolve(H(q))
# Each a contest of its own, six gates each: blocks for pairs 2^7 and 2^11 apart, reads of the
# gaps below a control on qubit 3, a phase's one pass on qubit 3.
for g in [H(7)] * 6 + [SWAP(6, 11)] * 6 + [CNOT(3, 8)] * 6 + [Z(3)] * 6:
    sv.evolve(g)
print(abs(sv.ndarray()[5]))
"""
OPTION_REPORT = re.compile(r"VX_SIM_THRESHOLDS: (gaps|blocks|dense phase) on 12 qubits, qubit (\d+): (taken|not taken) "
                           r"\((.*)\)")


@pytest.mark.skipif(not has_avx2(), reason="blocks, gaps and dense phases are AVX2 kernels")
@pytest.mark.parametrize("items, times", [
    ("measured,option_times=10:5", (10, 5)),
    ("measured,option_times=10:9.5", (10, 9.5)),  # neither clearly faster: not taken
    ("measured,option_times=2:30", (2, 30)),
    ("measured", None),  # what the parts measured, whichever that is
    ("option_times=10:5", "forced"),  # the ranges given: taken throughout, unmeasured
    ("measured,dense_phase=9,near_pairs=0:0,far_pairs=41", "forced"),
])
def test_each_option_is_taken_as_measured_or_forced(items, times):
    r = subprocess.run([sys.executable, "-c", OPTIONS_CHILD], env=child_env(
        f"measure_qubits=8,stream_qubits=41,near_pairs=5:9,far_pairs=11,dense_phase=9,{items}", 1), cwd=HERE,
        capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert float(r.stdout) == pytest.approx(1 / 64)  # every H of the start, the rest on other amplitudes
    chosen = {}
    for m in OPTION_REPORT.finditer(r.stderr):
        chosen.setdefault((m[1], int(m[2])), []).append((m[3], m[4]))
    if times == "forced":
        assert not chosen, chosen
        return
    # The H gates of the start measure blocks on qubits 5 to 9 and 11 once each.
    sixfold = {("blocks", 7), ("blocks", 11), ("gaps", 3), ("dense phase", 3)}
    assert sixfold <= chosen.keys() <= sixfold | {("blocks", q) for q in (5, 6, 8, 9)}, chosen
    for key, reports in chosen.items():
        check_measurements(reports, times, key in sixfold, ways=("not taken", "taken", "option_times"))
