"""Minimise a small quadratic binary form three ways: Grover adaptive search, QAOA, traversal.

Q(x) = -0.5 x0 x1 - 0.7 x0 x1 + 0.9 x1 x2 + 1.3 x0 - x1 - 0.5 x2, minimum -1 at x = (0, 1, 0).
"""
import numpy as np
import sympy as sp

from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary

np.random.seed(7)  # the adaptive search draws rotation counts and samples from numpy

x0, x1, x2 = sp.symbols("x0 x1 x2")
problem = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2

solutions, minimum = Binquad_GAS_tarnel(problem).run(init_value=0, continue_times=10)
print("Grover adaptive search:", solutions, minimum)

probs = Binquad_QAOA(problem).run(layer=5, optimizer="SLSQP",
                                  optimizer_option={"options": {"eps": 1e-3}})
best = max(probs, key=probs.get)  # key characters are x0, x1, x2
x = [int(c) for c in best]
print("QAOA:", [x], QuadraticBinary(problem).function_value(x), f"(probability {probs[best]:.3f})")

print("traversal:", *QuadraticBinary(problem).binquadbytraversal())
