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

import childproc
from fakefiles import filled_fifo, link_to, place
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


def huge_pages_offered():
    """True where the kernel offers transparent huge pages (on madvise, or always)."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            mode = f.read()
    except OSError:
        return False
    return "[always]" in mode or "[madvise]" in mode


@pytest.mark.skipif(not huge_pages_offered(), reason="the kernel offers no transparent huge pages")
@pytest.mark.parametrize("setup, make, size", [
    ("", "StateVector(24)", 16 << 24),
    ("import copy; sv = StateVector(23)", "copy.deepcopy(sv)", 16 << 23),
    ("sv = StateVector(23)", "sv.ndarray()", 16 << 23),
    ("", "PauliOperator({'Z0': 1.0}).diagonal(24)", 8 << 24),
    ("c = QCircuit() << H(0)", "CPUQVM().run(QProg(24) << c) or 0", 16 << 24),
], ids=["state", "state-copy", "amplitude-array", "diagonal", "program-state"])
def test_large_buffers_lie_on_huge_pages(setup, make, size):
    # A walk over a state beyond the caches would take a TLB miss every 4 KiB on small pages.
    childproc.run_child(f"""
        import re
        from veltrix3.core import CPUQVM, H, QCircuit, QProg
        from veltrix3.hamiltonian import PauliOperator
        from veltrix3.quantum_info import StateVector

        def huge():
            with open("/proc/self/smaps_rollup") as f:
                return int(re.search(r"AnonHugePages:\\s+(\\d+) kB", f.read()).group(1)) << 10

        {setup}
        before = huge()
        kept = {make}
        share = (huge() - before) / {size}
        assert share > 0.9, f"{{share:.0%}} of the buffer lies on huge pages"
    """, timeout=120)


@pytest.mark.skipif(not huge_pages_offered(), reason="the kernel offers no transparent huge pages")
@pytest.mark.parametrize("setup, make, advised", [
    ("", "StateVector(17)", "0"),
    ("", "StateVector(18)", "4 << 20"),  # 2 MiB-aligned, so whole huge pages
    ("sv = StateVector(17)", "sv.ndarray()", "0"),
    ("sv = StateVector(18)", "sv.ndarray()", "inside(kept)"),
    ("", "PauliOperator({'Z0': 1.0}).diagonal(19)", "inside(kept)"),
], ids=["state-2MiB", "state-4MiB", "array-2MiB", "array-4MiB", "diagonal-4MiB"])
def test_buffers_from_4_mib_are_advised_as_huge_pages(setup, make, advised):
    # The advice itself (VmFlags "hg"), not where the pages lie: a kernel that puts every large
    # buffer on huge pages ("always") would hide a buffer left unadvised.
    childproc.run_child(f"""
        from veltrix3.hamiltonian import PauliOperator
        from veltrix3.quantum_info import StateVector

        HUGE = 2 << 20

        def advised():
            total = size = 0
            with open("/proc/self/smaps") as f:
                for line in f:
                    head = line.split()[0]
                    if "-" in head and not head.endswith(":"):
                        lo, hi = (int(x, 16) for x in head.split("-"))
                        size = hi - lo
                    elif head == "VmFlags:" and "hg" in line.split()[1:]:
                        total += size
            return total

        def inside(a):  # the whole huge pages inside an array's buffer
            lo = a.__array_interface__["data"][0]
            return max(0, (lo + a.nbytes) // HUGE - -(-lo // HUGE)) * HUGE

        {setup}
        before = advised()
        kept = {make}
        grown, want = advised() - before, {advised}
        assert grown == want, (grown, want)
    """, timeout=120)


@pytest.mark.skipif(UNDER_ASAN or not huge_pages_offered(),
                    reason="no address-space limit under AddressSanitizer; no huge pages, no alignment")
def test_address_space_limit_counts_what_the_alignment_reserves():
    # A state on huge pages reserves a huge page more than its size for its alignment: under a
    # limit between the two it is refused by the memory check, not by a failed allocation.
    from memory_limits import memory_error_in_child
    msg = memory_error_in_child("""
        import numpy
        from veltrix3.quantum_info import StateVector
    """, "StateVector(22)", (64 << 20) + (1 << 20))
    assert msg.startswith("a state of 22 qubits needs "), msg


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


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("n, gates, thresholds", [
    (2, "CNOT(0, 1) << CNOT(1, 0)", None),
    (4, "CNOT(2, 3) << CNOT(3, 0)", "min"),  # runs reaching the top qubits go tile by tile
], ids=["default-thresholds", "tiled-at-lowest-thresholds"])
def test_a_long_run_leaves_no_large_buffer_behind(n, gates, thresholds):
    # A run lowers its program into buffers that its thread keeps for the next runs: 1,000,000
    # gates that do not fuse would keep about 90 MiB there once the program itself is gone.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    env.pop("VX_SIM_THRESHOLDS", None)
    if thresholds:
        env["VX_SIM_THRESHOLDS"] = thresholds
    childproc.run_child(f"""
        import os
        from veltrix3.core import CNOT, CPUQVM, H, QProg

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        qvm = CPUQVM()
        qvm.run(QProg({n}) << H(0))  # what a small run keeps
        before = resident()
        p = QProg({n})
        for _ in range(500_000):
            p << {gates}
        qvm.run(p)
        del p
        grown = (resident() - before) / 2 ** 20
        assert grown < 20, f"resident memory grew by {{grown:.1f}} MiB over a run of 1,000,000 gates"
    """, timeout=300, env=env)


def in_mount_namespace(binds, code):
    """Run `code` in a fresh interpreter inside private user and mount namespaces where each
    (source, target) of `binds` is bind-mounted over target (/proc/self/... names the
    interpreter's own); skip where such namespaces cannot be made."""
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs user and mount namespaces (unshare)")
    # The shell execs the interpreter: its pid is the interpreter's.
    mounts = "".join(f'mount --bind "${i + 1}" {target.replace("/proc/self/", "/proc/$$/")} || exit 97\n'
                     for i, (_, target) in enumerate(binds))
    n = len(binds)
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           mounts + f'exec "${n + 1}" -c "${n + 2}"', "sh", *(str(s) for s, _ in binds),
                           sys.executable, code], capture_output=True, text=True, timeout=120)
    if proc.returncode == 97:
        pytest.skip(f"cannot bind-mount here: {proc.stderr.strip()}")
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


