"""veltrix_alg.ZiZEV: feature selection by a trained weight-preserving circuit.

``featselect`` offers ``Feature_Selection`` (select ``select_num`` of n features under a quadratic
and a linear cost), its optimiser ``PerturboOptimizer``, the gate helper ``control`` and the plots
``plot_bar`` and ``plot_loss``.
"""
from .featselect import Feature_Selection, PerturboOptimizer, control, plot_bar, plot_loss

__all__ = ["Feature_Selection", "PerturboOptimizer", "control", "plot_bar", "plot_loss"]
