"""Grover adaptive search and QAOA on random integer QUBOs of 6, 8, 10 and 12 variables.

For each size, `--trials` random forms (upper-triangular couplings and linear terms drawn
from -4..4, constant 0) are solved by both solvers and by traversal. Printed per solver: the
mean wall time of one run, the mean number of searches per adaptive-search run (one
measurement each) and the success rate against traversal (adaptive search: the minimum
found; QAOA: the most probable key is a minimiser), and for QAOA the mean probability of
the minimisers.

    python bench/bench_binquad.py [--sizes 6 8 10 12] [--trials 5] [--layer 3] [--seed 0]
"""
import argparse
import contextlib
import io
import time

import numpy as np

from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary


class SearchCounter(io.TextIOBase):
    """Stands in for stdout during a run: counts the "======searching" lines, one per search."""

    def __init__(self):
        self.searches = 0

    def write(self, text):
        self.searches += text.count("======searching")
        return len(text)


def random_problem(rng, n):
    return {"quadratic": np.triu(rng.integers(-4, 5, size=(n, n)), 1).astype(float),
            "linear": rng.integers(-4, 5, size=n).astype(float), "constant": 0.0}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[6, 8, 10, 12])
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--layer", type=int, default=3)
    ap.add_argument("--continue-times", type=int, default=10)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    np.random.seed(args.seed)
    print(f"{'n':>3} {'solver':>6} {'time/run [s]':>13} {'searches':>9} {'success':>8} "
          f"{'p(min)':>7}")
    for n in args.sizes:
        gas_t, gas_s, gas_ok, qaoa_t, qaoa_ok, qaoa_p = [], [], 0, [], 0, []
        for _ in range(args.trials):
            problem = random_problem(rng, n)
            best_xs, best = QuadraticBinary(problem).binquadbytraversal()
            keys = {"".join(map(str, x)) for x in best_xs}

            # The progress lines count the searches (a subclass overriding a callback
            # would send every search through Python).
            solver = Binquad_GAS_tarnel(problem)
            counter = SearchCounter()
            t0 = time.perf_counter()
            with contextlib.redirect_stdout(counter):
                _, minimum = solver.run(continue_times=args.continue_times, process_show=True)
            gas_t.append(time.perf_counter() - t0)
            gas_s.append(counter.searches)
            gas_ok += minimum == best

            t0 = time.perf_counter()
            probs = Binquad_QAOA(problem).run(layer=args.layer)
            qaoa_t.append(time.perf_counter() - t0)
            qaoa_ok += max(probs, key=probs.get) in keys
            qaoa_p.append(sum(probs[k] for k in keys))
        print(f"{n:>3} {'GAS':>6} {np.mean(gas_t):>13.4f} {np.mean(gas_s):>9.1f} "
              f"{gas_ok / args.trials:>8.2f} {'':>7}")
        print(f"{n:>3} {'QAOA':>6} {np.mean(qaoa_t):>13.4f} {'':>9} "
              f"{qaoa_ok / args.trials:>8.2f} {np.mean(qaoa_p):>7.3f}", flush=True)


if __name__ == "__main__":
    main()
