"""Running test code in a child interpreter, where a crash, a hang or an import's side effect
shows up as a failed test carrying the child's output."""
import collections
import functools
import itertools
import operator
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


# A run asks Python about signals at its first poll, then at most every 20 ms: after a pause
# longer than that, its next poll asks again.
ASK_GAP = 0.021


def count_polls(fn, *args, stop_at=0):
    """Calls fn(*args), one call into the SDK, and returns how many times it polled for signals;
    with stop_at=k its k-th poll raises KeyboardInterrupt. A signal is pending at each poll and
    its handler pauses, so that every poll asks. For a child interpreter in a session of its own
    (run_child(..., start_new_session=True)): it signals its process group."""
    assert os.getpgrp() == os.getpid(), "count_polls signals its process group: give it its own"
    sig, group = signal.SIGUSR1, os.getpgrp()

    class Pending(int):
        # Read, `sent` signals the group from C, where nothing looks for the signal after it:
        # os.kill and signal.raise_signal run the handler at once, and so would the end of any
        # call made from Python code. So it waits, pending, for the next poll.
        sent = property(functools.partial(os.killpg, group))

    pending, armed, seen = Pending(sig), [True], []

    def handler(signum, frame):
        if not armed:
            return  # the signal left pending after the last poll
        seen.append(signum)
        if len(seen) == stop_at:
            raise KeyboardInterrupt
        time.sleep(ASK_GAP)
        pending.sent

    previous = signal.signal(sig, handler)
    try:
        time.sleep(ASK_GAP)
        # All in C from the first signal to the disarming, for the same reason.
        steps = [(os.killpg, group, sig), (fn, *args), (armed.clear,)]
        collections.deque(itertools.starmap(operator.call, steps), maxlen=0)
    finally:
        armed.clear()
        signal.signal(sig, previous)
    return len(seen)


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
