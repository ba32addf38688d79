"""Running test code in a child interpreter, where a crash, a hang or an import's side effect
shows up as a failed test carrying the child's output."""
import os
import signal
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLEAR = (TypeError, ValueError, IndexError, MemoryError, OverflowError, NameError)


def clear(fn, *args):
    """Calls fn(*args): returns the clear exception it raises (a message, no C++ names), or None."""
    try:
        fn(*args)
    except CLEAR as e:
        assert str(e).strip() and "std::" not in str(e), repr(e)
        return e
    return None


def run_child(code, timeout=300, **kwargs):
    """Runs `code` (dedented; this folder on sys.path) in a child interpreter, which must succeed."""
    code = f"import sys; sys.path.insert(0, {HERE!r})\n" + textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, **kwargs)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
    return proc


def assert_quiet_import(*modules, then=""):
    """Importing `modules` prints nothing and draws nothing from numpy's global generator; `then`
    (code run after the imports) may check more."""
    imports = "\n".join(f"import {m}" for m in modules)
    proc = run_child(f"import numpy as np\nnp.random.seed(3)\nbefore = np.random.get_state()\n{imports}\n"
                     "after = np.random.get_state()\n"
                     "assert (after[1] == before[1]).all() and after[2:] == before[2:]\n" + textwrap.dedent(then))
    assert proc.stdout == ""


def during(call, action):
    """call() (a Python function), with action() run once by a signal handler that finds itself
    inside it: called by a poll of the run that call() makes, the handler sees call's frame as
    the one running. The timer repeats until then. For child interpreters: it takes SIGALRM."""
    ran = []

    def handler(signum, frame):
        if not ran and frame.f_code is call.__code__:
            ran.append(True)
            action()
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert ran, "the handler did not run during the call"


# For a child interpreter that measures how long a call goes without looking for a signal:
# set in its environment before the package is loaded, it makes every poll of a long loop ask
# Python, so that a handler runs at each poll that finds a signal pending.
POLL_EVERY_TIME = {"VX_SIGNAL_CHECK_MS": "0"}


def cpu_stretch(call, stop_after=None):
    """Runs call() (in a child interpreter whose environment holds POLL_EVERY_TIME) and returns
    (the CPU seconds of this thread it took, the longest of them without a poll, whether it was
    stopped). Times are this thread's CPU time, which other work on the machine does not
    lengthen. A timer on the process's CPU time keeps a signal pending; its handler runs at each
    poll and notes the time. With stop_after (CPU seconds), the handler raises KeyboardInterrupt
    at the first poll after that much of the call, and the times run to where it was stopped.
    It takes SIGPROF."""
    marks = []
    limit = [float("inf")]

    def handler(*_):
        now = time.thread_time()
        marks.append(now)
        if now >= limit[0]:
            limit[0] = float("inf")  # once: the call then unwinds undisturbed
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGPROF, handler)
    stopped = False
    signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
    try:
        start = time.thread_time()
        if stop_after is not None:
            limit[0] = start + stop_after
        call()
        limit[0] = float("inf")
    except KeyboardInterrupt:
        stopped = True
    finally:
        end = time.thread_time()
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
    times = [start] + [t for t in marks if start <= t <= end] + [end]
    return end - start, max(b - a for a, b in zip(times, times[1:])), stopped
