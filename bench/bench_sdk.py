"""Simulator figures: per-run overhead, time per gate kind on large states beside a plain
memory copy of the same array, and sampling time.

    python bench/bench_sdk.py [--max-qubits 24]
"""
import argparse
import math
import os
import time

import numpy as np

from veltrix3.core import CNOT, CPUQVM, CR, H, QCircuit, QProg, RX, RZ, U1, U2, X, Z, measure


def best_of(fn, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def feature_map(a):
    c = QCircuit()
    for _ in range(2):
        for q in (0, 1):
            c << U2(q, 0, math.pi) << U1(q, 2 * a[q])
        c << CNOT(0, 1) << U1(1, 2 * (math.pi - a[0]) * (math.pi - a[1])) << CNOT(0, 1)
    return c


def kernel_circuit(x, y):
    """The 2-qubit, 26-gate circuit a kernel module runs once per pair of samples."""
    c = QCircuit()
    c << feature_map(x) << feature_map(y).dagger()
    return c


def per_run_overhead(runs=20000):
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
          f"{t / runs * 1e6:.2f} us/run")

    c = kernel_circuit(pts[0][0], pts[0][1])
    prog = QProg()
    prog << c << measure([0, 1], [0, 1])

    def run_only():
        for _ in range(runs):
            m.run(prog, 1024)

    t = best_of(run_only, 3)
    print(f"  of which run() alone: {t / runs * 1e6:.2f} us/run")


def gate_rates(sizes, reps=20):
    print(f"\ntime per gate ({os.cpu_count()} cores) beside a plain numpy copy of the same array "
          f"(read + write counted for both)")
    print(f"{'qubits':>6} {'gate':>16} {'ms/gate':>9} {'GB/s':>7} {'copy GB/s':>9} {'ratio':>6}")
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
        nbytes = 16 * 2 ** n
        arr = np.ones(2 ** n, dtype=complex)
        dst = np.empty_like(arr)
        t_copy = best_of(lambda: np.copyto(dst, arr), 5)
        copy_rate = 2 * nbytes / t_copy / 1e9
        m = CPUQVM()
        empty = QProg(n)
        h_only = QProg(n)
        for r in range(reps):
            h_only << H(0)
        t_empty = best_of(lambda: m.run(empty, 1), 5)
        t_h = (best_of(lambda: m.run(h_only, 1), 5) - t_empty) / reps
        for name, make in cases.items():
            prog = QProg(n)
            breakers = 0
            for r in range(reps):
                for g in make(n, r):
                    prog << g
                    breakers += g.name == "H" and name != "H"
            t_all = best_of(lambda: m.run(prog, 1), 5)
            # Diagonal gates alone would be fused; H(0) between them keeps them apart, and its
            # own time is taken off.
            t = (t_all - t_empty - breakers * t_h) / reps
            rate = 2 * nbytes / max(t, 1e-9) / 1e9
            print(f"{n:>6} {name:>16} {t * 1e3:>9.2f} {rate:>7.1f} {copy_rate:>9.1f} {rate / copy_rate:>6.2f}")


def sampling(n=20, shots=8192):
    c = QCircuit()
    for q in range(n):
        c << H(q)
    prog = QProg()
    prog << c << measure(list(range(n)), list(range(n)))
    m = CPUQVM()
    exact = QProg()
    exact << c
    t_sim = best_of(lambda: m.run(exact, 1), 3)
    t = best_of(lambda: m.run(prog, shots), 3)
    print(f"\nsampling {shots} shots from a {n}-qubit state: {t * 1e3:.2f} ms "
          f"(of which simulation {t_sim * 1e3:.2f} ms)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-qubits", type=int, default=24)
    args = ap.parse_args()
    per_run_overhead()
    gate_rates([n for n in (20, 22, 24) if n <= args.max_qubits])
    sampling()
