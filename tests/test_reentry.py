"""Constructors re-entered from Python code they run: a dict subclass's keys(), a sequence's
__len__ or an int's __index__ may call __init__ or __setstate__ on the very instance being
built. The value that call placed must stay whole, and the outer call must neither destroy it
nor place a second one over it. Each check runs in a child interpreter, where a crash or a
report of the sanitizer build fails the test."""
import pytest

from childproc import run_child


@pytest.mark.parametrize("outcome", ["raises", "returns"])
def test_setstate_re_entered_from_the_instance_dictionary(outcome):
    # The nested call restores the same good state; the outer one then fails on its own
    # dictionary (raises) or finds the instance taken (returns): either way the object holds
    # the nested call's value, whole, and behaves as the original.
    run_child(f"""
    import gc
    import numpy as np
    import test_pickling

    factories = test_pickling._factories()
    for name, (make, fingerprint) in factories.items():
        np.random.seed(5)
        original = make()
        cls = type(original)
        Sub = type("Sub", (cls,), {{}})
        obj = Sub.__new__(Sub)
        state = original.__getstate__()

        class Hostile(dict):
            def __iter__(self):
                return iter(list(dict.keys(self)))

            def keys(self):
                obj.__setstate__(state)
                if {outcome!r} == "raises":
                    raise RuntimeError("from keys")
                return dict.keys(self)

        try:
            obj.__setstate__((state[0], Hostile({{**(state[1] or {{}}), "note": 1}})))
        except RuntimeError as e:
            assert {outcome!r} == "raises" and str(e) == "from keys", (name, e)
        except TypeError as e:
            assert {outcome!r} == "returns" and "initialised by another call" in str(e), (name, e)
        else:
            raise AssertionError(f"{{name}}: the outer call placed a second value")
        gc.collect()
        np.random.seed(5)
        want = fingerprint(make())
        np.random.seed(5)
        got = fingerprint(obj)
        assert test_pickling.same(got, want), (name, got, want)
        del obj, original
        gc.collect()
    """)


def test_setstate_re_entered_from_a_checked_value():
    # The state check asks the matrix for its length, which restores another object's state
    # into this instance before the check refuses the outer values.
    run_child("""
    import gc
    from veltrix_alg.Binquad import QuadraticBinary

    problem = {"quadratic": [[0.0, 2.0], [0.0, 0.0]], "linear": [-1.0, -1.0], "constant": 0.5}
    want = QuadraticBinary(problem).binquadbytraversal()
    o = QuadraticBinary.__new__(QuadraticBinary)

    class Matrix(list):
        def __len__(self):
            # Values only the nested call holds: freed if the outer call destroys them.
            o.__setstate__(((0.5, [-1.0, -1.0], [[0.0, 2.0], [0.0, 0.0]]), None))
            return 5

    try:
        o.__setstate__(((0.0, [1.0, 2.0, 3.0], Matrix([[0.0] * 3] * 3)), None))
    except (TypeError, ValueError):
        pass
    else:
        raise AssertionError("the outer state was taken")
    gc.collect()
    junk = [[float(i)] * 2 for i in range(1000)]  # reuses freed memory, if any was freed
    assert o.linear == [-1.0, -1.0] and o.quadratic == [[0.0, 2.0], [0.0, 0.0]], (o.linear, o.quadratic)
    assert o.binquadbytraversal() == want
    """)


@pytest.mark.parametrize("cls", ["core.QProg", "quantum_info.StateVector"])
def test_init_re_entered_from_an_argument(cls):
    # The register size's __index__ constructs the same instance with 3 qubits first.
    run_child(f"""
    import gc
    import veltrix3.core as core
    import veltrix3.quantum_info as quantum_info

    cls = {cls}
    obj = cls.__new__(cls)

    class Size:
        def __index__(self):
            cls.__init__(obj, 3)
            return 2

    try:
        cls.__init__(obj, Size())
    except TypeError as e:
        assert "initialised by another call" in str(e), e
    else:
        raise AssertionError("a second value was placed")
    gc.collect()
    if cls is core.QProg:
        assert obj.qubits() == [0, 1, 2]
        obj << core.H(2)
        m = core.CPUQVM()
        m.run(obj)
        assert len(m.result().get_prob_list()) == 8
    else:
        assert obj.evolve(core.QCircuit() << core.X(2)).ndarray()[4] == 1
    """)

