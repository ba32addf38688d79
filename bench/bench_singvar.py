"""Times SVD.Singvar_min at depth 8 on 4 x 4 and 8 x 8 random matrices beside a Python
transcription of the same training loop (the loss built and run through the SDK's Python API
on every evaluation, SLSQP taking its own forward differences). Both start from the same
angles; the script prints the times, their ratio and how far the trained angles and losses
differ. SLSQP's own dense linear algebra runs on BLAS; on a busy machine a multi-threaded BLAS
can dominate the native time, so that time is also taken with BLAS held to one thread
(threadpoolctl, which scikit-learn brings). Run: python bench/bench_singvar.py"""
import contextlib
import time

import numpy as np
from scipy.optimize import minimize

from veltrix3.core import CPUQVM, Encode, QCircuit, QProg, RY, X
from veltrix3.quantum_info import StateVector
from veltrix_alg.Singvar import SVD
from veltrix_alg.plugin import parse_quantum_result_list

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    threadpool_limits = None


class PythonSVD:
    """The training loop of SVD written in Python on the SDK."""

    def __init__(self, matrix, depth, parameter):
        self.matrix = np.array(matrix)
        rows, cols = self.matrix.shape
        self.q0 = int(np.ceil(np.log2(rows)))
        self.q1 = int(np.ceil(np.log2(cols)))
        self.q_matrix = np.pad(self.matrix, ((0, 2 ** self.q0 - rows), (0, 2 ** self.q1 - cols)))
        self.normal_value = np.sum(self.matrix.copy().flatten() ** 2) ** 0.5
        self.iter_depth = depth
        self.parameter = np.array(parameter)

    def cir(self, qlist, para):
        qcir = QCircuit()
        n = len(qlist)
        for i in range(self.iter_depth):
            for j in range(n):
                qcir << RY(qlist[j], para[j + n * i])
            for j in range(n - 1):
                qcir << X(qlist[j + 1]).control(qlist[j])
        return qcir

    def loss(self, ls, return_type=True):
        q0, q1, d = self.q0, self.q1, self.iter_depth
        qvm = CPUQVM()
        prog = QProg(q0 + q1)
        qvec0 = prog.qubits()[:q0]
        qvec1 = prog.qubits()[q0:]
        qcir = QCircuit()
        encode = Encode()
        encode.amplitude_encode(qvec1 + qvec0, self.q_matrix.flatten() / self.normal_value)
        qcir << encode.get_circuit()
        qcir << self.cir(qlist=qvec0, para=ls[:q0 * d])
        qcir << self.cir(qlist=qvec1, para=ls[q0 * d:(q0 + q1) * d])
        prog << qcir
        qvm.run(prog, 1000)
        prob = qvm.result().get_prob_list(qvec0 + qvec1)
        re = np.array(parse_quantum_result_list(prob, qvec0 + qvec1, select_max=-1))
        phase = np.real(StateVector(q0 + q1).evolve(qcir).ndarray()).reshape(2 ** q1, 2 ** q0)
        res = np.sum(np.diagonal(re.reshape(2 ** q1, 2 ** q0)))
        if return_type:
            return 1 - res
        return phase, np.argmax(abs(phase))

    def Singvar_min(self):
        return minimize(self.loss, x0=self.parameter, method='SLSQP', tol=1e-10).x


def best_of(fn, repeat, one_thread=False):
    ctx = threadpool_limits(1) if one_thread and threadpool_limits else contextlib.nullcontext()
    best, out = float("inf"), None
    with ctx:
        for _ in range(repeat):
            t = time.perf_counter()
            out = fn()
            best = min(best, time.perf_counter() - t)
    return best, out


def main():
    np.random.seed(7)
    print(f"{'matrix':>8} {'native s':>10} {'1-thread s':>10} {'python s':>10} {'ratio':>7} "
          f"{'max |angle diff|':>17} {'loss native':>12} {'loss python':>12}")
    for side in (4, 8):
        matrix = np.random.random(side * side).reshape(side, side)
        svd = SVD(matrix_in=matrix, depth=8)
        ref = PythonSVD(matrix, 8, svd.parameter)
        t_native, par = best_of(svd.Singvar_min, 5)
        t_one, _ = best_of(svd.Singvar_min, 5, one_thread=True)
        t_python, par_py = best_of(ref.Singvar_min, 1)
        print(f"{side}x{side:<6} {t_native:10.4f} {t_one:10.4f} {t_python:10.3f} {t_python / t_native:7.0f} "
              f"{np.max(np.abs(par - par_py)):17.2e} {svd.loss(par):12.3e} {ref.loss(par_py):12.3e}")


if __name__ == "__main__":
    main()
