"""Instances made without their constructor (cls.__new__(cls), or left behind by a __setstate__
that refused its state) hold no value: every use of one raises TypeError naming its type, and
none reads it. Each check runs in a child interpreter, where a crash fails the test."""
import textwrap

import pytest

from childproc import run_child

SDK_CASES = {
    "gate appended to a circuit": "core.QCircuit() << blank(core.QGate)",
    "gate appended to a program": "core.QProg(2) << blank(core.QGate)",
    "gate returned by a callback": "plugin.apply_QGate([0, 1], lambda q: blank(core.QGate))",
    "circuit appended to a program": "core.QProg(2) << blank(core.QCircuit)",
    "circuit appended to a circuit": "core.QCircuit() << blank(core.QCircuit)",
    "measurement appended": "core.QCircuit() << blank(core.QMeasure)",
    "program appended": "core.QCircuit() << blank(core.QProg)",
    "appending to a circuit": "blank(core.QCircuit) << core.H(0)",
    "appending to a program": "blank(core.QProg) << core.H(0)",
    "program run": "core.CPUQVM().run(blank(core.QProg), shots=1)",
    "circuit drawn": "core.draw_qprog(blank(core.QCircuit))",
    "gate inverted by a search": "ampsearch.Grover(in_operator=lambda q: blank(core.QGate)).cir([0, 1], iternum=1)",
    "QAOA problem": "qaoa.QAOA(blank(hamiltonian.PauliOperator))",
}


def test_sdk_values_are_refused_before_they_are_read():
    checks = "".join(f"expect_refused(lambda: {code}, {name!r})\n" for name, code in SDK_CASES.items())
    run_child(textwrap.dedent("""
    import importlib
    import veltrix3.core as core
    import veltrix3.hamiltonian as hamiltonian
    import veltrix_alg.plugin as plugin
    ampsearch = importlib.import_module("veltrix_alg.Grover.ampsearch")
    qaoa = importlib.import_module("veltrix_alg.QAOA.qaoa")

    def blank(cls):
        return cls.__new__(cls)

    def expect_refused(fn, name):
        try:
            fn()
        except TypeError as e:
            assert "is not initialised" in str(e), (name, e)
        else:
            raise AssertionError(f"{name}: accepted")
    """) + checks)


def test_a_refused_state_leaves_the_object_unusable():
    # The state names qubit 1 as target and control, which no constructor makes: the refusal
    # must not leave a half-set gate behind that a circuit then takes.
    run_child("""
    import numpy as np
    import veltrix3.core as core
    gate = core.QGate.__new__(core.QGate)
    try:
        gate.__setstate__((("RX", (1,), (1,), (0.3,), -1), None))
    except ValueError:
        pass
    else:
        raise AssertionError("state accepted")
    for use in (lambda: core.QCircuit() << gate, lambda: gate.qubits, lambda: gate.dagger()):
        try:
            use()
        except TypeError:
            pass
        else:
            raise AssertionError("a refused gate was used")
    # A good state afterwards makes it a working gate.
    gate.__setstate__((("RX", (1,), (0,), (0.3,), -1), None))
    c = core.QCircuit() << gate
    assert c.ops() == [("RX", [1], [0], (0.3,))]
    """)


