"""A caller's __float__, __index__, __iter__ or comparison that raises KeyboardInterrupt,
SystemExit or MemoryError: the exception reaches the caller unchanged, never replaced by one of
the package's own messages. Each check runs in a child interpreter."""
import textwrap

import pytest

from childproc import run_child

PRELUDE = """
    import sys, warnings
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    warnings.simplefilter("ignore")
    KIND = {kind}
    calls = []

    def raising(name):
        def method(self, *args, **kwargs):
            calls.append(name)
            raise KIND("from the caller")
        return method

    DUNDERS = ["__float__", "__index__", "__int__", "__complex__", "__bool__", "__len__", "__iter__",
               "__getitem__", "__array__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
               "__hash__", "__abs__", "__neg__", "__add__", "__radd__", "__sub__", "__rsub__",
               "__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__pow__", "__rpow__",
               "__round__", "__contains__", "__call__"]
    Hostile = type("Hostile", (), {{name: raising(name) for name in DUNDERS}})

    def passes(fn, *args, **kwargs):
        calls.clear()
        try:
            fn(*args, **kwargs)
        except KIND:
            return True
        except BaseException as e:
            assert not calls, f"{{calls[:3]}} raised {{KIND.__name__}}, caller got {{type(e).__name__}}: {{e}}"
            return False
        assert not calls, f"{{calls[:3]}} raised {{KIND.__name__}}, call returned"
        return False
"""

