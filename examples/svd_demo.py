"""Variational SVD of a small data matrix: eight flowers of scikit-learn's iris data set, one
of every 19, with standardised features (8 samples x 4 features), trained with
veltrix_alg.Singvar.SVD and set beside numpy's SVD.

Run: python examples/svd_demo.py"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.preprocessing import StandardScaler

from veltrix_alg import Singvar

np.random.seed(0)
matrix = StandardScaler().fit_transform(load_iris().data)[::19]
svd = Singvar.SVD(matrix_in=matrix, depth=8)
par = svd.Singvar_min()

estimates = np.sort(np.diagonal(svd.return_diag(par)))[::-1][:min(matrix.shape)]
u, exact, vt = np.linalg.svd(matrix)
print(f"matrix: standardised iris samples 0, 19, ..., 133, shape {matrix.shape}; "
      f"loss after training {svd.loss(par):.2e}")
print(f"{'k':>2} {'variational':>12} {'numpy':>12}")
for k, (a, b) in enumerate(zip(estimates, exact)):
    print(f"{k:>2} {a:12.6f} {b:12.6f}")

# Singular vectors of the largest value: the diagonal position that holds it.
top = int(np.argmax(np.diagonal(svd.return_diag(par))))
left = svd.max_eig('0', par, top)[:matrix.shape[0]]
right = svd.max_eig('1', par, top)[:matrix.shape[1]]
print(f"|<left, numpy u0>|  = {abs(left @ u[:, 0]):.6f}")
print(f"|<right, numpy v0>| = {abs(right @ vt[0]):.6f}")
