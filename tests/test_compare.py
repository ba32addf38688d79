"""bench/compare.py as a program: on its smallest case with this package alone, a finished run
writes its rows, notes and --json file; a run ended by SIGTERM writes the same report of the
rows measured so far, exits with 143 and leaves no worker behind. Timings are not checked."""
import json
import os
import signal
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPARE = os.path.join(ROOT, "bench", "compare.py")
# Case 1 (layered circuits) on one thread; --max-qubits cuts it to the rows named.
SMALL = ["--cases", "1", "--threads", "1"]
pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="workers are found through /proc")


def start(tmp_path, *args):
    return subprocess.Popen([sys.executable, COMPARE, *SMALL, *args, "--json", str(tmp_path / "out.json")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)


def workers_of(driver_pid):
    """Pids of the workers that the driver `driver_pid` started (they name it on their command
    line)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"--worker" in argv and b"--driver" in argv and argv[argv.index(b"--driver") + 1] == str(driver_pid).encode():
            pids.append(int(entry))
    return pids


def assert_gone(pids):
    for pid in pids:
        # Each worker leads a process group of its own, which holds whatever it started.
        for probe in (os.kill, os.killpg):
            with pytest.raises(ProcessLookupError):
                probe(pid, 0)


def rows_of(stdout):
    return [line for line in stdout.splitlines() if "layered n=" in line and "note:" not in line]


def test_a_run_writes_its_rows_notes_and_json(tmp_path):
    proc = start(tmp_path, "--max-qubits", "4", "--reps", "2", "--min-sample", "0.001")
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, out + err
    rows = rows_of(out)
    assert len(rows) == 1 and "layered n=4" in rows[0] and "veltrix" in rows[0], out
    assert "cores this process may run on:" in out
    assert "note: case 1: layered n=10 not run: above --max-qubits 4" in out
    data = json.loads((tmp_path / "out.json").read_text())
    [rec] = data["rows"]
    assert (rec["case"], rec["label"], rec["threads"]) == (1, "layered n=4", 1)
    ours = rec["results"]["veltrix"]
    assert ours["n"] == 2 and len(ours["samples"]) == 2 and ours["min"] <= ours["median"] <= ours["max"]
    assert "case 1: layered n=24 not run: above --max-qubits 4" in data["notes"]
    assert not any("SIGTERM" in n for n in data["notes"])
    assert workers_of(proc.pid) == []


def test_sigterm_still_writes_the_report_and_leaves_no_worker(tmp_path):
    # Rows of about a second each: the signal comes while the second row is measured.
    proc = start(tmp_path, "--max-qubits", "16", "--reps", "20", "--min-sample", "0.05")
    workers = []
    try:
        seen = []
        for line in proc.stdout:  # the first row, then its load line
            seen.append(line)
            if "load average (1 min)" in line:
                break
        assert rows_of("".join(seen)), "".join(seen) + proc.stderr.read()
        workers = workers_of(proc.pid)
        assert workers
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    out = "".join(seen) + out
    assert proc.returncode == 143, out + err
    assert "note: stopped by SIGTERM at 1 thread(s): the rows from there on are missing" in out, out
    data = json.loads((tmp_path / "out.json").read_text())
    assert [r["label"] for r in data["rows"]] == ["layered n=4"]
    assert any(n.startswith("stopped by SIGTERM at 1 thread(s)") for n in data["notes"])
    assert "cores this process may run on:" in out
    assert_gone(workers)
    assert workers_of(proc.pid) == []
