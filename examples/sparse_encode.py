"""Sparse state encoding: a normal density over 1024 points prepared from 20 of its Fourier
or Walsh coefficients, and how closely the prepared distribution follows it."""
import numpy as np

from veltrix_alg.Sparsamp import QSpare_Code

x = np.linspace(-5, 5, 2 ** 10)
density = np.exp(-x ** 2 / 2)
density /= density.sum()

print("mode     kept  total variation  largest error  peak (target)")
for mode in ("fourier", "walsh"):
    for cut in (4, 20, 60):
        got = np.array(QSpare_Code(density, cut_length=cut, mode=mode).Quantum_Res())
        tv = 0.5 * np.abs(got - density).sum()
        print(f"{mode:8} {cut:4}  {tv:15.4f}  {np.abs(got - density).max():13.2e}  "
              f"{got.max():.5f} ({density.max():.5f})")

# A small distribution, entry by entry.
prob = [0.5, 0.25, 0.25]
print("\n[0.5, 0.25, 0.25] from 3 Walsh coefficients:", np.round(QSpare_Code(prob, 3).Quantum_Res(), 4))
