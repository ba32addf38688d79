"""Dicke-state preparation: gate count, depth and build time, against the published O(k n) count.

Run: python bench/bench_qaoa_blocks.py [repeats]

For n = 16, 32, 64 and k = n/4, n/2 it prints, for prepare_dicke_state(range(n), k):
  * ops / depth: operations (barrier excluded) and circuit depth with compress=True;
  * CNOT-eq: two-qubit cost, every gate costed at the usual CNOT count of its decomposition
    (CNOT 1, controlled RY 2, doubly controlled RY 4, TOFFOLI 6, controlled SWAP 8);
  * raw compress=False gate mix (CNOT / TOFFOLI / controlled SWAP);
  * SCS ref: the deterministic split-and-cyclic-shift construction of Baertschi and Eidenbenz
    (2019): n-1 two-qubit blocks (CNOT, controlled RY, CNOT) and (n-k)(k-1) + (k-1)(k-2)/2
    three-qubit blocks (CNOT, doubly controlled RY, CNOT), costed with the same weights;
  * build time, best of `repeats` calls (default 20).
Then the time to simulate the state for n = 20 with veltrix3.quantum_info.StateVector, and the
largest amplitude error against the exact Dicke state.
"""

import math
import sys
import time

import numpy as np

from veltrix3.quantum_info import StateVector
from veltrix_alg.QAOA.weightprep import prepare_dicke_state


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def depth(circ):
    front = {}
    for name, qubits, controls, _ in circ.ops():
        if name == "BARRIER":
            continue
        wires = list(qubits) + list(controls)
        level = max(front.get(q, 0) for q in wires) + 1
        for q in wires:
            front[q] = level
    return max(front.values(), default=0)


def cnot_cost(circ):
    cost = 0
    for name, qubits, controls, _ in circ.ops():
        if name == "CNOT":
            cost += 1 + 5 * len(controls)
        elif name == "TOFFOLI":
            cost += 6
        elif name == "RY":
            cost += {0: 0, 1: 2, 2: 4}[len(controls)]
        elif name == "SWAP":
            cost += 3 if not controls else 8
    return cost


def gate_mix(circ):
    ops = circ.ops()
    cnot = sum(name == "CNOT" and not c for name, _, c, _ in ops)
    toffoli = sum(name == "TOFFOLI" for name, *_ in ops)
    cswap = sum(name == "SWAP" and bool(c) for name, _, c, _ in ops)
    return f"{cnot}/{toffoli}/{cswap}"


def scs_reference(n, k):
    two = n - 1
    three = (n - k) * (k - 1) + (k - 1) * (k - 2) // 2
    return 4 * two + 6 * three


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"{'n':>3} {'k':>3} {'ops':>6} {'depth':>6} {'CNOT-eq':>8} {'SCS ref':>8} "
          f"{'CNOT/TOF/CSWAP (compress=False)':>32} {'build':>11}")
    for n in (16, 32, 64):
        for k in (n // 4, n // 2):
            q = list(range(n))
            circ = prepare_dicke_state(q, k)
            plain = prepare_dicke_state(q, k, compress=False)
            ops = sum(name != "BARRIER" for name, *_ in circ.ops())
            t = best_time(lambda: prepare_dicke_state(q, k), repeats)
            print(f"{n:>3} {k:>3} {ops:>6} {depth(circ):>6} {cnot_cost(circ):>8} {scs_reference(n, k):>8} "
                  f"{gate_mix(plain):>32} {t * 1e6:>8.1f} us")

    n = 20
    print(f"\nsimulation of D({n}, k) with StateVector ({2 ** n} amplitudes), best of 5:")
    for k in (n // 4, n // 2):
        circ = prepare_dicke_state(list(range(n)), k)
        t = best_time(lambda: StateVector(n).evolve(circ), 5)
        amp = StateVector(n).evolve(circ).ndarray()
        weights = np.array([bin(i).count("1") for i in range(2 ** n)])
        exact = np.where(weights == k, 1 / math.sqrt(math.comb(n, k)), 0.0)
        print(f"  k = {k:>2}: {len(circ):>5} ops, {t * 1e3:8.1f} ms, max |error| {np.max(np.abs(amp - exact)):.1e}")


if __name__ == "__main__":
    main()
