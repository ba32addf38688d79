"""Simulator figures, each at every thread count asked for:

  * per-run overhead of a small program, and the cost of one `<<` appending a gate (one thread);
  * one gate applied alone per gate kind, beside a plain in-place pass over memory at the same
    thread count, and beside qulacs when it is installed (run this from bench/.peers-venv for that column):
    averaged over a low, a middle and the top qubit, then per target qubit (qubits 0-10, 12, the
    middle one n/2, 16, 20 and the top three; every qubit with --all-targets; two-qubit kinds
    with the control at (target + n/2) mod n), with per kind the slowest target over the middle
    one and the rate over all targets against the memory pass;
  * after each thread count's worker, the walk single gates take at the largest size that fits:
    --walk-procs fresh processes (5) with the default walk, plain loops forced and streaming
    forced, in turn, each timing the same eight gates after one untimed round of them, with the
    walk each process took (from its stderr) and whether every default process came within 10%
    of the faster forced walk (the median of its processes' best), and how many took that walk;
  * gates inside a circuit (blocked in cache and fused where the simulator can): an effective
    rate, not a memory rate, printed apart from the single gates;
  * sampling 8192 shots from a uniform 20-qubit state (beside qulacs when installed).

    python bench/bench_sdk.py [--max-qubits 26] [--threads 1,all] [--reps 3] [--sizes 26]
                              [--parts overhead,single,circuit,sampling] [--all-targets]
                              [--walk-procs 5]

States of 26 qubits and more (1 GiB and up) exceed the last-level cache of most machines;
the cache size found is printed. 28 qubits (4 GiB per state) are run only when asked for with
--max-qubits 28 and when that much memory is free. Each thread count runs in its own process
with OMP_NUM_THREADS set before anything is loaded; 'all' is the number of cores this process
may run on (its affinity set). The 1-minute load average is printed beside every table: on a
shared machine figures are only comparable at a similar load.

Rates count the bytes a gate must move: every 64-byte cache line that holds an amplitude the
gate changes, read once and written once (memory moves whole lines). A gate on every amplitude
(H, X, Y, RX, RY, RZ, U2, U3) moves the whole state; Z and U1 change the amplitudes where their
qubit is 1, CZ and CR where both qubits are 1, CNOT and a controlled RX where the control is
1, SWAP where the two qubits differ: half or a quarter of the lines, unless a qubit lies
inside a line (qubits 0 and 1), and the simulator's kernels touch no more than those lines,
but for one case on purpose: on a state beyond the caches, a phase gate (Z, U1, CZ, CR) whose
lowest qubit is 2 to 9, or another gate whose lowest qubit (a control, a qubit a swap trades) is
2 to 5, reads the unchanged lines between its changed ones too (for a phase on 2 or 3 it writes
them back unchanged; otherwise it writes only the changed ones).

A single gate on a state beyond the caches whose pairs lie 512 B-8 KiB or 256 MiB and more
apart goes block by block through a buffer, a diagonal one makes one pass; the others walk it in
plain loops or streaming (software prefetch, four interleaved walks): by default whichever the first gates of each size (two,
where one walk is clearly faster) measured faster in that process (on one core of an AMD EPYC
plain loops, on an Intel Xeon with a large shared cache streaming).
VX_SIM_THRESHOLDS=stream_qubits=19 forces streaming from 19 qubits, stream_qubits=41 plain
loops; with the variable set at all (VX_SIM_THRESHOLDS= for the defaults), each worker writes
the walks it measured and took per size to stderr. The walk processes always set it: the
default ones to its value here (empty when unset), the forced ones to that with stream_qubits
added.
Timings give the best of the repetitions and their median (the per-target table the best alone).
Nothing is asserted: these are measurements.
"""
import argparse
import math
import os
import re
import statistics
import subprocess
import sys
import time

from compare import usable_cores  # its neighbour in bench/

SIZES = (20, 22, 24, 26, 28)
GiB = 1 << 30
LINE = 64  # bytes of a cache line, the unit in which memory is read and written
AMP = 16  # bytes of an amplitude


def timings(fn, repeat=5):
    """Seconds of each of `repeat` calls of fn."""
    out = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return out


def best_of(fn, repeat=5):
    return min(timings(fn, repeat))


def best_median(ts):
    return min(ts), statistics.median(ts)


# What each gate kind changes, as a test on the bit values of its qubits (in the order the
# gate takes them: control first): the kernels of cpp/core read and write only those
# amplitudes (a controlled or phase gate on qubit 0 loads its pair in one register, inside one
# line anyway).
def _every(b):
    return True


