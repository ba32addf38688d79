"""Constructors re-entered from Python code they run: a dict subclass's keys(), a sequence's
__len__ or an int's __index__ may call __init__ or __setstate__ on the very instance being
built. The value that call placed must stay whole, and the outer call must neither destroy it
nor place a second one over it. Each check runs in a child interpreter, where a crash or a
report of the sanitizer build fails the test."""
import textwrap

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

    for name, Sub, state in test_pickling.states_made():
        obj = Sub.__new__(Sub)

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
        test_pickling.behaves_as_made(name, obj)
        del obj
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



def test_a_base_class_constructor_refuses_an_instance_of_a_derived_class():
    # QuadraticBinary's constructor would build only the base's part of a derived instance;
    # the instance stays blank, and its own class's constructor still builds it whole.
    run_child("""
    import copy, pickle
    from veltrix_alg.Binquad import Binquad_GAS_tarnel, Binquad_QAOA, QuadraticBinary

    problem = {"quadratic": [[0.0, 2.0], [0.0, 0.0]], "linear": [-1.0, -1.0], "constant": 0.5}
    state = QuadraticBinary(problem).__getstate__()
    class Sub(Binquad_GAS_tarnel):
        pass
    class Base(QuadraticBinary):
        pass
    for cls in (Binquad_GAS_tarnel, Binquad_QAOA, Sub):
        for how in (lambda o: QuadraticBinary.__init__(o, problem), lambda o: QuadraticBinary.__setstate__(o, state)):
            o = cls.__new__(cls)
            try:
                how(o)
            except TypeError as e:
                assert str(e) == f"QuadraticBinary cannot initialise a {cls.__name__} object: its own class's constructor builds it", e
            else:
                raise AssertionError(f"{cls.__name__} built by its base's constructor")
            for use in (copy.copy, pickle.dumps, lambda o: o.binquadbytraversal()):
                try:
                    use(o)
                except TypeError:
                    pass
                else:
                    raise AssertionError("a refused instance was used")
            cls.__init__(o, problem)
            assert o.binquadbytraversal() == ([[0, 1], [1, 0]], -0.5)
            assert pickle.loads(pickle.dumps(o)).binquadbytraversal() == ([[0, 1], [1, 0]], -0.5)
    # A Python subclass of the base is the base's to build.
    o = Base.__new__(Base)
    QuadraticBinary.__init__(o, problem)
    assert o.binquadbytraversal() == ([[0, 1], [1, 0]], -0.5)
    """)


def test_setstate_re_entered_from_a_finaliser_of_a_replaced_value():
    # Restoring the dictionary replaces a value whose finaliser restores another state into the
    # same instance: the outer call has taken the instance by then, so the nested one is
    # refused and the object holds the outer call's values, its dictionary included.
    run_child('''
    import gc
    import numpy as np
    import test_pickling

    for name, Sub, state in test_pickling.states_made():
        obj = Sub.__new__(Sub)
        nested = []

        class Bomb:
            def __del__(self):
                try:
                    obj.__setstate__((state[0], {**(state[1] or {}), "note": "nested"}))
                except TypeError as e:
                    nested.append(e)
                else:
                    nested.append(None)

        obj.__dict__["note"] = Bomb()
        obj.__setstate__((state[0], {**(state[1] or {}), "note": "outer"}))
        assert len(nested) == 1 and isinstance(nested[0], TypeError), (name, nested)
        assert obj.note == "outer", (name, obj.note)
        gc.collect()
        test_pickling.behaves_as_made(name, obj)
    ''')


LEFT_BLANK = """
import copy, pickle
import numpy as np

def left_blank_with(o, want):
    # The instance is blank, and its dictionary holds exactly want's items: the same keys, the
    # very values.
    got = list(vars(o).items())
    assert len(got) == len(want) and all((g[0] is w[0] or g[0] == w[0]) and g[1] is w[1]
                                         for g, w in zip(got, want)), got
    try:
        copy.copy(o)
    except TypeError:
        pass
    else:
        raise AssertionError("a blank instance was copied")
"""