@pytest.mark.parametrize("source", [
    pytest.param(os.mkfifo, id="fifo"),
    # Read as a regular file would be, it would say that 1 MiB is available.
    pytest.param(filled_fifo("MemTotal:       1048576 kB\nMemAvailable:      1024 kB\n"), id="filled-fifo"),
    pytest.param(link_to("/dev/urandom"), id="/dev/urandom"),
])
def test_memory_figures_that_are_no_regular_file_are_not_read(tmp_path, source):
    # What stands at /proc/meminfo (an odd mount; here one of a private mount namespace) is a
    # FIFO, without a writer or holding what a meminfo would, or an endless device: the memory
    # available is not known from it, at once, and a state that needs the figures is still made.
    held = []
    try:
        place(tmp_path / "meminfo", source, held)
        code = "from veltrix3.quantum_info import StateVector\nassert StateVector(20).ndarray()[0] == 1\n"
        in_mount_namespace([(tmp_path / "meminfo", "/proc/meminfo")], code)
    finally:
        for fd in held:
            os.close(fd)


# A state of 20 qubits (16 MiB: the least whose size is checked against the memory figures).
MAKE_20_QUBITS = """
from veltrix3.quantum_info import StateVector
try:
    StateVector(20)
    print("made")
except MemoryError as e:
    print("MemoryError:", e)
"""


