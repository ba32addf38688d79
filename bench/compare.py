"""Side-by-side timings of this package against peer simulators and algorithm libraries.

Run it from the peers environment (bench/setup-peers.sh builds it), where this package and
the peers are installed together:

    bench/.peers-venv/bin/python bench/compare.py [--cases 1,2,3,4,5,6] [--reps 5]
                                                  [--threads 1,all] [--max-qubits 24]
                                                  [--background-load N [--load-rounds R]]

Cases:
  1  random layered circuits (RX and RZ on every qubit, a ring of CNOTs; 10 layers) at 4 to
     24 qubits, exact probabilities as a numpy array; against qulacs and qiskit-aer
  2  the 2-qubit, 26-gate kernel circuit with 1024 measured shots, built and run 10,000
     times with different angles, counts read back; against qulacs (sampled shots counted,
     or counts drawn by one multinomial from its exact probabilities) and qiskit-aer
  3  8192 shots from a 20-qubit state (uniform, and the layered circuit)
  4  Grover adaptive search on random integer QUBOs against qiskit-optimization's
     GroverOptimizer (on qiskit-aer's sampler): wall time and success rate
  5  QAOA on the same kind of QUBOs, 1 and 3 layers, COBYLA with an iteration limit,
     against qiskit's QAOA ansatz transpiled once and evaluated by qiskit-aer's EstimatorV2
     (exact expectation values), minimised by the same COBYLA; per evaluation, the
     objective's own time is printed beside the optimiser's overhead around it
  6  quantum kernel matrices of 50 and 100 samples at 1024 shots (training set with itself,
     and test x training) against qiskit-machine-learning's FidelityQuantumKernel on the same
     feature map (on qiskit-aer's sampler when installed); also the time of the regression
     demonstration, python -m veltrix_alg.Regkern

Cases 4 to 6 run at the thread settings of --solver-threads only (default: all cores). 'all'
is the number of cores this process may run on (its affinity set: taskset, cpusets). A case
that does not run at some setting, or at all, is named in a note that says why.

How the contenders run. Each library runs in worker processes of its own, one per thread
setting, with OMP_NUM_THREADS fixed before anything is imported: ours as it ships (no OpenMP
setting; its own threads yield when idle), and each peer twice, once "[passive]" with
OMP_WAIT_POLICY=passive (idle threads sleep at once: what holds up when other tasks load the
cores; on a quiet machine the slower choice for short parallel regions, which wake the threads
each time: qulacs's layered circuit at 16 qubits on 4 threads, 54-72 ms against 17 ms), and
once "[default]", with the runtime's default waiting (idle threads spin for a while first: the
fastest when the cores are free). The driver alternates the contenders of each row sample by
sample (A B C A B C ...), so a change of the machine's load falls on all of them; after a
sample of a "[default]" peer it waits a moment, so that its spinning threads do not take the
cores from the next contender. Each row reports, per contender, the median over the repetitions
with their spread (lowest and highest against the median), and the ratio ours/peer (below 1.0:
we are faster); "vs fastest peer" takes the fastest of both settings.

With --background-load N every thread setting runs as it is, and then, for --load-rounds
rounds (default 3) with the thread settings taken in turn, while N busy processes (one
pure-Python spin loop each) compete for the cores; rows of those runs are marked "+N busy"
and their round. The solver cases (4 to 6) run in the first round only. Every row carries the
1-minute load average read when it ended. The closing summaries give, per background load,
each contender's median over the rounds with the spread of the rounds beside it, and each
contender's all-core time over its one-thread time in the simulation rows (cases 1 to 3).
A peer that is not installed is skipped with a note. A SIGTERM ends the run through the same
report: the rows, summaries, notes and --json gathered until then. Nothing here is asserted:
these are measurements.
"""
import argparse
import functools
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = "veltrix"

# ---------------------------------------------------------------------------------------------
# worker side: a subprocess whose thread count is fixed before numpy & co. are loaded; it
# builds the rows of its library one at a time and times what the driver asks for


def have(module):
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


# The libraries, each in workers of its own: on a busy machine threads one leaves behind
# would take the cores from another's run, and the OpenMP waiting policy is set per process.
GROUP = None  # the worker's library


def group_of(name):
    """The library a contender belongs to: ours, qulacs, or the qiskit family (every other
    peer runs on qiskit and qiskit-aer)."""
    if name.startswith(OURS):
        return OURS
    return "qulacs" if name.startswith("qulacs") else "qiskit"


def wants(group):
    """Whether this worker times `group`: peer code never runs in another library's worker."""
    return GROUP == group


class Row:
    """Contenders of one table row: name -> (callable, units of work per call).

    A timed row loops each call until a sample has taken a moment; a row of `trials` (whole
    solver runs) calls fn(k) once per trial k, and fn returns its seconds and what else the
    row reports (success, evaluations)."""

    def __init__(self, case, label, threads, unit, reps=None, trials=False):
        self.case, self.label, self.threads, self.unit = case, label, threads, unit
        self.reps, self.trials = reps, trials
        self.contenders = {}
        self.notes = []

    def add(self, name, fn, per_call=1):
        if wants(group_of(name)):
            self.contenders[name] = (fn, per_call)


def serve(args, rows):
    """Answers the driver's requests, one JSON line each, on the stdout this process was
    started with (the libraries' own prints go to stderr):
      next            the next row: case, label, unit, reps, trials, contenders, notes, and
                      the notes of the whole run so far (a run cut short keeps them); or end
      warm NAME       one call of a timed contender, which sizes its samples
      sample NAME [k] one sample: seconds per unit of work (a trial row: trial k's record)"""
    proto = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    notes = set()
    it = rows(notes)
    row, loops = None, {}

    def reply(obj):
        proto.write(json.dumps(obj) + "\n")
        proto.flush()

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "next":
            if row is not None:
                row.contenders.clear()  # frees large states before the next row
            row, loops = next(it, None), {}
            if row is None:
                reply({"end": True, "run_notes": sorted(notes)})
                continue
            reps = row.reps or args.reps
            reply({"case": row.case, "label": row.label, "unit": row.unit, "reps": reps, "trials": row.trials,
                   "contenders": list(row.contenders), "notes": row.notes, "run_notes": sorted(notes)})
        elif op == "warm":
            t = time.perf_counter()
            row.contenders[cmd["name"]][0]()
            dt = time.perf_counter() - t
            loops[cmd["name"]] = max(1, min(10000, int(math.ceil(args.min_sample / max(dt, 1e-7)))))
            reply({"loops": loops[cmd["name"]]})
        elif op == "sample":
            fn, per_call = row.contenders[cmd["name"]]
            if row.trials:
                reply(fn(cmd["trial"]))
                continue
            n = loops.get(cmd["name"], 1)
            t = time.perf_counter()
            for _ in range(n):
                fn()
            reply({"seconds": (time.perf_counter() - t) / (n * per_call)})
        elif op == "quit":
            return


