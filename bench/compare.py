"""Side-by-side timings of this package against peer simulators and algorithm libraries.

Run it from the peers environment (bench/setup-peers.sh builds it), where this package and
the peers are installed together:

    bench/.peers-venv/bin/python bench/compare.py [--cases 1,2,3,4,5] [--reps 5]
                                                  [--threads 1,all] [--max-qubits 24]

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
import statistics
import subprocess
import sys
import time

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


class Row:
    """Contenders of one table row: name -> (callable timed, units of work per call)."""

    def __init__(self, case, label, threads, unit):
        self.case, self.label, self.threads, self.unit = case, label, threads, unit
        self.contenders = {}
        self.notes = []

    def add(self, name, fn, per_call=1):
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

        def qulacs_all():
            for x, y in pts:
                c = QulacsCircuit(2)
                for kind, q, p in kernel_gates(x, y):
                    if kind == "U2":
                        c.add_U2_gate(q, *p)
                    elif kind == "U1":
                        c.add_U1_gate(q, *p)
                    else:
                        c.add_CNOT_gate(0, 1)
                st = QuantumState(2)
                c.update_quantum_state(st)
                Counter(st.sampling(1024))

        row.add("qulacs", qulacs_all, per_call=runs)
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


def case45(which, threads, rows, notes):
    try:
        import veltrix_alg.Binquad  # noqa: F401
    except ImportError:
        notes.add(f"case {which}: veltrix_alg.Binquad is not available yet: skipped")
        return
    notes.add(f"case {which}: not written yet for this build: skipped")


def worker(args):
    threads = args.nthreads
    rows, notes = [], set()
    cases = {int(c) for c in args.cases.split(",")}
    if 1 in cases:
        case1(threads, args.max_qubits, rows, notes)
    if 2 in cases:
        case2(threads, rows, notes, runs=args.runs)
    if 3 in cases:
        case3(threads, rows, notes)
    for c in (4, 5):
        if c in cases:
            case45(c, threads, rows, notes)
    for row in rows:
        reps = args.reps
        if row.case == 1 and "n=24" in row.label:
            reps = max(3, min(reps, args.reps_large))
        res = measure_row(row, reps)
        print(json.dumps({"case": row.case, "label": row.label, "threads": threads, "unit": row.unit,
                          "results": res, "notes": row.notes}), flush=True)
        row.contenders.clear()  # frees large states before the next row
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
    ap.add_argument("--cases", default="1,2,3,4,5")
    ap.add_argument("--reps", type=int, default=5, help="alternating repetitions per row")
    ap.add_argument("--reps-large", type=int, default=3, help="repetitions at 24 qubits")
    ap.add_argument("--threads", default="1,all", help="comma list of thread counts; 'all' = every core")
    ap.add_argument("--max-qubits", type=int, default=24)
    ap.add_argument("--runs", type=int, default=10000, help="runs per sample in case 2")
    ap.add_argument("--json", help="also write the raw rows to this file")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--nthreads", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return

    cores = os.cpu_count() or 1
    settings = []
    for t in args.threads.split(","):
        t = cores if t.strip() == "all" else int(t)
        if t not in settings:
            settings.append(t)
    records, notes = [], []
    load_before = os.getloadavg()
    for t in settings:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--nthreads", str(t), "--cases", args.cases,
               "--reps", str(args.reps), "--reps-large", str(args.reps_large), "--max-qubits", str(args.max_qubits),
               "--runs", str(args.runs)]
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            rec = json.loads(line)
            if "note" in rec:
                if rec["note"] not in notes:
                    notes.append(rec["note"])
                continue
            records.append(rec)
            print_row(rec, header=len(records) == 1)
        if proc.wait() != 0:
            notes.append(f"worker with {t} thread(s) failed (exit {proc.returncode})")
    load_after = os.getloadavg()
    print()
    print(f"cores: {cores}; load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}")
    for n in notes:
        print("note:", n)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": cores, "load": [load_before, load_after], "rows": records, "notes": notes}, f,
                      indent=1)


def print_row(rec, header=False):
    if header:
        print(f"{'case':<4} {'row':<34} {'thr':>3} {'contender':<20} {'median/' + 'unit':>12} "
              f"{'ours/peer':>9}")
    res = rec["results"]
    ours = res.get(OURS, {}).get("median")
    peers = {k: v["median"] for k, v in res.items() if k != OURS}
    first = True
    for name, r in res.items():
        ratio = "" if name == OURS or ours is None else f"{ours / r['median']:.3f}"
        print(f"{rec['case'] if first else '':<4} {rec['label'] if first else '':<34} "
              f"{rec['threads'] if first else '':>3} {name:<20} {fmt_time(r['median']) + '/' + rec['unit']:>12} "
              f"{ratio:>9}")
        first = False
    if peers and ours is not None:
        best = min(peers, key=peers.get)
        print(f"{'':<4} {'':<34} {'':>3} {'-> vs fastest peer':<20} {best:>12} {ours / peers[best]:>9.3f}")
    for n in rec.get("notes", []):
        print(f"{'':<4} note: {n}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
