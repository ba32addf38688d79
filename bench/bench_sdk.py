"""Simulator figures, each at every thread count asked for:

  * per-run overhead of a small program (one thread);
  * one gate applied alone (one pass over the state) per gate kind, beside a plain memory copy
    of the same number of bytes at the same thread count, and beside qulacs when it is
    installed (run this from bench/.peers-venv for that column);
  * gates inside a circuit (blocked in cache and fused where the simulator can): an effective
    rate, not a memory rate, printed apart from the single gates;
  * sampling 8192 shots from a uniform 20-qubit state (beside qulacs when installed).

    python bench/bench_sdk.py [--max-qubits 26] [--threads 1,all] [--reps 3] [--sizes 26]
                              [--parts overhead,single,circuit,sampling]

States of 26 qubits and more (1 GiB and up) exceed the last-level cache of most machines;
the cache size found is printed. 28 qubits (4 GiB per state) are run only when asked for with
--max-qubits 28 and when that much memory is free. Each thread count runs in its own process
with OMP_NUM_THREADS set before anything is loaded. The 1-minute load average is printed
beside every table: on a shared machine figures are only comparable at a similar load.
Nothing is asserted: these are measurements.
"""
import argparse
import math
import os
import subprocess
import sys
import time

SIZES = (20, 22, 24, 26, 28)
GiB = 1 << 30