KINDS = ["KeyboardInterrupt", "SystemExit", "MemoryError"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_public_callable_lets_it_pass(kind):
    # Hostile objects in every position of every public function and class of every module: the
    # first conversion that reaches one must let its exception through.
    run_child(PRELUDE.format(kind=kind) + """
    import importlib, os
    root = os.path.dirname(os.path.dirname(os.path.abspath({here!r})))
    names = []
    for line in open(os.path.join(root, "cpp", "modules.txt")):
        fields = line.split()
        if len(fields) == 4 and not line.startswith("#"):
            names.append(fields[1].replace("/", ".") + "." + fields[2])
    checked = 0
    for name in names:
        importlib.import_module(name)
        module = sys.modules[name]
        for attr, obj in list(vars(module).items()):
            if attr.startswith("__") or getattr(obj, "__module__", None) != name or not callable(obj):
                continue
            for n in range(6):
                checked += passes(obj, *[Hostile() for _ in range(n)])
    assert checked > 40, checked
    """.format(here=__file__), timeout=300)


CASES = {
    "gate angle": "passes(core.RY, 0, Hostile())",
    "gate angle of a controlled rotation": "passes(core.CR, 0, 1, Hostile())",
    "kernel circuit weights": "passes(kerneltrain._run_circuit, 2, [Hostile(), 0.5], [0.1, 0.2])",
    "regression encoding angles": "passes(Regkern.Quantum_SVR.cir_real, [0, 1], [Hostile(), 0.5])",
    "k-means tolerance": "passes(Clusterwave.Clusterwave(2, Hostile()).fit, data)",
    "selector rotation angle": "passes(featselect.control, [0], [1], Hostile())",
    "minimiser tolerance": "passes(perturbo.perturbo_minimize, lambda x: float(x @ x), [0.5], tol=Hostile())",
    "minimiser gain": "passes(perturbo.perturbo_minimize, lambda x: float(x @ x), [0.5], a=Hostile())",
    "Pauli coefficient": "passes(hamiltonian.PauliOperator, {'Z0': Hostile()})",
    "Dicke weight": "passes(weightprep.prepare_dicke_state, [0, 1, 2], Hostile())",
    "qubit list iteration": "passes(plugin.hadamard_circuit, Hostile())",
}


@pytest.mark.parametrize("kind", KINDS)
def test_named_conversions_let_it_pass(kind):
    checks = "".join(f"assert {code}, {name!r}\n" for name, code in CASES.items())
    run_child(textwrap.dedent(PRELUDE.format(kind=kind)) + textwrap.dedent("""
    import importlib
    import veltrix3.core as core
    import veltrix3.hamiltonian as hamiltonian
    import veltrix_alg.plugin as plugin
    kerneltrain = importlib.import_module("veltrix_alg.QSVM.kerneltrain")
    Regkern = importlib.import_module("veltrix_alg.Regkern.Regkern")
    Clusterwave = importlib.import_module("veltrix_alg.QKmeans.Clusterwave")
    featselect = importlib.import_module("veltrix_alg.ZiZEV.featselect")
    perturbo = importlib.import_module("veltrix_alg.QAOA.perturbo")
    weightprep = importlib.import_module("veltrix_alg.QAOA.weightprep")
    data = np.random.default_rng(0).uniform(-1, 1, (12, 2))
    """) + checks)


def test_plain_conversion_failures_keep_their_messages():
    run_child("""
    import veltrix3.core as core
    for bad in ("x", object()):
        try:
            core.RY(0, bad)
        except TypeError as e:
            assert str(e).startswith("angle must be a real number, got "), e
        else:
            raise AssertionError("accepted")
    """)


# Text a message quotes from a caller's value: whole characters, never a byte of one, and a str
# that UTF-8 cannot hold (a lone surrogate) in Python's escapes. name: (call, error, quoted).
QUOTED = {
    "Pauli term of two-byte characters": ("PauliOperator({'é': 1.0})", ValueError, "got 'é'"),
    "Pauli term with a surrogate": ("PauliOperator({'Z0 \\ud800': 1.0})", ValueError, "'Z0 \\ud800'"),
    "comparator bits of two-byte characters": ("ordlet.int_comparator(Formats('1é1')(5), [0, 1, 2], [3, 4, 5], 'g')",
                                               ValueError, "base 10: 'é'"),
    "comparator bits with a surrogate": ("ordlet.int_comparator(Formats('1\\ud8001')(5), [0, 1, 2], [3, 4, 5], 'g')",
                                         ValueError, "base 10: '\\ud800'"),
    "qubit count shown by its str": ("StateVector(Shown(-1))", ValueError, "got \\ud800"),
    "qubit shown by its str": ("core.H(Shown(2 ** 40))", IndexError, "qubit \\ud800 is out of range"),
    "optimizer name with a surrogate": ("qaoa.QAOA(PauliOperator({'Z0': 1.0})).run(optimizer='x\\ud800')",
                                        ValueError, "unknown optimizer 'x\\ud800'"),
    "loss type with a surrogate": ("qaoa.QAOA(PauliOperator({'Z0': 1.0})).run(loss_type='\\ud800')",
                                   ValueError, "'\\ud800'"),
    "kernel batch size shown by its str": ("kernel_with_batch(Shown(0))", ValueError, "got \\ud800"),
    "type renamed by its metaclass": ("core.QProg(Renamed())", TypeError, "got Renamed"),
}


@pytest.mark.parametrize("name", sorted(QUOTED))
def test_messages_quote_whole_characters(name):
    call, error, quoted = QUOTED[name]
    run_child(textwrap.dedent("""
    import importlib
    import numpy as np
    import veltrix3.core as core
    from veltrix3.hamiltonian import PauliOperator
    from veltrix3.quantum_info import StateVector
    from veltrix_alg.QSVM import QuantumKernel_lumora
    ordlet = importlib.import_module("veltrix_alg.Ordlet.Ordlet")
    qaoa = importlib.import_module("veltrix_alg.QAOA.qaoa")

    def Formats(text):
        return type("Formats", (int,), {"__format__": lambda self, spec: text})

    class Shown(int):
        def __str__(self):
            return "\\ud800"

    class Renamed(metaclass=type("Meta", (type,), {"__name__": property(lambda cls: 5)})):
        pass

    def kernel_with_batch(batch):
        k = QuantumKernel_lumora(n_qbits=2)
        k._batch_size = batch
        k.evaluate(np.zeros((2, 2)))
    """) + f"""
try:
    {call}
except {error.__name__} as e:
    assert {quoted!r} in str(e), repr(e)
else:
    raise AssertionError("accepted")
""")


# An ndarray subclass whose dtype, ndim or shape says something else than its data: read by its
# data (the same result as the plain array's), or refused as one whose dimensions differ
# (ValueError), never a failed C++ conversion. name: (call on `lying(attribute, value)`, the
# subclass so made; the same call on the plain array, or None where it is refused).
LYING_ARRAYS = {
    "kernel, dtype": ("kernel(x.view(lying('dtype', 5)))", "kernel(x)"),
    "kernel, ndim": ("kernel(x.view(lying('ndim', Anything())))", None),
    "kernel, shape": ("kernel(x.view(lying('shape', Anything())))", None),
    "sparse code, ndim": ("QSpare_Code(np.full(4, 0.25).view(lying('ndim', Anything())))", None),
    "restored state, ndim": ("restored(np.array([1, 0j]).view(lying('ndim', 'x')))", "restored(np.array([1, 0j]))"),
    "perturbation start, ndim": ("perturbo.perturbo_minimize(np.sum, np.zeros(2).view(lying('ndim', 'x')), maxiter=2)",
                                 "perturbo.perturbo_minimize(np.sum, np.zeros(2), maxiter=2)"),
}


@pytest.mark.parametrize("name", sorted(LYING_ARRAYS))
def test_an_ndarray_subclass_is_read_by_its_data(name):
    call, plain = LYING_ARRAYS[name]
    check = f"""
np.random.seed(3)
got = {call}
np.random.seed(3)
assert np.array_equal(got, {plain})
""" if plain else f"""
try:
    {call}
except ValueError as e:
    assert "differs from its data's shape" in str(e), repr(e)
else:
    raise AssertionError("accepted")
"""
    run_child(textwrap.dedent("""
    import importlib
    import numpy as np
    from veltrix3.quantum_info import StateVector
    from veltrix_alg.QSVM import QuantumKernel_lumora
    from veltrix_alg.Sparsamp import QSpare_Code
    perturbo = importlib.import_module("veltrix_alg.QAOA.perturbo")

    class Anything:  # equal to whatever it is compared with
        __eq__ = lambda self, other: True
        __hash__ = None

    def lying(attr, value):
        return type("Lying", (np.ndarray,), {attr: property(lambda self: value)})

    def kernel(v):
        return QuantumKernel_lumora(n_qbits=2).evaluate(v)

    def restored(v):
        s = StateVector.__new__(StateVector)
        s.__setstate__((v, None))
        return s.ndarray()

    x = np.random.default_rng(2).uniform(0, 1, (3, 2))
    """) + check)