@pytest.mark.parametrize("group", ["sdk", "alg"])
def test_blank_instances_of_every_class_never_crash(group):
    # Every bound class of every module, blank: its methods, Python's protocols, the
    # collector, and every public function with it in the first positions.
    run_child("""
    import copy, gc, importlib, os, pickle, sys, warnings
    import matplotlib
    matplotlib.use("Agg")
    warnings.simplefilter("ignore")
    root = os.path.dirname(os.path.dirname(os.path.abspath({here!r})))
    names = []
    for line in open(os.path.join(root, "cpp", "modules.txt")):
        fields = line.split()
        if len(fields) == 4 and not line.startswith("#") and fields[0] == {group!r}:
            names.append(fields[1].replace("/", ".") + "." + fields[2])
    functions, classes = [], []
    for name in names:
        module = importlib.import_module(name)
        for attr, obj in sorted(vars(module).items()):
            if getattr(obj, "__module__", None) != name or attr.startswith("__"):
                continue
            if isinstance(obj, type) and not issubclass(obj, type):  # bound classes, not the metaclass
                classes.append(obj)
            elif callable(obj) and attr not in ("plot_bar", "plot_loss"):
                functions.append(obj)
    core = importlib.import_module("veltrix3.core")
    sdk = [core.QCircuit, core.QGate]
    functions += [lambda x: core.QCircuit() << x, lambda x: core.QProg(3) << x]

    def attempt(fn, *args):
        try:
            fn(*args)
        except Exception:
            pass

    assert classes
    for cls in classes + sdk:
        obj = cls.__new__(cls)
        for attr in dir(cls):
            if attr in ("__new__", "__init__", "__setstate__", "__class__", "__init_subclass__",
                        "__subclasshook__", "__delattr__", "__setattr__", "__reduce_ex__", "__reduce__"):
                continue
            try:
                member = getattr(obj, attr)
            except Exception:
                continue
            if callable(member):
                for args in [(), (0,), (obj,), ([0, 1],), (0, 0)]:
                    attempt(member, *args)
        for use in (repr, str, hash, len, bool, copy.copy, copy.deepcopy, pickle.dumps):
            attempt(use, obj)
        for fn in functions:
            for args in [(obj,), (obj, obj), (0, obj), ([0, 1], obj), (obj, 0), ([0, 1], obj, 0)]:
                attempt(fn, *args)
        del obj
        gc.collect()
    """.format(here=__file__, group=group), timeout=600)


