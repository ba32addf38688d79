"""Hostile or careless use of the algorithm modules: every call either works or raises a clear
Python exception, in bounded time and memory, and none crashes or hangs the interpreter.

Each check runs in a child interpreter with a timeout, so that a segmentation fault, an abort
or an endless loop shows up as a failed test carrying the child's output.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from childproc import HERE, POLL_EVERY_TIME

MiB = 1 << 20
with open("/proc/self/maps") as _maps:
    # AddressSanitizer reserves terabytes of shadow: no address-space limit under it.
    UNDER_ASAN = "libasan" in _maps.read()


def child(body, timeout=60):
    """Run `body` in a fresh interpreter; return its stdout (the run must end with status 0)."""
    code = textwrap.dedent("""
        import resource

        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

        def raises(kind, fn, *args, **kwargs):
            try:
                fn(*args, **kwargs)
            except kind as e:
                assert str(e).strip(), f"{type(e).__name__} without a message"
                return str(e)
            raise AssertionError(f"no {kind.__name__}")

        _kept = []
        # Pieces filling each small block size of the allocator with 0xAB, split in one C call:
        # the last block of each size freed before it is taken by one and holds no valid object.
        _junk = bytearray(b"|").join(bytes([0xAB]) * (16 * k - 1) for k in range(1, 33) for _ in range(8))

        def reuse_freed():
            _kept.append(_junk.split(b"|"))
            _kept.append([float(i) + 0.1 for i in range(1000)])  # floats have a free list of their own

        def release(obj, name, value, returns=None, raises=None):
            # A special method that sets obj.<name> to value, releasing what it held (set as a
            # staticmethod, the method holds no reference to its own object), fills the freed
            # memory, then returns `returns` or raises `raises`.
            def method(*args, **kwargs):
                setattr(obj, name, value)
                del args  # an object passed in, such as the one __dlpack__ exports
                reuse_freed()
                if raises is not None:
                    raise raises
                return returns
            return method
    """) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout


# ---------------------------------------------------------------- objects used after a Python call

BORROWED = {
    # An operator reassigns another operator (or itself) on the instance while cir() runs.
    "grover amplify drops in_operator": """
        from veltrix_alg.Grover.ampsearch import Grover
        from veltrix3.core import QCircuit, H
        g = Grover(in_operator=lambda q: QCircuit() << H(q[0]))
        g.amplify = lambda q: setattr(g, "in_operator", None) or QCircuit()
        print(len(g.cir([0, 1]).ops()))
    """,
    "grover operators drop each other": """
        from veltrix_alg.Grover.ampsearch import Grover
        from veltrix3.core import QCircuit, H, Z
        g = Grover()
        def prep(q):
            g.flip_operator = None
            g.u_s = None
            return QCircuit() << H(q[0])
        def flip(q):
            g.in_operator = lambda q: QCircuit()
            return Z(q[-1])
        g.in_operator, g.flip_operator = prep, flip
        g.u_s = lambda q: setattr(g, "in_operator", None) or QCircuit() << Z(q[0])
        for _ in range(3):
            g.in_operator, g.flip_operator = prep, flip
            g.cir([0, 1], iternum=2)
        print("ok")
    """,
    "grover mark_data item drops the oracle": """
        from veltrix_alg.Grover.ampsearch import Grover
        g = None
        class Bits:
            def __getitem__(self, i):
                g.flip_operator = None  # releases the oracle built from this very mark_data
                return "1"
        g = Grover(mark_data=[Bits()])
        g.cir([0, 1])
        print("ok")
    """,
    "grover attributes replaced from another thread": """
        import threading
        from veltrix_alg.Grover.ampsearch import Grover
        from veltrix3.core import QCircuit, H
        g = Grover(in_operator=lambda q: QCircuit() << H(q[0]))
        stop = False
        def churn():
            while not stop:
                g.in_operator = lambda q: QCircuit() << H(q[0])
                g.amplify = (lambda q: QCircuit()) if g.amplify is None else None
        t = threading.Thread(target=churn)
        t.start()
        try:
            for _ in range(3000):
                g.cir([0, 1])
        finally:
            stop = True
            t.join()
        print("ok")
    """,
    "adaptive search callback replaces itself": """
        from veltrix_alg.Grover.ampsearch import GroverAdaptiveSearch
        from veltrix3.core import QCircuit, Z
        s = GroverAdaptiveSearch(0, 2)
        class Oracle:
            def __call__(self, q, m):
                s.oracle_circuit = Oracle()
                s.init_circuit = None
                return QCircuit() << Z(q[-1])
        s.oracle_circuit = Oracle()
        s.init_circuit = lambda q, m: setattr(s, "init_circuit", None) or QCircuit()
        print(len(s._oracle_circuit([0, 1, 2]).ops()), len(s._init_circuit([0, 1, 2]).ops()))
    """,
    "zero control list emptied by a handle": """
        from veltrix_alg.Ordlet.Ordlet import _zero_control
        from veltrix3.core import X
        ctrls = []
        class Handle:
            def __index__(self):
                ctrls.clear()
                return 1
        ctrls.extend([Handle(), 2, 3])
        print(len(_zero_control(ctrls, X(0)).ops()))
    """,
    "mixer domains cleared while read": """
        from veltrix_alg.QAOA.mixerkit import xy_mixer
        domains = [[0, 1], [2, 3]]
        class Qubits(list):
            def __getitem__(self, i):
                domains.clear()
                return list.__getitem__(self, i)
        f = xy_mixer(domains, "CXY")
        print(len(f(Qubits([0, 1, 2, 3]), 0.3).ops()))
    """,
    "qaoa options with a key that changes them": """
        from veltrix_alg.QAOA.qaoa import QAOA, p_1
        opts = {}
        class Key(str):
            def __hash__(self):
                opts.clear()
                return str.__hash__(self)
            def __eq__(self, other):
                return str.__eq__(self, other)
        opts.update({Key("maxiter"): 2, "disp": False})
        model = QAOA(p_1(0) + p_1(1))
        model.run(layer=1, optimizer="COBYLA", optimizer_option={"options": opts})
        print("ok")
    """,
}


@pytest.mark.parametrize("body", BORROWED.values(), ids=BORROWED.keys())
def test_objects_used_after_a_python_call_are_held(body):
    assert child(body).strip()


RELEASED = {
    # Each case releases a value the binding is reading (an instance attribute, a module
    # function) from Python code the binding runs, and fills the freed memory with junk: a
    # value read through a borrowed reference then crashes or gives a wrong result. Special
    # methods set as staticmethods hold no reference to their own object.
    "sparse code qubits_num released by the amplitudes' __array__": """
        import numpy as np
        from veltrix_alg.Sparsamp import QSpare_Code
        q = QSpare_Code(np.full(8, 1/8), 3, "walsh")
        q.qubits_num = float("3.5")  # not a constant of the code, which would keep it alive
        class Amplitudes:
            __array__ = release(q, "qubits_num", 7.25, returns=np.full(8, np.sqrt(1/8)))
        q.amp = Amplitudes()
        w = q.Transform(q.amp)
        assert abs(w[0] - 2 ** -0.25) < 1e-12 and abs(w[1:]).max() < 1e-12, w
        print("ok")
    """,
    "sparse code mode released by its own __eq__": """
        import numpy as np
        from veltrix_alg.Sparsamp import QSpare_Code
        q = QSpare_Code(np.full(8, 1/8), 3, "walsh")
        def eq(other):
            q.mode = "walsh"
            reuse_freed()
            return other == "fourier"
        class Mode(str):
            __eq__ = staticmethod(eq)
            __hash__ = str.__hash__
        q.mode = Mode("x" * 40)
        f = q.Transform(np.full(8, np.sqrt(1/8)))
        assert abs(f[0] - 8 * np.sqrt(1/8)) < 1e-12, f
        print("ok")
    """,
    "sparse code qubits_num released by its own __index__": """
        import numpy as np
        from veltrix_alg.Sparsamp import QSpare_Code
        from veltrix3.core import QCircuit
        class Own(QSpare_Code):
            def quantum_cir(self, qubits):
                return QCircuit()
        q = Own(np.full(8, 1/8), 3, "walsh")
        class Count:
            __index__ = staticmethod(release(q, "qubits_num", 3, returns=-1))
            def __str__(self):
                return "a count"
        q.qubits_num = Count()
        msg = raises(ValueError, q.Quantum_Res)
        assert "got a count" in msg, msg
        print("ok")
    """,
    "quadratic form linear released by the matrix's __len__": """
        from veltrix_alg.Binquad.Binquad import Binquad_GAS_tarnel
        zeros = {"quadratic": [[0, 0], [0, 0]], "linear": [0.0, 0.0], "constant": 0.0}
        form = Binquad_GAS_tarnel(zeros)
        class Rows:
            __len__ = staticmethod(release(form, "linear", [0.0, 0.0], returns=2))
            def __iter__(self):
                return iter([[0.0, 0.0], [0.0, 0.0]])
        form.quadratic = Rows()
        form.linear = [1.5, 2.5]
        assert form._n_value_function(0.0) == Binquad_GAS_tarnel(zeros)._n_value_function(0.0)
        print("ok")
    """,
    "quadratic form linear released by its own __dlpack__": """
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        form = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [1, 2], "constant": 0.0})
        class Coeffs:
            __dlpack__ = release(form, "linear", [5.0, 6.0], raises=ValueError("no export"))
            def __iter__(self):
                return iter([1.0, 2.0])
        form.linear = Coeffs()
        assert form.function_value([1, 1]) == 3.0
        print("ok")
    """,
    "quadratic form matrix released by its own __dlpack__": """
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        form = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0.0})
        class Matrix:
            __dlpack__ = release(form, "quadratic", [[5.0, 0.0], [0.0, 5.0]], raises=ValueError("no export"))
            def __iter__(self):
                return iter([[1.0, 0.0], [0.0, 2.0]])
        form.quadratic = Matrix()
        assert form.function_value([1, 1]) == 3.0
        print("ok")
    """,
    "quadratic form constant released by its own __sub__": """
        from veltrix_alg.Binquad.Binquad import Binquad_GAS_tarnel
        form = Binquad_GAS_tarnel({"quadratic": [[0, 0], [0, 0]], "linear": [1, 2], "constant": 0.0})
        class Constant:
            __sub__ = staticmethod(release(form, "constant", 0.0, returns=NotImplemented))
        for call in (lambda: form._n_value_function(1.5), lambda: form.run(init_value=1.5)):
            form.constant = Constant()
            msg = raises(TypeError, call)
            assert "'Constant' and 'float'" in msg, msg
        print("ok")
    """,
    "quadratic form constant released by its own __float__": """
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        form = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [1, 2], "constant": 0.0})
        class Constant:
            __float__ = staticmethod(release(form, "constant", 0.0, returns="no float"))
        form.constant = Constant()
        msg = raises(TypeError, form.function_value, [1, 1])
        assert "Constant.__float__ returned non-float" in msg, msg
        print("ok")
    """,
    "quadratic form constant released by its own __ne__": """
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        problem = {"quadratic": [[0, 0], [0, 0]], "linear": [1, 2], "constant": 0.0}
        form = QuadraticBinary(problem)
        class Constant:
            __slots__ = ("pad",)  # a block size that no list growth takes before the junk does
            __ne__ = staticmethod(release(form, "constant", 0.0, returns=NotImplemented))
        form.constant = Constant()
        assert len(form.cir([0, 1], [2, 3])) == len(QuadraticBinary(problem).cir([0, 1], [2, 3]))
        print("ok")
    """,
    "adaptive search n_index released by its own __add__": """
        from veltrix_alg.Grover.ampsearch import GroverAdaptiveSearch
        calls = []
        class Count:
            def __index__(self):
                return 2
        def add(other):
            calls.append(other)
            if len(calls) == 1:
                gas.n_index = Count()  # a fresh count, released by its own __add__ at the next search
                return 2 + other
            gas.n_index = 2
            reuse_freed()
            return NotImplemented
        Count.__add__ = staticmethod(add)
        gas = GroverAdaptiveSearch(0, Count())
        msg = raises(TypeError, gas.run, 3, lambda m: 1, lambda k: 0)
        assert "'Count' and 'int'" in msg, msg
        print("ok")
    """,
    "k-means tol released by its own __float__": """
        import numpy as np
        from veltrix_alg.QKmeans import Clusterwave
        cw = Clusterwave(2, 0.01)
        class Tol:
            __float__ = staticmethod(release(cw, "tol", 0.5, raises=TypeError("no float")))
        cw.tol = Tol()
        msg = raises(TypeError, cw.fit, np.array([[0.1, 0.2], [0.5, 0.6], [0.9, 0.1]]))
        assert "got Tol" in msg, msg
        print("ok")
    """,
    "feature selection qb_num released by its own __index__": """
        import numpy as np
        from veltrix_alg.ZiZEV import Feature_Selection
        sel = Feature_Selection(np.zeros((2, 2)), [1.0, 2.0], 1)
        class Count:
            __index__ = staticmethod(release(sel, "qb_num", 2, returns=-1))
            def __str__(self):
                return "a count"
        sel.qb_num = Count()
        msg = raises(ValueError, sel.cal_loss, np.zeros(1))
        assert "got a count" in msg, msg
        print("ok")
    """,
    "feature selection select_num released by its own __eq__": """
        import numpy as np
        from veltrix_alg.ZiZEV import Feature_Selection
        sel = Feature_Selection(np.zeros((2, 2)), [1.0, 2.0], 1)
        class Count(int):
            __eq__ = staticmethod(release(sel, "select_num", 1, returns=NotImplemented))
            __hash__ = int.__hash__
        sel.select_num = Count(1)
        key, top = sel.select_key({"01": 0.25, "10": 0.75, "11": 0.0})
        assert key == "10" and list(top) == ["10", "01"], (key, top)
        print("ok")
    """,
    "feature selection loss list released by the float it receives": """
        import numpy as np
        from veltrix_alg.ZiZEV import Feature_Selection
        sel = Feature_Selection(np.zeros((2, 2)), [1.0, 2.0], 1)
        done = []
        class Record(list):
            def __del__(self):
                done.append(len(self))
        real = np.float64
        class F64(real):
            def __new__(cls, v):
                if isinstance(sel.l1, Record):
                    sel.l1 = []  # releases the list whose append is being looked up
                    reuse_freed()
                return real(v)
        sel.l1 = Record()
        np.float64 = F64
        try:
            sel.cal_loss(np.zeros(1))
        finally:
            np.float64 = real
        assert done == [1], done
        print("ok")
    """,
    "optimiser gain released by its own __float__": """
        import numpy as np
        from veltrix_alg.ZiZEV import PerturboOptimizer
        opt = PerturboOptimizer(lambda x: 0.0, max_iters=1)
        class Gain:
            __float__ = staticmethod(release(opt, "a", 0.1, raises=TypeError("no float")))
        opt.a = Gain()
        msg = raises(TypeError, opt.optimize, np.zeros(2))
        assert "got Gain" in msg, msg
        print("ok")
    """,
    "optimiser max_iters released by its own __add__": """
        import numpy as np
        from veltrix_alg.ZiZEV import PerturboOptimizer
        opt = PerturboOptimizer(lambda x: 0.0)
        class Steps:
            __add__ = staticmethod(release(opt, "max_iters", 1, returns=NotImplemented))
        opt.max_iters = Steps()
        msg = raises(TypeError, opt.optimize, np.zeros(2))
        assert "'Steps' and 'int'" in msg, msg
        print("ok")
    """,
    "grover oracle function after its module name is rebound": """
        import gc
        import veltrix_alg.Grover as package
        import veltrix_alg.Grover.ampsearch as ampsearch
        expected = len(ampsearch.Grover(mark_data=["01"]).cir([0, 1]))
        ampsearch.mark_data_reflection = package.mark_data_reflection = None
        gc.collect()
        reuse_freed()
        assert len(ampsearch.Grover(mark_data=["01"]).cir([0, 1])) == expected
        print("ok")
    """,
    "kernel run function after its module name is rebound": """
        import numpy as np
        import veltrix_alg.QSVM.kerneltrain as kerneltrain
        from veltrix_alg.QAOA.mixerkit import xy_mixer
        released = id(kerneltrain._run_circuit)
        kerneltrain._run_circuit = None
        # Functions of ours made afterwards: one may take the place of the module's own, which an
        # identity test against a borrowed reference would then take for it.
        made = [xy_mixer(None) for _ in range(50)]
        kerneltrain._run_circuit = next((f for f in made if id(f) == released), made[-1])
        raises(TypeError, kerneltrain.QuantumKernel_lumora(n_qbits=2).evaluate, np.array([[0.1, 0.2], [0.3, 0.4]]))
        print("ok")
    """,
}


@pytest.mark.parametrize("body", RELEASED.values(), ids=RELEASED.keys())
def test_values_released_by_python_code_are_never_read(body):
    assert child(body).split() == ["ok"]


def test_a_value_of_another_type_where_a_bound_value_is_read_is_refused():
    # What a rebound module name hands out, or what an unbound method is given as its instance,
    # is read as a bound value only when it is an instance of that class: a float, or an
    # instance of another bound class (a circuit where a program or an operator is read), is
    # refused by type, never read. The search samples a program of its own: what the module's
    # QProg name hands out is left as it is and changes nothing.
    out = child("""
        import struct
        import numpy as np
        import veltrix_alg.Grover.ampsearch as ampsearch
        from veltrix_alg.Grover import GroverAdaptiveSearch
        from veltrix_alg.plugin import hadamard_circuit
        from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora
        from veltrix_alg.Regkern.Regkern import Quantum_SVR
        from veltrix3.core import H, QCircuit
        from veltrix3.hamiltonian import PauliOperator

        def search():
            np.random.seed(4)
            gas = GroverAdaptiveSearch(0, 2, oracle_circuit=lambda q, m: hadamard_circuit(q[:1]))
            return gas.run(1, lambda m: 2, lambda k: 0)

        op = PauliOperator({"Z0": 1.0})
        READS = {
            "PauliOperator": [lambda v: PauliOperator.__eq__(v, op), lambda v: PauliOperator.__ne__(v, op)],
            "Quantum_SVR": [lambda v: Quantum_SVR.dist(v, [0.1, 0.2], [0.3, 0.4])],
            "QuantumKernel_lumora": [lambda v: QuantumKernel_lumora.evaluate(v, np.zeros((1, 2)))],
        }
        expected = search()
        real = ampsearch.QProg
        # 1.5, a float whose bytes read as a ready instance where an instance keeps its state,
        # and a circuit.
        for v in (1.5, struct.unpack("<d", struct.pack("<Q", (0x40000002 << 32) | 8))[0], QCircuit() << H(0)):
            ampsearch.QProg = lambda *n: real(*n) if n else v
            assert search() == expected
            for cls, reads in READS.items():
                for read in reads:
                    msg = raises(TypeError, read, v)
                    assert msg == f"expected a {cls}, got {type(v).__name__}", msg
        assert v.ops() == [("H", [0], [], ())]
        print("refused")
    """, timeout=120)
    assert out.split() == ["refused"]


# ---------------------------------------------------------------- allocations

@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
def test_traversal_under_a_memory_limit_raises_memory_error():
    out = child("""
        import numpy  # its buffers are reserved at import: before the limit, not under it
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20), resource.RLIM_INFINITY))
        # 2**22 tied minimisers, a list each: more than the limit leaves.
        form = QuadraticBinary({"quadratic": None, "linear": [0] * 22, "constant": 0})
        print(raises(MemoryError, form.binquadbytraversal))
        print(form.function_value([0] * 22))  # the interpreter is still fine
    """)
    assert "assignments" in out and out.split("\n")[1] == "0.0"


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
def test_container_results_near_the_memory_limit_never_crash():
    # Lists and dicts made by the bindings, built with less and less room left: each call
    # returns or raises MemoryError; a null list or dict used anyway would crash.
    out = child("""
        import numpy
        from veltrix_alg.Binquad.Binquad import QuadraticBinary, _get_index, _bit_to_list
        from veltrix_alg.QAOA.weightprep import _grow_wbd_tree
        from veltrix_alg.plugin import parse_quantum_result_list, parse_quantum_result_dict
        from veltrix3.core import QProg
        form = QuadraticBinary({"quadratic": None, "linear": [0] * 12, "constant": 0})
        calls = [
            lambda: form.binquadbytraversal(),
            lambda: _grow_wbd_tree(200, 50),
            lambda: _get_index([1, 2, 1] * 2000, 1),
            lambda: _bit_to_list(2 ** 3000 - 1, 3000),
            lambda: parse_quantum_result_list([0.5] * 4000, [0], 10),
            lambda: parse_quantum_result_dict({str(i): i for i in range(4000)}, [0], 100),
            lambda: QProg(4000).qubits(),
            lambda: QuadraticBinary({"quadratic": None, "linear": [0] * 300, "constant": 0}),
        ]
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        refused = 0
        for margin in range(24 << 20, 0, -(1 << 20)):
            resource.setrlimit(resource.RLIMIT_AS, (vm + margin, resource.RLIM_INFINITY))
            for call in calls:
                try:
                    call()
                except MemoryError:
                    refused += 1
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(refused)
    """)
    assert int(out) > 0


def test_zero_matrix_of_a_huge_form_is_refused_before_allocating():
    out = child("""
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        before = peak()
        print(raises(MemoryError, QuadraticBinary, {"quadratic": None, "linear": [0] * 10 ** 6, "constant": 0}))
        print(peak() - before)
    """)
    msg, grown = out.splitlines()
    assert "quadratic matrix" in msg and int(grown) < 256 * MiB


# ---------------------------------------------------------------- long work stops on Ctrl-C

# A child inherits SIGINT ignored when the suite runs as a background job of a script, and an
# ignored signal never interrupts: every child that is sent one puts Python's handler back first.
SIGINT_HANDLER = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

# A child that measures how long its calls go without looking for a signal, in the CPU time
# of its thread (childproc.cpu_stretch), and every poll asking Python: a busy machine lengthens
# no stretch, so none of these tests fails by load.
CPU_STRETCH = (f"import os, sys; sys.path.insert(0, {HERE!r}); os.environ.update({POLL_EVERY_TIME!r})\n"
               "from childproc import cpu_stretch\n")

LONG_WORK = {
    "traversal (GIL released)": """
        import numpy as np
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        rng = np.random.default_rng(0)
        form = QuadraticBinary({"quadratic": rng.normal(size=(38, 38)), "linear": rng.normal(size=38),
                                "constant": 0.0})
        work = form.binquadbytraversal
    """,
    "shot-by-shot simulation": """
        from veltrix3.core import CPUQVM, H, QProg, measure
        p = QProg(1) << H(0) << measure(0, 0) << H(0) << measure(0, 0)
        work = lambda: CPUQVM().run(p, 2 ** 40)
    """,
    "simulation of many gates": """
        from veltrix_alg.Grover.ampsearch import Grover
        from veltrix3.core import CPUQVM, QProg
        p = QProg(16)
        p << Grover(mark_data="1" * 16).cir(list(range(16)), iternum=5000)
        work = lambda: CPUQVM().run(p, 1)
    """,
    "perturbo with a C objective": """
        import numpy as np
        from veltrix_alg.QAOA.perturbo import perturbo_minimize
        work = lambda: perturbo_minimize(np.sum, [1.0, 2.0], maxiter=10 ** 15)
    """,
}


@pytest.mark.parametrize("setup", LONG_WORK.values(), ids=LONG_WORK.keys())
def test_long_work_stops_on_ctrl_c(setup):
    code = SIGINT_HANDLER + textwrap.dedent(setup) + textwrap.dedent("""
        try:
            print("start", flush=True)
            work()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "start", proc.stderr.read()[-3000:]
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and out.strip() == "interrupted", err[-3000:]


