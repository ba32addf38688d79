"""Feature selection: time of a whole get_his_res run (601 loss evaluations, 200 steps).

Run: python bench/bench_featselect.py [repeats]

For n = 6, 10 and 14 features (select n // 2) it prints the best of `repeats` runs (default 3)
of Feature_Selection(Q, u, n // 2).get_his_res(ini), the loss evaluations per second that gives,
and, for comparison, the same training driven through a Python lambda around cal_loss (one
Python call per evaluation instead of the optimiser's direct C++ evaluation).
"""
import sys
import timeit

import numpy as np

from veltrix_alg.ZiZEV import Feature_Selection, PerturboOptimizer


def best_time(fn, repeats):
    return min(timeit.repeat(fn, number=1, repeat=repeats))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"{'n':>3} {'params':>6} {'get_his_res':>12} {'evals/s':>9} {'via lambda':>11}")
    for n in (6, 10, 14):
        rng = np.random.default_rng(n)
        a = rng.random((n, n))
        Q, u = (a + a.T) / 2, rng.random(n)
        ini = rng.random(n // 2 * n) * np.pi
        fs = Feature_Selection(Q, u, n // 2)
        t = best_time(lambda: fs.get_his_res(ini), repeats)

        def through_python():
            np.random.seed(1234)
            PerturboOptimizer(lambda x: fs.cal_loss(x), max_iters=200).optimize(ini)

        tp = best_time(through_python, repeats)
        print(f"{n:>3} {n // 2 * (n - 1):>6} {t * 1e3:>10.1f}ms {601 / t:>9.0f} {tp * 1e3:>9.1f}ms")


if __name__ == "__main__":
    main()
