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