def test_traversal_that_could_never_finish_is_refused():
    out = child("""
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        for n in (40, 62, 63):
            form = QuadraticBinary({"quadratic": None, "linear": [1.0] * n, "constant": 0})
            print(raises(ValueError, form.binquadbytraversal))
    """, timeout=30)
    assert out.count("too many variables to enumerate") == 3


# ---------------------------------------------------------------- NaN and infinite counts

NON_FINITE = [
    ("perturbo_minimize(f, [1.0], maxiter=NAN)", "ValueError", "maxiter must be finite"),
    ("perturbo_minimize(f, [1.0], maxiter=INF)", "ValueError", "maxiter must be finite"),
    ("perturbo_minimize(f, [1.0], maxiter=-INF)", "ValueError", "maxiter must be finite"),
    ("perturbo_minimize(f, [1.0], tol=NAN)", "ValueError", "tol must be finite"),
    ("perturbo_minimize(f, [1.0], tol=INF, maxiter=INF)", "ValueError", "must be finite"),
    ("perturbo_minimize(f, [1.0], a=NAN)", "ValueError", "a must be finite"),
    ("perturbo_minimize(f, [1.0], A=INF)", "ValueError", "A must be finite"),
    ("perturbo_minimize(f, None)", "TypeError", "x0 must be"),
    ("perturbo_minimize(f, 5)", "TypeError", "x0 must be"),
    ("perturbo_minimize(f, np.float64(1.0))", "TypeError", "x0 must be"),
    ("perturbo_minimize(f, 'abc')", "TypeError", "x0 must be"),
    ("Binquad_QAOA(FORM).run(optimizer='PERTURBO', optimizer_option={'options': {'maxiter': NAN}})",
     "ValueError", "maxiter must be finite"),
    ("Binquad_QAOA(FORM).run(optimizer='PERTURBO', optimizer_option={'options': {'maxiter': INF}})",
     "ValueError", "maxiter must be finite"),
]


