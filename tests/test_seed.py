"""The sampling seed drawn from numpy's global generator: repeatable under np.random.seed, and
safe when many threads make their first sampled runs at once.

Thread checks run in a fresh child interpreter with a timeout: a deadlock on the first draw
shows up as a failed test instead of a hung suite.
"""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from veltrix3.core import CPUQVM, H, QProg, measure

FIRST_RUNS = {
    "measured runs": """
        from veltrix3.core import CPUQVM, H, QProg, measure

        def work():
            p = QProg(1)
            p << H(0) << measure(0, 0)
            CPUQVM().run(p, 10)
        threads = 8
    """,
    "adaptive searches": """
        from veltrix_alg.Binquad import Binquad_GAS_tarnel
        FORM = {"quadratic": [[1, -2], [0, 1]], "linear": [-1, 0.5], "constant": 0.5}

        def work():
            Binquad_GAS_tarnel(FORM).run(continue_times=3)
        threads = 4
    """,
}


@pytest.mark.parametrize("setup", FIRST_RUNS.values(), ids=FIRST_RUNS.keys())
def test_first_sampled_runs_from_many_threads_do_not_hang(setup):
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import threading
        errors = []

        def guarded():
            try:
                work()
            except BaseException as e:
                errors.append(repr(e))
        pool = [threading.Thread(target=guarded) for _ in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        assert not errors, errors
        print("done")
    """)
    for _ in range(3):  # the race needs the threads to meet on the first draw: try a few times
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and out.stdout.strip() == "done", out.stderr[-2000:]


def sampled_counts():
    p = QProg(3)
    p << H(0) << H(1) << H(2) << measure([0, 1, 2], [0, 1, 2])
    m = CPUQVM()
    m.run(p, 200)
    return m.result().get_counts()


def test_seeded_runs_repeat_and_advance_the_global_generator():
    np.random.seed(7)
    first, second = sampled_counts(), sampled_counts()
    after = np.random.random()
    np.random.seed(7)
    assert sampled_counts() == first and sampled_counts() == second
    assert np.random.random() == after
    assert first != second  # each run draws its own seed


def test_a_run_takes_one_draw_of_randint_0_2_62():
    np.random.seed(11)
    sampled_counts()
    after_run = np.random.random()
    np.random.seed(11)
    np.random.randint(0, 2**62)
    assert np.random.random() == after_run