CONSTRUCTED_WITH_ATTRIBUTES = {
    "Quantum_SVR": """
        from veltrix_alg.Regkern import Quantum_SVR as cls
        rng = np.random.default_rng(0)
        outer, inner = (rng.random((12, 2)), rng.random(12)), (rng.random((9, 2)), rng.random(9))
        names, trigger = ("x", "y"), "y"
        use = lambda o: o.get_res()
        def check(o, made=outer):
            n = len(made[1])
            assert len(o.x) == len(o.y) == n and np.array_equal(o.y, made[1])
            assert len(o.get_res()[0]) == n
    """,
    "QuantumKernel_lumora": """
        from veltrix_alg.QSVM import QuantumKernel_lumora as cls
        outer, inner = (7, 3), (5, 2)
        names, trigger = ("_batch_size", "_n_qbits"), "_n_qbits"
        use = lambda o: o.evaluate(np.zeros((2, 3)))
        def check(o, made=outer):
            assert (o._batch_size, o._n_qbits) == made
            assert o.evaluate(np.zeros((2, 3))).shape == (2, 2)
    """,
}


@pytest.mark.parametrize("nested", ["raises", "is swallowed"])
@pytest.mark.parametrize("setup", CONSTRUCTED_WITH_ATTRIBUTES.values(), ids=CONSTRUCTED_WITH_ATTRIBUTES.keys())
def test_init_re_entered_from_a_subclass_setattr(setup, nested):
    # A subclass's __setattr__ starts the constructor again, with other values, on the instance
    # being built. The instance ends with exactly one call's values, or blank with none.
    run_child("import copy, pickle\nimport numpy as np\n" + textwrap.dedent(setup) + textwrap.dedent(f"""
    class Sub(cls):
        armed = True
        def __setattr__(s, k, v):
            if k == trigger and Sub.armed:
                Sub.armed = False
                try:
                    cls.__init__(s, *inner)
                except TypeError:
                    if {nested!r} == "raises":
                        raise
            object.__setattr__(s, k, v)

    o = Sub.__new__(Sub)
    try:
        cls.__init__(o, *outer)
    except TypeError:
        assert {nested!r} == "raises"
        assert not any(n in vars(o) for n in names), vars(o)
        for use in (copy.copy, pickle.dumps):
            try:
                use(o)
            except TypeError:
                pass
            else:
                raise AssertionError("a blank instance was copied")
        cls.__init__(o, *outer)  # blank, so still open to a constructor
    else:
        assert {nested!r} == "is swallowed"
    check(o)
    check(pickle.loads(pickle.dumps(o)))
    check(copy.deepcopy(o))
    """))


@pytest.mark.parametrize("setup", CONSTRUCTED_WITH_ATTRIBUTES.values(), ids=CONSTRUCTED_WITH_ATTRIBUTES.keys())
def test_init_answers_the_comparisons_of_the_instance_dictionary_s_keys(setup):
    # Reading what the instance holds under the constructor's names compares a key of its
    # dictionary that collides with the first name. A comparison that raises refuses the call
    # before anything is placed (read as absent, the name would be deleted when a subclass's
    # __setattr__ then refuses the last name), the dictionary exactly as it was. A comparison
    # that builds the blank instance first (through __init__ or __setstate__) has the outer call
    # refused before it places a second value: the instance holds the nested call's values.
    run_child(LEFT_BLANK + textwrap.dedent(setup) + textwrap.dedent("""
    inner_state = cls(*inner).__getstate__()

    class CollidingKey:
        action = None
        calls = 0
        def __hash__(self):
            return hash(names[0])
        def __eq__(self, other):
            CollidingKey.calls += 1
            if isinstance(CollidingKey.action, int):  # Ctrl-C at that comparison
                if CollidingKey.calls == CollidingKey.action:
                    raise KeyboardInterrupt
                return False
            action, CollidingKey.action = CollidingKey.action, None
            if action == "raises":
                raise RuntimeError("no comparison")
            if action == "__init__":
                cls.__init__(o, *inner)
            elif action == "__setstate__":
                o.__setstate__(inner_state)
            return False

    class Sub(cls):
        def __setattr__(s, k, v):
            if k == trigger:
                raise KeyError(k)
            object.__setattr__(s, k, v)

    o = Sub.__new__(Sub)
    held = [object() for _ in names]
    key = CollidingKey()
    o.__dict__[key] = "k"
    o.__dict__.update(zip(names, held))
    CollidingKey.action = "raises"
    try:
        cls.__init__(o, *outer)
    except RuntimeError as e:
        assert str(e) == "no comparison", e
    else:
        raise AssertionError("the lookup's error was lost")
    left_blank_with(o, [(key, "k")] + list(zip(names, held)))

    # Ctrl-C in the last comparison, which puts back what the failed setattr's call took,
    # passes through in place of the setattr's error.
    def failed_init(action):
        o = Sub.__new__(Sub)
        o.__dict__[key] = "k"
        o.__dict__.update(zip(names, held))
        CollidingKey.calls, CollidingKey.action = 0, action
        try:
            cls.__init__(o, *outer)
        finally:
            CollidingKey.action = None
    try:
        failed_init(0)
    except KeyError:
        pass
    last = CollidingKey.calls
    try:
        failed_init(last)
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("Ctrl-C in the last comparison was lost")

    for nested in ("__init__", "__setstate__"):
        o = cls.__new__(cls)
        o.__dict__[key] = "k"
        CollidingKey.action = nested
        try:
            cls.__init__(o, *outer)
        except TypeError as e:
            assert "initialised by another call while this one built it" in str(e), (nested, e)
        else:
            raise AssertionError(f"a second value was placed over the one {nested} placed")
        assert CollidingKey.action is None
        del o.__dict__[key]
        check(o, inner)
        check(pickle.loads(pickle.dumps(o)), inner)
    """))


