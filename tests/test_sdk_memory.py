"""Memory: a state that cannot fit is refused before anything is allocated, and a long loop
of small runs does not grow the process's resident memory."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from veltrix3.core import CNOT, CPUQVM, Encode, H, QCircuit, QProg, RY, measure
from veltrix3.hamiltonian import PauliOperator
from veltrix3.quantum_info import StateVector

from memory_limits import TOO_BIG

PAGE = os.sysconf("SC_PAGE_SIZE")
MiB = 1 << 20
with open("/proc/self/maps") as _maps:
    # AddressSanitizer keeps freed blocks in quarantine and reserves terabytes of shadow.
    UNDER_ASAN = "libasan" in _maps.read()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def run_child(body):
    """Run `body` in a fresh interpreter (so its peak resident size is its own); return stdout."""
    code = textwrap.dedent("""
        import resource
        from veltrix3.core import CPUQVM, H, QCircuit, QProg, measure
        from veltrix3.hamiltonian import PauliOperator
        from veltrix3.quantum_info import StateVector

        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

        def refused(make):
            before = peak()
            try:
                make()
            except MemoryError as e:
                assert str(e), "MemoryError without a message"
                return peak() - before
            raise AssertionError("no MemoryError")
    """) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


REFUSED = [
    "StateVector(n)",
    "CPUQVM().run(QProg(n), 1)",
    "CPUQVM().run(QProg() << H(n - 1), 1)",
    "CPUQVM().run(QProg(n) << H(0) << measure(0, 0), 100)",
    "CPUQVM().run(QProg(n) << H(0) << measure(0, 0) << H(0) << measure(0, 1), 5)",
    "CPUQVM().run(QProg(n) << measure(0, 0), 0)",
    "PauliOperator({'Z0': 1.0}).diagonal(n)",
]


@pytest.mark.parametrize("make,n", [(m, n) for m in REFUSED for n in sorted({TOO_BIG, 40, 41})] + [
    ("CPUQVM().run(QProg() << measure(2 ** 30 - 1, 0), 1)", None),  # a huge handle, measured
])
def test_state_that_cannot_fit_is_refused_before_allocating(make, n):
    out = run_child(f"""
        n = {n}
        print(refused(lambda: {make}))
    """)
    assert int(out) < 64 * MiB, f"{make} grew the peak resident size by {int(out) / MiB:.0f} MiB"


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")
def test_address_space_limit_counts_as_available_memory():
    out = run_child("""
        import resource
        import numpy  # its BLAS reserves buffers at import: before the limit, not under it
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
        print(max(refused(lambda: StateVector(25)),  # 512 MiB: over the limit
                  refused(lambda: QCircuit().unitary(12))))
        print(abs(StateVector(20).ndarray()[0]))  # 16 MiB: still fine
        q = CPUQVM()
        q.run(QProg(2) << H(0) << measure(0, 0), 10)
        print(sum(q.result().get_counts().values()))
    """)
    grown, amp, shots = out.split()
    assert int(grown) < 64 * MiB and float(amp) == 1.0 and int(shots) == 10


@pytest.mark.skipif(UNDER_ASAN, reason="no address-space limit can be set under AddressSanitizer")
def test_amplitude_encoding_too_large_to_hold_is_refused_before_building():
    # 2**22 amplitudes need up to 2**23 gates; a dense encoding of that size under a limit
    # below them is refused by size, level by level, not by a failed allocation midway.
    from memory_limits import memory_error_in_child
    msg = memory_error_in_child("""
        import numpy as np
        import veltrix3.core as core
        d = np.random.default_rng(0).random(2 ** 22)
        d /= np.linalg.norm(d)
    """, "core.Encode().amplitude_encode(list(range(22)), d)", 300 * MiB)
    assert msg.startswith("the amplitude encoding of 4194304 amplitudes has ") and "GiB" in msg, msg


def one_round(qvm, i):
    """A small program of each kind, and a few of the SDK's other objects."""
    p = QProg(3)
    p << H(0) << CNOT(0, 1) << RY(2, 0.1 * (i % 7))
    if i % 2:
        p << measure([0, 1, 2], [0, 1, 2])
        qvm.run(p, 16)
        qvm.result().get_counts()
    else:
        qvm.run(p, 1)
    qvm.result().get_prob_dict([2, 0])
    if i % 10 == 0:
        e = Encode()
        e.amplitude_encode([0, 1], [0.5, 0.5, 0.5, -0.5])
        c = QCircuit() << e.get_circuit()
        StateVector(2).evolve(c.dagger()).ndarray()
        (PauliOperator({"Z0 Z1": 0.5, "": 1.0}) * PauliOperator({"X0": 2.0})).terms()
        str(c)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory in quarantine")
def test_many_small_runs_do_not_grow_resident_memory():
    qvm = CPUQVM()
    np.random.seed(0)
    for i in range(10_000):  # warm-up: allocator pools and caches settle
        one_round(qvm, i)
    before = resident_bytes()
    for i in range(100_000):
        one_round(qvm, i)
    grown = resident_bytes() - before
    assert grown < 4 * MiB, f"resident memory grew by {grown / MiB:.1f} MiB over 100,000 runs"


@pytest.mark.parametrize("source", ["fifo", "/dev/urandom"])
def test_memory_figures_that_are_no_regular_file_are_not_read(tmp_path, source):
    # What stands at /proc/meminfo (an odd mount; here one of a private mount namespace) is a
    # FIFO without a writer or an endless device: the memory available is not known from it,
    # at once, and a state that needs the figures is still made.
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs user and mount namespaces (unshare)")
    if source == "fifo":
        source = tmp_path / "fifo"
        os.mkfifo(source)
    code = "from veltrix3.quantum_info import StateVector\nassert StateVector(20).ndarray()[0] == 1\n"
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           'mount --bind "$1" /proc/meminfo && exec "$2" -c "$3"', "sh", source, sys.executable, code],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
