"""
Feature selection: a weight-preserving circuit trained by simultaneous perturbation to pick select_num of n features under a quadratic and a linear cost, with plots of the results.
"""

import numpy
import veltrix3.core

from veltrix_alg.plugin import (
    QFT as QFT,
    apply_QGate as apply_QGate,
    hadamard_circuit as hadamard_circuit,
    measure_all as measure_all,
    parse_quantum_result_dict as parse_quantum_result_dict,
    parse_quantum_result_list as parse_quantum_result_list
)


def plot_bar(dic) -> None:
    """
    Plot a bar chart from a dictionary.

    Highlights the bar with the highest value in red, while the rest are shown in blue.
    Bars follow the dictionary's order; of several largest values the first is red. The figure is drawn on matplotlib's current figure, shown with plt.show() and then cleared.

    Raises ValueError for an empty dictionary, before anything is drawn.
    """

def plot_loss(los) -> None:
    """
    Plot a line chart showing the loss over iterations.

    Useful for visualizing the optimization process. The values are drawn against 1, 2, ..., len(los) on matplotlib's current figure, shown with plt.show() and then cleared.
    """

def control(qubits1, qubits2, theta) -> veltrix3.core.QGate:
    """
    Construct a multi-controlled RY rotation gate.

    Args:
        qubits1: the control qubit, or a list of control qubits.
        qubits2: the target qubit.
        theta: the rotation angle.

    Returns:
        QGate: RY(qubits2, theta) acting only when every control is 1; it can be appended to a circuit.
    """