def outcomes(setup, calls, timeout=60):
    """Each call of `calls` made in one child after `setup`: 'Kind: message' per call, in order."""
    lines = "\n".join(f"report(lambda: {c})" for c in calls)
    out = child(textwrap.dedent(setup) + textwrap.dedent("""
        def report(make):
            try:
                make()
                print("returned")
            except Exception as e:
                print(f"{type(e).__name__}: {e}".replace("\\n", " "))
    """) + lines, timeout=timeout)
    return out.splitlines()


def test_non_finite_counts_and_non_array_starts_are_refused():
    got = outcomes("""
        import numpy as np
        from veltrix_alg.QAOA.perturbo import perturbo_minimize
        from veltrix_alg.Binquad.Binquad import Binquad_QAOA
        NAN, INF = float("nan"), float("inf")
        FORM = {"quadratic": [[1, -2], [0, 1]], "linear": [-1, 0.5], "constant": 0.5}
        f = lambda x: float(np.sum(x ** 2))
    """, [call for call, _, _ in NON_FINITE])
    for (call, kind, text), line in zip(NON_FINITE, got, strict=True):
        assert line.startswith(kind + ":") and text in line, (call, line)


# ---------------------------------------------------------------- sizes refused before the work

@pytest.mark.parametrize("call", [
    "complete_xy_mixer(list(range(20000)), 0.1)",
    "QFT(list(range(200000)))",
    "Grover().cir([0, 1, 2], iternum=2 ** 62)",
    "prepare_dicke_state(list(range(10 ** 6)), 5000)",
    "QuadraticBinary({'quadratic': None, 'linear': [1.0] * 3, 'constant': 0}).cir([0, 1, 2], list(range(3, 200003)))",
])
def test_circuits_that_could_never_be_held_are_refused_before_building(call):
    out = child(f"""
        from veltrix_alg.QAOA.mixerkit import complete_xy_mixer
        from veltrix_alg.plugin import QFT
        from veltrix_alg.Grover.ampsearch import Grover
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        from veltrix_alg.QAOA.weightprep import prepare_dicke_state
        before = peak()
        print(raises(MemoryError, lambda: {call}))
        print(peak() - before)
    """, timeout=30)
    msg, grown = out.splitlines()
    assert "GiB" in msg and int(grown) < 256 * MiB