# Every member a class binds, used as a constructed instance takes it: (constructor, use). The
# blank must refuse each use that the constructed instance accepts, so arguments that fail their
# own conversion cannot hide a method that reads the blank. A member bound later and left out
# of the table fails the test.
USES = """
problem = {"quadratic": [[0.0, 2.0], [0.0, 0.0]], "linear": [-1.0, -1.0], "constant": 0.5}
X = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.1]])
circuit = lambda: core.QCircuit() << core.H(0) << core.CNOT(0, 1)

def ran():
    m = core.CPUQVM()
    m.run(core.QProg(2) << circuit() << core.measure([0, 1], [0, 1]), shots=10)
    return m

def encoder():
    e = core.Encode()
    e.amplitude_encode([0, 1], [0.5, 0.5, 0.5, 0.5])
    return e

USES = {
    core.CPUQVM: (ran, {"run": lambda o: o.run(core.QProg(1) << core.H(0), 10),
                        "result": lambda o: o.result()}),
    core.Encode: (encoder, {"amplitude_encode": lambda o: o.amplitude_encode([0], [0.6, 0.8]),
                            "get_circuit": lambda o: o.get_circuit()}),
    core.QCircuit: (circuit, {"__lshift__": lambda o: o << core.H(1), "control": lambda o: o.control([2]),
                              "dagger": lambda o: o.dagger(), "ops": lambda o: o.ops(), "__len__": len,
                              "unitary": lambda o: o.unitary(), "copy": lambda o: o.copy()}),
    core.QGate: (lambda: core.RX(0, 0.3), {"name": lambda o: o.name, "qubits": lambda o: o.qubits,
                                           "controls": lambda o: o.controls, "params": lambda o: o.params,
                                           "control": lambda o: o.control([1]), "dagger": lambda o: o.dagger()}),
    core.QMeasure: (lambda: core.measure([0], [0]), {"ops": lambda o: o.ops()}),
    core.QProg: (lambda: core.QProg(2), {"__lshift__": lambda o: o << core.H(0), "qubits": lambda o: o.qubits(),
                                         "ops": lambda o: o.ops(), "__len__": len}),
    core.QResult: (lambda: ran().result(), {"get_prob_dict": lambda o: o.get_prob_dict(),
                                            "get_prob_list": lambda o: o.get_prob_list(),
                                            "get_counts": lambda o: o.get_counts()}),
    hamiltonian.PauliOperator: (lambda: hamiltonian.PauliOperator({"Z0 Z1": 1.0}), {
        "__eq__": lambda o: (o == hamiltonian.PauliOperator(), hamiltonian.PauliOperator() != o), "terms": lambda o: o.terms(),
        "to_dict": lambda o: o.to_dict(), "max_qubit": lambda o: o.max_qubit(),
        "qubit_count": lambda o: o.qubit_count(), "is_z_only": lambda o: o.is_z_only(),
        "diagonal": lambda o: o.diagonal(2)}),
    quantum_info.StateVector: (lambda: quantum_info.StateVector(2), {
        "evolve": lambda o: o.evolve(circuit()), "ndarray": lambda o: o.ndarray()}),
    Grover: (lambda: Grover(mark_data=["01"]), {
        "in_operator": lambda o: o.in_operator, "flip_operator": lambda o: o.flip_operator,
        "u_s": lambda o: o.u_s, "amplify": lambda o: o.amplify, "cir": lambda o: o.cir([0, 1], iternum=1)}),
    GroverAdaptiveSearch: (lambda: GroverAdaptiveSearch(0, 2), {
        "_current_min": lambda o: o._current_min, "n_index": lambda o: o.n_index, "n_value": lambda o: o.n_value,
        "init_circuit": lambda o: o.init_circuit, "oracle_circuit": lambda o: o.oracle_circuit,
        "_init_circuit": lambda o: o._init_circuit([0, 1]),
        "_oracle_circuit": lambda o: o._oracle_circuit([0, 1, 2]),
        "run": lambda o: o.run(1, lambda t: 1, lambda k: int(k, 2) - 1),
        "_bin_to_int": None}),  # static
    binquad.Binquad_GAS_tarnel: (lambda: binquad.Binquad_GAS_tarnel(problem), {
        "init_value": lambda o: o.init_value,
        "_flip_oracle_function": lambda o: o._flip_oracle_function([0, 1, 2, 3, 4, 5], 0),
        "_n_value_function": lambda o: o._n_value_function(0), "_value_function": lambda o: o._value_function("01"),
        "run": lambda o: o.run(continue_times=1)}),
    binquad.Binquad_QAOA: (lambda: binquad.Binquad_QAOA(problem), {"run": lambda o: o.run(1)}),
    binquad.QuadraticBinary: (lambda: binquad.QuadraticBinary(problem), {
        "constant": lambda o: o.constant, "linear": lambda o: o.linear, "quadratic": lambda o: o.quadratic,
        "query_qnumber": lambda o: o.query_qnumber(), "cir": lambda o: o.cir([0, 1], [2, 3, 4, 5]),
        "function_value": lambda o: o.function_value([1, 0]), "binquadbytraversal": lambda o: o.binquadbytraversal()}),
    qaoa.QAOA: (lambda: qaoa.QAOA(hamiltonian.PauliOperator({"Z0 Z1": 1.0})), {
        "problem": lambda o: o.problem, "run": lambda o: o.run(1)}),
    eigvista._QMachine: (lambda: eigvista._QMachine(2, 2), {"machine": lambda o: o.machine,
                                                          "q_list": lambda o: o.q_list}),
    SVD: (lambda: SVD(np.arange(4.0).reshape(2, 2), 2), {
        "matrix": lambda o: o.matrix, "q0": lambda o: o.q0, "q1": lambda o: o.q1, "q_matrix": lambda o: o.q_matrix,
        "normal_value": lambda o: o.normal_value, "iter_depth": lambda o: o.iter_depth,
        "parameter": lambda o: o.parameter, "cir": lambda o: o.cir([0], [0.1, 0.2]), "loss": lambda o: o.loss([0.1, 0.2, 0.3, 0.4]),
        "Singvar_min": lambda o: o.Singvar_min(), "return_diag": lambda o: o.return_diag([0.1, 0.2, 0.3, 0.4]),
        "max_eig": lambda o: o.max_eig("0", [0.1, 0.2, 0.3, 0.4])}),
    QuantumKernel_lumora: (lambda: QuantumKernel_lumora(n_qbits=2), {"evaluate": lambda o: o.evaluate(X)}),
    Quantum_SVR: (lambda: Quantum_SVR(X, [1.0, 2.0, 3.0]), {
        "cir_real": None,  # static: takes no instance
        "dist": lambda o: o.dist([0.1, 0.2], [0.3, 0.4]), "k_kernel": lambda o: o.k_kernel(X, X),
        "get_res": lambda o: o.get_res(), "show_res": lambda o: o.show_res()}),
    Clusterwave: (lambda: Clusterwave(2, 0.05), {"K": lambda o: o.K, "tol": lambda o: o.tol,
                                                  "fit": lambda o: o.fit(X)}),
    Feature_Selection: (lambda: Feature_Selection(np.eye(2), [0.1, 0.2], 1), {
        "quadratic": lambda o: o.quadratic, "linear": lambda o: o.linear, "qb_num": lambda o: o.qb_num,
        "select_num": lambda o: o.select_num, "l1": lambda o: o.l1, "l2": lambda o: o.l2,
        "Circuit": lambda o: o.Circuit([0, 1], [0.1, 0.2, 0.3]), "get_theory": lambda o: o.get_theory([0.1, 0.2, 0.3]),
        "cal_loss": lambda o: o.cal_loss([0.1, 0.2, 0.3]), "select_key": lambda o: o.select_key({"01": 1.0}),
        "get_his_res": lambda o: o.get_his_res([0.1, 0.2, 0.3])}),
    PerturboOptimizer: (lambda: PerturboOptimizer(np.sum, max_iters=2), {
        "objective_function": lambda o: o.objective_function, "a": lambda o: o.a, "c": lambda o: o.c,
        "alpha": lambda o: o.alpha, "beta": lambda o: o.beta, "max_iters": lambda o: o.max_iters,
        "optimize": lambda o: o.optimize([0.1, 0.2])}),
    QSpare_Code: (lambda: QSpare_Code(np.full(4, 0.25), 2), {
        "prob": lambda o: o.prob, "qubits_num": lambda o: o.qubits_num, "amp": lambda o: o.amp,
        "cut": lambda o: o.cut, "mode": lambda o: o.mode,
        "select_top_n_complex_numbers": lambda o: o.select_top_n_complex_numbers(np.array([1.0, 2.0]), 1),
        "Transform": lambda o: o.Transform(np.full(4, 0.5)), "quantum_cir": lambda o: o.quantum_cir([0, 1]),
        "Quantum_Res": lambda o: o.Quantum_Res()}),
}
# Protocols every bound class answers through the binding: a blank refuses them too.
COMMON = {"__getstate__": lambda o: o.__getstate__(), "__reduce__": lambda o: o.__reduce__(),
          "copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
"""


