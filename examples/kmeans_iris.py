"""Quantum k-means on two iris features: the centres found with swap-test distances, and how
well the clusters agree with the species (up to relabelling), beside scikit-learn's KMeans."""
from itertools import permutations

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris
from sklearn.preprocessing import MinMaxScaler

from veltrix_alg.QKmeans import Clusterwave

iris = load_iris()
# Petal length and width, scaled into [-1, 1]: the swap test maps each coordinate to an angle.
data = MinMaxScaler(feature_range=(-1, 1)).fit_transform(iris.data[:, 2:4])
species = iris.target


def agreement(labels):
    """Share of rows whose cluster matches their species under the best relabelling."""
    return max(np.mean(np.array(p)[labels] == species) for p in permutations(range(3)))


np.random.seed(7)
centres, clusters = Clusterwave(3).fit(data)
print("Clusterwave centres (petal length, petal width, scaled):")
for i, c in enumerate(centres):
    print(f"  cluster {i}: ({c[0]:+.3f}, {c[1]:+.3f})  {np.sum(clusters == i)} rows")
print(f"agreement with the species: {agreement(clusters):.1%}")

classical = KMeans(n_clusters=3, n_init=10, random_state=0).fit(data)
print(f"scikit-learn KMeans agreement, for comparison: {agreement(classical.labels_):.1%}")