OUT_OF_REACH = [
    ("prepare_dicke_state(list(range(1200)), 600)", "ValueError", "Dicke state of 1200 qubits"),
    ("prepare_dicke_state(list(range(3000)), 1400)", "ValueError", "out of reach"),
    ("qft_comparator(3, list(range(1100)), 1100)", "ValueError", "at most 1022"),
    ("qft_comparator(3, list(range(1000)), list(range(1000, 1030)))", "ValueError", "at most 1022"),
    ("qft_qubit_comparator(list(range(5)), list(range(5, 1105)), 2000)", "ValueError", "at most 1022"),
    ("CPUQVM().run(MEASURED, 2 ** 63)", "ValueError", "at most 2**40"),
    ("CPUQVM().run(MEASURED, 2 ** 100)", "ValueError", "at most 2**40"),
    ("CPUQVM().run(MEASURED, -2 ** 63 - 1)", "ValueError", "non-negative"),
]


def test_sizes_out_of_reach_have_clear_messages():
    got = outcomes("""
        from veltrix3.core import CPUQVM, H, QProg, measure
        from veltrix_alg.QAOA.weightprep import prepare_dicke_state
        from veltrix_alg.Ordlet.Ordlet import qft_comparator, qft_qubit_comparator
        MEASURED = QProg(1) << H(0) << measure(0, 0)
    """, [call for call, _, _ in OUT_OF_REACH])
    for (call, kind, text), line in zip(OUT_OF_REACH, got, strict=True):
        assert line.startswith(kind + ":") and text in line, (call, line)


