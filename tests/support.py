"""Helpers shared by the test suites of every subsystem."""

import os
import pathlib
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def os_thread_names():
    """The OS names of this process's threads (cut to 15 bytes by Linux)."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended while we looked
    return names


def os_thread_gone(name, timeout=2.0):
    """Whether no thread of this process is named `name` within `timeout`.

    A joined thread can stay listed under /proc for a moment after the join
    returns (the kernel reaps it just after waking the joiner)."""
    deadline = time.monotonic() + timeout
    while name in os_thread_names():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def run_example(name):
    """Runs examples/<name> as a new user would (no controller given, so it
    starts its fake controller itself); its output lines, once it has ended
    cleanly and quietly."""
    r = subprocess.run([sys.executable, str(ROOT / "examples" / name)], capture_output=True, text=True, timeout=60,
                       cwd=ROOT)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return r.stdout.splitlines()


class Ticker:
    """A Python thread that counts while the block runs: a wait that keeps the
    interpreter lock leaves it at (nearly) zero."""

    def __init__(self, period=0.001):
        self.period = period
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False
