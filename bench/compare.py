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

Cases 4 to 6 run at the thread settings of --solver-threads only (default: all cores).

With --background-load N every thread setting runs as it is, and then, for --load-rounds
rounds (default 3) taken in turn with the other settings, while N busy processes (one
pure-Python spin loop each) compete for the cores; rows of those runs are marked "+N busy".
There each library's simulation rows (cases 1 to 3) run in a worker process of their own, so
that threads one library leaves behind do not take the cores from another's run. Every row
carries the 1-minute load average read when it ended, and a closing summary gives each
contender's all-core time over its one-thread time in the simulation rows (cases 1 to 3), per
background load (medians over the rounds).

Every case runs each contender in alternation (A B A B ...), several repetitions, and
reports medians and the ratio ours/peer (below 1.0: we are faster). Thread counts are fixed
per worker process through OMP_NUM_THREADS before anything is imported, so every contender
of a row runs with the same number of threads. A peer that is not installed is skipped with
a note. Nothing here is asserted: these are measurements.
"""
import argparse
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
# worker side: runs in a subprocess whose thread count is fixed before numpy & co. are loaded


def have(module):
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


# Under background load each library's simulation rows run in a worker of their own: the
# contenders of a row take turns in one process, and on a busy machine whatever threads one
# leaves behind would take the cores from the next one's run.
GROUPS = (OURS, "qulacs", "qiskit")
ONLY = None  # the worker's group, when it times one library only


class Row:
    """Contenders of one table row: name -> (callable timed, units of work per call)."""

    def __init__(self, case, label, threads, unit):
        self.case, self.label, self.threads, self.unit = case, label, threads, unit
        self.contenders = {}
        self.notes = []

    def add(self, name, fn, per_call=1):
        if ONLY is None or name.startswith(ONLY):
            self.contenders[name] = (fn, per_call)


def measure_row(row, reps, min_sample=0.05):
    """Alternates the contenders (A B A B ...); each sample loops a call until it has taken at
    least `min_sample` seconds so that timer resolution does not matter. Returns medians of
    seconds per unit of work."""
    loops = {}
    for name, (fn, _) in row.contenders.items():
        t = time.perf_counter()
        fn()  # warm-up; also sizes the loop
        dt = time.perf_counter() - t
        loops[name] = max(1, min(10000, int(math.ceil(min_sample / max(dt, 1e-7)))))
    samples = {name: [] for name in row.contenders}
    for _ in range(reps):
        for name, (fn, per_call) in row.contenders.items():
            n = loops[name]
            t = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - t) / (n * per_call))
    return {name: {"median": statistics.median(s), "min": min(s), "n": len(s)} for name, s in samples.items()}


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


def case1(threads, max_qubits, rows, notes):
    import numpy as np
    from veltrix3.quantum_info import StateVector

    for n in (4, 10, 16, 20, 24):
        if n > max_qubits:
            continue
        spec = layered_spec(n)
        row = Row(1, f"layered n={n}", threads, "run")
        c = ours_circuit(spec)

        def ours(c=c, n=n):
            return np.abs(StateVector(n).evolve(c).ndarray()) ** 2

        row.add(OURS, ours)
        ref = ours() if n <= 16 else None
        if have("qulacs"):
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
        else:
            notes.add("qulacs not installed: skipped")
        if have("qiskit_aer"):
            import qiskit_aer  # noqa: F401  (adds save_probabilities to circuits)

            qk = qiskit_circuit(n, spec)
            qk.save_probabilities()
            sim = aer_sim(threads)

            def aer_run(qk=qk, sim=sim):
                return np.asarray(sim.run(qk).result().data()["probabilities"])

            row.add("qiskit-aer", aer_run)
            if ref is not None and not np.allclose(aer_run(), ref, atol=1e-9):
                row.notes.append("qiskit-aer probabilities differ from ours")
        else:
            notes.add("qiskit-aer not installed: skipped")
        rows.append(row)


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


def case2(threads, rows, notes, runs=10000):
    import numpy as np

    from veltrix3.core import CNOT, CPUQVM, QCircuit, QProg, U1, U2, measure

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

    if have("qulacs"):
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
    else:
        notes.add("qulacs not installed: skipped")

    if have("qiskit_aer"):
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
    else:
        notes.add("qiskit-aer not installed: skipped")
    rows.append(row)


# ---- case 3: sampling 8192 shots from a 20-qubit state


def case3(threads, rows, notes, n=20, shots=8192):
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
        if have("qulacs"):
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
        if have("qiskit_aer"):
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
        rows.append(row)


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


class SolverRow:
    """A row of whole-solver runs: per contender, times and successes over the problems."""

    def __init__(self, case, label, threads):
        self.case, self.label, self.threads = case, label, threads
        self.times, self.ok, self.extra = {}, {}, {}
        self.notes = []

    def add(self, name, seconds, success, **extra):
        self.times.setdefault(name, []).append(seconds)
        self.ok.setdefault(name, []).append(bool(success))
        for k, v in extra.items():
            self.extra.setdefault(name, {}).setdefault(k, []).append(v)

    def record(self):
        res = {}
        for name, ts in self.times.items():
            r = {"median": statistics.median(ts), "min": min(ts), "n": len(ts),
                 "success": sum(self.ok[name]) / len(self.ok[name])}
            for k, vs in self.extra.get(name, {}).items():
                r[k] = float(statistics.median([float(v) for v in vs]))
            res[name] = r
        return {"case": self.case, "label": self.label, "threads": self.threads, "unit": "solve",
                "results": res, "notes": self.notes}


def case4(threads, args, notes, emit):
    try:
        from veltrix_alg.Binquad import Binquad_GAS_tarnel, QuadraticBinary
    except ImportError:
        notes.add("case 4: veltrix_alg.Binquad is not available in this build: skipped")
        return
    import numpy as np

    peer = have("qiskit_optimization") and have("qiskit_aer")
    if not peer:
        notes.add("case 4: qiskit-optimization or qiskit-aer not installed: peer skipped")
    rng = np.random.default_rng(args.seed)
    for n in args.qubo_sizes:
        row = SolverRow(4, f"GAS n={n}, continue={args.continue_times}", threads)
        for _ in range(args.trials):
            problem = random_qubo(rng, n)
            best = QuadraticBinary(problem).binquadbytraversal()[1]
            # The value register: our sizing rule at the starting threshold; the peer keeps
            # one size for the whole run.
            n_value = int(QuadraticBinary(problem).query_qnumber()[1])
            np.random.seed(int(rng.integers(2**31)))
            t = time.perf_counter()
            _, minimum = Binquad_GAS_tarnel(problem).run(continue_times=args.continue_times)
            row.add(OURS, time.perf_counter() - t, abs(minimum - best) < 1e-9)
            if peer:
                from qiskit.transpiler import generate_preset_pass_manager
                from qiskit_aer import AerSimulator
                from qiskit_aer.primitives import SamplerV2
                from qiskit_optimization.algorithms import GroverOptimizer
                from qiskit_optimization.utils import algorithm_globals

                algorithm_globals.random_seed = int(rng.integers(2**31))
                qp = qiskit_program(problem)
                sim = AerSimulator(max_parallel_threads=threads)
                pm = generate_preset_pass_manager(optimization_level=1, backend=sim)
                sampler = SamplerV2(options={"backend_options": {"max_parallel_threads": threads}})
                t = time.perf_counter()
                res = GroverOptimizer(n_value, num_iterations=args.continue_times, sampler=sampler,
                                      pass_manager=pm).solve(qp)
                row.add("GroverOptimizer+aer", time.perf_counter() - t, abs(res.fval - best) < 1e-9)
        emit(row.record())


def case5(threads, args, notes, emit):
    try:
        import veltrix_alg.Binquad as vb
        from veltrix_alg.Binquad import Binquad_QAOA, QuadraticBinary
    except ImportError:
        notes.add("case 5: veltrix_alg.Binquad is not available in this build: skipped")
        return
    del vb
    import numpy as np
    import scipy.optimize

    peer = have("qiskit_aer") and have("qiskit_optimization")
    if not peer:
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

    rng = np.random.default_rng(args.seed + 1)
    for layers in (1, 3):
        for n in args.qaoa_sizes or args.qubo_sizes:
            row = SolverRow(5, f"QAOA p={layers} n={n}, COBYLA {args.maxiter} it", threads)
            for _ in range(args.trials):
                problem = random_qubo(rng, n)
                minimisers = QuadraticBinary(problem).binquadbytraversal()[0]
                keys = {"".join(map(str, x)) for x in minimisers}
                scipy.optimize.minimize = timed_minimize
                try:
                    t = time.perf_counter()
                    probs = Binquad_QAOA(problem).run(layer=layers, optimizer="COBYLA",
                                                      optimizer_option={"options": {"maxiter": args.maxiter}})
                    dt = time.perf_counter() - t
                finally:
                    scipy.optimize.minimize = original
                evals, spent = calls.pop() if calls else (0, 0.0)
                row.add(OURS, dt, max(probs, key=probs.get) in keys, **eval_split(dt, evals, spent))
                if peer:
                    dt, evals, spent, key = aer_qaoa(problem, layers, args.maxiter, threads)
                    row.add("qiskit QAOA (aer est.)", dt, key in keys, **eval_split(dt, evals, spent))
            emit(row.record())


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


def case6(threads, args, notes, emit):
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
    peer = have("qiskit_machine_learning")
    if not peer:
        notes.add("case 6: qiskit-machine-learning not installed: peer skipped")
    else:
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

    for n in (50, 100):
        train = rng.uniform(0, 1, (n, 2))
        test = rng.uniform(0, 1, (n, 2))
        for label, args_ in ((f"kernel {n}x{n} train (symmetric)", (train,)),
                             (f"kernel {n}x{n} test x train", (test, train))):
            row = Row(6, label, threads, "matrix")
            row.add(OURS, lambda a=args_: ours.evaluate(*a))
            if peer:
                row.add(sampler_name, lambda a=args_: qkernel.evaluate(*a))
                if n == 50:  # the two estimate the same matrix: a sanity check, not a timing
                    diff = np.abs(ours.evaluate(*args_) - qkernel.evaluate(*args_)).max()
                    row.notes.append(f"largest entry difference between the two sampled matrices: {diff:.3f}")
            res = measure_row(row, reps)
            emit({"case": 6, "label": label, "threads": threads, "unit": "matrix", "results": res,
                  "notes": row.notes})

    # The regression demonstration, headless, as a user runs it.
    env = dict(os.environ, MPLBACKEND="Agg")
    row = Row(6, "python -m veltrix_alg.Regkern", threads, "run")
    row.add(OURS, lambda: subprocess.run([sys.executable, "-m", "veltrix_alg.Regkern"], env=env, check=True,
                                         capture_output=True))
    emit({"case": 6, "label": row.label, "threads": threads, "unit": "run", "results": measure_row(row, reps),
          "notes": []})


def worker(args):
    global ONLY
    ONLY = args.only
    threads = args.nthreads
    rows, notes = [], set()
    cases = {int(c) for c in args.cases.split(",")}
    if 1 in cases:
        case1(threads, args.max_qubits, rows, notes)
    if 2 in cases:
        case2(threads, rows, notes, runs=args.runs)
    if 3 in cases:
        case3(threads, rows, notes)
    def emit(rec):
        rec["load"] = os.getloadavg()[0]
        print(json.dumps(rec), flush=True)

    for row in rows:
        reps = args.reps
        if row.case == 1 and "n=24" in row.label:
            reps = max(3, min(reps, args.reps_large))
        if not row.contenders:
            continue
        res = measure_row(row, reps)
        emit({"case": row.case, "label": row.label, "threads": threads, "unit": row.unit,
              "results": res, "notes": row.notes})
        row.contenders.clear()  # frees large states before the next row
    if 4 in cases and threads in args.solver_threads:
        case4(threads, args, notes, emit)
    if 5 in cases and threads in args.solver_threads:
        case5(threads, args, notes, emit)
    if 6 in cases and threads in args.solver_threads:
        case6(threads, args, notes, emit)
    for n in sorted(notes):
        print(json.dumps({"note": n}), flush=True)


# ---------------------------------------------------------------------------------------------
# driver: one subprocess per thread setting, then one table


def fmt_time(s):
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default="1,2,3,4,5,6")
    ap.add_argument("--reps", type=int, default=5, help="alternating repetitions per row")
    ap.add_argument("--reps-large", type=int, default=3, help="repetitions at 24 qubits")
    ap.add_argument("--threads", default="1,all", help="comma list of thread counts; 'all' = every core")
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
                    help="thread settings at which cases 4 and 5 run (they are slow)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--background-load", type=int, default=0, metavar="N",
                    help="also run every thread setting with N busy processes competing for the cores")
    ap.add_argument("--load-rounds", type=int, default=3, metavar="R",
                    help="with --background-load, rounds of the thread settings in alternation")
    ap.add_argument("--json", help="also write the raw rows to this file")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--nthreads", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--only", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        args.solver_threads = {int(t) for t in args.solver_threads.split(",")}
        worker(args)
        return
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # stops the busy processes too

    cores = os.cpu_count() or 1
    settings = []
    for t in args.threads.split(","):
        t = cores if t.strip() == "all" else int(t)
        if t not in settings:
            settings.append(t)
    solver_threads = ",".join(str(cores if t.strip() == "all" else int(t)) for t in args.solver_threads.split(","))
    records, notes = [], []
    load_before = os.getloadavg()
    # Under background load the thread settings take turns, round after round (the load a
    # busy machine puts on one run differs from the next by more than threads make), and the
    # simulation cases run one library per worker (see GROUPS); the solver cases, which time
    # whole runs of each library in turn, keep one worker and one round.
    wanted = [c.strip() for c in args.cases.split(",")]
    sim_cases = ",".join(c for c in wanted if c in ("1", "2", "3"))
    other_cases = ",".join(c for c in wanted if c not in ("1", "2", "3"))
    runs = []
    for bg in sorted({0, max(0, args.background_load)}):
        for r in range(max(1, args.load_rounds) if bg else 1):
            for t in settings:
                if not bg:
                    runs.append((t, bg, r, args.cases, None))
                    continue
                if sim_cases:
                    runs += [(t, bg, r, sim_cases, g) for g in GROUPS]
                if other_cases and r == 0:
                    runs.append((t, bg, r, other_cases, None))
    for t, bg, rnd, cases, only in runs:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--nthreads", str(t), "--cases", cases,
               *(["--only", only] if only else []),
               "--reps", str(args.reps), "--reps-large", str(args.reps_large), "--max-qubits", str(args.max_qubits),
               "--runs", str(args.runs), "--qubo-sizes", *map(str, args.qubo_sizes), "--trials", str(args.trials),
               *(["--qaoa-sizes", *map(str, args.qaoa_sizes)] if args.qaoa_sizes else []),
               "--continue-times", str(args.continue_times), "--maxiter", str(args.maxiter),
               "--solver-threads", solver_threads, "--seed", str(args.seed)]
        # Each busy process spins until its parent is gone, so none outlives a killed run.
        spin = "import os\np = os.getppid()\nwhile os.getppid() == p: pass"
        busy = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(bg)]
        try:
            if bg:
                time.sleep(1.0)  # let the busy processes get going
            proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
            for line in proc.stdout:
                rec = json.loads(line)
                if "note" in rec:
                    if rec["note"] not in notes:
                        notes.append(rec["note"])
                    continue
                rec["background"] = bg
                rec["round"] = rnd
                records.append(rec)
                print_row(rec, header=len(records) == 1)
            if proc.wait() != 0:
                notes.append(f"worker with {t} thread(s), +{bg} busy, failed (exit {proc.returncode})")
        finally:
            for b in busy:
                b.kill()
            for b in busy:
                b.wait()
    load_after = os.getloadavg()
    print()
    print_scaling(records, settings)
    print(f"cores: {cores}; load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}")
    for n in notes:
        print("note:", n)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": cores, "load": [load_before, load_after], "rows": records, "notes": notes}, f,
                      indent=1)


def print_scaling(records, settings):
    """All-core time over one-thread time of each contender, per simulation row and
    background load: above 1.0 the threads cost more than they bring."""
    if len(settings) < 2 or 1 not in settings:
        return
    top = max(settings)
    # Per row, background load and thread count: each contender's medians over the rounds.
    by = {}
    for r in records:
        if r["case"] <= 3:
            key = (r["case"], r["label"], r.get("background", 0), r["threads"])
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
        print(f"{'case':<4} {'row':<34} {'thr':>3} {'contender':<22} {'median/' + 'unit':>14} "
              f"{'ours/peer':>9}")
    if rec.get("background"):
        rec = dict(rec, label=f"{rec['label']} +{rec['background']} busy")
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
        print(f"{rec['case'] if first else '':<4} {rec['label'] if first else '':<34} "
              f"{rec['threads'] if first else '':>3} {name:<22} {fmt_time(r['median']) + '/' + rec['unit']:>14} "
              f"{ratio:>9}{extra}")
        first = False
    if peers and ours is not None:
        best = min(peers, key=peers.get)
        print(f"{'':<4} {'':<34} {'':>3} {'-> vs fastest peer':<22} {best:>14} {fmt_ratio(ours / peers[best]):>9}")
    if "load" in rec:
        print(f"{'':<4} {'':<34} {'':>3} load average (1 min) {rec['load']:.1f}")
    for n in rec.get("notes", []):
        print(f"{'':<4} note: {n}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