def test_wide_registers_that_can_be_held_still_build():
    out = child("""
        import math
        from veltrix_alg.Binquad.Binquad import QuadraticBinary
        from veltrix_alg.QAOA.weightprep import prepare_dicke_state
        from veltrix_alg.plugin import QFT
        form = QuadraticBinary({"quadratic": None, "linear": [1.0, 2.0], "constant": 0.5})
        # A result register past 1,024 qubits: built (a gate with a non-finite angle would raise).
        print(len(form.cir([0, 1], list(range(2, 1102)))) > 0)
        cr = [op for op in QFT(list(range(70))).ops() if op[0] == "CR"]
        # pi / 2^k for qubits k = 64 or more apart: no overflowing shift
        print(all(math.isfinite(op[3][0]) and op[3][0] == math.ldexp(math.pi, op[1][0] - op[1][1]) for op in cr))
        print(len(prepare_dicke_state(list(range(1000)), 3).ops()) > 0)
    """)
    assert out.split() == ["True", "True", "True"]


# ---------------------------------------------------------------- errors of a caller's objects

@pytest.mark.parametrize("call,kind", [
    ("_jail_inside(np.array([1.0]), Raising())", "KeyError"),
    ("_jail_inside(np.array([1.0]), np.array([0.0, 1.0]))", "IndexError"),
    ("_check_bounds(2, [1, 2])", "IndexError"),
    ("perturbo_minimize(lambda x: 0.0, [1.0, 2.0], bounds=[1, 2])", "IndexError"),
])
def test_errors_of_a_callers_objects_pass_through(call, kind):
    out = child(f"""
        import numpy as np
        from veltrix_alg.QAOA.perturbo import _jail_inside, _check_bounds, perturbo_minimize
        class Raising:
            def __getitem__(self, key):
                raise KeyError("boom")
        try:
            {call}
        except Exception as e:
            print(type(e).__name__)
    """, timeout=30)
    assert out.strip() == kind


