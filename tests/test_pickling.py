"""Functions, methods and objects of the package pickle and copy as plain Python ones: functions
and methods by reference, instances with their state, so that a copy behaves as the original;
and the kernel goes through scikit-learn's cloning, cross-validation, grid search and joblib."""
import copy
import functools
import importlib
import inspect
import io
import os
import pickle
import sys

import numpy as np
import pytest
from veltrix3.core import QCircuit

from childproc import run_child

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def module_names():
    names = []
    with open(os.path.join(ROOT, "cpp", "modules.txt")) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4 and not line.startswith("#"):
                names.append(fields[1].replace("/", ".") + "." + fields[2])
    return names


def public_callables():
    for name in module_names():
        importlib.import_module(name)
        module = sys.modules[name]
        for attr, obj in sorted(vars(module).items()):
            if getattr(obj, "__module__", None) != name or not callable(obj):
                continue
            yield f"{name}.{attr}", obj
            if isinstance(obj, type):
                for meth_name, meth in sorted(vars(obj).items()):
                    if type(meth).__name__ in ("nb_func", "nb_method") and not meth_name.startswith("__"):
                        yield f"{name}.{attr}.{meth_name}", meth


def test_functions_methods_and_classes_pickle_by_reference():
    seen = 0
    for label, obj in public_callables():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(obj, protocol)) is obj, (label, protocol)
        assert copy.deepcopy(obj) is obj and copy.copy(obj) is obj, label
        seen += 1
    assert seen > 100


def test_other_libraries_functions_keep_their_behaviour():
    # Our reducers sit in copyreg's table for nanobind's function types; a function of another
    # package on the same nanobind (made here by hand) must not become picklable by accident.
    import copyreg

    import veltrix3.core as core
    reducer = copyreg.dispatch_table[type(core.H)]
    foreign = type("Foreign", (), {"__module__": "elsewhere", "__qualname__": "f"})()
    with pytest.raises(TypeError, match="cannot pickle"):
        reducer(foreign)


def test_a_reducer_registered_before_ours_is_chained():
    # Another library on the same nanobind may have put reducers for nanobind's function types
    # in copyreg's table before our first module loads: functions that are not ours must still
    # reach them. Those types exist only once a nanobind module is loaded, so the child loads
    # one of ours, takes our entries out, puts the earlier reducers in, and lets the next
    # module of ours register as a first one would.
    run_child("""
    import copyreg, pickle
    import veltrix3.core as core
    types = {"function": type(core.H), "method": type(core.QCircuit.dagger),
             "bound method": type(core.QCircuit().dagger)}
    first = {kind: copyreg.dispatch_table.pop(t) for kind, t in types.items()}
    for kind, t in types.items():
        copyreg.dispatch_table[t] = lambda obj, kind=kind: (str, (f"earlier {kind} reducer",))
    import veltrix3.hamiltonian

    # Ours still pickle by reference...
    assert pickle.loads(pickle.dumps(core.H)) is core.H
    assert pickle.loads(pickle.dumps(core.QCircuit.dagger)) is core.QCircuit.dagger
    c = core.QCircuit() << core.H(0) << core.X(1)
    bound = pickle.loads(pickle.dumps(c.dagger))
    assert bound.__func__ is core.QCircuit.dagger and bound().ops() == c.dagger().ops()
    # ... and a nanobind function of no package of ours (our first reducer: it has no module)
    # reaches the earlier reducer, as do a method and a bound method of another package.
    assert first["function"].__module__ is None
    assert pickle.loads(pickle.dumps(first["function"])) == "earlier function reducer"
    foreign = type("Foreign", (), {"__module__": "elsewhere", "__qualname__": "f", "__name__": "f"})()
    foreign_bound = type("ForeignBound", (), {"__func__": foreign, "__self__": None})()
    assert copyreg.dispatch_table[types["method"]](foreign) == (str, ("earlier method reducer",))
    assert copyreg.dispatch_table[types["bound method"]](foreign_bound) == (str, ("earlier bound method reducer",))
    # Loading more of our modules registers nothing twice.
    table = dict(copyreg.dispatch_table)
    import veltrix3.quantum_info
    assert dict(copyreg.dispatch_table) == table
    """)


def _svr_data():
    x = np.random.default_rng(4).uniform(-2, 2, (12, 2))
    return x, 2 * np.sin(x[:, 0]) + 1.5 * np.cos(x[:, 1])


