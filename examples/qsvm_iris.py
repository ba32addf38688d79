"""Classify iris setosa against versicolor with an SVM on the quantum kernel.

The two petal features, scaled into [0, 1], are the rotation angles of a two-qubit feature map;
every kernel entry is estimated from a 1024-shot run of the kernel circuit.
"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVC

from veltrix_alg.QSVM import QuantumKernel_lumora

np.random.seed(0)  # the kernel runs draw their seeds from numpy

iris = load_iris()
keep = iris.target < 2  # setosa (0) and versicolor (1)
features = MinMaxScaler().fit_transform(iris.data[keep][:, 2:4])
train_x, test_x, train_y, test_y = train_test_split(features, iris.target[keep], test_size=0.3,
                                                    random_state=0, stratify=iris.target[keep])

kernel = QuantumKernel_lumora(n_qbits=2)
svc = SVC(kernel=kernel.evaluate).fit(train_x, train_y)
print(f"test accuracy: {svc.score(test_x, test_y):.3f} ({len(train_x)} training, {len(test_x)} test samples)")

np.set_printoptions(precision=3, suppress=True)
print("training kernel matrix, first rows:")
print(kernel.evaluate(x_vec=train_x)[:4, :6])
print("test x training kernel matrix, first rows:")
print(kernel.evaluate(x_vec=test_x, y_vec=train_x)[:4, :6])