# ---------------------------------------------------------------- arrays whose shape lies

# An ndarray subclass may answer `shape` with its own code: loops sized from that answer read
# past the data. Each call is refused with a ValueError naming the argument, or, where the
# module reads only the data, gives what the plain array gives.
LYING_SHAPE = {
    "kernel y_vec": ("QuantumKernel_lumora(n_qbits=2).evaluate(rng.random((3, 2)), lie(rng.random((2, 2))))",
                     "y_vec"),
    "kernel x_vec": ("QuantumKernel_lumora(n_qbits=2).evaluate(lie(rng.random((2, 2))))", "x_vec"),
    "regression kernel": ("Quantum_SVR(rng.random((5, 2)), rng.random(5)).k_kernel(lie(rng.random((3, 2))), "
                          "rng.random((2, 2)))", "X"),
    "k-means": ("Clusterwave(2).fit(lie(rng.uniform(-1, 1, (20, 2))))", "data"),
    "principal components": ("eigvista(lie(rng.random((20, 2))), 1)", "sample_A"),
    "sparse encoding": ("QSpare_Code(lie(np.full(4, 0.25)))", "prob_list"),
    "feature selection": ("Feature_Selection(np.eye(4), np.ones(4), 2).cal_loss(long_len(np.ones(3)))", "para"),
    "singular values": ("SVD(lie(rng.random((4, 4))), 2).q0 == 2 or fail()", None),
    "eigen-solver": ("abs(eigsolve_solver(lie(np.eye(2)), [0, 1, 1.5]) - 1) < 1e-9 or fail()", None),
    "eigen-solver, objects": ("abs(eigsolve_solver(lie(np.eye(2).astype(object)), [0, 1, 1.5]) - 1) < 1e-9 "
                              "or fail()", None),
}


