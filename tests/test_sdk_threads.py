"""How many threads the simulator takes: the cores of the process's affinity set, or
OMP_NUM_THREADS when set, never more than the CPU quota of its cgroup, rounded up.

Each case runs in a child interpreter whose quota is read from a fake file tree
(VX_SIM_QUOTA_ROOT stands in for / there). The child runs loops of a small register at the
lowest thresholds, where every loop is cut for as many threads as the simulator takes, and
reports how many threads the process gained, plus its own.
"""
import os

import pytest

from childproc import run_child
from fakefiles import filled_fifo, link_to, place

CPUS = sorted(os.sched_getaffinity(0))

COUNT_THREADS = """
import os
cpus = {cpus!r}
if cpus is not None:
    os.sched_setaffinity(0, cpus)
import numpy as np
from veltrix3.core import H, QCircuit
from veltrix3.quantum_info import StateVector
before = len(os.listdir("/proc/self/task"))
c = QCircuit()
for q in range(12):
    c << H(q)
for _ in range({rounds}):
    amps = StateVector(12).evolve(c).ndarray()
assert np.allclose(amps, 2 ** -6)
print(len(os.listdir("/proc/self/task")) - before + 1)
"""


def threads_taken(tmp_path, files, omp=None, cpus=None, thresholds="min", rounds=1):
    """`files`: the text of each file of the fake tree, or a function that makes it at a path
    (and may return a file descriptor to hold open while the child runs)."""
    held = []
    try:
        for rel, text in files.items():
            place(tmp_path / rel, text, held)
        env = dict(os.environ, VX_SIM_QUOTA_ROOT=str(tmp_path), VX_SIM_THRESHOLDS=thresholds)
        env.pop("OMP_NUM_THREADS", None)
        if omp is not None:
            env["OMP_NUM_THREADS"] = str(omp)
        proc = run_child(COUNT_THREADS.format(cpus=cpus, rounds=rounds), env=env, timeout=120)
    finally:
        for fd in held:
            os.close(fd)
    return int(proc.stdout.split()[-1])


V2 = "sys/fs/cgroup"
V1 = "sys/fs/cgroup/cpu"
OWN = "proc/self/cgroup"


