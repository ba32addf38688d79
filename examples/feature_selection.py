"""Pick 3 of the 10 "mean" features of scikit-learn's breast-cancer data with Feature_Selection.

The cost of a selection c is c^T Q c + c . u: Q holds the absolute correlations between the
features (redundancy, diagonal zero), u the negated absolute correlation of each feature with
the diagnosis (relevance), so a low cost means relevant features that repeat each other little. Both are scaled by 10:
the selector's optimiser has fixed step sizes (a = c = 0.1), which suit costs of that order.
The selector trains its circuit for 200 steps and reports the most probable selection; the best
selection by enumeration is printed beside it.

Run: python examples/feature_selection.py [--plot]   (--plot shows the ranking and the loss)
"""
import itertools
import sys

import numpy as np
from sklearn.datasets import load_breast_cancer

from veltrix_alg.ZiZEV import Feature_Selection, plot_bar, plot_loss

data = load_breast_cancer()
X, y, names = data.data[:, :10], data.target, data.feature_names[:10]
n, k = X.shape[1], 3

corr = np.corrcoef(np.column_stack([X, y]), rowvar=False)
Q = 10 * np.abs(corr[:n, :n])
np.fill_diagonal(Q, 0.0)
u = -10 * np.abs(corr[:n, n])

ini = np.random.default_rng(0).random(n // 2 * (n - 1)) * np.pi
his, choice, dic = Feature_Selection(Q, u, k).get_his_res(ini)

print(f"loss {his[0]:.4f} at the start, {his[-1]:.4f} after {len(his) - 1} steps")
print("most probable selections:", dic)
print("selected:", [str(names[j]) for j in range(n) if choice[j]])

selections = [np.array([int(j in s) for j in range(n)]) for s in itertools.combinations(range(n), k)]
costs = sorted(c @ Q @ c + c @ u for c in selections)
mine = np.array(choice) @ Q @ np.array(choice) + np.array(choice) @ u
best = min(selections, key=lambda c: c @ Q @ c + c @ u)
print(f"its cost {mine:.4f}, number {costs.index(mine) + 1} of {len(costs)} selections; "
      f"best by enumeration {costs[0]:.4f}:", [str(names[j]) for j in range(n) if best[j]])

if "--plot" in sys.argv:
    plot_bar(dic)
    plot_loss(his)
