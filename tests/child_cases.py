"""Runs one hostile-input case of a test module in a child interpreter, so that a crash or a
hang shows up as a failed test carrying the child's output."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def cases_in(namespace):
    """The names of a module's `case_*` functions, sorted."""
    return sorted(name for name in namespace if name.startswith("case_"))


def run_case(module, name, timeout=300):
    code = f"import sys; sys.path.insert(0, {HERE!r}); import {module} as t; t.{name}()"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, (
        f"{name} exited with status {proc.returncode}\n--- stdout\n{proc.stdout[-3000:]}"
        f"\n--- stderr\n{proc.stderr[-3000:]}")