@pytest.mark.parametrize("files, expected", [
    pytest.param({}, 6, id="no-cgroup-files"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "max 100000\n"}, 6, id="v2-max"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "250000 100000\n"}, 3, id="v2-quota-rounded-up"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "200000 100000\n"}, 2, id="v2-quota-whole"),
    # The lowest limit on the way up from the process's own cgroup counts.
    pytest.param({OWN: "0::/jobs/one\n", f"{V2}/jobs/cpu.max": "150000 100000\n",
                  f"{V2}/jobs/one/cpu.max": "max 100000\n", f"{V2}/cpu.max": "400000 100000\n"}, 2,
                 id="v2-quota-of-a-parent"),
    pytest.param({OWN: "0::/jobs/one\n", f"{V2}/jobs/one/cpu.max": "100000 100000\n",
                  f"{V2}/jobs/cpu.max": "max 100000\n"}, 1, id="v2-quota-below-a-parent-without"),
    # ... even when the process's own cgroup has a limit of its own, found first.
    pytest.param({OWN: "0::/jobs/one\n", f"{V2}/jobs/one/cpu.max": "400000 100000\n",
                  f"{V2}/jobs/cpu.max": "200000 100000\n"}, 2, id="v2-own-quota-above-a-parent's"),
    pytest.param({OWN: "4:cpu,cpuacct:/jobs/one\n", f"{V1}/jobs/one/cpu.cfs_quota_us": "400000\n",
                  f"{V1}/jobs/one/cpu.cfs_period_us": "100000\n", f"{V1}/jobs/cpu.cfs_quota_us": "200000\n",
                  f"{V1}/jobs/cpu.cfs_period_us": "100000\n"}, 2, id="v1-own-quota-above-a-parent's"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "abc 100000\n"}, 6, id="v2-unreadable"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "100000 0\n"}, 6, id="v2-zero-period"),
    # What stands where a cgroup file should is not a regular file (an odd mount): no limit,
    # found at once (an endless device read whole, or a FIFO opened for reading, never ends).
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": link_to("/dev/zero")}, 6, id="v2-endless-zeros"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": link_to("/dev/urandom")}, 6, id="v2-endless-random"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": os.mkfifo}, 6, id="v2-fifo-without-writer"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": lambda path: path.mkdir()}, 6, id="v2-directory"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": os.mkfifo,
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 6, id="v1-fifo-without-writer"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": filled_fifo("100000 100000\n")}, 6, id="v2-filled-fifo"),
    pytest.param({OWN: filled_fifo("0::/jobs\n"), f"{V2}/jobs/cpu.max": "100000 100000\n"}, 6,
                 id="filled-fifo-own-cgroup"),
    # An endless /proc/self/cgroup is not read either: the roots' limits still count.
    pytest.param({OWN: link_to("/dev/zero"), f"{V2}/cpu.max": "300000 100000\n"}, 3, id="endless-own-cgroup"),
    # A regular file far longer than a cgroup attribute is not one.
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "200000 100000\n" + " " * 100_000}, 6, id="v2-overlong"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "50000\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 1, id="v1-quota-below-one-core"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "400000\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 4, id="v1-quota"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "-1\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 6, id="v1-no-quota"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "400000\n"}, 6, id="v1-period-missing"),
    # A container sees its own cgroup at the root, under a path that names it on the host.
    pytest.param({OWN: "4:cpuacct,cpu:/docker/0123abcd\n", f"{V1}/cpu.cfs_quota_us": "300000\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 3, id="v1-container"),
    pytest.param({OWN: "3:cpu,cpuacct:/\n", "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "200000\n",
                  "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"}, 2, id="v1-mounted-as-cpu,cpuacct"),
    # Hybrid: both hierarchies mounted; the lower limit holds.
    pytest.param({OWN: "4:cpu,cpuacct:/\n0::/\n", f"{V2}/cpu.max": "500000 100000\n",
                  f"{V1}/cpu.cfs_quota_us": "300000\n", f"{V1}/cpu.cfs_period_us": "100000\n"}, 3, id="hybrid"),
    # Without /proc/self/cgroup, the roots of the hierarchies still count.
    pytest.param({f"{V2}/cpu.max": "300000 100000\n"}, 3, id="v2-root-without-proc"),
])
def test_threads_never_exceed_the_cpu_quota(tmp_path, files, expected):
    # OMP_NUM_THREADS=6 asks for more threads than any quota here allows, on any machine.
    assert threads_taken(tmp_path, files, omp=6) == expected


ONE_CORE_V2 = "100000 100000\n"
ONE_CORE_V1 = {"cpu.cfs_quota_us": "100000\n", "cpu.cfs_period_us": "100000\n"}


def one_core_v1(directory):
    return {f"{directory}/{name}": text for name, text in ONE_CORE_V1.items()}