def test_every_use_of_a_blank_instance_is_refused():
    run_child(textwrap.dedent("""
    import copy, importlib, os, pickle, warnings
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.show = lambda *a, **k: None
    import numpy as np
    import veltrix3.core as core, veltrix3.hamiltonian as hamiltonian, veltrix3.quantum_info as quantum_info
    from veltrix_alg.Grover import Grover, GroverAdaptiveSearch
    from veltrix_alg.QKmeans import Clusterwave
    from veltrix_alg.QSVM import QuantumKernel_lumora
    from veltrix_alg.Regkern import Quantum_SVR
    from veltrix_alg.Singvar import SVD
    from veltrix_alg.Sparsamp import QSpare_Code
    from veltrix_alg.ZiZEV import Feature_Selection, PerturboOptimizer
    binquad = importlib.import_module("veltrix_alg.Binquad.Binquad")
    qaoa = importlib.import_module("veltrix_alg.QAOA.qaoa")
    eigvista = importlib.import_module("veltrix_alg.Eigvista.Eigvista")
    warnings.simplefilter("ignore")
    np.random.seed(0)
    """) + USES + textwrap.dedent("""
    root = os.path.dirname(os.path.dirname(os.path.abspath(HERE)))
    bound = set()
    for line in open(os.path.join(root, "cpp", "modules.txt")):
        fields = line.split()
        if len(fields) != 4 or line.startswith("#"):
            continue
        name = fields[1].replace("/", ".") + "." + fields[2]
        module = importlib.import_module(name)
        bound |= {obj for obj in vars(module).values() if isinstance(obj, type) and not issubclass(obj, type) and obj.__module__ == name}
    assert bound == set(USES), bound ^ set(USES)
    failures = []
    for cls, (make, uses) in USES.items():
        members = {k for k in vars(cls) if not k.startswith("__") or k in ("__lshift__", "__len__", "__eq__")}
        assert members == set(uses), (cls, members ^ set(uses))
        for name, use in list(uses.items()) + list(COMMON.items()):
            if use is None:
                continue
            use(make())  # the constructed instance takes it
            try:
                use(cls.__new__(cls))
            except TypeError as e:
                # The binding's refusal, or nanobind's own for a method that takes the instance as
                # its C++ type: the arguments converted for the constructed instance.
                if "is not initialised" not in str(e) and "incompatible function arguments" not in str(e):
                    failures.append((cls.__name__, name, repr(e)))
            except Exception as e:
                failures.append((cls.__name__, name, repr(e)))
            else:
                failures.append((cls.__name__, name, "accepted"))
    assert not failures, "\\n".join(map(str, failures))
    """).replace("HERE", repr(__file__)), timeout=600)