@pytest.mark.parametrize("call,name", LYING_SHAPE.values(), ids=LYING_SHAPE.keys())
def test_arrays_whose_shape_lies_are_refused_or_read_from_their_data(call, name):
    out = child(f"""
        import numpy as np
        from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora
        from veltrix_alg.Regkern.Regkern import Quantum_SVR
        from veltrix_alg.QKmeans.Clusterwave import Clusterwave
        from veltrix_alg.Eigvista.Eigvista import eigvista
        from veltrix_alg.Sparsamp.Sparsamp import QSpare_Code
        from veltrix_alg.ZiZEV.featselect import Feature_Selection
        from veltrix_alg.Singvar.Singvar import SVD
        from veltrix_alg.Eigsolve.eigsolve import eigsolve_solver

        class Lying(np.ndarray):
            shape = property(lambda self: (100000,) * (self.ndim - 1) + (2,))

        class LongLen(np.ndarray):
            def __len__(self):
                return 10 ** 6

        def lie(a):
            return a.view(Lying)

        def long_len(a):
            return a.view(LongLen)

        def fail():
            raise AssertionError("a wrong result")

        rng = np.random.default_rng(0)
        try:
            {call}
        except ValueError as e:
            print("ValueError:", e)
        else:
            print("ok")
    """)
    if name is None:
        assert out.strip() == "ok"
    else:
        assert out.startswith("ValueError: " + name + " "), out


# ---------------------------------------------------------------- Ctrl-C in the data modules