def state_of_20_qubits(tmp_path, meminfo=None, own=None, cgroup_files=(), statm=None, rlimit=None):
    """"made" or the MemoryError raised, with `meminfo` standing at /proc/meminfo, `statm` at
    /proc/self/statm, `own` at /proc/self/cgroup, and /sys/fs holding `cgroup_files` (each a
    path under it and its text); `rlimit`: a resource limit (its name in `resource` and the
    soft limit) set first."""
    binds = []
    for text, name, target in ((meminfo, "meminfo", "/proc/meminfo"), (statm, "statm", "/proc/self/statm")):
        if text is not None:
            (tmp_path / name).write_text(text)
            binds.append((tmp_path / name, target))
    if own is not None:
        (tmp_path / "cgroup").write_text(own)
        tree = tmp_path / "fs"
        for d in ("cgroup", "cgroup/memory"):
            (tree / d).mkdir(parents=True, exist_ok=True)
        for rel, text in dict(cgroup_files).items():
            (tree / rel).parent.mkdir(parents=True, exist_ok=True)
            (tree / rel).write_text(text)
        binds += [(tmp_path / "cgroup", "/proc/self/cgroup"), (tree, "/sys/fs")]
    code = MAKE_20_QUBITS
    if rlimit is not None:
        which, soft = rlimit
        code = (f"import resource\nhard = resource.getrlimit(resource.{which})[1]\n"
                f"resource.setrlimit(resource.{which}, ({soft}, hard))\n") + code
    return in_mount_namespace(binds, code).stdout.strip()


LIMIT = f"{MiB}\n"  # a limit below the state's size


def v2_limit(directory, limit, current="0\n"):
    return {f"{directory}/memory.max": limit, f"{directory}/memory.current": current}


def v1_limit(directory, limit, usage="0\n"):
    return {f"{directory}/memory.limit_in_bytes": limit, f"{directory}/memory.usage_in_bytes": usage}


@pytest.mark.parametrize("own, files, made", [
    # A path the kernel does not write for the process's own cgroup is not followed (a limit
    # where it would lead does not count): where the process sits is not known, and the root's
    # limit alone holds.
    pytest.param("0::rel\n", {**v2_limit("cgroup/rel", LIMIT), **v2_limit("cgrouprel", LIMIT)}, True, id="v2-relative"),
    pytest.param("0::rel\n", v2_limit("cgroup", LIMIT), False, id="v2-relative-root-counts"),
    pytest.param("4:memory:rel\n", {**v1_limit("cgroup/memory/rel", LIMIT), **v1_limit("cgroup/memoryrel", LIMIT)},
                 True, id="v1-relative"),
    pytest.param("0::/../escape\n", v2_limit("escape", LIMIT), True, id="v2-out-of-the-hierarchy"),
    pytest.param("0::/jobs/../../escape\n", {**v2_limit("escape", LIMIT), "cgroup/jobs/memory.max": "max\n"}, True,
                 id="v2-dotdot-inside"),
    pytest.param("4:memory:/../escape\n", v1_limit("cgroup/escape", LIMIT), True, id="v1-out-of-the-hierarchy"),
    pytest.param("0::/jobs/./one\n", v2_limit("cgroup/jobs/one", LIMIT), True, id="v2-dot-step"),
    pytest.param("0::\n", v2_limit("cgroup", LIMIT), False, id="v2-empty-path-root-counts"),
    # Limit files that hold no number are no limit; one that does still counts.
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", "abc\n"), True, id="v2-no-number"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", "\0" * 8), True, id="v2-nul-bytes"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", f"{MiB}\0\n"), True, id="v2-number-then-nul"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", ""), True, id="v2-empty"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", f"-{MiB}\n"), True, id="v2-negative"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", "99999999999999999999999\n"), True, id="v2-huge"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", "max\n"), True, id="v2-max"),
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", LIMIT), False, id="v2-number-counts"),
    pytest.param("4:memory:/jobs\n", v1_limit("cgroup/memory/jobs", "abc\n"), True, id="v1-no-number"),
    pytest.param("4:memory:/jobs\n", v1_limit("cgroup/memory/jobs", "9223372036854771712\n"), True, id="v1-unlimited"),
    pytest.param("4:memory:/jobs\n", v1_limit("cgroup/memory/jobs", LIMIT), False, id="v1-number-counts"),
    # A usage that is no number leaves the limit bounding the room.
    pytest.param("0::/jobs\n", v2_limit("cgroup/jobs", LIMIT, current="abc\n"), False, id="v2-usage-no-number"),
    # Page cache that is no number is not taken off the usage.
    pytest.param("0::/jobs\n", {**v2_limit("cgroup/jobs", f"{32 * MiB}\n", current=f"{30 * MiB}\n"),
                                "cgroup/jobs/memory.stat": f"inactive_file {30 * MiB}\0\n"}, False,
                 id="v2-page-cache-number-then-nul"),
    pytest.param("0::/jobs\n", {**v2_limit("cgroup/jobs", f"{32 * MiB}\n", current=f"{30 * MiB}\n"),
                                "cgroup/jobs/memory.stat": f"inactive_file {30 * MiB}\n"}, True, id="v2-page-cache-counts"),
])
def test_odd_cgroup_files_are_no_memory_limit(tmp_path, own, files, made):
    out = state_of_20_qubits(tmp_path, own=own, cgroup_files=files)
    assert out == "made" if made else out.startswith("MemoryError: a state of 20 qubits needs"), out


