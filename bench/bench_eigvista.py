"""Time of one eigvista call (k = 1): centring, eigenvalues, the chain's 1000-shot warm-up and
8192-shot run, read-out and projection.

Run: python bench/bench_eigvista.py [repeats]
Prints the median and the best of `repeats` calls (default 50) per data set.
"""

import statistics
import sys
import time

import numpy as np
from sklearn.datasets import load_iris

from veltrix_alg.Eigvista import eigvista

DOC = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])


def data_sets():
    rng = np.random.default_rng(0)
    return {
        "documented example (6 x 2)": DOC,
        "iris petals (150 x 2)": load_iris().data[:, 2:4],
        "random (100000 x 2)": rng.normal(size=(100_000, 2)) @ [[2.0, 0.5], [0.0, 1.0]],
    }


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    np.random.seed(0)
    sets = data_sets()
    width = max(map(len, sets))
    print(f"{'data':<{width}}  {'median':>10}  {'best':>10}")
    for name, x in sets.items():
        eigvista(x, 1)  # first call pays the imports
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            eigvista(x, 1)
            times.append(time.perf_counter() - t0)
        print(f"{name:<{width}}  {statistics.median(times) * 1e3:>7.3f} ms  {min(times) * 1e3:>7.3f} ms")


if __name__ == "__main__":
    main()