def _factories():
    import veltrix3.core as core
    from veltrix3.hamiltonian import PauliOperator
    from veltrix3.quantum_info import StateVector
    import veltrix_alg.plugin as plugin
    from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary
    from veltrix_alg.Grover import Grover, GroverAdaptiveSearch
    from veltrix_alg.QAOA import QAOA
    from veltrix_alg.QKmeans import Clusterwave
    from veltrix_alg.QSVM import QuantumKernel_lumora
    from veltrix_alg.Regkern import Quantum_SVR
    from veltrix_alg.Singvar import SVD
    from veltrix_alg.Sparsamp import QSpare_Code
    from veltrix_alg.ZiZEV import Feature_Selection, PerturboOptimizer
    eigvista = importlib.import_module("veltrix_alg.Eigvista.Eigvista")

    problem = {"quadratic": [[0.0, 2.0], [0.0, 0.0]], "linear": [-1.0, -1.0], "constant": 0.5}
    circuit = core.QCircuit() << core.H(0) << core.RX(1, 0.3).control([0]) << core.U2(2, 0.1, 0.2).dagger()
    measured = core.QProg(3) << circuit << core.measure([0, 1], [0, 1])
    exact = core.QProg(3) << circuit

    def ran(prog):
        m = core.CPUQVM()
        m.run(prog, shots=200)
        return m

    def ran_without_shots(prog):
        m = core.CPUQVM()
        m.run(prog, shots=0)
        return m

    def encoder():
        e = core.Encode()
        e.amplitude_encode([0, 1], [0.5, 0.5, 0.5, 0.5])
        return e

    def fitted_svr():
        s = Quantum_SVR(*_svr_data())
        s.get_res()
        return s

    selector_q = np.array([[0.0, 0.3, 0.1], [0.3, 0.0, 0.2], [0.1, 0.2, 0.0]])
    samples = np.random.default_rng(1).uniform(0, np.pi, (5, 2))
    return {
        # name: (factory, fingerprint of behaviour, seeded where it samples)
        "QGate": (lambda: core.RX(1, 0.3).control([0, 2]), lambda g: (g.name, g.qubits, g.controls, g.params)),
        "QCircuit": (lambda: circuit, lambda c: c.ops()),
        "QMeasure": (lambda: core.measure([0, 1], [1, 0]), lambda x: x.ops()),
        "QProg": (lambda: measured, lambda p: (p.ops(), p.qubits())),
        "CPUQVM fresh": (core.CPUQVM, lambda m: m.run(exact) or m.result().get_prob_list()),
        "CPUQVM measured": (lambda: ran(measured), lambda m: m.result().get_counts()),
        "CPUQVM no shots": (lambda: ran_without_shots(measured), lambda m: m.result().get_prob_dict()),
        "QResult exact": (lambda: ran(exact).result(), lambda r: r.get_prob_dict()),
        "Encode": (encoder, lambda e: e.get_circuit().ops()),
        "PauliOperator": (lambda: PauliOperator({"Z0 Z1": 1.0, "X2": 0.5j, "": -0.25}), lambda o: str(o)),
        "StateVector": (lambda: StateVector(3).evolve(circuit), lambda s: s.ndarray().tolist()),
        "Grover": (lambda: Grover(in_operator=plugin.hadamard_circuit), lambda g: g.cir([0, 1], iternum=1).ops()),
        "Grover mark_data": (lambda: Grover(mark_data=["101", "010"]), lambda g: g.cir([0, 1, 2], iternum=2).ops()),
        "GroverAdaptiveSearch": (lambda: GroverAdaptiveSearch(0.0, 2, init_circuit=plugin.hadamard_circuit),
                                 lambda g: (g.n_index, g.init_circuit is plugin.hadamard_circuit)),
        "QuadraticBinary": (lambda: QuadraticBinary(problem), lambda f: f.binquadbytraversal()),
        "Binquad_GAS_tarnel": (lambda: Binquad_GAS_tarnel(problem), lambda f: f.run(continue_times=3)),
        "Binquad_QAOA": (lambda: Binquad_QAOA(problem), lambda f: f.query_qnumber()),
        "QAOA": (lambda: QAOA(PauliOperator({"Z0 Z1": 1.0})), lambda q: str(q.problem)),
        "Clusterwave": (lambda: Clusterwave(2, 0.05), lambda c: c.fit(samples / np.pi)),
        "_QMachine": (lambda: eigvista._QMachine(2, 2), lambda q: q.q_list),
        "PerturboOptimizer": (lambda: PerturboOptimizer(plugin.QFT, max_iters=3),
                              lambda o: (o.max_iters, o.objective_function is plugin.QFT)),
        "Feature_Selection": (lambda: Feature_Selection(selector_q, [0.1, -0.2, 0.3], 2),
                              lambda f: float(f.cal_loss(np.linspace(0.1, 0.5, 4)))),
        "SVD": (lambda: SVD(np.arange(6.0).reshape(2, 3), 3), lambda s: (s.parameter.tolist(), s.loss(s.parameter))),
        "QuantumKernel_lumora": (lambda: QuantumKernel_lumora(batch_size=7, n_qbits=2),
                                 lambda k: k.evaluate(samples, samples[:3]).tolist()),
        "Quantum_SVR": (fitted_svr, lambda s: [np.asarray(v).tolist() for v in s.get_res()]),
        "QSpare_Code": (lambda: QSpare_Code(np.full(8, 1 / 8), 3, "fourier"), lambda q: q.Quantum_Res()),
    }