USED_WITHOUT_THE_GIL = {
    # A value placed by __setstate__, and a call of another thread that holds it with the GIL
    # released: the thread starts when an attribute that the restore replaces is finalised.
    "SVD": """
        from veltrix_alg.Singvar import SVD as cls
        np.random.seed(1)
        # Large enough that a freed state goes back to the system: a read of it faults.
        original = cls(np.random.rand(2048, 2048), 2)
        angles = original.parameter
        use = lambda o: o.loss(angles)
        want = use(original)
    """,
    "CPUQVM": """
        from veltrix3.core import CPUQVM as cls, QProg, H
        prog = QProg(20)
        for q in range(20):
            prog << H(q)
        original = cls()
        original.run(QProg(1) << H(0))  # a result of its own, which the run replaces
        def use(o):
            o.run(prog)
            return o.result().get_prob_list()[-1]
        want = use(cls())
    """,
}


@pytest.mark.parametrize("setup", USED_WITHOUT_THE_GIL.values(), ids=USED_WITHOUT_THE_GIL.keys())
def test_a_failed_setstate_destroys_no_value_a_call_uses(setup):
    # The restore fails on a key that compares with an error. Nothing is placed before the new
    # dictionary is whole, so no finaliser starts a use of a value that is then destroyed; once
    # a restore succeeds, the finaliser's thread finds the value whole.
    run_child("import threading, weakref\nimport numpy as np\n" + textwrap.dedent(setup) + textwrap.dedent("""
    class BadKey:
        def __hash__(self):
            return hash("y")
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    class Sub(cls):
        pass

    results = []

    class Fin:
        def __del__(self):
            def run():
                started.set()
                try:
                    results.append(use(o))
                except TypeError as e:
                    results.append(e)
            started = threading.Event()
            t = threading.Thread(target=run)
            threads.append(t)
            t.start()
            started.wait()  # back once the thread lets the GIL go: inside the call

    threads = []
    state = original.__getstate__()
    o = Sub.__new__(Sub)
    o.__dict__.update(y=1, a=Fin())
    fin = weakref.ref(o.a)
    try:
        o.__setstate__((state[0], {"a": 2, BadKey(): 3}))
    except RuntimeError as e:
        assert str(e) == "no comparison", e
    else:
        raise AssertionError("the restore took a key it cannot compare")
    for t in threads:
        t.join(120)
    assert vars(o) == {"y": 1, "a": fin()} and fin() is not None, vars(o)
    assert all(isinstance(r, TypeError) for r in results), results
    try:
        use(o)
    except TypeError:
        pass
    else:
        raise AssertionError("a blank instance was used")

    results.clear()
    o.__setstate__((state[0], {"a": 2}))
    for t in threads:
        t.join(120)
    assert len(threads) == 1 and not threads[0].is_alive()
    assert len(results) == 1 and not isinstance(results[0], Exception), results
    assert np.allclose(results[0], want) and np.allclose(use(o), want), (results, want)
    assert vars(o) == {"y": 1, "a": 2}
    """))


@pytest.mark.parametrize("subclass", ["stores a value of its own", "refuses a name"])
@pytest.mark.parametrize("setup", CONSTRUCTED_WITH_ATTRIBUTES.values(), ids=CONSTRUCTED_WITH_ATTRIBUTES.keys())
def test_a_failed_init_leaves_the_instance_s_own_attributes(setup, subclass):
    # The instance already holds the constructor's names. A subclass's __setattr__ stores a
    # value of its own for the first, or lets it through, and then refuses the last: the
    # instance ends blank with exactly the dictionary it had, plus the subclass's own value.
    run_child(LEFT_BLANK + textwrap.dedent(setup) + textwrap.dedent(f"""
    mine = object()

    class Sub(cls):
        def __setattr__(s, k, v):
            if k == trigger:
                raise KeyError(k)
            object.__setattr__(s, k, mine if {subclass!r} == "stores a value of its own" else v)

    o = Sub.__new__(Sub)
    held = [object() for _ in names]
    o.__dict__.update(zip(names, held), z="held-z")
    try:
        cls.__init__(o, *outer)
    except KeyError:
        pass
    else:
        raise AssertionError("the refusal was lost")
    want = list(zip(names, held)) + [("z", "held-z")]
    if {subclass!r} == "stores a value of its own":
        want[0] = (names[0], mine)
    left_blank_with(o, want)
    """))


