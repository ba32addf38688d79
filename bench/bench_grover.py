"""Time of one Grover adaptive search run, and time per search, over 12 and 16 key qubits.

The problem is the simplest one with a known answer: minimise the unsigned value of the
key. The oracle flips the phase of every key below the current threshold with one
multi-controlled Z per set bit of the threshold (the keys that agree with the threshold
above that bit and have 0 there), so it has O(n^2) gates and needs no result qubits.

    python bench/bench_grover.py [--repeat R]
"""
import argparse
import math
import time

import numpy as np

from veltrix3.core import QCircuit, X, Z
from veltrix_alg.Grover import GroverAdaptiveSearch


def below_oracle(n):
    def oracle(qubits, current_min):
        keys = qubits[:n]
        t = min(max(int(math.ceil(current_min)), 0), 2 ** n)
        c = QCircuit()
        if t == 2 ** n:  # every key is below: a global phase
            return c
        for j in range(n):
            if not t >> j & 1:
                continue
            # Keys equal to t on bits above j and 0 on bit j.
            fixed = keys[j:]
            zeros = [keys[j]] + [keys[k] for k in range(j + 1, n) if not t >> k & 1]
            for q in zeros:
                c << X(q)
            c << Z(fixed[0]).control(fixed[1:])
            for q in zeros:
                c << X(q)
        return c
    return oracle


def one_run(n, seed):
    searches = []

    def value(key):
        searches.append(key)
        return int(key, 2)

    np.random.seed(seed)
    gas = GroverAdaptiveSearch(init_value=2 ** n, n_index=n, oracle_circuit=below_oracle(n))
    t0 = time.perf_counter()
    opt, best = gas.run(continue_times=8, n_value_function=lambda t: 0, value_function=value)
    elapsed = time.perf_counter() - t0
    return elapsed, len(searches), best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5, help="runs per size (different seeds)")
    args = ap.parse_args()
    print(f"{'key qubits':>10} {'run [s]':>9} {'searches':>9} {'per search [ms]':>16} {'minimum found':>14}"
          "   (medians over the runs)")
    for n in (12, 16):
        runs = [one_run(n, seed) for seed in range(args.repeat)]
        times = sorted(r[0] for r in runs)
        per_search = sorted(1e3 * r[0] / r[1] for r in runs)
        mid = len(runs) // 2
        print(f"{n:>10} {times[mid]:>9.4f} {np.median([r[1] for r in runs]):>9.0f} "
              f"{per_search[mid]:>16.3f} {np.median([r[2] for r in runs]):>14.0f}")


if __name__ == "__main__":
    main()