FACTORIES = list(_factories())


def states_made(seed=5):
    """For the tests that restore states into instances being built: each factory's name, a
    fresh subclass of its class, and the state of an instance made under `seed`."""
    for name, (make, _) in _factories().items():
        np.random.seed(seed)
        original = make()
        cls, state = type(original), original.__getstate__()
        del original
        yield name, type("Sub", (cls,), {}), state


def behaves_as_made(name, obj, seed=5):
    """obj, under `seed`, behaves as the instance whose state states_made gave."""
    make, fingerprint = _factories()[name]
    np.random.seed(seed)
    want = fingerprint(make())
    np.random.seed(seed)
    got = fingerprint(obj)
    assert same(got, want), (name, got, want)


def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


@pytest.mark.parametrize("name", FACTORIES)
def test_instances_pickle_and_copy_with_their_state(name):
    make, fingerprint = _factories()[name]

    def made():
        np.random.seed(7)
        return make()

    def seeded(obj):
        np.random.seed(11)
        return fingerprint(obj)

    original = made()
    expected = seeded(made())
    pickled = [pickle.loads(pickle.dumps(original, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    for clone in pickled + [copy.deepcopy(original), copy.copy(original)]:
        assert type(clone) is type(original)
        assert same(seeded(clone), expected)


def fields(obj):
    """Every value an instance exposes: its properties (fields and read-only values, public and
    underscored) and its instance dictionary; methods left out."""
    names = [n for n in dir(obj) if not n.startswith("__") and
             (isinstance(inspect.getattr_static(type(obj), n, None), property) or n in getattr(obj, "__dict__", {}))]
    return {n: getattr(obj, n) for n in names}


def same_field(a, b):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same_field, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_field(a[k], b[k]) for k in a)
    if isinstance(a, functools.partial):
        return a.func is b.func and same_field(a.args, b.args) and same_field(a.keywords, b.keywords)
    if type(a).__module__.startswith(("veltrix3", "veltrix_alg")) and hasattr(a, "__getstate__"):
        return same_field(a.__getstate__(), b.__getstate__())  # a nested object of the package, by its state
    if callable(a):
        return False  # functions and methods pickle by reference: the very same object
    return bool(a == b)


@pytest.mark.parametrize("name", FACTORIES)
def test_copies_hold_every_field(name):
    # A field left out of a state goes unseen by a fingerprint that does not read it.
    original = _factories()[name][0]()
    expected = fields(original)
    for clone in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original), copy.copy(original)):
        got = fields(clone)
        assert list(got) == list(expected)
        for field, value in expected.items():
            assert same_field(got[field], value), (field, got[field], value)


REASSIGNED = {
    # name: (factory name, attribute, value the constructor refuses or deletion, error, message)
    "Quantum_SVR x": ("Quantum_SVR", "x", "junk", ValueError, "could not convert string to float: 'junk'"),
    "Quantum_SVR x deleted": ("Quantum_SVR", "x", None, TypeError,
                              "state of a Quantum_SVR: the instance dictionary must hold x"),
    "Quantum_SVR y deleted": ("Quantum_SVR", "y", None, TypeError,
                              "state of a Quantum_SVR: the instance dictionary must hold y"),
    "QuantumKernel_lumora _batch_size": ("QuantumKernel_lumora", "_batch_size", 0, ValueError,
                                         "batch_size must be a positive integer, got 0"),
    "Feature_Selection select_num": ("Feature_Selection", "select_num", -1, ValueError,
                                     "select_num must be between 0 and the number of features (3), got -1"),
}