@pytest.mark.parametrize("meminfo, made", [
    pytest.param("MemAvailable:   abc kB\n", True, id="no-number"),
    pytest.param(f"MemAvailable:   {1 << 54} kB\n", True, id="too-large-in-bytes"),
    pytest.param("MemAvailable:   -1 kB\n", True, id="negative"),
    pytest.param("MemAvailable:   1024\0 kB\n", True, id="number-then-nul"),
    pytest.param("MemAvailable:   1024 kB\n", False, id="number-counts"),
])
def test_odd_meminfo_is_no_memory_figure(tmp_path, meminfo, made):
    out = state_of_20_qubits(tmp_path, meminfo="MemTotal:       1048576 kB\n" + meminfo)
    assert out == "made" if made else out.startswith("MemoryError: a state of 20 qubits needs"), out


# A limit on the address space or the data segment far above what any process maps (it binds
# nothing, under AddressSanitizer too), against which /proc/self/statm's figures count.
HUGE_LIMIT = 1 << 62
# A page count whose size in bytes wraps around 2**64 to just below it: taken as it wraps,
# the process would use more than any limit, and no state would fit.
WRAPS = 2 * (2 ** 64 // PAGE) - 1


def statm(size=100_000, data=50_000):
    """/proc/self/statm as the kernel writes it: size resident shared text lib data dt, in pages."""
    return f"{size} 2000 1000 100 0 {data} 0\n"


@pytest.mark.parametrize("text, rlimit, made", [
    # A page count whose size in bytes does not fit in 64 bits is no figure the kernel writes:
    # it sets no limit.
    pytest.param(statm(size=WRAPS), "RLIMIT_AS", True, id="size-wraps"),
    pytest.param(statm(data=WRAPS), "RLIMIT_DATA", True, id="data-wraps"),
    # One that fits counts against the limit (here: it takes all of it).
    pytest.param(statm(size=HUGE_LIMIT // PAGE), "RLIMIT_AS", False, id="size-counts"),
    pytest.param(statm(data=HUGE_LIMIT // PAGE), "RLIMIT_DATA", False, id="data-counts"),
])
def test_odd_statm_is_no_memory_figure(tmp_path, text, rlimit, made):
    out = state_of_20_qubits(tmp_path, statm=text, rlimit=(rlimit, HUGE_LIMIT))
    assert out == "made" if made else out.startswith("MemoryError: a state of 20 qubits needs"), out