def best_of(fn, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def load():
    return f"load {os.getloadavg()[0]:.1f}"


def cache_sizes():
    """{level: bytes} of the data/unified caches of cpu0, from sysfs."""
    found = {}
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        entries = sorted(os.listdir(base))
    except OSError:
        return found
    for e in entries:
        d = os.path.join(base, e)
        try:
            with open(os.path.join(d, "type")) as f:
                kind = f.read().strip()
            with open(os.path.join(d, "level")) as f:
                level = int(f.read())
            with open(os.path.join(d, "size")) as f:
                size = f.read().strip()
        except (OSError, ValueError):
            continue
        if kind == "Instruction":
            continue
        mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(size[-1:], 1)
        found[level] = int(size.rstrip("KMG")) * mult
    return found


def mem_available():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def fits(n, copies=1.0):
    """True when `copies` states of n qubits fit in the memory free now, with 1 GiB to spare."""
    return mem_available() >= copies * 16 * 2**n + GiB


# ---------------------------------------------------------------------------------------------
# worker: one process per thread count


def have(module):
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def feature_map(a):
    from veltrix3.core import CNOT, QCircuit, U1, U2

    c = QCircuit()
    for _ in range(2):
        for q in (0, 1):
            c << U2(q, 0, math.pi) << U1(q, 2 * a[q])
        c << CNOT(0, 1) << U1(1, 2 * (math.pi - a[0]) * (math.pi - a[1])) << CNOT(0, 1)
    return c


def kernel_circuit(x, y):
    """The 2-qubit, 26-gate circuit a kernel module runs once per pair of samples."""
    from veltrix3.core import QCircuit

    c = QCircuit()
    c << feature_map(x) << feature_map(y).dagger()
    return c


def per_run_overhead(runs=20000):
    import numpy as np
    from veltrix3.core import CPUQVM, QProg, measure

    rng = np.random.default_rng(0)
    pts = rng.uniform(0, 1, size=(runs, 2, 2)).tolist()
    m = CPUQVM()

    def loop():
        for x, y in pts:
            prog = QProg()
            prog << kernel_circuit(x, y) << measure([0, 1], [0, 1])
            m.run(prog, 1024)
            m.result().get_counts()

    t = best_of(loop, 3)
    n_gates = len(kernel_circuit(pts[0][0], pts[0][1]))
    print(f"per-run overhead: build {n_gates}-gate 2-qubit program + run 1024 shots + read counts: "
          f"{t / runs * 1e6:.2f} us/run ({load()})")

    prog = QProg()
    prog << kernel_circuit(pts[0][0], pts[0][1]) << measure([0, 1], [0, 1])

    def run_only():
        for _ in range(runs):
            m.run(prog, 1024)

    t = best_of(run_only, 3)
    print(f"  of which run() alone: {t / runs * 1e6:.2f} us/run")


class Copier:
    """A plain copy of `amps` complex amplitudes split over `threads` threads (numpy releases
    the GIL while it copies): the memory rate an in-place gate, which reads and writes every
    amplitude once, is measured against."""

    def __init__(self, amps, threads):
        import numpy as np
        from concurrent.futures import ThreadPoolExecutor

        self.src = np.ones(amps, dtype=complex)
        self.dst = np.zeros_like(self.src)
        self.pool = ThreadPoolExecutor(threads) if threads > 1 else None
        self.parts = [slice(j * amps // threads, (j + 1) * amps // threads) for j in range(threads)]
        self.bytes = 16 * amps

    def _part(self, s):
        import numpy as np

        np.copyto(self.dst[s], self.src[s])

    def run(self):
        if self.pool is None:
            self._part(self.parts[0])
        else:
            list(self.pool.map(self._part, self.parts))

    def rate(self, repeat):
        """GB/s, read + write counted."""
        return 2 * self.bytes / best_of(self.run, repeat) / 1e9

    def close(self):
        if self.pool is not None:
            self.pool.shutdown()
        self.src = self.dst = None


def gate_kinds(n):
    """name -> (qubit tuples, ours(qubits), qulacs(qubits) or None). Single-qubit gates run on a
    low, a middle and the top qubit; two-qubit gates on pairs that put the control and the
    target low, in the middle and on top."""
    from veltrix3.core import CNOT, CR, CZ, H, RX, RY, RZ, SWAP, U1, U2, U3, X, Y, Z

    ql = None
    if have("qulacs"):
        import qulacs.gate as ql
    one = [(0,), (n // 2,), (n - 1,)]
    two = [(n - 1, 0), (0, n // 2), (n // 2, n - 1)]
    th = 0.3

    def ctrl(g, c):
        g.add_control_qubit(c, 1)
        return g

    kinds = {
        "H": (one, lambda q: H(q[0]), ql and (lambda q: ql.H(q[0]))),
        "X": (one, lambda q: X(q[0]), ql and (lambda q: ql.X(q[0]))),
        "Y": (one, lambda q: Y(q[0]), ql and (lambda q: ql.Y(q[0]))),
        "Z": (one, lambda q: Z(q[0]), ql and (lambda q: ql.Z(q[0]))),
        "RX": (one, lambda q: RX(q[0], th), ql and (lambda q: ql.RX(q[0], th))),
        "RY": (one, lambda q: RY(q[0], th), ql and (lambda q: ql.RY(q[0], th))),
        "RZ": (one, lambda q: RZ(q[0], th), ql and (lambda q: ql.RZ(q[0], th))),
        "U1": (one, lambda q: U1(q[0], th), ql and (lambda q: ql.U1(q[0], th))),
        "U2": (one, lambda q: U2(q[0], th, 0.2), ql and (lambda q: ql.U2(q[0], th, 0.2))),
        "U3": (one, lambda q: U3(q[0], th, 0.2, 0.1), ql and (lambda q: ql.U3(q[0], th, 0.2, 0.1))),
        "CNOT": (two, lambda q: CNOT(q[0], q[1]), ql and (lambda q: ql.CNOT(q[0], q[1]))),
        "CZ": (two, lambda q: CZ(q[0], q[1]), ql and (lambda q: ql.CZ(q[0], q[1]))),
        "CR": (two, lambda q: CR(q[0], q[1], th), ql and (lambda q: ctrl(ql.U1(q[1], th), q[0]))),
        "SWAP": (two, lambda q: SWAP(q[0], q[1]), ql and (lambda q: ql.SWAP(q[0], q[1]))),
        "RX ctrl": (two, lambda q: RX(q[1], th).control(q[0]),
                    ql and (lambda q: ctrl(ql.to_matrix_gate(ql.RX(q[1], th)), q[0]))),
    }
    return kinds


def mean_best(gates, apply, reps):
    """Mean over the gates of the best of `reps` timings of apply(gate)."""
    best = [math.inf] * len(gates)
    for _ in range(reps):
        for j, g in enumerate(gates):
            t = time.perf_counter()
            apply(g)
            best[j] = min(best[j], time.perf_counter() - t)
    return sum(best) / len(best)


def single_gates(sizes, threads, reps):
    """One gate per call on a state kept between calls: each call is one pass over the state."""
    from veltrix3.quantum_info import StateVector

    peer = have("qulacs")
    print(f"\none gate applied alone ({threads} thread(s)), time per gate averaged over the qubits "
          f"it is applied to, best of {reps}; GB/s counts the state read and written once")
    print(f"{'qubits':>6} {'gate':>8} {'ms/gate':>9} {'GB/s':>7} {'copy GB/s':>9} {'/copy':>6}"
          + (f" {'qulacs ms':>9} {'q GB/s':>7} {'q /copy':>7} {'ours/qulacs':>11}" if peer else "")
          + "  load")
    for n in sizes:
        if not fits(n, 2.2 if peer else 1.2):
            print(f"{n:>6} skipped: a state needs {16 * 2**n / GiB:.1f} GiB, "
                  f"{mem_available() / GiB:.1f} GiB free")
            continue
        nbytes = 16 * 2**n
        cp = Copier(min(2**n, 2**26), threads)  # beyond 1 GiB the copy rate no longer changes
        copy_rate = cp.rate(max(3, reps))
        cp.close()
        kinds = gate_kinds(n)
        ours_t, peer_t = {}, {}
        sv = StateVector(n)
        if peer:
            from qulacs import QuantumState

            st = QuantumState(n)
            st.set_zero_state()
        # Both contenders in turn, gate kind by gate kind, so that both see the same load.
        for name, (qs, mk, mk_peer) in kinds.items():
            ours_t[name] = mean_best([mk(q) for q in qs], sv.evolve, reps)
            if peer:
                peer_t[name] = mean_best([mk_peer(q) for q in qs], lambda g: g.update_quantum_state(st), reps)
        del sv
        if peer:
            del st
        for name in kinds:
            t = ours_t[name]
            rate = 2 * nbytes / t / 1e9
            line = f"{n:>6} {name:>8} {t * 1e3:>9.2f} {rate:>7.1f} {copy_rate:>9.1f} {rate / copy_rate:>6.2f}"
            if peer:
                pt = peer_t[name]
                prate = 2 * nbytes / pt / 1e9
                line += f" {pt * 1e3:>9.2f} {prate:>7.1f} {prate / copy_rate:>7.2f} {t / pt:>11.3f}"
            print(line + f"  {os.getloadavg()[0]:.1f}", flush=True)


def circuit_gates(sizes, threads, reps=20):
    """Gates inside one circuit: the simulator blocks runs of low-qubit gates in cache and
    fuses diagonal ones, so the rate here is an effective one (state bytes over time per
    gate) and may exceed the copy rate."""
    from veltrix3.core import CNOT, CR, H, QCircuit, RX, U1, Z
    from veltrix3.quantum_info import StateVector

    print(f"\ngates inside a circuit of {reps} ({threads} thread(s)): effective rate, blocked in cache "
          f"and fused where possible (not a memory rate)")
    print(f"{'qubits':>6} {'gate':>16} {'ms/gate':>9} {'eff GB/s':>8} {'copy GB/s':>9} {'ratio':>6}  load")
    cases = {
        "H": lambda n, r: [H((r * 7 + 3) % n)],
        "RX": lambda n, r: [RX((r * 7 + 3) % n, 0.3)],
        "CNOT": lambda n, r: [CNOT((r + 1) % n, r % n)],
        "RX ctrl x2": lambda n, r: [RX(r % n, 0.3).control([(r + 1) % n, (r + 2) % n])],
        "Z (diag)": lambda n, r: [Z(r % n), H(0)],
        "CR (diag)": lambda n, r: [CR((r + 3) % n, r % n, 0.2), H(0)],
        "U1 x8 fused": lambda n, r: [U1((r + j) % n, 0.1 * (j + 1)) for j in range(8)],
    }
    for n in sizes:
        if not fits(n, 1.2):
            print(f"{n:>6} skipped: not enough free memory")
            continue
        nbytes = 16 * 2**n
        cp = Copier(min(2**n, 2**26), threads)
        copy_rate = cp.rate(3)
        cp.close()
        sv = StateVector(n)
        repeat = 3 if n >= 26 else 5
        h_only = QCircuit()
        for _ in range(reps):
            h_only << H(0)
        t_h = best_of(lambda: sv.evolve(h_only), repeat) / reps
        for name, make in cases.items():
            c = QCircuit()
            breakers = 0
            for r in range(reps):
                for g in make(n, r):
                    c << g
                    breakers += g.name == "H" and name != "H"
            t_all = best_of(lambda: sv.evolve(c), repeat)
            # Diagonal gates alone would be fused; H(0) between them keeps them apart, and its
            # own time is taken off.
            t = max(t_all - breakers * t_h, 1e-9) / reps
            rate = 2 * nbytes / t / 1e9
            print(f"{n:>6} {name:>16} {t * 1e3:>9.3f} {rate:>8.1f} {copy_rate:>9.1f} {rate / copy_rate:>6.2f}"
                  f"  {os.getloadavg()[0]:.1f}", flush=True)
        del sv


def sampling(threads, n=20, shots=8192, repeat=7):
    from collections import Counter

    from veltrix3.core import CPUQVM, H, QCircuit, QProg, measure

    c = QCircuit()
    for q in range(n):
        c << H(q)
    prog = QProg()
    prog << c << measure(list(range(n)), list(range(n)))
    m = CPUQVM()
    exact = QProg()
    exact << c

    def ours():
        m.run(prog, shots)
        return m.result().get_counts()

    t_sim = best_of(lambda: m.run(exact, 1), repeat)
    t = best_of(ours, repeat)
    line = (f"\nsampling {shots} shots from a uniform {n}-qubit state ({threads} thread(s)), counts read: "
            f"{t * 1e3:.2f} ms (of which simulation {t_sim * 1e3:.2f} ms)")
    if have("qulacs"):
        from qulacs import QuantumCircuit, QuantumState

        qc = QuantumCircuit(n)
        for q in range(n):
            qc.add_H_gate(q)
        st = QuantumState(n)

        def peer():
            st.set_zero_state()
            qc.update_quantum_state(st)
            return Counter(st.sampling(shots))

        # Alternate, so both see the same load.
        tq, to = math.inf, math.inf
        for _ in range(repeat):
            tq = min(tq, best_of(peer, 1))
            to = min(to, best_of(ours, 1))
        t = min(t, to)
        line += f"; qulacs {tq * 1e3:.2f} ms; ours/qulacs {t / tq:.3f}"
    print(line + f" ({load()})", flush=True)


def worker(args):
    sizes = [n for n in (args.sizes or SIZES) if n <= args.max_qubits]
    parts = set(args.parts.split(","))
    if args.overhead and "overhead" in parts:
        per_run_overhead()
    if "single" in parts:
        single_gates(sizes, args.nthreads, args.reps)
    if "circuit" in parts:
        circuit_gates([n for n in sizes if n <= 26], args.nthreads)
    if "sampling" in parts:
        sampling(args.nthreads)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max-qubits", type=int, default=26,
                    help="largest state (28 = 4 GiB, run only when asked and when free memory allows)")
    ap.add_argument("--threads", default="1,all", help="comma list of thread counts; 'all' = every core")
    ap.add_argument("--reps", type=int, default=3, help="repetitions per single gate (the best is kept)")
    ap.add_argument("--sizes", type=int, nargs="+", help=f"state sizes (default {SIZES}, up to --max-qubits)")
    ap.add_argument("--parts", default="overhead,single,circuit,sampling",
                    help="comma list of the sections to run")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--nthreads", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--overhead", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    cores = os.cpu_count() or 1
    caches = cache_sizes()
    top = max(caches) if caches else None
    cache = (f"last-level cache (L{top}) {caches[top] / 2**20:.0f} MiB: states of "
             f"{[n for n in SIZES if 16 * 2**n > caches[top]]} qubits exceed it") if top else "cache size not found"
    print(f"cores: {cores}; {cache}; {mem_available() / GiB:.1f} GiB free; {load()}")
    settings = []
    for t in args.threads.split(","):
        t = cores if t.strip() == "all" else int(t)
        if t not in settings:
            settings.append(t)
    for j, t in enumerate(settings):
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--nthreads", str(t),
               "--max-qubits", str(args.max_qubits), "--reps", str(args.reps), "--parts", args.parts]
        if args.sizes:
            cmd += ["--sizes", *map(str, args.sizes)]
        if j == 0:
            cmd.append("--overhead")
        print(f"\n==== {t} thread(s) ({load()})", flush=True)
        subprocess.run(cmd, env=env, check=False)


if __name__ == "__main__":
    main()
