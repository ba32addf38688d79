"""Times _eigsolve_solver on random symmetric 16 x 16 matrices with 4 ansatz layers (64
parameters, restarts included) and prints each time beside the error against
numpy.linalg.eigvalsh. scipy's BFGS does small dense linear algebra per iteration; on a busy
machine a multi-threaded BLAS can dominate, so the times are also taken with BLAS held to
one thread (threadpoolctl, which scikit-learn brings). Run: python bench/bench_eigsolve.py"""
import contextlib
import statistics
import time

import numpy as np

from veltrix_alg.Eigsolve._eigsolve import _eigsolve_solver

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    threadpool_limits = None


def run(cases, one_thread):
    ctx = threadpool_limits(1) if one_thread and threadpool_limits else contextlib.nullcontext()
    times, errors = [], []
    with ctx:
        for m, para, seed in cases:
            np.random.seed(seed)
            t = time.perf_counter()
            value = _eigsolve_solver(m, para)
            times.append(time.perf_counter() - t)
            errors.append(abs(value - np.linalg.eigvalsh(m)[0]) / max(1.0, np.linalg.norm(m, 2)))
    return times, errors


def main():
    rng = np.random.default_rng(2024)
    cases = []
    for seed in range(10):
        a = rng.normal(size=(16, 16))
        cases.append(((a + a.T) / 2, rng.uniform(0, 2 * np.pi, 64), seed))
    _eigsolve_solver([[1.0]], [0.0, 0.0, 0.0])  # scipy import outside the timing
    for label, one in (("BLAS as configured", False), ("BLAS on one thread", True)):
        times, errors = run(cases, one)
        print(f"16x16, 4 layers, {label}: median {statistics.median(times):.3f} s, "
              f"max {max(times):.3f} s, worst relative error {max(errors):.1e}")


if __name__ == "__main__":
    main()
