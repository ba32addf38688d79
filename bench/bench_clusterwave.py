"""Quantum k-means: time of Clusterwave(3).fit on 150 x 2 data (the iris petal features
scaled into [-1, 1]) and the rate of swap-test distances.

Run: python bench/bench_clusterwave.py [fits]
Each fit starts from its own seed (default 10 fits); the distance rate is measured on one call
of k distances (C++ throughout) and, for comparison, on swap tests written with the SDK's
public calls from Python, one program per distance.
"""
import contextlib
import importlib
import io
import sys
import time

import numpy as np
from sklearn.datasets import load_iris
from sklearn.preprocessing import MinMaxScaler

from veltrix3.core import CPUQVM, H, QCircuit, QProg, SWAP, U3, draw_qprog, measure

cw = importlib.import_module("veltrix_alg.QKmeans.Clusterwave")
K = 3


def sdk_distance(t0, p0, t1, p1):
    machine = CPUQVM()
    prog = QProg(3)
    q = prog.qubits()
    c = QCircuit()
    c << H(q[2]) << U3(q[0], t0, p0, 0) << U3(q[1], t1, p1, 0) << SWAP(q[0], q[1]).control(q[2]) << H(q[2])
    prog << c << measure(q[2], q[2])
    draw_qprog(prog)
    machine.run(prog, 1024)
    return machine.result().get_prob_dict([q[2]]).get("1", 0)


def main():
    fits = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    data = MinMaxScaler(feature_range=(-1, 1)).fit_transform(load_iris().data[:, 2:4])
    n = len(data)

    # Distance rate of the C++ kernel: one call, many centres.
    rng = np.random.default_rng(0)
    centres = rng.uniform(-1, 1, (20000, 2))
    t0 = time.perf_counter()
    cw._point_centroid_distances(data[0], centres, len(centres))
    cpp_rate = len(centres) / (time.perf_counter() - t0)

    # The same swap test built and run through the SDK from Python.
    angles = (rng.uniform(-1, 1, (2000, 4)) + 1) * np.pi / 2
    t0 = time.perf_counter()
    for a in angles:
        sdk_distance(*a)
    py_rate = len(angles) / (time.perf_counter() - t0)

    times = []
    printed = io.StringIO()  # the redraw lines, counted rather than shown
    for seed in range(fits):
        np.random.seed(seed)
        with contextlib.redirect_stdout(printed):
            t0 = time.perf_counter()
            cw.Clusterwave(K).fit(data)
            times.append(time.perf_counter() - t0)
    times = np.array(times)
    per_iteration = n * K / cpp_rate

    print(f"fit, {n} x 2 data, K = {K}, {fits} seeds: median {np.median(times) * 1e3:.1f} ms, "
          f"min {times.min() * 1e3:.1f} ms, max {times.max() * 1e3:.1f} ms; "
          f"{printed.getvalue().count(chr(10))} redraw(s) in all")
    print(f"one iteration's {n * K} distances: {per_iteration * 1e3:.2f} ms "
          f"(median fit = about {np.median(times) / per_iteration:.1f} iterations' worth)")
    print(f"swap-test distances per second: {cpp_rate:,.0f} in C++ (one call), "
          f"{py_rate:,.0f} through the SDK from Python ({cpp_rate / py_rate:.1f}x)")


if __name__ == "__main__":
    main()