@pytest.mark.parametrize("case", REASSIGNED.values(), ids=REASSIGNED.keys())
def test_instances_whose_attributes_the_constructor_refuses_do_not_copy(case):
    name, attribute, value, error, message = case
    obj = _factories()[name][0]()
    if value is None:
        delattr(obj, attribute)
    else:
        setattr(obj, attribute, value)
    for clone in (copy.deepcopy, copy.copy, lambda o: pickle.loads(pickle.dumps(o))):
        with pytest.raises(error) as e:
            clone(obj)
        assert str(e.value) == message


class NotedCircuit(QCircuit):
    """A user's subclass, at module level so that pickle finds it by name."""


def test_subclass_instances_pickle_with_their_dictionary():
    import veltrix3.core as core
    c = NotedCircuit() << core.H(0) << core.CNOT(0, 1)
    c.note = [1, 2]
    clones = [pickle.loads(pickle.dumps(c, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    for clone in clones + [copy.deepcopy(c), copy.copy(c)]:
        assert type(clone) is NotedCircuit and clone.note == [1, 2] and clone.ops() == c.ops()

    cloudpickle = pytest.importorskip("cloudpickle")
    for protocol in (0, pickle.DEFAULT_PROTOCOL):
        clone = pickle.loads(cloudpickle.dumps(c, protocol=protocol))
        assert type(clone) is NotedCircuit and clone.note == [1, 2] and clone.ops() == c.ops()


def test_instance_dictionary_travels_with_the_instance():
    from veltrix_alg.QSVM import QuantumKernel_lumora
    k = QuantumKernel_lumora(n_qbits=2)
    k.note = {"fold": 3}
    for clone in (pickle.loads(pickle.dumps(k)), copy.deepcopy(k)):
        assert clone.note == {"fold": 3} and clone._n_qbits == 2
    deep = copy.deepcopy(k)
    deep.note["fold"] = 4
    assert k.note == {"fold": 3}


def test_bound_methods_pickle_as_python_s_own():
    from veltrix_alg.QSVM import QuantumKernel_lumora
    k = QuantumKernel_lumora(n_qbits=2)
    m = pickle.loads(pickle.dumps(k.evaluate))
    assert m.__func__ is type(k).evaluate and isinstance(m.__self__, QuantumKernel_lumora)
    # Several bound methods of one instance keep sharing that instance.
    a, b = pickle.loads(pickle.dumps((k.evaluate, k.evaluate)))
    assert a.__self__ is b.__self__


def test_scikit_learn_model_selection_with_the_quantum_kernel():
    import joblib
    from sklearn.base import clone
    from sklearn.datasets import load_breast_cancer
    from sklearn.decomposition import PCA
    from sklearn.model_selection import GridSearchCV, cross_val_score
    from sklearn.preprocessing import MinMaxScaler
    from sklearn.svm import SVC

    from veltrix_alg.QSVM import QuantumKernel_lumora
    X, y = load_breast_cancer(return_X_y=True)
    X = MinMaxScaler((0, np.pi)).fit_transform(PCA(2).fit_transform(X))[:60]
    y = y[:60]
    svc = SVC(kernel=QuantumKernel_lumora(n_qbits=2).evaluate)
    assert clone(svc).kernel.__func__ is svc.kernel.__func__
    scores = cross_val_score(svc, X, y, cv=3, n_jobs=2)
    assert scores.shape == (3,) and (scores > 0.6).all()
    search = GridSearchCV(svc, {"C": [0.5, 2.0]}, cv=3).fit(X, y)
    assert search.best_params_["C"] in (0.5, 2.0)

    np.random.seed(5)
    svc.fit(X, y)
    np.random.seed(6)
    before = svc.predict(X)
    buf = io.BytesIO()
    joblib.dump(svc, buf)
    buf.seek(0)
    loaded = joblib.load(buf)
    np.random.seed(6)
    assert np.array_equal(loaded.predict(X), before)


def test_regression_kernel_survives_cloning():
    from sklearn.base import clone
    from sklearn.svm import SVR

    from veltrix_alg.Regkern import Quantum_SVR
    s = Quantum_SVR(*_svr_data())
    model = clone(SVR(kernel=s.k_kernel))
    x, y = _svr_data()
    fitted = model.fit(s.x, s.y)
    again = pickle.loads(pickle.dumps(fitted))
    assert np.array_equal(again.predict(s.x), fitted.predict(s.x))


HOSTILE_STATES = """
    import pickle
    import veltrix3.core as core
    from veltrix3.hamiltonian import PauliOperator
    from veltrix3.quantum_info import StateVector
    from veltrix_alg.QKmeans import Clusterwave
    from veltrix_alg.Singvar import SVD
    import numpy as np

    faults = []  # every state let through or answered unclearly, reported at the end

    def refused(cls, state, kind=(TypeError, ValueError, IndexError, MemoryError)):
        obj = cls.__new__(cls)
        try:
            obj.__setstate__(state)
        except (TypeError, ValueError, IndexError, MemoryError) as e:
            if not (str(e) and isinstance(e, kind)):
                faults.append(f"{cls.__name__} {state!r}: {e!r}")
            return
        except Exception as e:
            faults.append(f"{cls.__name__} {state!r}: {e!r}")
            return
        faults.append(f"{cls.__name__} took {state!r}")

    def taken(cls, state):
        obj = cls.__new__(cls)
        obj.__setstate__(state)
        return obj

    gate = core.H(0).__getstate__()[0]
    for state in [None, (), (1, 2, 3), ("x", None), (gate, [1])]:
        refused(core.QGate, state)
    for values in [("NOPE", (0,), (), (), -1), ("H", (0, 0), (), (), -1), ("H", (-1,), (), (), -1),
                   ("RX", (0,), (), (float("nan"),), -1), ("RX", (0,), (), (), -1),
                   ("CNOT", (0, 1), (1,), (), -1), ("H", (2 ** 40,), (), (), -1), ("H", ("0",), (), (), -1),
                   ("MEASURE", (0,), (), (), -5),
                   # What the constructors would drop without a word, or no gate holds: a
                   # measurement's control or angle, a barrier's control, a classical bit on a
                   # gate that measures nothing, angles a gate does not take.
                   ("MEASURE", (0,), (1,), (), 0), ("MEASURE", (0,), (), (0.5,), 0),
                   ("MEASURE", (0, 1), (), (), 0), ("BARRIER", (0, 1), (2,), (), -1),
                   ("H", (0,), (), (), 3), ("H", (0,), (), (), 2 ** 70), ("H", (0,), (), (), None),
                   ("H", (0,), (), (0.5,), -1), ("U3", (0,), (), (0.1, 0.2), -1), ("CR", (0, 1), (), (), -1)]:
        refused(core.QGate, (values, None))
    refused(core.QCircuit, ((("H", (0,), (), (), -1), 5), None))
    refused(core.QMeasure, ((("H", (0,), (), (), -1),), None))
    refused(core.QMeasure, ((("MEASURE", (0,), (1,), (), 0),), None))
    refused(core.QMeasure, ((("MEASURE", (0,), (), (0.5,), 0),), None))
    refused(core.Encode, ((("RY", (0,), (), (0.5,), -1), ("MEASURE", (0,), (), (), 0)), None))
    refused(core.QProg, ((-7, ()), None))
    # A declared register bounds the program's gates as it bounds an append (IndexError).
    for op in [("H", (5,), (), (), -1), ("X", (0,), (3,), (), -1), ("MEASURE", (2,), (), (), 0)]:
        refused(core.QProg, ((2, (op,)), None), IndexError)
    # A result as no run leaves one: counts and keys out of range or inconsistent, shots
    # beyond what run() takes, amplitudes that are not a state.
    for result in [(True, None, (0, 0), ((0, 1),), 1), (True, None, (0,), ((2, 1),), 1),
                   (True, None, (0,), ((0, -1),), 1), (True, None, (0,), ((-1, 1),), 1),
                   (True, None, (0,), ((0, 2 ** 64 - 1), (1, 2)), 1), (True, None, (0,), ((0, 1), (0, 1)), 2),
                   (True, None, (0,), ((0, 0), (1, 2)), 2), (True, None, (0,), ((0, 1),), 2),
                   (True, None, (0,), ((0, True),), 1), (True, None, (0,), ((2 ** 64, 1),), 1),
                   (True, None, (0,), ((0, 2 ** 41),), 2 ** 41), (True, None, (0,), ((0, 1),), -1),
                   (True, None, (), (), 0), (True, np.array([1, 0j]), (0,), ((0, 1),), 1),
                   (1, None, (0,), ((0, 1),), 1), (True, None, (0,), [(0, 1)], 1),
                   (False, np.ones(3), (), (), 0), (False, np.array([3, 0j]), (), (), 0),
                   (False, np.array([np.nan, 0j]), (), (), 0), (False, None, (), (), 0),
                   (False, np.array([1, 0j]), (0,), (), 0), (False, np.array([1, 0j]), (), (), 5),
                   (False, np.array([1, 0j]), (), ((0, 1),), 0)]:
        refused(core.QResult, (result, None))
        refused(core.CPUQVM, (result, None))
    refused(core.CPUQVM, ((False, np.ones(2 ** 20), (), (), 0), {"x": 1}))
    for amplitudes in [None, 5, 1.0, np.ones(6), np.ones(0), np.array([2, 0j]), np.array([1, 1e-3]),
                       np.array([np.nan, 0j]), np.array([np.inf, 0]), np.eye(2) / np.sqrt(2)]:
        refused(StateVector, (amplitudes, None))
    # Unit norm, so that only the length check can refuse them: no number of qubits has 3 or 6
    # amplitudes.
    for amplitudes in [np.array([1, 0, 0j]), np.array([0.6, 0.8, 0, 0, 0, 0j])]:
        for cls, state in [(StateVector, (amplitudes, None)), (core.QResult, ((False, amplitudes, (), (), 0), None)),
                           (core.CPUQVM, ((False, amplitudes, (), (), 0), None))]:
            obj = cls.__new__(cls)
            try:
                obj.__setstate__(state)
            except ValueError as e:
                if "2**n values" not in str(e):
                    faults.append(f"{cls.__name__} {state!r}: {e!r}")
            else:
                faults.append(f"{cls.__name__} took {state!r}")
    refused(PauliOperator, ({"Q9": 1.0}, None))
    refused(Clusterwave, ((1,), None))
    refused(SVD, ((np.ones((2, 2)), 1, np.zeros(4)), None))
    refused(SVD, ((np.ones((2, 2)), 3, np.zeros(5)), None))
    assert not faults, "\\n".join(faults)

    # A hand-made but consistent state gives a working object; unit norm is to a tolerance far
    # above what a run of gates drifts by.
    sv = taken(StateVector, (np.array([0, 1, 0, 0], dtype=complex), None))
    assert sv.ndarray().tolist() == [0, 1, 0, 0]
    assert taken(StateVector, (np.array([1 + 1e-12, 0]), None)).ndarray()[0] == 1 + 1e-12
    assert taken(StateVector, (np.ones(1), None)).ndarray().tolist() == [1]
    assert taken(core.QProg, ((2, (("H", (1,), (), (), -1),)), None)).qubits() == [0, 1]
    assert taken(core.QResult, ((True, None, (0, 3), (), 0), None)).get_counts() == {}
    exact = taken(core.QResult, ((False, np.array([0.6, 0.8j]), (), (), 0), None))
    assert np.allclose(exact.get_prob_list(), [0.36, 0.64])
"""


def test_hand_made_states_are_checked():
    run_child(HOSTILE_STATES)


ALG_HOSTILE_STATES = """
    import warnings
    import numpy as np
    from veltrix3.hamiltonian import PauliOperator
    from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary
    from veltrix_alg.QAOA import QAOA
    from veltrix_alg.QSVM import QuantumKernel_lumora
    from veltrix_alg.Regkern import Quantum_SVR
    from veltrix_alg.Singvar import SVD
    from veltrix_alg.Sparsamp import QSpare_Code
    from veltrix_alg.ZiZEV import Feature_Selection

    warnings.simplefilter("ignore")  # nanobind's warning on a blank instance's use

    def refused(cls, values, error, match):
        obj = cls.__new__(cls)
        try:
            obj.__setstate__((values, None))
        except error as e:
            assert match in str(e), (cls.__name__, values, repr(e))
            # Refused: the instance holds nothing, rather than part of the state.
            try:
                obj.__getstate__()
            except TypeError:
                pass
            else:
                raise AssertionError(f"{cls.__name__} half-set by {values!r}")
            return
        raise AssertionError(f"{cls.__name__} took {values!r}")

    def taken(cls, values):
        obj = cls.__new__(cls)
        obj.__setstate__((values, None))
        return obj

    # Each class's state holds to its constructor's rules, with the constructor's messages.
    refused(QAOA, (PauliOperator({"X0": 1.0}),), ValueError, "must be diagonal")
    refused(QAOA, ("Z0",), TypeError, "must be a veltrix3.hamiltonian.PauliOperator")
    refused(QAOA, (PauliOperator.__new__(PauliOperator),), TypeError, "not initialised")

    fs = Feature_Selection(np.eye(3), [0.1, 0.2, 0.3], 2).__getstate__()[0]
    with_field = lambda i, v: fs[:i] + (v,) + fs[i + 1:]
    refused(Feature_Selection, with_field(3, -1), ValueError, "select_num must be between 0 and the number of features (3), got -1")
    refused(Feature_Selection, with_field(3, 4), ValueError, "got 4")
    refused(Feature_Selection, with_field(3, 2.0), TypeError, "integer")
    refused(Feature_Selection, with_field(2, 4), ValueError, "qb_num must be len(linear) = 3, got 4")
    refused(Feature_Selection, with_field(2, 3.0), ValueError, "qb_num")
    refused(Feature_Selection, with_field(1, 5), TypeError, "len")
    assert taken(Feature_Selection, with_field(3, 0)).select_num == 0

    sp = QSpare_Code([0.25] * 4).__getstate__()[0]
    spare = lambda prob, q, amp: (prob, q, amp) + sp[3:]
    refused(QSpare_Code, spare(sp[0], sp[1], np.full(3, 0.5)), ValueError, "amp must be the square roots of prob")
    refused(QSpare_Code, spare(sp[0], sp[1], sp[0]), ValueError, "amp must be the square roots of prob")
    refused(QSpare_Code, spare(sp[0], 2 ** 62, sp[2]), ValueError, "qubits_num must be 2 for 4 probabilities")
    refused(QSpare_Code, spare(sp[0], 2.0, sp[2]), ValueError, "qubits_num")
    p3 = np.array([0.5, 0.25, 0.25])
    refused(QSpare_Code, spare(p3, 2, np.sqrt(p3)), ValueError, "zero-padded to 2**qubits_num")
    neg = np.array([1.5, -0.5])
    refused(QSpare_Code, spare(neg, 1, np.sqrt(np.abs(neg))), ValueError, "prob must > 0")
    refused(QSpare_Code, spare(None, 1, None), ValueError, "prob list should be supported")
    refused(QSpare_Code, spare(np.full(2, 0.7), 1, np.sqrt(np.full(2, 0.7))), Warning, "sum of prob list should be 1")
    half = np.array([0.5, 0.5])
    assert taken(QSpare_Code, spare(half, 1, np.sqrt(half))).Quantum_Res() == QSpare_Code([0.5, 0.5]).Quantum_Res()

    problem = {"quadratic": [[0.0, 2.0], [0.0, 0.0]], "linear": [-1.0, -1.0], "constant": 0.5}
    for cls in (QuadraticBinary, Binquad_GAS_tarnel, Binquad_QAOA):
        form = cls(problem).__getstate__()[0]
        refused(cls, (form[0], [1.0, 2.0, 3.0]) + form[2:], ValueError, "Quadratic size should be eqaul to linear size")
        refused(cls, (form[0], form[1], 5) + form[3:], TypeError, "len")
        assert taken(cls, (form[0], None) + form[2:]).linear is None  # what an assignment may hold

    svd = SVD(np.arange(1.0, 5.0).reshape(2, 2), 2).__getstate__()[0]
    m, d, angles = svd
    refused(SVD, (m, d, np.full(4, np.nan)), ValueError, "the start angles must lie in [0, pi/2]")
    refused(SVD, (m, d, np.full(4, 5.0)), ValueError, "the start angles must lie in [0, pi/2]")
    refused(SVD, (m, d, angles + 0j), TypeError, "the start angles must be real numbers")
    refused(SVD, (m, d, angles.reshape(2, 2)), ValueError, "one-dimensional")
    refused(SVD, (m, 11, angles), ValueError, "please input integer number in 2~10 !")
    refused(SVD, (np.ones(4), d, angles), TypeError, "please input data with 2 dimension !")
    refused(SVD, (np.full((2, 2), np.inf), d, angles), ValueError, "non-finite")

    # The kernel's and the regressor's values live in their instance dictionary, as a plain
    # class's do; a state passes where the constructor would take those values, with the
    # constructor's error otherwise, and a dictionary without them is refused.
    class Shows(dict):  # iterated, it shows another batch size than it holds
        def __iter__(self):
            return iter(["_batch_size"])
        def keys(self):
            return ["_batch_size"]
        def __getitem__(self, key):
            return 0

    def dict_refused(cls, state, error, match):
        obj = cls.__new__(cls)
        try:
            obj.__setstate__(state)
        except error as e:
            assert str(e) == match, (cls.__name__, state, repr(e))
        else:
            raise AssertionError(f"{cls.__name__} took {state!r}")
        use = (lambda: obj.evaluate(np.zeros((2, 2)))) if cls is QuantumKernel_lumora else obj.get_res
        try:
            use()
        except TypeError as e:
            assert "not initialised" in str(e), repr(e)
        else:
            raise AssertionError(f"{cls.__name__} half-set by {state!r}")
        assert vars(obj) == {}, vars(obj)

    def as_constructor_refuses(cls, args, state):
        try:
            cls(*args)
        except (TypeError, ValueError, IndexError) as e:
            dict_refused(cls, state, type(e), str(e))
        else:
            raise AssertionError(f"the constructor took {args!r}")

    for bad in (0, -3, "x", None, 2.5, True, 10 ** 30 * 0 - 1):
        as_constructor_refuses(QuantumKernel_lumora, (bad, 2), ((), {"_batch_size": bad, "_n_qbits": 2}))
    dict_refused(QuantumKernel_lumora, ((), Shows(_batch_size=5, _n_qbits=2)), ValueError,
                 "batch_size must be a positive integer, got 0")
    for d in ({"_n_qbits": 2}, None):
        dict_refused(QuantumKernel_lumora, ((), d), TypeError,
                     "state of a QuantumKernel_lumora: the instance dictionary must hold _batch_size")
    kern = QuantumKernel_lumora.__new__(QuantumKernel_lumora)
    kern.__setstate__(((), {"_batch_size": 3, "_n_qbits": "anything"}))
    assert (kern._batch_size, kern._n_qbits) == (3, "anything")

    x, y = np.random.default_rng(0).random((6, 2)), np.arange(6.0)
    for bad in ("junk", None, 5, np.ones(3), np.ones((0, 2)), np.array([[np.inf, 1.0], [0.0, 1.0]]),
                np.ones((2, 2)) + 0j, [[1.0, "a"], [2.0, 3.0]]):
        as_constructor_refuses(Quantum_SVR, (bad, y), ((), {"x": bad, "y": y}))
    for d, missing in (({"y": y}, "x"), (None, "x"), ({"x": x, "z": 1}, "y")):
        dict_refused(Quantum_SVR, ((), d), TypeError, f"state of a Quantum_SVR: the instance dictionary must hold {missing}")
    dict_refused(Quantum_SVR, ((x,), {"x": x, "y": y}), TypeError, "state of a Quantum_SVR must be a tuple of 0 values")
    # What the constructor leaves in x (one sample of one feature: one row of two) passes, and
    # y, which the constructor takes as it comes, is not read.
    made = Quantum_SVR([[5.0]], "anything")
    svr = Quantum_SVR.__new__(Quantum_SVR)
    svr.__setstate__(made.__getstate__())
    assert svr.x.tolist() == [[0.0, 0.0]] and svr.y == "anything"
"""


def test_hand_made_states_of_the_algorithms_are_checked():
    run_child(ALG_HOSTILE_STATES)


def test_a_script_s_subclasses_go_to_joblib_s_workers():
    # cloudpickle sends a class defined in __main__ by value and its metaclass by reference,
    # which must be found where the metaclass says it lives.
    run_child("""
        import os
        import numpy as np
        from joblib import Parallel, delayed
        from sklearn.model_selection import cross_val_score
        from sklearn.svm import SVC
        from veltrix3.core import CNOT, H, QCircuit
        from veltrix3.hamiltonian import PauliOperator
        from veltrix_alg.QSVM import QuantumKernel_lumora

        class MyKernel(QuantumKernel_lumora):
            scale = 0.5

            def evaluate(self, X, Y):
                return self.scale * super().evaluate(X, Y)

        class MyCircuit(QCircuit):
            pass

        class MyPauli(PauliOperator):
            pass

        rng = np.random.default_rng(0)
        X = rng.uniform(0, np.pi, (24, 2))
        y = (X[:, 0] > X[:, 1]).astype(int)
        scores = cross_val_score(SVC(kernel=MyKernel(n_qbits=2).evaluate), X, y, cv=3, n_jobs=2)
        assert scores.shape == (3,) and ((0 <= scores) & (scores <= 1)).all(), scores

        def probe(obj):
            k = obj.evaluate(X[:3], X[:3]) if isinstance(obj, MyKernel) else None
            return os.getpid(), obj, k

        c = MyCircuit() << H(0) << CNOT(0, 1)
        c.note = "kept"
        objs = [MyKernel(n_qbits=2), c, MyPauli({"Z0 Z1": 0.5})]
        out = Parallel(n_jobs=2)(delayed(probe)(o) for o in objs)
        assert all(pid != os.getpid() for pid, _, _ in out)
        (_, k, km), (_, c2, _), (_, p, _) = out
        assert type(k) is MyKernel and km.shape == (3, 3) and np.allclose(np.diag(km), 0.5, atol=0.1), km
        assert type(c2) is MyCircuit and c2.ops() == c.ops() and c2.note == "kept"
        assert type(p) is MyPauli and str(p) == str(objs[2])
    """, timeout=180)
