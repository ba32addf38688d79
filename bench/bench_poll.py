"""How long the simulator works without looking for a signal (Ctrl-C), at one thread.

Each call runs in a fresh process with OMP_NUM_THREADS=1. A timer on the process's CPU time
(ITIMER_PROF, every millisecond) keeps a signal pending; the Python handler runs at the next
poll that asks Python, and records the thread's CPU time. The longest stretch between two
runs of the handler (or the call's start and end) is the longest the call made a Ctrl-C
wait, in CPU time, so a busy machine does not lengthen it. Polls ask Python every 20 ms of
wall clock at most: stretches below that are not resolved.

    python bench/bench_poll.py [--qubits 26] [--reps 3] [--cases empty-run,gates-run,...] [--every-poll]

--every-poll sets VX_SIGNAL_CHECK_MS=0: every poll asks Python, and the stretches are those
between the polls themselves (what a Ctrl-C waits for beyond the 20 ms between questions).

Prints per call the longest stretch and the call's CPU time (best and worst of the
repetitions, each in its own process). Nothing is asserted: these are measurements.
"""
import argparse
import os
import subprocess
import sys

# name: (setup, call); N is the qubit count. What a call returns is freed after it.
CASES = {
    "empty-run": ("m = CPUQVM(); p = QProg(N)", "m.run(p)"),
    "gates-run": ("m = CPUQVM(); p = QProg(N)\n"
                  "for q in (N - 1, N - 2, N - 3, 0): p << H(q)\n"
                  "p << CNOT(N - 1, 0) << RY(N - 2, 0.3) << CZ(N - 1, N - 3) << RX(N - 1, 0.2)",
                  "m.run(p)"),
    "many-top-gates-run": ("m = CPUQVM(); p = QProg(N)\n"
                           "for j in range(12): p << H(N - 1 - j % 6) << CNOT(N - 1 - j % 6, j % 4)",
                           "m.run(p)"),
    "measured-run": ("m = CPUQVM(); p = QProg(N)\n"
                     "for q in range(N): p << H(q)\n"
                     "p << measure(list(range(N)), list(range(N)))",
                     "m.run(p, 1000)"),
    "measured-some-run": ("m = CPUQVM(); p = QProg(N)\n"
                          "for q in range(N): p << H(q)\n"
                          "p << measure([0, N - 1], [0, 1])",
                          "m.run(p, 1000)"),
    "prob-list-2": ("m = CPUQVM(); p = QProg(N)\n"
                    "for q in range(N): p << RY(q, 0.1 * q)\n"
                    "m.run(p)",
                    "m.result().get_prob_list([N - 1, 0])"),
    "prob-list-all": ("m = CPUQVM(); p = QProg(N)\n"
                      "for q in range(N): p << RY(q, 0.1 * q)\n"
                      "m.run(p)",
                      "m.result().get_prob_list()"),
    "prob-dict-all": ("m = CPUQVM(); p = QProg(N)\n"
                      "for q in range(N): p << RY(q, 0.1 * q)\n"
                      "m.run(p)",
                      "m.result().get_prob_dict()"),
    "counts-many-shots": ("m = CPUQVM(); p = QProg(N)\n"
                          "for q in range(N): p << H(q)\n"
                          "p << measure(list(range(N)), list(range(N)))",
                          "m.run(p, 1 << 21) or m.result().get_counts()"),
    "statevector-new": ("", "StateVector(N)"),
    "statevector-evolve": ("s = StateVector(N); c = QCircuit()\n"
                           "for j in range(12): c << H(N - 1 - j % 6) << CNOT(N - 1 - j % 6, j % 4) << RZ(N - 1, 0.1)",
                           "s.evolve(c)"),
    "statevector-ndarray": ("s = StateVector(N)", "s.ndarray()"),
    "statevector-pickle": ("s = StateVector(N)", "s.__getstate__()"),
    "statevector-copy": ("import copy; s = StateVector(N)", "copy.copy(s)"),
}

CHILD = """
import gc, signal, sys, time
from veltrix3.core import CNOT, CPUQVM, CZ, H, QCircuit, QProg, RX, RY, RZ, measure
from veltrix3.quantum_info import StateVector
N = {n}
{setup}
marks = []
signal.signal(signal.SIGPROF, lambda *_: marks.append(time.thread_time()))
gc.disable()
signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
start = time.thread_time()
out = {call}
end = time.thread_time()
signal.setitimer(signal.ITIMER_PROF, 0)
ts = [start] + [t for t in marks if start <= t <= end] + [end]
print(end - start, max(b - a for a, b in zip(ts, ts[1:])))
"""


def measure_case(n, setup, call, every_poll):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if every_poll:
        env["VX_SIGNAL_CHECK_MS"] = "0"
    code = CHILD.format(n=n, setup=setup, call=call)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    took, gap = map(float, out.stdout.split())
    return took, gap


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qubits", type=int, default=26)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--every-poll", action="store_true")
    args = ap.parse_args()
    asks = "every poll asks" if args.every_poll else "polls ask every 20 ms"
    print(f"{args.qubits} qubits, one thread, {args.reps} processes per call, {asks}; CPU seconds "
          f"(load {os.getloadavg()[0]:.1f})")
    print(f"{'call':22s} {'longest stretch':>22s} {'call':>18s}")
    for name in args.cases.split(","):
        setup, call = CASES[name]
        res = [measure_case(args.qubits, setup, call, args.every_poll) for _ in range(args.reps)]
        gaps, tooks = [g for _, g in res], [t for t, _ in res]
        print(f"{name:22s} {min(gaps):9.3f} - {max(gaps):.3f} s   {min(tooks):7.3f} - {max(tooks):.3f} s")


if __name__ == "__main__":
    main()
