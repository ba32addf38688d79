"""Reduce two iris features (petal length and width) to one dimension with eigvista.

The chain samples 8192 shots and reads a unit direction from the outcomes whose flag qubit is
1; the projection of the centred data onto it is printed beside scikit-learn's first principal
component for comparison.
"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.decomposition import PCA

from veltrix_alg.Eigvista import eigvista

np.random.seed(3)  # the run samples its shots from numpy's global generator

X = load_iris().data[:, 2:4]  # petal length, petal width (cm)
projection = eigvista(X, 1)   # one column, one row per flower
direction = np.linalg.lstsq(X - X.mean(axis=0), projection, rcond=None)[0].ravel()
pca = PCA(n_components=1).fit(X)
classical = pca.transform(X) * np.sign(pca.components_[0, 0])

print(f"{len(X)} flowers, 2 features -> {projection.shape[1]} feature")
print("direction read from the samples:", np.round(direction, 4))
print("first principal axis (sklearn):  ", np.round(np.abs(pca.components_[0]), 4))
print(f"variance kept: eigvista {projection.var():.4f}, sklearn PCA {classical.var():.4f} "
      f"(total {X.var(axis=0).sum():.4f})")
print("first five rows (eigvista, sklearn PCA):")
for a, b in zip(projection[:5, 0], classical[:5, 0]):
    print(f"  {a:8.4f}  {b:8.4f}")
