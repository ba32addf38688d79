"""Regress disease progression on two features of scikit-learn's diabetes data set with the
quantum fidelity-kernel SVR, next to a classical RBF-kernel SVR on the same inputs.

For the 3-D figure of a fit on random data, run ``python -m veltrix_alg.Regkern``.
"""
from sklearn.datasets import load_diabetes
from sklearn.metrics import r2_score
from sklearn.svm import SVR

from veltrix_alg.Regkern import Quantum_SVR

data = load_diabetes()
x = data.data[:150, [2, 8]]  # body mass index and log serum triglycerides
y = data.target[:150]
y = (y - y.mean()) / y.std()  # SVR's default C and epsilon suit targets of unit scale

model = Quantum_SVR(x, y)  # features standardised, then rotated onto their principal axes
predicted, targets = model.get_res()
print(f"quantum-kernel SVR, R^2 on the training data: {r2_score(targets, predicted):.3f}")

classical = SVR(kernel="rbf", gamma=0.1).fit(model.x, y).predict(model.x)
print(f"RBF-kernel SVR,     R^2 on the training data: {r2_score(y, classical):.3f}")