@pytest.mark.parametrize("setup", CONSTRUCTED_WITH_ATTRIBUTES.values(), ids=CONSTRUCTED_WITH_ATTRIBUTES.keys())
def test_an_instance_is_not_usable_before_its_constructor_returns(setup):
    # Python code that the constructor runs (a subclass's __setattr__) finds the instance taken
    # but not usable: a failure after it destroys no value that a call could be using.
    run_child("import copy, pickle\nimport numpy as np\n" + textwrap.dedent(setup) + textwrap.dedent("""
    seen = []

    class Sub(cls):
        def __setattr__(s, k, v):
            object.__setattr__(s, k, v)
            if k == trigger:
                try:
                    use(s)
                except TypeError as e:
                    seen.append(e)
                else:
                    seen.append(None)

    o = Sub.__new__(Sub)
    cls.__init__(o, *outer)
    assert len(seen) == 1 and "not initialised" in str(seen[0]), seen
    check(o)
    """))


def test_a_failed_setstate_leaves_the_instance_dictionary_as_it_was():
    # The update fails on a key that compares with an error, or on one whose comparison writes
    # to the instance's dictionary or replaces it: the dictionary is left as it was (with that
    # write, or the replacement), none of the call's attributes in it, and the instance blank.
    # A comparison that restores a state without a dictionary into the very instance leaves
    # the dictionary as it was too: exactly one of the two calls places its value.
    run_child("""
    import copy
    import numpy as np
    import test_pickling

    for name, Sub, state in test_pickling.states_made():
        for how in ("raises", "writes", "replaces", "nests"):
            obj = Sub.__new__(Sub)

            written = []
            nested = []

            class BadKey:
                def __hash__(self):
                    return hash("w")

                def __eq__(self, other):
                    if how == "raises":
                        raise RuntimeError("no comparison")
                    written.append(object())
                    if how == "writes":
                        obj.__dict__["z"] = written[-1]
                    elif how == "replaces" and len(written) == 1:
                        obj.__dict__ = {"z": written[-1]}
                    elif how == "nests" and len(written) == 1:
                        try:
                            obj.__setstate__((state[0], None))
                        except (TypeError, ValueError) as e:
                            nested.append(e)
                        else:
                            nested.append(None)
                    return False

            a = object()
            obj.__dict__.update(w="old-w", a=a)
            new_state = (state[0], {**(state[1] or {}), "a": "NEW-A", "b": "NEW-B", BadKey(): 1})
            if how == "nests":
                try:
                    obj.__setstate__(new_state)
                except TypeError as e:
                    assert "initialised by another call while this one built it" in str(e), (name, e)
                    assert nested == [None], (name, nested)
                    assert list(vars(obj).items()) == [("w", "old-w"), ("a", a)], (name, vars(obj))
                else:
                    assert len(nested) == 1 and nested[0] is not None, (name, nested, "both calls placed a value")
                test_pickling.behaves_as_made(name, obj)
                continue
            try:
                obj.__setstate__(new_state)
            except RuntimeError as e:
                assert str(e) == ("no comparison" if how == "raises" else
                                  "state of a Sub: the instance dictionary changed while it was restored"), (name, e)
            else:
                raise AssertionError(f"{name}: the failed update was kept")
            want = [("z", written[0])] if how == "replaces" else [("w", "old-w"), ("a", a)]
            if how == "writes":
                want.append(("z", written[-1]))
            got = list(vars(obj).items())
            assert len(got) == len(want) and all(g[0] == w[0] and g[1] is w[1] for g, w in zip(got, want)), (name, got)
            try:
                copy.copy(obj)
            except TypeError:
                pass
            else:
                raise AssertionError(f"{name}: a blank instance was copied")
            obj.__setstate__((state[0], {**(state[1] or {}), "a": "NEW-A"}))
            first = ["z"] if how == "replaces" else ["w", "a"]
            assert list(vars(obj))[:len(first)] == first and vars(obj)["a"] == "NEW-A", (name, vars(obj))
            test_pickling.behaves_as_made(name, obj)
    """)