@functools.lru_cache(maxsize=None)
def libc():
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


def die_with_parent(parent):
    """Asks Linux to end this process when its parent (pid `parent`) goes, however it goes: a
    worker with the driver, and what a worker starts with the worker (child_of_worker)."""
    try:
        if libc() is not None:
            libc().prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except AttributeError:
        pass
    if os.getppid() != parent:  # the parent went before the call above
        os._exit(1)


def child_of_worker(cmd, **kw):
    """subprocess.run from a worker, the child ending with the worker as the worker ends with
    the driver (a SIGKILL of the driver leaves nothing behind)."""
    libc()  # loaded before the fork: the child only calls prctl
    return subprocess.run(cmd, preexec_fn=functools.partial(die_with_parent, os.getpid()), **kw)


# ---- case 1: random layered circuits, exact probabilities


def layered_spec(n, layers=10, seed=1234):
    """(kind, qubits, angle) triples: per layer RX on every qubit, RZ on every qubit, then a
    ring of CNOTs."""
    import numpy as np

    rng = np.random.default_rng(seed + n)
    ops = []
    for _ in range(layers):
        for q in range(n):
            ops.append(("RX", (q,), float(rng.uniform(0, 2 * math.pi))))
        for q in range(n):
            ops.append(("RZ", (q,), float(rng.uniform(0, 2 * math.pi))))
        if n > 1:
            for q in range(n):
                ops.append(("CNOT", (q, (q + 1) % n), None))
    return ops


def ours_circuit(spec):
    from veltrix3.core import CNOT, RX, RZ, QCircuit

    c = QCircuit()
    for kind, qs, a in spec:
        if kind == "RX":
            c << RX(qs[0], a)
        elif kind == "RZ":
            c << RZ(qs[0], a)
        else:
            c << CNOT(*qs)
    return c


def qulacs_circuit(n, spec):
    from qulacs import QuantumCircuit

    c = QuantumCircuit(n)
    for kind, qs, a in spec:
        # qulacs rotates the other way round: its RX(t) is exp(+i t X / 2).
        if kind == "RX":
            c.add_RX_gate(qs[0], -a)
        elif kind == "RZ":
            c.add_RZ_gate(qs[0], -a)
        else:
            c.add_CNOT_gate(*qs)
    return c


def qiskit_circuit(n, spec):
    from qiskit import QuantumCircuit

    c = QuantumCircuit(n)
    for kind, qs, a in spec:
        if kind == "RX":
            c.rx(a, qs[0])
        elif kind == "RZ":
            c.rz(a, qs[0])
        else:
            c.cx(*qs)
    return c


def aer_sim(threads, **opts):
    from qiskit_aer import AerSimulator

    return AerSimulator(method="statevector", max_parallel_threads=threads, **opts)


def case1(threads, args, notes):
    import numpy as np
    from veltrix3.quantum_info import StateVector

    for n in (4, 10, 16, 20, 24):
        if n > args.max_qubits:
            notes.add(f"case 1: layered n={n} not run: above --max-qubits {args.max_qubits}")
            continue
        spec = layered_spec(n)
        reps = max(3, min(args.reps, args.reps_large)) if n >= 24 else None
        row = Row(1, f"layered n={n}", threads, "run", reps=reps)
        c = ours_circuit(spec)

        def ours(c=c, n=n):
            return np.abs(StateVector(n).evolve(c).ndarray()) ** 2

        row.add(OURS, ours)
        # Peers' answers are checked against ours where a reference is cheap.
        ref = ours() if n <= 16 and not wants(OURS) else None
        if wants("qulacs") and have("qulacs"):
            from qulacs import QuantumState

            qc = qulacs_circuit(n, spec)
            st = QuantumState(n)

            def qulacs_run(qc=qc, st=st):
                st.set_zero_state()
                qc.update_quantum_state(st)
                return np.abs(st.get_vector()) ** 2

            row.add("qulacs", qulacs_run)
            if ref is not None and not np.allclose(qulacs_run(), ref, atol=1e-9):
                row.notes.append("qulacs probabilities differ from ours")
        if wants("qiskit") and have("qiskit_aer"):
            import qiskit_aer  # noqa: F401  (adds save_probabilities to circuits)

            qk = qiskit_circuit(n, spec)
            qk.save_probabilities()
            sim = aer_sim(threads)

            def aer_run(qk=qk, sim=sim):
                return np.asarray(sim.run(qk).result().data()["probabilities"])

            row.add("qiskit-aer", aer_run)
            if ref is not None and not np.allclose(aer_run(), ref, atol=1e-9):
                row.notes.append("qiskit-aer probabilities differ from ours")
        elif wants("qiskit"):
            notes.add("qiskit-aer not installed: skipped")
        yield row



# ---- case 2: small-program throughput (the 2-qubit kernel circuit, 1024 measured shots)


def kernel_gates(x, y):
    """The 26-gate kernel circuit on two qubits as (kind, qubit(s), angles)."""
    pi = math.pi

    def a(v):
        return (2.0 * (pi - v[0])) * (pi - v[1])

    def ai(v):
        return (-2.0 * (pi - v[0])) * (pi - v[1])

    g = []
    fwd = [("U2", 0, (0, pi)), ("U1", 0, (2.0 * x[0],)), ("U2", 1, (0, pi)), ("U1", 1, (2.0 * x[1],))]
    inv = [("U1", 0, (-2.0 * y[0],)), ("U2", 0, (0, pi)), ("U1", 1, (-2.0 * y[1],)), ("U2", 1, (0, pi))]
    g += fwd + [("CNOT", None, ()), ("U1", 1, (a(x),)), ("CNOT", None, ())]
    g += fwd + [("CNOT", None, ()), ("U1", 1, (a(x),)), ("U1", 1, (ai(y),)), ("CNOT", None, ())]
    g += inv + [("CNOT", None, ()), ("U1", 1, (ai(y),)), ("CNOT", None, ())]
    g += inv
    return g


