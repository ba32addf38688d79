"""QAOA driver for diagonal (Z-only) cost Hamiltonians."""

import veltrix3.hamiltonian


def p_1(k: object | None) -> veltrix3.hamiltonian.PauliOperator:
    """
    The binary variable of qubit k as a PauliOperator: (I - Z_k) / 2, which is 1 on |1> and 0 on |0>.
    """

class QAOA:
    """
    QAOA on a diagonal cost Hamiltonian H (a PauliOperator of identity and Z terms). The qubit count is one more than the highest qubit index in H, zero-coefficient terms included.
    """

    def __init__(self, problem: object | None) -> None: ...

    @property
    def problem(self) -> object:
        """The cost Hamiltonian."""

    def run(self, layer: object | None = None, loss_type: object | None = 'default', optimize_type: object | None = 'default', optimizer: object | None = 'SLSQP', optimizer_option: object | None = None) -> tuple:
        """
        Prepares |+>^n, applies `layer` rounds of exp(-i gamma H) and the mixer exp(-i beta sum_q X_q) (layer None means 1), and minimises the exact expectation <H> over the angles (gamma_1, beta_1, gamma_2, beta_2, ...), starting from a linear annealing ramp.

        optimizer: 'PERTURBO' (veltrix_alg.QAOA.perturbo.perturbo_minimize) or a method of scipy.optimize.minimize: 'Nelder-Mead', 'Powell', 'CG', 'BFGS', 'Newton-CG', 'TNC', 'COBYLA', 'SLSQP', 'trust-constr', 'dogleg', 'trust-ncg', 'trust-exact', 'trust-krylov'. Gradients (and Hessians, where a method needs one) are finite differences of the exact expectation.
        optimizer_option: None or a dict with the optional keys 'bounds' (one (min, max) pair per angle, None for no bound) and 'options' (handed to the optimiser).
        loss_type and optimize_type: only 'default'.

        Returns (probabilities, angles, cost): a dict from every n-bit key (highest qubit first) to its probability under the optimised angles, the angles as a numpy array and the final expectation.
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""