class PerturboOptimizer:
    """
    Simultaneous-perturbation stochastic approximation (SPSA) minimiser.

    Minimises a scalar objective of several parameters that may be noisy, non-differentiable or expensive to evaluate, such as the cost of a variational quantum algorithm. Each step perturbs every parameter at once by a random +-1 pattern and estimates the gradient from the two values on either side, so a step costs two evaluations whatever the number of parameters.
    """

    def __init__(self, objective_function: object | None, a: object | None = 0.1, c: object | None = 0.1, alpha: object | None = 0.602, beta: object | None = 0.101, max_iters: object | None = 1000) -> None:
        """
        参数:
            objective_function: 目标函数，接收一个参数向量并返回一个标量损失值。
            a: 步长的尺度。
            c: 扰动大小的尺度。
            alpha: 步长的衰减指数。
            beta: 扰动大小的衰减指数。
            max_iters: 迭代步数（整数）。
        """

    @property
    def objective_function(self) -> object:
        """The objective: parameter vector -> scalar."""

    @objective_function.setter
    def objective_function(self, value: object | None) -> None: ...

    @property
    def a(self) -> object:
        """Scale of the step size."""

    @a.setter
    def a(self, value: object | None) -> None: ...

    @property
    def c(self) -> object:
        """Scale of the perturbation size."""

    @c.setter
    def c(self, value: object | None) -> None: ...

    @property
    def alpha(self) -> object:
        """Decay exponent of the step size."""

    @alpha.setter
    def alpha(self, value: object | None) -> None: ...

    @property
    def beta(self) -> object:
        """Decay exponent of the perturbation size."""

    @beta.setter
    def beta(self, value: object | None) -> None: ...

    @property
    def max_iters(self) -> object:
        """Number of steps (an integer)."""

    @max_iters.setter
    def max_iters(self, value: object | None) -> None: ...

    def optimize(self, initial_params) -> tuple[numpy.ndarray, list[float]]:
        """
        Minimise the objective from initial_params.

        Step k = 1 .. max_iters: a_k = a / (k + 1)**alpha, c_k = c / (k + 1)**beta, delta = np.random.choice([-1, 1], size=m) from numpy's global generator, f_plus = f(params + c_k*delta), f_minus = f(params - c_k*delta), params <- params - a_k * (f_plus - f_minus) / (2*c_k*delta), then f(params) is recorded. The objective gets copies and fresh arrays, never the run's own vector; the caller's initial_params is never modified. With max_iters <= 0 no step is made and initial_params itself is returned. c = 0 is not refused: the estimate is then inf or nan.

        Returns:
            params: The optimized parameter vector
            history: History of objective function values over iterations (max_iters + 1 floats, the starting value first)
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

class Feature_Selection:
    """
    Selects select_num of n features with a trained weight-preserving circuit.

    A selection c (one 0/1 per feature) costs c^T Q c + c . u, with Q = quadratic (n x n) and u = linear (n numbers). The circuit starts with select_num ones and only moves them between neighbouring qubits, so every selection it reaches has select_num ones; its angles are trained by PerturboOptimizer so that the expected cost over its exact distribution falls, and the most probable selection is returned. Character j of a result key is feature j.

    Example:
        m = 6
        u = np.random.random(m)
        A = np.random.random((m, m)); Q = (A + A.T) / 2
        ini_par = np.random.random(int(m / 2) * m) * np.pi
        his, choice, dic = Feature_Selection(Q, u, 3).get_his_res(ini_par)
        print(choice)   # six ints, three of them 1
    """

    def __init__(self, quadratic: object | None, linear: object | None, select_num: object | None) -> None:
        """
        quadratic: n x n coefficient matrix; linear: n coefficients; select_num: number of features to select, an integer with 0 <= select_num <= n (TypeError, ValueError otherwise).
        """

    @property
    def quadratic(self) -> object:
        """The quadratic coefficient matrix Q."""

    @quadratic.setter
    def quadratic(self, value: object | None) -> None: ...

    @property
    def linear(self) -> object:
        """The linear coefficients u."""

    @linear.setter
    def linear(self, value: object | None) -> None: ...

    @property
    def qb_num(self) -> object:
        """Number of qubits = number of features (len(linear))."""

    @qb_num.setter
    def qb_num(self, value: object | None) -> None: ...

    @property
    def select_num(self) -> object:
        """Number of features to select."""

    @select_num.setter
    def select_num(self, value: object | None) -> None: ...

    @property
    def l1(self) -> object:
        """sum p * (-(c . u)) of every cal_loss call, in call order."""

    @l1.setter
    def l1(self, value: object | None) -> None: ...

    @property
    def l2(self) -> object:
        """sum p * (c^T Q c) of every cal_loss call, in call order."""

    @l2.setter
    def l2(self, value: object | None) -> None: ...

    def Circuit(self, qbs, para) -> veltrix3.core.QCircuit:
        """
        The selection circuit on the qubit list qbs (n qubits).

        X on the first select_num qubits, then int(n/2) layers of blocks on the pairs (0,1), (2,3), ... and then (1,2), (3,4), ...: CNOT(b, a), RY on b by para[k] controlled by a, CNOT(b, a), which turns |a=1,b=0> into cos(t/2)|10> + sin(t/2)|01> and keeps the number of ones. para[0], para[1], ... are read in block order, int(n/2)*(n-1) of them; later entries are ignored.

        Raises ValueError when para is shorter or select_num exceeds len(qbs).
        """

    def get_theory(self, para) -> dict[str, float]:
        """
        Exact probability of every bit string (key character j = feature j) after the circuit of qb_num qubits at para.
        """

    def cal_loss(self, para) -> numpy.float64:
        """
        Expected cost sum_c p(c) * (c^T Q c + c . u) over the circuit's exact distribution at para, as a numpy float; appends sum p*(-(c . u)) to l1 and sum p*(c^T Q c) to l2.
        """

    def select_key(self, dit) -> tuple[str, dict[str, float]]:
        """
        (best key, top): the keys of dit with select_num ones, ranked by probability (stable, descending), the first ten kept with values rounded to 3 decimals.

        Raises ValueError when no key of dit has select_num ones.
        """

    def get_his_res(self, ini_para) -> tuple[list[float], list[int], dict[str, float]]:
        """
        Train from ini_para and select: seeds numpy's global generator with 1234, runs PerturboOptimizer(self.cal_loss, max_iters=200) and ranks the final distribution.

        Returns (his, choice, dic): the 201 recorded losses, the chosen selection as n ints 0/1, and select_key's ranking.

        Limits: the seeding is global, so after the call the caller's own np.random draws no longer follow the caller's seed (seed again afterwards where that matters). The result depends on the scale of the costs: every step is a fixed multiple of the estimated gradient, so costs of order 1 or below barely move the angles away from ini_para. On random problems of 5 features (2 selected), costs of order 1 led to the cheapest selection in 2 of 12 runs, the same costs times 100 in 11 of 12.

        Raises ValueError when quadratic is not square or quadratic, linear and qb_num disagree on the number of features (the message names them).
        """

    def __reduce__(self) -> tuple:
        """Pickling: built as cls.__new__(cls), then given its state."""

    def __getstate__(self) -> tuple:
        """Pickled state: the object's own values and its instance dictionary."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a pickled state."""

__test__: dict = {}