def case2(threads, args, notes):
    import numpy as np

    from veltrix3.core import CNOT, CPUQVM, QCircuit, QProg, U1, U2, measure

    runs = args.runs
    rng = np.random.default_rng(7)
    pts = rng.uniform(0, 2 * math.pi, size=(runs, 2, 2)).tolist()
    row = Row(2, "kernel circuit, 1024 shots", threads, "run")
    assert len(kernel_gates(*pts[0])) == 26
    pi = math.pi

    def ours_all():
        for x, y in pts:
            machine = CPUQVM()
            prog = QProg(2)
            q = prog.qubits()
            c = QCircuit()
            a_x = (2.0 * (pi - x[0])) * (pi - x[1])
            a_y = (-2.0 * (pi - y[0])) * (pi - y[1])
            c << U2(q[0], 0, pi) << U1(q[0], 2.0 * x[0]) << U2(q[1], 0, pi) << U1(q[1], 2.0 * x[1])
            c << CNOT(q[0], q[1]) << U1(q[1], a_x) << CNOT(q[0], q[1])
            c << U2(q[0], 0, pi) << U1(q[0], 2.0 * x[0]) << U2(q[1], 0, pi) << U1(q[1], 2.0 * x[1])
            c << CNOT(q[0], q[1]) << U1(q[1], a_x) << U1(q[1], a_y) << CNOT(q[0], q[1])
            c << U1(q[0], -2.0 * y[0]) << U2(q[0], 0, pi) << U1(q[1], -2.0 * y[1]) << U2(q[1], 0, pi)
            c << CNOT(q[0], q[1]) << U1(q[1], a_y) << CNOT(q[0], q[1])
            c << U1(q[0], -2.0 * y[0]) << U2(q[0], 0, pi) << U1(q[1], -2.0 * y[1]) << U2(q[1], 0, pi)
            prog << c << measure(q, [0, 1])
            machine.run(prog, 1024)
            machine.result().get_counts()

    row.add(OURS, ours_all, per_call=runs)

    if wants("qulacs") and have("qulacs"):
        from collections import Counter

        from qulacs import QuantumCircuit as QulacsCircuit
        from qulacs import QuantumState

        def qulacs_state(x, y):
            # Written out like ours, with no helper in the loop.
            a_x = (2.0 * (pi - x[0])) * (pi - x[1])
            a_y = (-2.0 * (pi - y[0])) * (pi - y[1])
            c = QulacsCircuit(2)
            c.add_U2_gate(0, 0, pi), c.add_U1_gate(0, 2.0 * x[0]), c.add_U2_gate(1, 0, pi), c.add_U1_gate(1, 2.0 * x[1])
            c.add_CNOT_gate(0, 1), c.add_U1_gate(1, a_x), c.add_CNOT_gate(0, 1)
            c.add_U2_gate(0, 0, pi), c.add_U1_gate(0, 2.0 * x[0]), c.add_U2_gate(1, 0, pi), c.add_U1_gate(1, 2.0 * x[1])
            c.add_CNOT_gate(0, 1), c.add_U1_gate(1, a_x), c.add_U1_gate(1, a_y), c.add_CNOT_gate(0, 1)
            c.add_U1_gate(0, -2.0 * y[0]), c.add_U2_gate(0, 0, pi), c.add_U1_gate(1, -2.0 * y[1]), c.add_U2_gate(1, 0, pi)
            c.add_CNOT_gate(0, 1), c.add_U1_gate(1, a_y), c.add_CNOT_gate(0, 1)
            c.add_U1_gate(0, -2.0 * y[0]), c.add_U2_gate(0, 0, pi), c.add_U1_gate(1, -2.0 * y[1]), c.add_U2_gate(1, 0, pi)
            st = QuantumState(2)
            c.update_quantum_state(st)
            return st

        def qulacs_kernel(x, y):
            return qulacs_state(x, y).sampling(1024)

        def qulacs_all():
            for x, y in pts:
                Counter(qulacs_kernel(x, y))

        row.add("qulacs", qulacs_all, per_call=runs)

        def qulacs_bincount():  # counts as a numpy array: the peer's cheapest read-back
            for x, y in pts:
                np.bincount(qulacs_kernel(x, y), minlength=4)

        row.add("qulacs (bincount)", qulacs_bincount, per_call=runs)

        draw = np.random.default_rng(11)

        def qulacs_multinomial():  # counts drawn at once from the exact probabilities
            for x, y in pts:
                draw.multinomial(1024, np.abs(qulacs_state(x, y).get_vector()) ** 2)

        row.add("qulacs (multinomial)", qulacs_multinomial, per_call=runs)

    if wants("qiskit") and have("qiskit_aer"):
        from qiskit import QuantumCircuit
        from qiskit.circuit import ParameterVector

        sim = aer_sim(threads)

        def qiskit_kernel(x, y):
            c = QuantumCircuit(2, 2)
            for kind, q, p in kernel_gates(x, y):
                if kind == "U2":
                    c.u(pi / 2, p[0], p[1], q)
                elif kind == "U1":
                    c.p(p[0], q)
                else:
                    c.cx(0, 1)
            c.measure([0, 1], [0, 1])
            return c

        few = pts[: max(1, runs // 10)]

        def aer_each():
            for x, y in few:
                sim.run(qiskit_kernel(x, y), shots=1024).result().get_counts()

        row.add("qiskit-aer", aer_each, per_call=len(few))

        # The peer's fastest use: one parametrised circuit, every angle set bound in one job.
        theta = ParameterVector("t", 4)
        # kernel_gates works on qiskit parameters too: the same gates with symbolic angles.
        pc = qiskit_kernel((theta[0], theta[1]), (theta[2], theta[3]))
        binds = [{theta[j]: [v[j // 2][j % 2] for v in pts] for j in range(4)}]

        def aer_batched():
            res = sim.run([pc], parameter_binds=binds, shots=1024).result()
            for j in range(len(pts)):
                res.get_counts(j)

        row.add("qiskit-aer batched", aer_batched, per_call=runs)
    elif wants("qiskit"):
        notes.add("qiskit-aer not installed: skipped")
    yield row


# ---- case 3: sampling 8192 shots from a 20-qubit state


def case3(threads, args, notes, n=20, shots=8192):
    from collections import Counter

    from veltrix3.core import CPUQVM, H, QCircuit, QProg, measure

    variants = {"uniform (H on all)": [("H", (q,), None) for q in range(n)], "layered": layered_spec(n)}
    for label, spec in variants.items():
        row = Row(3, f"{shots} shots, n={n}, {label}", threads, "run")
        if spec[0][0] == "H":
            c = QCircuit()
            for q in range(n):
                c << H(q)
        else:
            c = ours_circuit(spec)
        prog = QProg(n)
        prog << c << measure(list(range(n)), list(range(n)))
        machine = CPUQVM()

        def ours(prog=prog, machine=machine):
            machine.run(prog, shots)
            return machine.result().get_counts()

        row.add(OURS, ours)
        if wants("qulacs") and have("qulacs"):
            from qulacs import QuantumState

            if spec[0][0] == "H":
                from qulacs import QuantumCircuit as QlC

                qc = QlC(n)
                for q in range(n):
                    qc.add_H_gate(q)
            else:
                qc = qulacs_circuit(n, spec)
            st = QuantumState(n)

            def qulacs_run(qc=qc, st=st):
                st.set_zero_state()
                qc.update_quantum_state(st)
                return Counter(st.sampling(shots))

            row.add("qulacs", qulacs_run)
        if wants("qiskit") and have("qiskit_aer"):
            from qiskit import QuantumCircuit

            if spec[0][0] == "H":
                qk = QuantumCircuit(n)
                qk.h(range(n))
            else:
                qk = qiskit_circuit(n, spec)
            qk.measure_all()
            sim = aer_sim(threads)

            def aer_run(qk=qk, sim=sim):
                return sim.run(qk, shots=shots).result().get_counts()

            row.add("qiskit-aer", aer_run)
        elif wants("qiskit"):
            notes.add("qiskit-aer not installed: skipped")
        yield row


# ---- cases 4 and 5: Grover adaptive search and QAOA on QUBOs
#
# These rows time whole solver runs, one per random problem, alternating ours and the peer
# on the same problem; the median is over the problems, and each solver's success rate is
# reported beside it.


def random_qubo(rng, n):
    """Integer QUBO: upper-triangular couplings and linear terms drawn from -4..4."""
    import numpy as np

    return {"quadratic": np.triu(rng.integers(-4, 5, size=(n, n)), 1).astype(float),
            "linear": rng.integers(-4, 5, size=n).astype(float), "constant": 0.0}


def qiskit_program(problem):
    from qiskit_optimization import QuadraticProgram

    a, b = problem["quadratic"], problem["linear"]
    n = len(b)
    qp = QuadraticProgram()
    for i in range(n):
        qp.binary_var(f"x{i}")
    qp.minimize(constant=problem["constant"], linear=[float(v) for v in b],
                quadratic={(f"x{i}", f"x{j}"): float(a[i, j]) for i in range(n) for j in range(n) if a[i, j]})
    return qp

def case4(threads, args, notes):
    try:
        from veltrix_alg.Binquad import Binquad_GAS_tarnel, QuadraticBinary
    except ImportError:
        notes.add("case 4: veltrix_alg.Binquad is not available in this build: skipped")
        return
    import numpy as np

    peer = wants("qiskit") and have("qiskit_optimization") and have("qiskit_aer")
    if wants("qiskit") and not peer:
        notes.add("case 4: qiskit-optimization or qiskit-aer not installed: peer skipped")
    rng = np.random.default_rng(args.seed)
    for n in args.qubo_sizes:
        # Every worker draws the same problems and seeds, whichever contenders it times.
        problems = [(random_qubo(rng, n), int(rng.integers(2**31)), int(rng.integers(2**31)))
                    for _ in range(args.trials)]
        row = Row(4, f"GAS n={n}, continue={args.continue_times}", threads, "solve", reps=args.trials,
                  trials=True)

        def ours(k, problems=problems):
            problem, seed, _ = problems[k]
            best = QuadraticBinary(problem).binquadbytraversal()[1]
            np.random.seed(seed)
            t = time.perf_counter()
            _, minimum = Binquad_GAS_tarnel(problem).run(continue_times=args.continue_times)
            return {"seconds": time.perf_counter() - t, "success": bool(abs(minimum - best) < 1e-9)}

        row.add(OURS, ours)
        if peer:
            def grover(k, problems=problems):
                from qiskit.transpiler import generate_preset_pass_manager
                from qiskit_aer import AerSimulator
                from qiskit_aer.primitives import SamplerV2
                from qiskit_optimization.algorithms import GroverOptimizer
                from qiskit_optimization.utils import algorithm_globals

                problem, _, seed = problems[k]
                best = QuadraticBinary(problem).binquadbytraversal()[1]
                # The value register: our sizing rule at the starting threshold; the peer
                # keeps one size for the whole run.
                n_value = int(QuadraticBinary(problem).query_qnumber()[1])
                algorithm_globals.random_seed = seed
                qp = qiskit_program(problem)
                sim = AerSimulator(max_parallel_threads=threads)
                pm = generate_preset_pass_manager(optimization_level=1, backend=sim)
                sampler = SamplerV2(options={"backend_options": {"max_parallel_threads": threads}})
                t = time.perf_counter()
                res = GroverOptimizer(n_value, num_iterations=args.continue_times, sampler=sampler,
                                      pass_manager=pm).solve(qp)
                return {"seconds": time.perf_counter() - t, "success": bool(abs(res.fval - best) < 1e-9)}

            row.add("GroverOptimizer+aer", grover)
        yield row


def case5(threads, args, notes):
    try:
        from veltrix_alg.Binquad import Binquad_QAOA, QuadraticBinary
    except ImportError:
        notes.add("case 5: veltrix_alg.Binquad is not available in this build: skipped")
        return
    import numpy as np
    import scipy.optimize

    peer = wants("qiskit") and have("qiskit_aer") and have("qiskit_optimization")
    if wants("qiskit") and not peer:
        notes.add("case 5: qiskit-aer or qiskit-optimization not installed: peer skipped")
    # Our driver looks scipy.optimize.minimize up when it runs: wrap it to count evaluations
    # and to time the objective apart from the optimiser around it.
    original = scipy.optimize.minimize
    calls = []

    def timed_minimize(fun, x0, *a, **k):
        spent = [0.0]

        def timed(x, *fa):
            t = time.perf_counter()
            try:
                return fun(x, *fa)
            finally:
                spent[0] += time.perf_counter() - t

        res = original(timed, x0, *a, **k)
        calls.append((int(res.nfev), spent[0]))
        return res

    def minimisers(problem):
        return {"".join(map(str, x)) for x in QuadraticBinary(problem).binquadbytraversal()[0]}

    rng = np.random.default_rng(args.seed + 1)
    for layers in (1, 3):
        for n in args.qaoa_sizes or args.qubo_sizes:
            problems = [random_qubo(rng, n) for _ in range(args.trials)]
            row = Row(5, f"QAOA p={layers} n={n}, COBYLA {args.maxiter} it", threads, "solve", reps=args.trials,
                      trials=True)

            def ours(k, problems=problems, layers=layers):
                problem = problems[k]
                keys = minimisers(problem)
                scipy.optimize.minimize = timed_minimize
                try:
                    t = time.perf_counter()
                    probs = Binquad_QAOA(problem).run(layer=layers, optimizer="COBYLA",
                                                      optimizer_option={"options": {"maxiter": args.maxiter}})
                    dt = time.perf_counter() - t
                finally:
                    scipy.optimize.minimize = original
                evals, spent = calls.pop() if calls else (0, 0.0)
                return {"seconds": dt, "success": bool(max(probs, key=probs.get) in keys),
                        **eval_split(dt, evals, spent)}

            row.add(OURS, ours)
            if peer:
                def qiskit_qaoa(k, problems=problems, layers=layers):
                    problem = problems[k]
                    dt, evals, spent, key = aer_qaoa(problem, layers, args.maxiter, threads)
                    return {"seconds": dt, "success": bool(key in minimisers(problem)), **eval_split(dt, evals, spent)}

                row.add("qiskit QAOA (aer est.)", qiskit_qaoa)
            yield row

def eval_split(wall, evals, spent):
    """Per evaluation: the whole step, the objective's own time, and the rest (the optimiser
    and whatever surrounds it)."""
    e = max(evals, 1)
    return {"evals": evals, "per_eval": wall / e, "objective": spent / e, "overhead": (wall - spent) / e}


def aer_qaoa(problem, layers, maxiter, threads):
    with warnings.catch_warnings():  # scipy's notes on sparse formats from qiskit's synthesis
        warnings.simplefilter("ignore")
        return _aer_qaoa(problem, layers, maxiter, threads)


def _aer_qaoa(problem, layers, maxiter, threads):
    """qiskit's QAOA ansatz transpiled once for qiskit-aer, its energy from aer's EstimatorV2
    (exact expectation values), minimised by scipy's COBYLA from the same kind of start as
    ours: the configuration a user of those libraries would pick for speed. Returns the wall
    time, the number of evaluations, the time spent in them and the most probable assignment
    (x0 first)."""
    import scipy.optimize
    from qiskit.circuit.library import QAOAAnsatz
    from qiskit.quantum_info import Statevector
    from qiskit.transpiler import generate_preset_pass_manager
    from qiskit_aer import AerSimulator
    from qiskit_aer.primitives import EstimatorV2

    op, _ = qiskit_program(problem).to_ising()
    t = time.perf_counter()
    ansatz = QAOAAnsatz(op, reps=layers)
    backend = AerSimulator(method="statevector", max_parallel_threads=threads)
    isa = generate_preset_pass_manager(optimization_level=1, backend=backend).run(ansatz)
    isa_op = op.apply_layout(isa.layout)
    estimator = EstimatorV2(options={"backend_options": {"method": "statevector",
                                                         "max_parallel_threads": threads}})
    spent = [0.0, 0]

    def energy(x):
        t0 = time.perf_counter()
        e = float(estimator.run([(isa, isa_op, x)]).result()[0].data.evs)
        spent[0] += time.perf_counter() - t0
        spent[1] += 1
        return e

    # A linear ramp of the angles, like ours (qiskit orders beta first).
    ramp = [(j + 0.5) / layers for j in range(layers)]
    x0 = [0.5 * (1 - r) for r in ramp] + [0.5 * r for r in ramp]
    res = scipy.optimize.minimize(energy, x0, method="COBYLA", options={"maxiter": maxiter})
    dt = time.perf_counter() - t
    # The answer from the transpiled circuit: qiskit's Statevector of the ansatz itself
    # exponentiates each evolution gate as a sparse matrix, minutes at 12 variables.
    qargs = isa.layout.final_index_layout() if isa.layout is not None else None
    probs = Statevector(isa.assign_parameters(res.x)).probabilities_dict(qargs=qargs)
    key = max(probs, key=probs.get)[::-1]
    return dt, spent[1], spent[0], key


# ---- case 6: quantum kernel matrices (against qiskit-machine-learning's FidelityQuantumKernel)


def kernel_feature_map():
    """Our kernel circuit's feature map as a parameterised qiskit circuit: the block R(v) twice,
    R(v) = per qubit U2(0, pi) (= H) and U1(2 v[i]) (= P), then CNOT, U1(a(v)) on qubit 1, CNOT."""
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    v = ParameterVector("x", 2)
    fm = QuantumCircuit(2)
    for _ in range(2):
        for i in range(2):
            fm.h(i)
            fm.p(2.0 * v[i], i)
        fm.cx(0, 1)
        fm.p((2.0 * (math.pi - v[0])) * (math.pi - v[1]), 1)
        fm.cx(0, 1)
    return fm



def case6(threads, args, notes):
    try:
        from veltrix_alg.QSVM import QuantumKernel_lumora
        from veltrix_alg.QSVM import kerneltrain
    except ImportError:
        notes.add("case 6: veltrix_alg.QSVM (kernel matrices) is not available in this build: skipped")
        return
    import numpy as np

    reps = max(1, min(args.reps, 3))  # the peer takes minutes a matrix at 100 samples
    rng = np.random.default_rng(args.seed + 6)
    ours = QuantumKernel_lumora(n_qbits=2)
    peer = wants("qiskit") and have("qiskit_machine_learning")
    if wants("qiskit") and not peer:
        notes.add("case 6: qiskit-machine-learning not installed: peer skipped")
    if peer:
        from qiskit.quantum_info import Statevector
        from qiskit_machine_learning.kernels import FidelityQuantumKernel
        from qiskit_machine_learning.state_fidelities import ComputeUncompute

        fm = kernel_feature_map()
        # The same exact kernel first: our circuit's all-zero probability against the overlap
        # of qiskit's feature-map states.
        pts = rng.uniform(0, 2 * math.pi, (20, 2, 2))
        worst = 0.0
        for x, y in pts:
            u = kerneltrain._build_circuit([0, 1], 2, x, y).unitary(2)
            theirs = abs(Statevector(fm.assign_parameters(y)).inner(Statevector(fm.assign_parameters(x)))) ** 2
            worst = max(worst, abs(abs(u[0, 0]) ** 2 - theirs))
        notes.add(f"case 6: exact kernels of our circuit and qiskit's feature map differ by at most {worst:.1e}"
                  + ("" if worst <= 1e-12 else " (NOT the same kernel)"))
        if have("qiskit_aer"):
            from qiskit_aer.primitives import SamplerV2

            sampler = SamplerV2(default_shots=1024,
                                options={"backend_options": {"max_parallel_threads": threads}})
            sampler_name = "qiskit-ml+aer"
        else:
            from qiskit.primitives import StatevectorSampler

            sampler = StatevectorSampler(default_shots=1024)
            sampler_name = "qiskit-ml (ref. sampler)"
            notes.add("case 6: qiskit-aer not installed: the peer uses qiskit's reference sampler")
        qkernel = FidelityQuantumKernel(feature_map=fm, fidelity=ComputeUncompute(sampler=sampler))
    else:
        rng.uniform(0, 2 * math.pi, (20, 2, 2))  # the same samples in every worker

    for n in (50, 100):
        train = rng.uniform(0, 1, (n, 2))
        test = rng.uniform(0, 1, (n, 2))
        for label, args_ in ((f"kernel {n}x{n} train (symmetric)", (train,)),
                             (f"kernel {n}x{n} test x train", (test, train))):
            row = Row(6, label, threads, "matrix", reps=reps)
            row.add(OURS, lambda a=args_: ours.evaluate(*a))
            if peer:
                row.add(sampler_name, lambda a=args_: qkernel.evaluate(*a))
                if n == 50:  # the two estimate the same matrix: a sanity check, not a timing
                    diff = np.abs(ours.evaluate(*args_) - qkernel.evaluate(*args_)).max()
                    row.notes.append(f"largest entry difference between the two sampled matrices: {diff:.3f}")
            yield row

    # The regression demonstration, headless, as a user runs it.
    env = dict(os.environ, MPLBACKEND="Agg")
    row = Row(6, "python -m veltrix_alg.Regkern", threads, "run", reps=reps)
    row.add(OURS, lambda: child_of_worker([sys.executable, "-m", "veltrix_alg.Regkern"], env=env, check=True,
                                          capture_output=True))
    yield row


CASES = {1: case1, 2: case2, 3: case3, 4: case4, 5: case5, 6: case6}
SIM_CASES = (1, 2, 3)
SOLVER_CASES = (4, 5, 6)


def worker(args):
    global GROUP
    GROUP = args.group
    die_with_parent(args.driver)
    cases = [int(c) for c in args.cases.split(",") if c]

    def rows(notes):
        for c in cases:
            yield from CASES[c](args.nthreads, args, notes)

    serve(args, rows)


# ---------------------------------------------------------------------------------------------
# driver: per thread setting (and round under load) one worker per library and OpenMP
# waiting policy; the driver steps them through the same rows and alternates their samples


# A "[default]" peer's idle OpenMP threads spin after each of its samples (libgomp: up to
# some hundred thousand pause loops, a few ms) before they sleep; the next contender's sample
# waits this long, so that the spin does not take its cores.
SETTLE = 0.03
TAGS = {None: "", "passive": " [passive]", "default": " [default]"}


def usable_cores():
    """Cores this process may run on (taskset, cpusets), not the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class WorkerGone(Exception):
    pass


class Terminated(BaseException):
    """SIGTERM: the run ends through the same report as a finished one (workers stopped, the
    rows, summaries, notes and --json gathered so far). A BaseException, so that no handler
    of the driver's own takes it for a worker's failure."""


def on_sigterm(signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one does not cut the report short
    raise Terminated


class Worker:
    """One library's worker at one thread setting and OpenMP waiting policy (None: ours, as it
    ships; "passive"; "default": the variable unset)."""

    def __init__(self, group, policy, threads, cases, args):
        self.group, self.policy, self.tag = group, policy, TAGS[policy]
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        for var in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"):
            env.pop(var, None)
        if policy == "passive":
            env["OMP_WAIT_POLICY"] = "passive"
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--group", group, "--driver", str(os.getpid()),
               "--nthreads", str(threads), "--cases", cases,
               "--reps", str(args.reps), "--reps-large", str(args.reps_large), "--max-qubits", str(args.max_qubits),
               "--runs", str(args.runs), "--qubo-sizes", *map(str, args.qubo_sizes), "--trials", str(args.trials),
               *(["--qaoa-sizes", *map(str, args.qaoa_sizes)] if args.qaoa_sizes else []),
               "--continue-times", str(args.continue_times), "--maxiter", str(args.maxiter),
               "--seed", str(args.seed), "--min-sample", str(args.min_sample)]
        # A session of its own: the worker and whatever it starts end together (stop()).
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)

    @property
    def name(self):
        return self.group + self.tag

    def ask(self, **cmd):
        try:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except (BrokenPipeError, OSError, ValueError) as e:
            raise WorkerGone from e
        if not line:
            raise WorkerGone
        return json.loads(line)

    def stop(self, quit=False):
        if quit and self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op": "quit"}\n')
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, OSError, ValueError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


class Run:
    """The workers of one thread setting at one background load and round."""

    def __init__(self, threads, bg, rnd, notes):
        self.threads, self.bg, self.rnd, self.notes = threads, bg, rnd, notes
        self.workers = []  # those still stepping through their rows
        self.started = []  # every one started, each stopped at the end however the run ends

    def start(self, *worker_args):
        w = Worker(*worker_args)
        self.started.append(w)
        self.workers.append(w)

    def where(self):
        return f"{self.threads} thread(s)" + (f", +{self.bg} busy, round {self.rnd + 1}" if self.bg else "")

    def lost(self, w):
        if w in self.workers:
            self.workers.remove(w)
            try:
                w.proc.wait(timeout=2)  # its own exit status, if it is ending
            except subprocess.TimeoutExpired:
                pass
            w.stop()
            self.note(f"the {w.name} worker at {self.where()} ended unexpectedly (exit {w.proc.returncode}): "
                      f"its later rows are missing")

    def note(self, n):
        if n not in self.notes:
            self.notes.append(n)

    def ask(self, w, **cmd):
        """w's answer, or None when w is gone."""
        if w not in self.workers:
            return None
        try:
            return w.ask(**cmd)
        except WorkerGone:
            self.lost(w)
            return None

    def rows(self):
        """Steps every worker to its next row; yields [(worker, head)] while any has one."""
        while self.workers:
            heads = []
            for w in list(self.workers):
                h = self.ask(w, op="next")
                if h is None:
                    continue
                for n in h["run_notes"]:
                    self.note(n)
                if h.get("end"):
                    self.workers.remove(w)
                    w.stop(quit=True)
                    continue
                heads.append((w, h))
            if not heads:
                return
            key = (heads[0][1]["case"], heads[0][1]["label"])
            for w, h in heads[1:]:
                if (h["case"], h["label"]) != key:  # the workers build the same rows; a bug if not
                    self.note(f"the {w.name} worker built row {h['label']!r} where the others built {key[1]!r}")
                    self.lost(w)
            yield [(w, h) for w, h in heads if w in self.workers]

    def measure(self, heads):
        """Times one row: its contenders in turn, sample by sample (A B C A B C ...)."""
        head = heads[0][1]
        entries = [(w, name) for w, h in heads for name in h["contenders"]]
        notes = []
        for w, h in heads:  # a peer's two workers may each find something of their own
            notes += [w.tag.strip() + " " + n if w.tag else n for n in h["notes"]]
        if not head["trials"]:
            for w, name in entries:
                self.ask(w, op="warm", name=name)
        samples = {e: [] for e in entries}
        for k in range(head["reps"]):
            for w, name in entries:
                r = self.ask(w, op="sample", name=name, trial=k)
                if r is None:
                    continue
                samples[(w, name)].append(r)
                if w.policy == "default":
                    time.sleep(SETTLE)
        results = {}
        for (w, name), ss in samples.items():
            if not ss:
                continue
            secs = [s["seconds"] for s in ss]
            r = {"median": statistics.median(secs), "min": min(secs), "max": max(secs), "n": len(secs),
                 "samples": secs}
            if "success" in ss[0]:
                r["success"] = sum(bool(s["success"]) for s in ss) / len(ss)
            for key in ("evals", "per_eval", "objective", "overhead"):
                if key in ss[0]:
                    r[key] = float(statistics.median(float(s[key]) for s in ss))
            results[name + w.tag] = r
        return {"case": head["case"], "label": head["label"], "threads": self.threads, "unit": head["unit"],
                "results": results, "notes": notes, "load": os.getloadavg()[0], "background": self.bg,
                "round": self.rnd}


def busy_processes(n):
    # Each spins until its parent is gone, so none outlives a killed run.
    spin = "import os\np = os.getppid()\nwhile os.getppid() == p: pass"
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(n)]


def fmt_time(s):
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def parse_threads(text, cores):
    out = []
    for t in text.split(","):
        t = cores if t.strip() == "all" else int(t)
        if t not in out:
            out.append(t)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default="1,2,3,4,5,6")
    ap.add_argument("--reps", type=int, default=5, help="alternating repetitions per row")
    ap.add_argument("--reps-large", type=int, default=3, help="repetitions at 24 qubits")
    ap.add_argument("--threads", default="1,all",
                    help="comma list of thread counts; 'all' = every core this process may run on")
    ap.add_argument("--max-qubits", type=int, default=24)
    ap.add_argument("--runs", type=int, default=10000, help="runs per sample in case 2")
    ap.add_argument("--qubo-sizes", type=int, nargs="+", default=[6, 8, 10, 12], help="cases 4 and 5")
    ap.add_argument("--qaoa-sizes", type=int, nargs="+", default=None,
                    help="case 5 sizes, when not those of case 4 (the peer's estimator is slow)")
    ap.add_argument("--trials", type=int, default=3, help="random problems per size in cases 4 and 5")
    ap.add_argument("--continue-times", type=int, default=10,
                    help="searches without improvement before adaptive search stops (both solvers)")
    ap.add_argument("--maxiter", type=int, default=100, help="COBYLA iteration limit in case 5")
    ap.add_argument("--solver-threads", default="all",
                    help="thread settings at which cases 4 to 6 run (they are slow); each must be among --threads")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--min-sample", type=float, default=0.05,
                    help="seconds a timed sample takes at least (calls are looped until it does)")
    ap.add_argument("--background-load", type=int, default=0, metavar="N",
                    help="also run every thread setting with N busy processes competing for the cores")
    ap.add_argument("--load-rounds", type=int, default=3, metavar="R",
                    help="with --background-load, rounds of the thread settings in alternation")
    ap.add_argument("--json", help="also write the raw rows to this file")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--group", default=OURS, help=argparse.SUPPRESS)
    ap.add_argument("--driver", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--nthreads", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    cores = usable_cores()
    settings = parse_threads(args.threads, cores)
    solver_threads = parse_threads(args.solver_threads, cores)
    notes = []
    wanted = []
    for c in args.cases.split(","):
        c = c.strip()
        if c.isdigit() and int(c) in CASES:
            if int(c) not in wanted:
                wanted.append(int(c))
        elif c:
            notes.append(f"case {c}: no such case (cases are 1 to 6): not run")
    over = [t for t in settings if t > cores]
    if over:
        notes.append(f"{', '.join(map(str, over))} thread(s) asked, but this process may run on {cores} cores: "
                     f"threads beyond {cores} share cores")
    solver = [c for c in wanted if c in SOLVER_CASES]
    if solver:
        names = ("case " if len(solver) == 1 else "cases ") + ", ".join(map(str, solver))
        asked = ", ".join(map(str, solver_threads))
        if not any(t in solver_threads for t in settings):
            notes.append(f"{names} not run at all: they run only at the thread settings of --solver-threads "
                         f"({asked}), and --threads ({', '.join(map(str, settings))}) has none of them; "
                         f"pass --solver-threads with one of those")
        else:
            for t in settings:
                if t not in solver_threads:
                    notes.append(f"{names} not run at {t} thread(s): not among --solver-threads ({asked})")
            for t in solver_threads:
                if t not in settings:
                    notes.append(f"{names} not run at {t} thread(s), asked by --solver-threads: --threads has no "
                                 f"such setting")
        if args.background_load > 0 and args.load_rounds > 1:
            notes.append(f"{names} run under load in the first of the {args.load_rounds} rounds only "
                         f"(whole solver runs are slow)")
    plan = [(OURS, None)]
    for group, module in (("qulacs", "qulacs"), ("qiskit", "qiskit")):
        if have(module):
            plan += [(group, "passive"), (group, "default")]
        else:
            notes.append(f"{module} not installed: its rows are skipped")

    records = []
    load_before = os.getloadavg()
    # Under background load the thread settings take turns, round after round: the load a
    # busy machine puts on one run differs from the next by more than threads make.
    runs = []
    for bg in sorted({0, max(0, args.background_load)}):
        for rnd in range(max(1, args.load_rounds) if bg else 1):
            for t in settings:
                cases = [c for c in wanted if c in SIM_CASES
                         or (t in solver_threads and rnd == 0)]
                if cases:
                    runs.append((t, bg, rnd, ",".join(map(str, cases))))
    terminated, run = False, None
    signal.signal(signal.SIGTERM, on_sigterm)
    try:
        for t, bg, rnd, cases in runs:
            busy = []
            run = Run(t, bg, rnd, notes)
            try:
                busy += busy_processes(bg)
                if bg:
                    time.sleep(1.0)  # let the busy processes get going
                for g, p in plan:
                    run.start(g, p, t, cases, args)
                for heads in run.rows():
                    if not any(h["contenders"] for _, h in heads):
                        continue
                    rec = run.measure(heads)
                    records.append(rec)
                    print_row(rec, header=len(records) == 1)
            finally:
                for w in run.started:
                    w.stop()
                for b in busy:
                    b.kill()
                for b in busy:
                    b.wait()
    except Terminated:
        terminated = True
        notes.append(f"stopped by SIGTERM at {run.where() if run else 'the start'}: the rows from there on are "
                     f"missing")
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the report goes out whole
    report(records, notes, settings, cores, load_before, args.json)
    if terminated:
        sys.exit(143)


def report(records, notes, settings, cores, load_before, json_path):
    """The closing summaries, the notes and the --json file: after the last row, or after the
    rows measured before a SIGTERM."""
    load_after = os.getloadavg()
    print()
    print_rounds(records)
    print_scaling(records, settings)
    print(f"cores this process may run on: {cores} (of {os.cpu_count()}); load average (1 min) before "
          f"{load_before[0]:.2f}, after {load_after[0]:.2f}")
    for n in notes:
        print("note:", n)
    if json_path:
        with open(json_path, "w") as f:
            json.dump({"cores": cores, "load": [load_before, load_after], "rows": records, "notes": notes}, f,
                      indent=1)


def spread(r):
    """Lowest and highest sample against the median, in percent."""
    m = r["median"]
    return f"-{(m - r['min']) / m:.0%}/+{(r['max'] - m) / m:.0%}" if m > 0 else ""


def print_rounds(records):
    """Under background load: per row and contender, the median over the rounds of each
    round's median, with the lowest and highest round beside it, and the ratio ours/peer taken
    round by round (each round alternates the contenders, so its ratio is a fair pair)."""
    by = {}
    for r in records:
        if r["background"]:
            by.setdefault((r["background"], r["case"], r["label"], r["threads"]), []).append(r)
    if not by:
        return
    print("under background load: per contender the median over the rounds of each round's median "
          "[lowest, highest round against it]; ours/peer: the median of the rounds' ratios [lowest, highest]")
    print(f"{'case':<4} {'row':<44} {'thr':>3} {'contender':<30} {'median':>12} {'rounds':>11} "
          f"{'ours/peer':>9} {'range':>15}")
    for (bg, case, label, thr), recs in by.items():
        names = []
        for rec in recs:
            names += [n for n in rec["results"] if n not in names]
        first = True
        for name in names:
            meds = [rec["results"][name]["median"] for rec in recs if name in rec["results"]]
            m = statistics.median(meds)
            rng = f"-{(m - min(meds)) / m:.0%}/+{(max(meds) - m) / m:.0%}"
            ratios = [rec["results"][OURS]["median"] / rec["results"][name]["median"] for rec in recs
                      if name in rec["results"] and OURS in rec["results"]]
            rat = "" if name == OURS or not ratios else fmt_ratio(statistics.median(ratios))
            rr = "" if name == OURS or not ratios else f"{fmt_ratio(min(ratios))}..{fmt_ratio(max(ratios))}"
            print(f"{case if first else '':<4} {(label + f' +{bg} busy') if first else '':<44} "
                  f"{thr if first else '':>3} {name:<30} {fmt_time(m):>12} {rng:>11} {rat:>9} {rr:>15}"
                  + (f"  ({len(meds)} round{'s' if len(meds) > 1 else ''})" if first else ""))
            first = False
    print()


def print_scaling(records, settings):
    """All-core time over one-thread time of each contender, per simulation row and
    background load: above 1.0 the threads cost more than they bring."""
    if len(settings) < 2 or 1 not in settings:
        return
    top = max(settings)
    # Per row, background load and thread count: each contender's medians over the rounds.
    by = {}
    for r in records:
        if r["case"] in SIM_CASES:
            key = (r["case"], r["label"], r["background"], r["threads"])
            for name, v in r["results"].items():
                by.setdefault(key, {}).setdefault(name, []).append(v["median"])
    lines = []
    for (case, label, bg, thr), res in by.items():
        one = by.get((case, label, bg, 1))
        if thr != top or one is None:
            continue
        ratios = [f"{name} {statistics.median(ts) / statistics.median(one[name]):.2f}"
                  for name, ts in res.items() if name in one]
        rounds = min(len(ts) for ts in res.values())
        lines.append(f"{case:<4} {label + (f' +{bg} busy' if bg else ''):<44} " + ", ".join(ratios)
                     + (f"  ({rounds} rounds)" if rounds > 1 else ""))
    if lines:
        print(f"{top} threads / 1 thread, same background load, medians over the rounds "
              f"(above 1.0: the threads cost time)")
        for line in lines:
            print(line)
        print()


def fmt_ratio(r):
    # Small ratios keep their significant digits (a 1000x lead is not "0.000").
    return f"{r:.3f}" if r >= 0.01 else f"{r:.2e}"


def print_row(rec, header=False):
    if header:
        print("[passive]: the peer's workers run with OMP_WAIT_POLICY=passive; [default]: OpenMP's default "
              "waiting. spread: lowest and highest sample against the median")
        print(f"{'case':<4} {'row':<34} {'thr':>3} {'contender':<30} {'median/' + 'unit':>14} {'spread':>10} "
              f"{'ours/peer':>9}")
    label = rec["label"]
    if rec["background"]:
        label += f" +{rec['background']} busy r{rec['round'] + 1}"
    res = rec["results"]
    ours = res.get(OURS, {}).get("median")
    peers = {k: v["median"] for k, v in res.items() if k != OURS}
    first = True
    for name, r in res.items():
        ratio = "" if name == OURS or ours is None else fmt_ratio(ours / r['median'])
        extra = ""
        if "success" in r:
            extra = f"  success {r['success']:.2f}"
        if "per_eval" in r:
            pr = "" if name == OURS or ours is None else f" (ours/peer {fmt_ratio(res[OURS]['per_eval'] / r['per_eval'])})"
            extra += f"  {r['evals']:.0f} evals, {fmt_time(r['per_eval'])}/eval{pr}"
        if "objective" in r:
            pr = "" if name == OURS or ours is None else f" (ours/peer {fmt_ratio(res[OURS]['objective'] / r['objective'])})"
            extra += f"; objective {fmt_time(r['objective'])}{pr} + optimiser {fmt_time(r['overhead'])}"
        print(f"{rec['case'] if first else '':<4} {label if first else '':<34} "
              f"{rec['threads'] if first else '':>3} {name:<30} {fmt_time(r['median']) + '/' + rec['unit']:>14} "
              f"{spread(r):>10} {ratio:>9}{extra}")
        first = False
    if peers and ours is not None:
        best = min(peers, key=peers.get)
        print(f"{'':<4} {'':<34} {'':>3} {'-> vs fastest peer':<30} {best:>25} {fmt_ratio(ours / peers[best]):>9}")
    print(f"{'':<4} {'':<34} {'':>3} load average (1 min) {rec['load']:.1f}")
    for n in rec.get("notes", []):
        print(f"{'':<4} note: {n}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