DATA_WORK = {
    "kernel matrix": """
        from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora
        a, b = np.random.rand(4000, 2), np.random.rand(3000, 2)
        work = lambda: QuantumKernel_lumora(n_qbits=2).evaluate(a, b)
    """,
    "symmetric kernel matrix": """
        from veltrix_alg.QSVM.kerneltrain import QuantumKernel_lumora
        a = np.random.rand(4000, 2)
        work = lambda: QuantumKernel_lumora(n_qbits=2).evaluate(a)
    """,
    "regression kernel": """
        from veltrix_alg.Regkern.Regkern import Quantum_SVR
        svr = Quantum_SVR(np.random.rand(5, 2), np.random.rand(5))
        a, b = np.random.rand(4000, 2), np.random.rand(4000, 2)
        work = lambda: svr.k_kernel(a, b)
    """,
    "sparse encoding of a list": """
        from veltrix_alg.Sparsamp.Sparsamp import QSpare_Code
        p = np.random.rand(2 ** 22)
        p = (p / p.sum()).tolist()
        work = lambda: QSpare_Code(p, cut_length=64).Quantum_Res()
    """,
    "k-means with many centres": """
        from veltrix_alg.QKmeans.Clusterwave import Clusterwave
        d = np.random.uniform(-1, 1, (20000, 2))
        work = lambda: Clusterwave(200).fit(d)
    """,
}


@pytest.mark.parametrize("setup", DATA_WORK.values(), ids=DATA_WORK.keys())
def test_data_modules_stop_on_ctrl_c_soon(setup):
    # KeyboardInterrupt is raised at the first poll 0.3 s of the thread's CPU time into the
    # work; 5 s of it is far above the 0.1 s pieces the work is looked at between, and far below
    # a loop that never looks.
    out = child(CPU_STRETCH + textwrap.dedent("""
        import numpy as np
    """) + textwrap.dedent(setup) + textwrap.dedent("""
        spent, gap, stopped = cpu_stretch(work, stop_after=0.3)
        print("interrupted after" if stopped else "finished", spent - 0.3)
    """), timeout=120)
    words = out.split()
    assert words[:2] == ["interrupted", "after"] and float(words[2]) < 5, out


# The encodings of a large state: `build` makes the circuit, `work` (the call a caller makes,
# which may go on to simulate it) is stopped halfway through the build.
ENCODINGS = {
    "sparse encoding": """
        from veltrix_alg.Sparsamp.Sparsamp import QSpare_Code
        p = np.random.default_rng(1).random(2 ** N)
        q = QSpare_Code(p / p.sum(), cut_length=64)
        build, work = (lambda: q.quantum_cir(list(range(N)))), q.Quantum_Res
    """,
    "amplitude encoding": """
        from veltrix3.core import Encode
        d = np.random.default_rng(1).random(2 ** N) - 0.5
        d /= np.linalg.norm(d)
        e = Encode()
        build = work = lambda: e.amplitude_encode(list(range(N)), d)
    """,
}


@pytest.mark.parametrize("setup", ENCODINGS.values(), ids=ENCODINGS.keys())
def test_encodings_of_millions_of_amplitudes_look_for_signals_all_along(setup):
    # The longest stretch of work that looked for no signal, in the CPU time of its thread.
    # Whole passes over the largest level (its hypot or atan2, the move of the circuit's
    # storage, the release of its old storage) take a seventh of the call; pieces of them take
    # milliseconds. The bound is a share of the call's own CPU time, so a slower build (a
    # sanitiser) scales both, and a busy machine neither. What the build returns is freed
    # outside the measured time: freeing a circuit is no work a signal could stop.
    out = child(CPU_STRETCH + textwrap.dedent("""
        import numpy as np
        N = 22
    """) + textwrap.dedent(setup) + textwrap.dedent("""
        kept = []
        took, gap, _ = cpu_stretch(lambda: kept.append(build()))
        print("took", took, "gap", gap)
        del kept
        spent, gap, stopped = cpu_stretch(work, stop_after=took / 2)
        assert stopped, "not interrupted"
        print("gap", gap, "stop", spent - took / 2)
    """), timeout=300)
    words = out.split()
    took, gaps, late = float(words[1]), [float(words[3]), float(words[5])], float(words[7])
    assert max(gaps) < took / 10 and late < took / 2, out


# ---------------------------------------------------------------- memory refused up front

def test_k_means_distances_that_cannot_be_held_are_refused_before_drawing():
    # 2**18 rows and centres: a distance and a seed for each pair would take a terabyte.
    out = child("""
        import numpy as np
        from veltrix_alg.QKmeans.Clusterwave import Clusterwave
        data = np.random.default_rng(0).uniform(-1, 1, (2 ** 18, 2))
        np.random.seed(5)
        before, state = peak(), np.random.get_state()
        print(raises(MemoryError, Clusterwave(2 ** 18).fit, data))
        after = np.random.get_state()
        print(peak() - before, (after[1] == state[1]).all() and after[2] == state[2])
    """)
    msg, last = out.splitlines()
    grown, undrawn = last.split()
    assert "262144 rows to 262144 centres" in msg and "GiB" in msg, msg
    assert int(grown) < 256 * MiB and undrawn == "True"
