"""Classify iris setosa against versicolor with an SVM on the quantum kernel.

The two petal features, scaled into [0, 1], are the rotation angles of a two-qubit feature map;
every kernel entry is estimated from a 1024-shot run of the kernel circuit.
"""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVC

from veltrix_alg.QSVM import QuantumKernel_lumora

np.random.seed(0)  # the kernel runs draw their seeds from numpy

iris = load_iris()
keep = iris.target < 2  # setosa (0) and versicolor (1)
# The features are rotation angles, so their scale decides the accuracy: into [0, 1], not to
# unit variance (StandardScaler takes the 5-fold accuracy below from 1.00 to 0.83).
features = MinMaxScaler().fit_transform(iris.data[keep][:, 2:4])
train_x, test_x, train_y, test_y = train_test_split(features, iris.target[keep], test_size=0.3,
                                                    random_state=0, stratify=iris.target[keep])

kernel = QuantumKernel_lumora(n_qbits=2)
svc = SVC(kernel=kernel.evaluate).fit(train_x, train_y)
print(f"test accuracy: {svc.score(test_x, test_y):.3f} ({len(train_x)} training, {len(test_x)} test samples)")

# The kernel's bound method pickles, so scikit-learn can clone the model and send it to worker
# processes (each draws its own sampling seeds).
scores = cross_val_score(SVC(kernel=kernel.evaluate), features, iris.target[keep], cv=5, n_jobs=2)
print(f"5-fold cross-validation accuracy: {scores.mean():.3f} (folds: {np.round(scores, 3).tolist()})")
search = GridSearchCV(SVC(kernel=kernel.evaluate), {"C": [0.1, 1.0, 10.0]}, cv=3).fit(train_x, train_y)
print(f"grid search over C: best C = {search.best_params_['C']}, mean accuracy {search.best_score_:.3f}")

np.set_printoptions(precision=3, suppress=True)
print("training kernel matrix, first rows (the eigenvalue clip lifts its diagonal above 1):")
print(kernel.evaluate(x_vec=train_x)[:4, :6])
print("test x training kernel matrix, first rows:")
print(kernel.evaluate(x_vec=test_x, y_vec=train_x)[:4, :6])
