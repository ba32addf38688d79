"""
Simultaneous-perturbation stochastic approximation (SPSA) minimiser for noisy objectives.
"""



def perturbo_minimize(func: object | None, x0: object | None, args: object | None = (), tol: object | None = None, bounds: object | None = None, callback: object | None = None, **options) -> object:
    """
    Minimise func(x, *args) by simultaneous perturbation (SPSA) and return the final iterate.

    Each iteration k = 1, 2, ... draws delta = np.random.choice([-1, 1], size=len(x0)) from numpy's global generator, evaluates func at the clipped points x + ck*delta and then x - ck*delta (exactly two evaluations), estimates grad = (f+ - f-) / (x+ - x-) per coordinate and steps x <- clip(x - ak*grad), with ak = a / (k + A)**alpha and ck = c / k**gamma; callback(x) then sees the new iterate. A coordinate pinned by equal bounds gets gradient 0.

    Options (keywords): a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10, maxiter=100; a, c, A, alpha and gamma below 1e-08, and a NaN or infinite option or tol, raise ValueError. Without tol the run makes max(1, maxiter) iterations; with tol it stops when ||grad|| / len(x0) < tol or after maxiter iterations, whichever comes first.

    bounds: a sequence of (min, max) pairs, one per variable or a single pair for all; the start point, every evaluated point and every iterate are clipped to them. x0 must be a one-dimensional array-like (TypeError for None or a scalar). Returns a new float array.
    """
