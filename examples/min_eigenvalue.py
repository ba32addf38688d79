"""Minimum eigenvalue of real symmetric matrices with veltrix_alg.Eigsolve: the documented
2 x 2 example, and the covariance matrix of scikit-learn's iris features (its smallest
eigenvalue is the variance left along the least important principal axis), each beside
numpy.linalg.eigvalsh; then the two-qubit hardware-efficient ansatz the solver trains.

Run: python examples/min_eigenvalue.py"""
import numpy as np
from sklearn.datasets import load_iris

from veltrix3.core import draw_qprog
from veltrix_alg.Eigsolve import eigsolve_solver, hardware_efficient_circuit

np.random.seed(0)  # restart points come from numpy's global generator

m = [[10, -7], [-7, 8]]
value = eigsolve_solver(m, [0, 1.713, 1.571])
print(f"[[10, -7], [-7, 8]]: eigsolve {value:.12f}, numpy {np.linalg.eigvalsh(m)[0]:.12f}, "
      f"9 - sqrt(50) = {9 - np.sqrt(50):.12f}")

cov = np.cov(load_iris().data, rowvar=False)  # 4 x 4: two qubits, 8 parameters a layer
value = eigsolve_solver(cov, np.random.uniform(0, 2 * np.pi, 2 * 8))
print(f"iris covariance (4 x 4): eigsolve {value:.12f}, numpy {np.linalg.eigvalsh(cov)[0]:.12f}")

print("two-qubit ansatz at zero angles:")
print(draw_qprog(hardware_efficient_circuit(2, np.zeros(8))))