@pytest.mark.parametrize("files, expected", [
    # A path the kernel does not write for the process's own cgroup is not followed (a quota
    # where it would lead does not count): where the process sits is not known, and the root's
    # limit alone holds.
    pytest.param({OWN: "0::rel\n", f"{V2}/rel/cpu.max": ONE_CORE_V2, "sys/fs/cgrouprel/cpu.max": ONE_CORE_V2}, 6,
                 id="v2-relative"),
    pytest.param({OWN: "0::jobs/one\n", f"{V2}/jobs/one/cpu.max": ONE_CORE_V2, f"{V2}/jobs/cpu.max": ONE_CORE_V2,
                  f"{V2}/cpu.max": "300000 100000\n"}, 3, id="v2-relative-root-counts"),
    pytest.param({OWN: "1:cpu:rel\n", **one_core_v1(f"{V1}/rel"), **one_core_v1("sys/fs/cgroup/cpurel")}, 6,
                 id="v1-relative"),
    pytest.param({OWN: "0::/../escape\n", f"{V2}/cpu.max": "max 100000\n", "sys/fs/escape/cpu.max": ONE_CORE_V2,
                  "sys/fs/cpu.max": ONE_CORE_V2}, 6,
                 id="v2-out-of-the-hierarchy"),
    pytest.param({OWN: "0::/jobs/../../escape\n", "sys/fs/escape/cpu.max": ONE_CORE_V2, f"{V2}/jobs/cpu.max": ONE_CORE_V2},
                 6, id="v2-dotdot-inside"),
    pytest.param({OWN: "4:cpu,cpuacct:/../escape\n", f"{V1}/cpu.cfs_quota_us": "-1\n",
                  **one_core_v1("sys/fs/cgroup/escape")}, 6,
                 id="v1-out-of-the-hierarchy"),
    pytest.param({OWN: "0::/jobs/./one\n", f"{V2}/jobs/one/cpu.max": ONE_CORE_V2}, 6, id="v2-dot-step"),
    pytest.param({OWN: "0::/jobs//one\n", f"{V2}/jobs/one/cpu.max": ONE_CORE_V2}, 6, id="v2-empty-step"),
    pytest.param({OWN: "0::\n", f"{V2}/cpu.max": "300000 100000\n"}, 3, id="v2-empty-path"),
    pytest.param({OWN: "4:cpu,cpuacct:\n", **one_core_v1(V1)}, 1, id="v1-empty-path"),
    # Limit files that hold no number are no limit; one that does still counts.
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "100000\0 100000\n"}, 6, id="v2-nul-in-quota"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "\0" * 16}, 6, id="v2-nul-bytes"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": ""}, 6, id="v2-empty"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "-100000 100000\n"}, 6, id="v2-negative"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "99999999999999999999 100000\n"}, 6, id="v2-huge"),
    pytest.param({OWN: "0::/\n", f"{V2}/cpu.max": "100000 100000 100000\n"}, 6, id="v2-three-words"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "100000\0garbage\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 6, id="v1-nul-in-quota"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "abc\n",
                  f"{V1}/cpu.cfs_period_us": "100000\n"}, 6, id="v1-no-number"),
    pytest.param({OWN: "4:cpu,cpuacct:/\n", f"{V1}/cpu.cfs_quota_us": "100000\n",
                  f"{V1}/cpu.cfs_period_us": "100000\0\n"}, 6, id="v1-nul-in-period"),
    pytest.param({OWN: "0::/jobs\n", f"{V2}/jobs/cpu.max": "200000 100000\n"}, 2, id="v2-number-counts"),
])
def test_odd_cgroup_files_are_no_quota(tmp_path, files, expected):
    assert threads_taken(tmp_path, files, omp=6) == expected


QUOTA_3 = {OWN: "0::/\n", f"{V2}/cpu.max": "300000 100000\n"}


@pytest.mark.parametrize("omp, ncpus, expected", [
    pytest.param(2, None, 2, id="omp-below-quota"),
    pytest.param(None, 1, 1, id="one-core-allowed"),
    pytest.param(None, 2, 2, id="two-cores-allowed"),
    pytest.param(None, 4, 3, id="quota-below-cores-allowed"),
    pytest.param(None, None, min(3, len(CPUS)), id="every-core-allowed"),
])
def test_threads_take_the_least_of_affinity_omp_and_quota(tmp_path, omp, ncpus, expected):
    if ncpus is not None and ncpus > len(CPUS):
        pytest.skip(f"needs {ncpus} cores")
    cpus = None if ncpus is None else CPUS[:ncpus]
    assert threads_taken(tmp_path, QUOTA_3, omp=omp, cpus=cpus) == expected


@pytest.mark.skipif(len(CPUS) < 2, reason="needs 2 cores")
def test_load_following_takes_no_more_threads_than_cores_allowed(tmp_path):
    # OMP_NUM_THREADS asks for more threads than the process may run on: following the load of
    # its own cores, loops take at most those. Enough loops that the load is read again and
    # again.
    got = threads_taken(tmp_path, {}, omp=6, cpus=CPUS[:2], thresholds="min,follow_load=1", rounds=400)
    assert 1 <= got <= 2