def _first_one(b):  # Z, U1 on its qubit; CNOT, controlled RX on the control
    return b[0] == 1


def _both_one(b):  # CZ, CR: a phase where control and target are 1
    return b[0] == 1 and b[1] == 1


def _differ(b):  # SWAP trades |01> and |10>
    return b[0] != b[1]


CHANGES = {"H": _every, "X": _every, "Y": _every, "RX": _every, "RY": _every, "RZ": _every,
           "U2": _every, "U3": _every, "Z": _first_one, "U1": _first_one, "CNOT": _first_one,
           "RX ctrl": _first_one, "CZ": _both_one, "CR": _both_one, "SWAP": _differ,
           "RX ctrl x2": _both_one}  # the two controls first


def moved_bytes(n, kind, qubits):
    """Bytes a gate of `kind` on `qubits` must read and write in a state of n qubits: each
    cache line holding an amplitude it changes, read once and written once."""
    import itertools

    changes = CHANGES[kind]
    in_line = (LINE // AMP).bit_length() - 1  # qubits below this one index within a line
    outside = [j for j, q in enumerate(qubits) if q >= in_line]
    lines = set()
    for bits in itertools.product((0, 1), repeat=len(qubits)):
        if changes(bits):
            lines.add(tuple(bits[j] for j in outside))
    fraction = len(lines) / 2 ** len(outside)
    return 2 * fraction * AMP * 2**n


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


def anon_huge_bytes():
    """Bytes of this process's anonymous memory on transparent huge pages (AnonHugePages), or
    None where the kernel does not say."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("AnonHugePages:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def on_huge_pages(make, nbytes, n):
    """make() (a new state of `nbytes`), printing the share of it that lies on huge pages: how
    much AnonHugePages grew while it was made. A walk over a state on 4 KiB pages takes a TLB
    miss every page, which shows in the single-gate figures of states beyond the caches."""
    before = anon_huge_bytes()
    made = make()
    after = anon_huge_bytes()
    share = "not known" if None in (before, after) else f"{min(1.0, max(0, after - before) / nbytes):.0%}"
    print(f"{n:>6} state on huge pages: {share}")
    return made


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

    t, med = best_median(timings(loop, 3))
    n_gates = len(kernel_circuit(pts[0][0], pts[0][1]))
    print(f"per-run overhead: build {n_gates}-gate 2-qubit program + run 1024 shots + read counts: "
          f"{t / runs * 1e6:.2f} us/run best of 3, median {med / runs * 1e6:.2f} ({load()})")

    prog = QProg()
    prog << kernel_circuit(pts[0][0], pts[0][1]) << measure([0, 1], [0, 1])

    def run_only():
        for _ in range(runs):
            m.run(prog, 1024)

    t, med = best_median(timings(run_only, 3))
    print(f"  of which run() alone: {t / runs * 1e6:.2f} us/run, median {med / runs * 1e6:.2f}")
    append_cost(runs)


def append_cost(programs, n_gates=30):
    """One `<<` of a prebuilt gate onto a QProg: programs built gate by gate, less the same
    loops without the appends (the program made and the gates walked)."""
    from veltrix3.core import CNOT, RX, H, QProg

    gates = ([H(0), CNOT(0, 1), RX(1, 0.3)] * n_gates)[:n_gates]

    def build():
        for _ in range(programs):
            prog = QProg(2)
            for g in gates:
                prog << g

    def walk():
        for _ in range(programs):
            prog = QProg(2)
            for g in gates:
                pass

    # Alternate, so both see the same load.
    tb, tw = [], []
    for _ in range(5):
        tb += timings(build, 1)
        tw += timings(walk, 1)
    (b, b_med), (w, w_med) = best_median(tb), best_median(tw)
    per = 1e9 / (programs * n_gates)
    print(f"  append: one << of a prebuilt gate onto a QProg(2): {(b - w) * per:.1f} ns best of 5, "
          f"median {(b_med - w_med) * per:.1f}")


class MemPass:
    """A plain in-place pass over `amps` complex amplitudes (each negated, as doubles) split
    over `threads` threads (numpy releases the GIL meanwhile): every line read once and written
    once, the traffic of an in-place gate, which is measured against it. (A copy is no such
    reference: unless its stores bypass the caches, the destination is read before it is
    written, a third pass the rate would not count.)"""

    def __init__(self, amps, threads):
        import numpy as np
        from concurrent.futures import ThreadPoolExecutor

        self.data = np.ones(2 * amps)
        self.pool = ThreadPoolExecutor(threads) if threads > 1 else None
        self.parts = [slice(j * 2 * amps // threads, (j + 1) * 2 * amps // threads) for j in range(threads)]
        self.bytes = 16 * amps

    def _part(self, s):
        import numpy as np

        np.negative(self.data[s], out=self.data[s])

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
        self.data = None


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


class GateTimes:
    """Timings of one gate kind applied on each of several qubit choices: per choice, the best
    and the median of the repetitions."""

    def __init__(self, gates, apply, reps):
        ts = [[] for _ in gates]
        for _ in range(reps):
            for j, g in enumerate(gates):
                t = time.perf_counter()
                apply(g)
                ts[j].append(time.perf_counter() - t)
        self.best = [min(t) for t in ts]
        self.median = [statistics.median(t) for t in ts]

    def mean(self, which):
        """Mean time per gate over the qubit choices."""
        return sum(which) / len(which)

    def rate(self, moved, which):
        """GB/s: the bytes the gates must move over the time they took."""
        return sum(moved) / sum(which) / 1e9


def single_gates(sizes, threads, reps):
    """One gate per call on a state kept between calls: each call is one pass over the state."""
    from veltrix3.quantum_info import StateVector

    peer = have("qulacs")
    print(f"\none gate applied alone ({threads} thread(s)), time per gate averaged over the qubits "
          f"it is applied to, best of {reps} and median; 'moved': the part of the state the gate "
          f"must read and write (whole cache lines), which GB/s counts (from the best times; "
          f"qulacs over the same bytes)")
    print(f"{'qubits':>6} {'gate':>8} {'moved':>5} {'ms/gate':>9} {'median':>8} {'GB/s':>7} {'pass GB/s':>9} "
          f"{'/pass':>6}"
          + (f" {'qulacs ms':>9} {'median':>8} {'q GB/s':>7} {'q /pass':>7} {'ours/qulacs':>11}" if peer else "")
          + "  load")
    for n in sizes:
        if not fits(n, 2.2 if peer else 1.2):
            print(f"{n:>6} skipped: a state needs {16 * 2**n / GiB:.1f} GiB, "
                  f"{mem_available() / GiB:.1f} GiB free")
            continue
        nbytes = 16 * 2**n
        cp = MemPass(min(2**n, 2**26), threads)  # beyond 1 GiB the rate no longer changes
        pass_rate = cp.rate(max(3, reps))
        cp.close()
        kinds = gate_kinds(n)
        ours_t, peer_t = {}, {}
        sv = on_huge_pages(lambda: StateVector(n), nbytes, n)
        if peer:
            from qulacs import QuantumState

            st = QuantumState(n)
            st.set_zero_state()
        # Both contenders in turn, gate kind by gate kind, so that both see the same load.
        for name, (qs, mk, mk_peer) in kinds.items():
            ours_t[name] = GateTimes([mk(q) for q in qs], sv.evolve, reps)
            if peer:
                peer_t[name] = GateTimes([mk_peer(q) for q in qs], lambda g: g.update_quantum_state(st), reps)
        del sv
        if peer:
            del st
        for name, (qs, _, _) in kinds.items():
            moved = [moved_bytes(n, name, q) for q in qs]
            g = ours_t[name]
            t, rate = g.mean(g.best), g.rate(moved, g.best)
            line = (f"{n:>6} {name:>8} {sum(moved) / len(moved) / (2 * nbytes):>5.2f} {t * 1e3:>9.2f} "
                    f"{g.mean(g.median) * 1e3:>8.2f} {rate:>7.1f} {pass_rate:>9.1f} {rate / pass_rate:>6.2f}")
            if peer:
                p = peer_t[name]
                pt, prate = p.mean(p.best), p.rate(moved, p.best)
                line += (f" {pt * 1e3:>9.2f} {p.mean(p.median) * 1e3:>8.2f} {prate:>7.1f} {prate / pass_rate:>7.2f} "
                         f"{t / pt:>11.3f}")
            print(line + f"  {os.getloadavg()[0]:.1f}", flush=True)



def targets_of(n, every):
    """Target qubits of the per-target table: every qubit, or those where a gate's pairs lie up
    to 16 KiB apart (qubits 0-10: inside a line, across lines of one page, 4 KiB apart), the
    middle one, a few above and the top three."""
    if every:
        return list(range(n))
    return sorted({q for q in (*range(11), 12, n // 2, 16, 20, n - 3, n - 2, n - 1) if 0 <= q < n})


def _cell(v):
    return f"{v:7.2f}" if v < 10 else f"{v:7.1f}" if v < 1e4 else f"{v:7.0f}"


def per_target_gates(sizes, threads, reps, every):
    """Each gate kind on each target qubit in turn (two-qubit kinds: target t, control
    (t + n/2) mod n), beside qulacs when installed; per kind the slowest target over the middle
    one and the rate over all targets against the memory pass."""
    from veltrix3.quantum_info import StateVector

    peer = have("qulacs")
    for n in sizes:
        if not fits(n, 2.2 if peer else 1.2):
            print(f"\nper target qubit, {n} qubits: skipped, a state needs {16 * 2**n / GiB:.1f} GiB, "
                  f"{mem_available() / GiB:.1f} GiB free")
            continue
        cp = MemPass(min(2**n, 2**26), threads)
        pass_rate = cp.rate(max(3, reps))
        cp.close()
        ts = targets_of(n, every)
        mid = n // 2
        print(f"\none gate per target qubit ({threads} thread(s)), {n} qubits: ms per gate, best of {reps}; "
              f"two-qubit kinds on target t with control (t + {n // 2}) mod {n}"
              + (", ours then qulacs and ours/qulacs" if peer else "")
              + f"; worst/mid: the slowest target's time over target {mid}'s (goal 1.5 at most); /pass: "
              f"the bytes the gates must move over all targets over their summed time, against a "
              f"memory pass of {pass_rate:.1f} GB/s (goal 0.8); for ours/qulacs the largest ratio "
              f"({load()})", flush=True)
        print(f"{'target':>10}" + "".join(f"{q:>7}" for q in ts) + f"  {'worst/mid':>9} {'at':>3} {'/pass':>6}")
        sv = StateVector(n)
        if peer:
            from qulacs import QuantumState

            st = QuantumState(n)
            st.set_zero_state()
        for name, (qs, mk, mk_peer) in gate_kinds(n).items():
            pairs = len(qs[0]) == 2
            tuples = [((t + n // 2) % n, t) if pairs else (t,) for t in ts]
            moved = [moved_bytes(n, name, q) for q in tuples]
            ours = [mk(q) for q in tuples]
            theirs = [mk_peer(q) for q in tuples] if peer else []
            times = {"ours": [[] for _ in tuples], "qulacs": [[] for _ in tuples]}
            # Both contenders in turn, round by round, so that both see the same load.
            for _ in range(reps):
                for j, g in enumerate(ours):
                    t = time.perf_counter()
                    sv.evolve(g)
                    times["ours"][j].append(time.perf_counter() - t)
                for j, g in enumerate(theirs):
                    t = time.perf_counter()
                    g.update_quantum_state(st)
                    times["qulacs"][j].append(time.perf_counter() - t)
            best = {who: [min(t) for t in v] for who, v in times.items() if v[0]}
            m = ts.index(mid)
            for who, b in best.items():
                worst = max(range(len(ts)), key=lambda j: b[j])
                rate = sum(moved) / sum(b) / 1e9
                label = name if who == "ours" else "qulacs"
                print(f"{label:>10}" + "".join(_cell(x * 1e3) for x in b)
                      + f"  {b[worst] / b[m]:>9.2f} {ts[worst]:>3} {rate / pass_rate:>6.2f}")
            if peer:
                r = [o / q for o, q in zip(best["ours"], best["qulacs"])]
                worst = max(range(len(ts)), key=lambda j: r[j])
                print(f"{'ours/q':>10}" + "".join(f"{x:>7.2f}" for x in r)
                      + f"  {r[worst]:>9.2f} {ts[worst]:>3}", flush=True)
            else:
                sys.stdout.flush()
        del sv
        if peer:
            del st
        print(f"{'':>10} load {os.getloadavg()[0]:.1f}", flush=True)


WALK_LINE = re.compile(r"single gates on (\d+) qubits, ([a-z0-9 ]+): walk (\w+) \((.*)\)")
SETTINGS_LINE = re.compile(r"VX_SIM_THRESHOLDS: parallel_min=.* stream_qubits=(\d+) measure_qubits=(\d+)")
TIMED = "bench_sdk: timing starts"  # written to stderr by a walk probe once its untimed round is done


def walk_gates(n):
    """The eight whole gates a walk probe times, with their names."""
    from veltrix3.core import CNOT, CZ, H, SWAP, X, Z

    m = min(13, n // 2)
    gates = [("X(0)", X(0)), (f"X({m})", X(m)), (f"X({n - 1})", X(n - 1)), (f"H({m})", H(m)),
             (f"Z({n - 1})", Z(n - 1)), (f"CNOT({n - 1},0)", CNOT(n - 1, 0)),
             (f"CZ({n - 2},{n - 1})", CZ(n - 2, n - 1)), (f"SWAP(0,{m})", SWAP(0, m))]
    return gates


def walk_probe(n, reps):
    """A worker of its own: one untimed round of the eight gates (in which the walk for n qubits
    is decided), then `reps` timed rounds; writes the seconds of each to stdout."""
    from veltrix3.quantum_info import StateVector

    sv = StateVector(n)
    gates = [g for _, g in walk_gates(n)]
    for g in gates:
        sv.evolve(g)
    print(TIMED, file=sys.stderr, flush=True)
    rounds = []
    for _ in range(reps):
        t = time.perf_counter()
        for g in gates:
            sv.evolve(g)
        rounds.append(time.perf_counter() - t)
    print(" ".join(map(repr, rounds)), flush=True)


def walk_decisions(n, threads, procs, reps):
    """`procs` fresh processes of each setting in turn, the default then plain and streaming
    walks forced: per process the walk it took for single gates on n qubits and the time of the
    eight gates; whether every default process came within 10% of the faster forced walk."""
    given = os.environ.get("VX_SIM_THRESHOLDS", "")
    # Items apply in order: a later stream_qubits overrides one given.
    settings = {"default": given, "plain": ",".join(filter(None, (given, "stream_qubits=41"))),
                "streaming": ",".join(filter(None, (given, f"stream_qubits={n}")))}
    print(f"\nwalk of single gates at {n} qubits ({threads} thread(s)): {procs} fresh process(es) per "
          f"setting, taking turns; 'default' with VX_SIM_THRESHOLDS as given ({given or 'empty'}), "
          f"the others with stream_qubits=41 (plain) or ={n} (streaming) added; each times "
          f"{' '.join(name for name, _ in walk_gates(n))} after one untimed round of them, best of "
          f"{reps} rounds and median; 'decision': the process's last line for {n} qubits on stderr "
          f"before its timed rounds ({load()})", flush=True)
    print(f"{'process':>7} {'setting':>9} {'walk':>9} {'ms best':>8} {'median':>8}  decision")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--walk-probe", str(n), "--reps", str(reps)]
    best = {s: [] for s in settings}
    took = []  # the walk of each default process
    for i in range(1, procs + 1):
        for setting, value in settings.items():
            r = subprocess.run(cmd, env=dict(env, VX_SIM_THRESHOLDS=value), capture_output=True, text=True,
                               check=False)
            lines = r.stderr.splitlines()
            before = lines[:lines.index(TIMED)] if TIMED in lines else lines
            after = lines[len(before) + 1:]
            said = [m for m in map(WALK_LINE.search, before) if m and int(m.group(1)) == n]
            late = [m for m in map(WALK_LINE.search, after) if m and int(m.group(1)) == n]
            if said:  # each kind of kernel's last line: the walk column is that of pairs
                last = {m.group(2): (m.group(3), m.group(4)) for m in said}
                walk = last.get("pairs", next(iter(last.values())))[0]
                why = "; ".join(f"{kind}: {w} ({because})" for kind, (w, because) in last.items())
            else:  # below the measured sizes no line is written: the settings line says why
                found = [m for m in map(SETTINGS_LINE.search, before) if m]
                if found:
                    stream, measure = int(found[-1].group(1)), int(found[-1].group(2))
                    walk = "streaming" if 0 < stream <= n else "plain"
                    why = (f"stream_qubits={stream}" if stream else
                           f"not measured below measure_qubits={measure}")
                else:
                    walk, why = "?", "no line for this size"
            if late:
                why += (f"; {len(late)} more line(s) while timed, the last: {late[-1].group(2)} {late[-1].group(3)} "
                        f"({late[-1].group(4)})")
            try:
                ts = [float(x) for x in r.stdout.split()]
            except ValueError:
                ts = []
            if r.returncode != 0 or not ts:
                print(f"{i:>7} {setting:>9} failed (exit {r.returncode}): {r.stderr.strip()[-500:]}", flush=True)
                continue
            b, med = best_median(ts)
            best[setting].append((i, b))
            if setting == "default":
                took.append(walk)
            print(f"{i:>7} {setting:>9} {walk:>9} {b * 1e3:>8.1f} {med * 1e3:>8.1f}  {why}", flush=True)
    if not (best["default"] and best["plain"] and best["streaming"]):
        return
    forced = {w: statistics.median(b for _, b in best[w]) for w in ("plain", "streaming")}
    fast = min(forced, key=forced.get)
    slow = [(i, b) for i, b in best["default"] if b > 1.1 * forced[fast]]
    verdict = ("every default process came within 10% of it" if not slow else
               f"{len(slow)} of {len(best['default'])} default processes did not: "
               + ", ".join(f"process {i} {b * 1e3:.1f} ms ({b / forced[fast]:.2f}x)" for i, b in slow))
    print(f"faster forced walk: {fast} ({forced[fast] * 1e3:.1f} ms, the median of its processes' best; "
          f"{'streaming' if fast == 'plain' else 'plain'} {max(forced.values()) * 1e3:.1f} ms); {verdict}; "
          f"{took.count(fast)} of {len(took)} default processes took it ({load()})", flush=True)

OPTION_LINE = re.compile(r"VX_SIM_THRESHOLDS: (gaps|blocks|dense phase) on (\d+) qubits, qubit (\d+): (taken|not taken)")
OPTION_SETTINGS = {"on": "near_pairs=5:9,far_pairs=24,dense_phase=9", "off": "near_pairs=0:0,far_pairs=41,dense_phase=1"}


def option_gates(n):
    """Gates that meet each option, with the option and qubit whose contest decides them."""
    from veltrix3.core import CNOT, CZ, SWAP, H, X, Z

    top = n - 1
    gates = [(f"X({q})", X(q), "blocks", q) for q in (5, 7, 8, 9, top - 1, top)]
    gates += [("H(5)", H(5), "blocks", 5), (f"CNOT({top - 6},5)", CNOT(top - 6, 5), "blocks", 5),
              ("CNOT(6,8)", CNOT(6, 8), "blocks", 8), (f"SWAP(6,{top})", SWAP(6, top), "blocks", top)]
    gates += [(f"CNOT({c},16)", CNOT(c, 16), "gaps", c) for c in (2, 3, 4, 5)]
    gates += [(f"Z({q})", Z(q), "dense phase", q) for q in range(2, 10)]
    gates += [(f"CZ({top - 6},{q})", CZ(top - 6, q), "dense phase", q) for q in (8, 9)]
    return gates


def option_probe(n, reps):
    """A worker of its own: four untimed rounds of the option gates (in which their contests are
    decided), then the best of `reps` timed runs of each; writes the seconds of each to stdout."""
    from veltrix3.quantum_info import StateVector

    sv = StateVector(n)
    gates = [g for _, g, _, _ in option_gates(n)]
    for _ in range(4):
        for g in gates:
            sv.evolve(g)
    print(TIMED, file=sys.stderr, flush=True)
    best = [min(timings(lambda: sv.evolve(g), reps)) for g in gates]
    print(" ".join(map(repr, best)), flush=True)


def option_decisions(n, threads, procs, reps):
    """`procs` fresh processes of each setting in turn: the default, every option forced on (in
    its range as shipped) and every option off; per gate the median of the processes' best,
    the default over the faster forced setting, and what the default processes decided."""
    given = os.environ.get("VX_SIM_THRESHOLDS", "")
    # follow_load=1 changes nothing but sets the variable, so that the default processes report.
    settings = {"default": given or "follow_load=1",
                **{k: ",".join(filter(None, (given, v))) for k, v in OPTION_SETTINGS.items()}}
    print(f"\noptions of single gates at {n} qubits ({threads} thread(s)): {procs} fresh process(es) per setting, "
          f"taking turns; 'on' adds {OPTION_SETTINGS['on']}, 'off' {OPTION_SETTINGS['off']}; each gate timed alone "
          f"after four untimed rounds, best of {reps}; ms, the median over processes ({load()})", flush=True)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--option-probe", str(n), "--reps", str(reps)]
    gates = option_gates(n)
    times = {s: [] for s in settings}
    decided = {}  # (option, qubit): the default processes' choices
    for _ in range(procs):
        for setting, value in settings.items():
            r = subprocess.run(cmd, env=dict(env, VX_SIM_THRESHOLDS=value), capture_output=True, text=True,
                               check=False)
            try:
                times[setting].append([float(x) for x in r.stdout.split()])
            except ValueError:
                print(f"{setting}: failed (exit {r.returncode}): {r.stderr.strip()[-500:]}", flush=True)
                continue
            if setting == "default":
                lines = r.stderr.splitlines()
                last = {}
                for m in map(OPTION_LINE.search, lines[:lines.index(TIMED)] if TIMED in lines else lines):
                    if m and int(m[2]) == n:
                        last[(m[1], int(m[3]))] = m[4]
                for key, how in last.items():
                    decided.setdefault(key, []).append(how)
    if not all(times.values()):
        return
    print(f"{'gate':>14} {'option':>18} {'default':>8} {'on':>8} {'off':>8} {'def/best':>8}  default took")
    worst = 1.0
    for j, (name, _, option, q) in enumerate(gates):
        med = {s: statistics.median(t[j] for t in times[s]) * 1e3 for s in settings}
        ratio = med["default"] / min(med["on"], med["off"])
        worst = max(worst, ratio)
        took = decided.get((option, q), [])
        said = ", ".join(f"{took.count(h)} {h}" for h in ("taken", "not taken") if took.count(h)) or "no line"
        print(f"{name:>14} {option + ' ' + str(q):>18} {med['default']:>8.1f} {med['on']:>8.1f} {med['off']:>8.1f} "
              f"{ratio:>8.2f}  {said}", flush=True)
    print(f"worst default over the faster forced setting: {worst:.2f}x ({load()})", flush=True)


def circuit_gates(sizes, threads, reps=20):
    """Gates inside one circuit: the simulator blocks runs of low-qubit gates in cache and
    fuses diagonal ones, so the rate here is an effective one (the bytes the gates would move
    one by one, counted as for single gates, over their time) and may exceed the memory pass's rate.
    Each row times its whole circuit: the diagonal rows are runs of consecutive diagonal gates,
    which the simulator applies in one pass over the amplitudes where the qubits every gate of
    the run needs set are 1 (the whole state for Z and CR on changing qubits, half of it for CR
    onto one shared target). No other gate is put between them to keep them apart: the lowering
    fuses single-qubit gates on a qubit across the diagonal ones and blocks low-qubit gates in
    cache, so such a gate's time alone is not what it costs inside the circuit, and taking it
    off would misstate the diagonal gates' own."""
    from veltrix3.core import CNOT, CR, H, QCircuit, RX, U1, Z
    from veltrix3.quantum_info import StateVector

    print(f"\ngates inside a circuit of {reps} ({threads} thread(s)): effective rate, blocked in cache "
          f"and fused where possible (not a memory rate); times best and median, the rate from the best")
    print(f"{'qubits':>6} {'gate':>16} {'ms/gate':>9} {'median':>8} {'eff GB/s':>8} {'pass GB/s':>9} {'ratio':>6}"
          f"  load")
    # name -> per step r, (gate, kind, qubits) triples
    cases = {
        "H": lambda n, r: [(H((r * 7 + 3) % n), "H", ((r * 7 + 3) % n,))],
        "RX": lambda n, r: [(RX((r * 7 + 3) % n, 0.3), "RX", ((r * 7 + 3) % n,))],
        "CNOT": lambda n, r: [(CNOT((r + 1) % n, r % n), "CNOT", ((r + 1) % n, r % n))],
        "RX ctrl x2": lambda n, r: [(RX(r % n, 0.3).control([(r + 1) % n, (r + 2) % n]), "RX ctrl x2",
                                     ((r + 1) % n, (r + 2) % n, r % n))],
        "Z run": lambda n, r: [(Z(r % n), "Z", (r % n,))],
        "CR run": lambda n, r: [(CR((r + 3) % n, r % n, 0.2), "CR", ((r + 3) % n, r % n))],
        "CR run 1 target": lambda n, r: [(CR(r % (n - 1), n - 1, 0.2), "CR", (r % (n - 1), n - 1))],
        "U1 x8 fused": lambda n, r: [(U1((r + j) % n, 0.1 * (j + 1)), "U1", ((r + j) % n,)) for j in range(8)],
    }
    for n in sizes:
        if not fits(n, 1.2):
            print(f"{n:>6} skipped: not enough free memory")
            continue
        cp = MemPass(min(2**n, 2**26), threads)
        pass_rate = cp.rate(3)
        cp.close()
        sv = StateVector(n)
        repeat = 3 if n >= 26 else 5
        for name, make in cases.items():
            c = QCircuit()
            moved = 0.0
            for r in range(reps):
                for g, kind, qs in make(n, r):
                    c << g
                    moved += moved_bytes(n, kind, qs)
            ts = [t / reps for t in timings(lambda: sv.evolve(c), repeat)]
            t, med = best_median(ts)
            rate = moved / reps / t / 1e9
            print(f"{n:>6} {name:>16} {t * 1e3:>9.3f} {med * 1e3:>8.3f} {rate:>8.1f} {pass_rate:>9.1f} "
                  f"{rate / pass_rate:>6.2f}  {os.getloadavg()[0]:.1f}", flush=True)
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

    sim, sim_med = best_median(timings(lambda: m.run(exact, 1), repeat))
    peer = None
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
    to, tq = [], []
    for _ in range(repeat):
        to += timings(ours, 1)
        if peer:
            tq += timings(peer, 1)
    t, med = best_median(to)
    line = (f"\nsampling {shots} shots from a uniform {n}-qubit state ({threads} thread(s)), counts read, "
            f"best of {repeat} and median: {t * 1e3:.2f} ms, {med * 1e3:.2f} ms (of which simulation "
            f"{sim * 1e3:.2f} ms, {sim_med * 1e3:.2f} ms)")
    if peer:
        q, q_med = best_median(tq)
        line += f"; qulacs {q * 1e3:.2f} ms, {q_med * 1e3:.2f} ms; ours/qulacs {t / q:.3f}, medians {med / q_med:.3f}"
    print(line + f" ({load()})", flush=True)


def worker(args):
    sizes = [n for n in (args.sizes or SIZES) if n <= args.max_qubits]
    parts = set(args.parts.split(","))
    if args.overhead and "overhead" in parts:
        per_run_overhead()
    if "single" in parts:
        single_gates(sizes, args.nthreads, args.reps)
        per_target_gates(sizes, args.nthreads, args.reps, args.all_targets)
    if "circuit" in parts:
        circuit_gates([n for n in sizes if n <= 26], args.nthreads)
    if "sampling" in parts:
        sampling(args.nthreads)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max-qubits", type=int, default=26,
                    help="largest state (28 = 4 GiB, run only when asked and when free memory allows)")
    ap.add_argument("--threads", default="1,all",
                    help="comma list of thread counts; 'all' = every core this process may use")
    ap.add_argument("--reps", type=int, default=3, help="repetitions per single gate (the best is kept)")
    ap.add_argument("--sizes", type=int, nargs="+", help=f"state sizes (default {SIZES}, up to --max-qubits)")
    ap.add_argument("--parts", default="overhead,single,circuit,sampling",
                    help="comma list of the sections to run")
    ap.add_argument("--all-targets", action="store_true",
                    help="single part: the per-target table on every qubit, not a chosen few")
    ap.add_argument("--walk-procs", type=int, default=5,
                    help="single part: fresh processes per walk setting at the largest size (0: none)")
    ap.add_argument("--option-procs", type=int, default=3,
                    help="single part: fresh processes per option setting at the largest size (0: none)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--option-probe", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--walk-probe", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--nthreads", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--overhead", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    if args.walk_probe:
        walk_probe(args.walk_probe, args.reps)
        return
    if args.option_probe:
        option_probe(args.option_probe, args.reps)
        return
    cores = usable_cores()
    sizes = [n for n in (args.sizes or SIZES) if n <= args.max_qubits]
    caches = cache_sizes()
    top = max(caches) if caches else None
    cache = (f"last-level cache (L{top}) {caches[top] / 2**20:.0f} MiB: states of "
             f"{[n for n in SIZES if 16 * 2**n > caches[top]]} qubits exceed it") if top else "cache size not found"
    print(f"cores this process may use: {cores} (of {os.cpu_count()}); {cache}; "
          f"{mem_available() / GiB:.1f} GiB free; {load()}")
    print(f"VX_SIM_THRESHOLDS: {os.environ.get('VX_SIM_THRESHOLDS') or '(defaults: single gates walk as measured)'}")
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
        if args.all_targets:
            cmd.append("--all-targets")
        if j == 0:
            cmd.append("--overhead")
        print(f"\n==== {t} thread(s) ({load()})", flush=True)
        subprocess.run(cmd, env=env, check=False)
        fitting = [n for n in sizes if fits(n, 1.2)]
        if "single" in args.parts.split(",") and args.walk_procs > 0 and fitting:
            walk_decisions(max(fitting), t, args.walk_procs, args.reps)
        if "single" in args.parts.split(",") and args.option_procs > 0 and fitting:
            option_decisions(max(fitting), t, args.option_procs, args.reps)


if __name__ == "__main__":
    main()
