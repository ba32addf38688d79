"""
K-means clustering whose distances are swap tests on a three-qubit simulator.
"""

import numpy


pi: float = 3.141592653589793

class Clusterwave:
    """
    QKMeans (Quantum K-Means) is a quantum algorithm that is used for clustering data into k clusters. Each row goes to the centre at the smallest swap-test distance, computed from columns 0 and 1, which the caller scales into [-1, 1]; each centre then moves to the mean of its rows (all columns).

    Limits: distances use columns 0 and 1 only (later columns move with the centres and enter the stopping test, never a distance), and a coordinate v becomes the angle (v + 1) * pi / 2, so columns 0 and 1 must lie in [-1, 1] (MinMaxScaler(feature_range=(-1, 1)), as below). Unscaled data are neither refused nor warned about but give poor clusters: an adjusted Rand index of 0.00 to 0.06 on wine's alcohol and colour intensity as they come against 0.49 to 0.52 scaled, and 0.34 to 0.75 against 0.87 to 0.89 on iris petals.

    fit(data): ``data`` is a 2-D real numpy array, one sample per row. Returns ``centers_new`` (the K x c cluster centres) and ``clusters`` (the cluster number of each row).

    Example::

        from sklearn.datasets import load_iris
        from sklearn.preprocessing import MinMaxScaler
        data = MinMaxScaler(feature_range=(-1, 1)).fit_transform(load_iris().data[:, 2:4])
        centers, clusters = Clusterwave(3).fit(data)
    """

    def __init__(self, k=2, tol=0.01) -> None: ...

    @property
    def K(self) -> object:
        """Number of clusters."""

    @K.setter
    def K(self, value: object | None) -> None: ...

    @property
    def tol(self) -> object:
        """Convergence tolerance on the centre shift."""

    @tol.setter
    def tol(self, value: object | None) -> None: ...

    def fit(self, data) -> tuple[numpy.ndarray, numpy.ndarray]:
        """
        Clusters the rows of ``data`` and returns (centers_new, clusters).

        The first centres are drawn from numpy's global generator as np.random.randn(K, c) * std + mean of the data's columns. Each iteration labels every row with its nearest centre (lowest index among equal distances); when a cluster comes out empty it prints "CALCULATE ERROR!RECALCULATE!" and redraws every centre (ValueError after 1000 redraws in a row); otherwise each centre moves to the mean of its rows. The loop stops when the centres moved by less than ``tol``, or by an amount within ``tol`` of the previous move; at least one iteration runs. The labels returned are those the last move was computed from.

        ValueError, before anything is drawn, for complex or non-finite data, a ``tol`` that is negative or NaN, a K below 1, data with fewer than K distinct rows in columns 0 and 1, a coordinate of columns 0 and 1 too large for its angle, or data whose column mean or spread overflows (the message names the row or column); MemoryError, also before anything is drawn, when a distance and a seed for every (row, centre) pair (16 bytes each) cannot be held.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
