"""The simulator's size-dependent paths, reached on small registers.

The simulator picks its kernels by size: threads or none, cache blocks of runs on low qubits,
fused runs of diagonal gates (per-amplitude terms or one phase table), AVX2 or portable
kernels. With its defaults, registers of a few qubits take none of the large-state paths.
The environment variable VX_SIM_THRESHOLDS (documented in cpp/core/thresholds.hpp) lowers the
thresholds for a process, so here the differential tests of the SDK (random circuits against a
dense numpy reference, in test_sdk_properties.py and test_simulator.py) run again in child
interpreters: with the defaults on one thread, and with every threshold at its lowest on one
thread and on several, with the AVX2 kernels and with the portable ones. The states of 17 to
20 qubits in test_simulator.py (marked large_state) cover the real sizes; the children at the
lowest thresholds leave them out, since they would only repeat them slowly.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DIFFERENTIAL = [os.path.join(HERE, "test_sdk_properties.py"), os.path.join(HERE, "test_simulator.py")]
LOWEST = ("parallel_min=1 parallel_qubits=1 tile_qubits=3 block_qubits=2 l1_qubits=1 diag_table_terms=1 "
          "diag_table_qubits=3 marginal_split_qubits=1 stream_qubits=1 follow_load=0")


def child_env(spec, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               # Threads that sleep while they wait: tiny parallel loops by the thousand must
               # not spin against each other on a busy machine.
               OMP_WAIT_POLICY="passive")
    env.pop("VX_SIM_THRESHOLDS", None)
    if spec is not None:
        env["VX_SIM_THRESHOLDS"] = spec
    return env


@pytest.mark.parametrize("spec, threads, expect", [
    pytest.param(None, 1, None, id="defaults-1-thread"),
    pytest.param("min", 1, LOWEST + " scalar=0", id="lowest-1-thread"),
    pytest.param("min", 3, LOWEST + " scalar=0", id="lowest-3-threads"),
    pytest.param("min,scalar", 3, LOWEST + " scalar=1", id="lowest-portable-3-threads"),
])
def test_differential_tests_pass_at_every_threshold_setting(spec, threads, expect):
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--capture=sys", *DIFFERENTIAL]
    if spec is not None:
        cmd += ["-m", "not large_state"]
    # --capture=sys leaves file descriptor 2 alone: the simulator's report of its settings
    # reaches our pipe.
    r = subprocess.run(cmd, env=child_env(spec, threads), cwd=HERE, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-3000:]
    if expect is not None:
        assert f"VX_SIM_THRESHOLDS: {expect}\n" in r.stderr, r.stderr[-3000:]


CHILD = """
import numpy as np
from veltrix3.core import CNOT, H, QCircuit, RZ
from veltrix3.quantum_info import StateVector
c = QCircuit()
c << H(0) << CNOT(0, 1) << RZ(1, 0.5) << CNOT(1, 2)
print(repr(StateVector(3).evolve(c).ndarray().tolist()))
"""


@pytest.mark.parametrize("spec, reported", [
    ("block_qubits=4,l1_qubits=4", ["l1_qubits must be below block_qubits", "block_qubits=4 l1_qubits=3"]),
    ("bogus,parallel_min=0,scalar=2,min", ["ignored 'bogus'", "ignored 'parallel_min=0'", "ignored 'scalar=2'",
                                           LOWEST]),
])
def test_settings_not_understood_are_reported_and_leave_results_alone(spec, reported):
    r = subprocess.run([sys.executable, "-c", CHILD], env=child_env(spec, 2), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    for line in reported:
        assert line in r.stderr
    amps = np.array(eval(r.stdout))
    s = 1 / np.sqrt(2)
    expected = np.zeros(8, complex)
    expected[0] = s * np.exp(-0.25j)
    expected[7] = s * np.exp(0.25j)
    np.testing.assert_allclose(amps, expected, atol=1e-12)
