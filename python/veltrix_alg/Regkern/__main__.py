"""Demonstration of Quantum_SVR: python -m veltrix_alg.Regkern

Fits the quantum-kernel regressor to 100 random points of y = 2 sin(x0) + 1.5 cos(x1) and
shows the data with the predicted surface. Without a display (Linux with neither DISPLAY nor
WAYLAND_DISPLAY, and MPLBACKEND unset) matplotlib's Agg backend is chosen, so the figure is
drawn off screen and the run ends.
"""
import os
import sys

import matplotlib

if (sys.platform.startswith("linux") and not os.environ.get("MPLBACKEND")
        and not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY")):
    matplotlib.use("Agg")

import numpy as np

from veltrix_alg import Regkern

if __name__ == "__main__":
    n_samples = 100
    n_features = 2
    X = np.random.rand(n_samples, n_features) * 10
    y = 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1])
    Regkern.Quantum_SVR(X, y).show_res()
