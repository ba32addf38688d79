"""Gate counts and build times of the comparator circuits at 8, 16, 32 and 64 qubits per register.

Run: python bench/bench_ordlet.py [repeats]
Build time is the best of `repeats` calls (default 20); nothing is simulated.
"""

import sys
import time

import veltrix_alg.Ordlet as O

SIZES = (8, 16, 32, 64)


def builders(n):
    a = list(range(n))
    b = list(range(n, 2 * n))
    c = list(range(2 * n, 3 * n))
    value = (2 ** n) // 3  # alternating bits: both link kinds appear
    return {
        "int_comparator (geq, reuse)": lambda: O.int_comparator(value, a, b, "geq", True),
        "int_comparator (eq, reuse)": lambda: O.int_comparator(value, a, b, "eq", True),
        "interpolation_comparator (g, reuse)": lambda: O.interpolation_comparator(value + 0.25, a, b, "g", True),
        "qubit_comparator (geq)": lambda: O.qubit_comparator(a, b, c, "geq"),
        "qft_comparator (geq)": lambda: O.qft_comparator(value, a, [n], "geq"),
        "qft_qubit_comparator (geq)": lambda: O.qft_qubit_comparator(a, b, [2 * n], "geq"),
    }


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    names = list(builders(SIZES[0]))
    width = max(map(len, names))
    print(f"{'comparator':<{width}}  {'qubits':>6}  {'gates':>7}  {'build':>10}")
    for name in names:
        for n in SIZES:
            fn = builders(n)[name]
            gates = len(fn())
            t = best_time(fn, repeats)
            print(f"{name:<{width}}  {n:>6}  {gates:>7}  {t * 1e6:>8.1f} us")


if __name__ == "__main__":
    main()
