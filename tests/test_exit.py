"""Interpreter exit while daemon threads wait in our calls: the interpreter
ends such a thread when it comes back for the interpreter lock during
finalization, which must never abort the process. Whether a waiter's slice
ends in that window is a matter of timing, so each case runs several
processes, each with many waiters."""

import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent

PRELUDE = """
    import socket, sys, threading, time
    sys.path[:0] = [{tests!r}, {stmo!r}]
    from tarvik import hmi, stmo
    IP = {ip!r}
    WAITERS = 16

    def in_daemons(fn):
        for _ in range(WAITERS):
            threading.Thread(target=fn, daemon=True).start()
"""

CASES = {
    "HmiHandle.wait": """
        from fakes.snpx import FakeSnpx, Stall
        fake = FakeSnpx(IP).start()
        fake.on("read", Stall(), times=None)
        d = hmi.HmiDriver(IP)
        d.connect(timeout_secs=2.0)
        in_daemons(lambda: d.read(hmi.Register, 1).wait())
    """,
    "HMI connect handshake": """
        silent = socket.socket()
        silent.bind((IP, 60008))
        silent.listen(64)
        in_daemons(lambda: hmi.HmiDriver(IP).connect(timeout_secs=100.0))
    """,
    "StmoHandle.wait": """
        from fakes.stmo import FakeStmoController
        from stmo_support import READY, joint_command
        fake = FakeStmoController(IP, status_byte=READY).__enter__()
        d = stmo.StreamMotionDriver(IP)
        d.connect()
        d.start()
        fake.pause_status()
        in_daemons(lambda: d.command_motion([joint_command(1, 2, 3, 4, 5, 6)]).wait())
    """,
}

RUNS = 12


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", list(CASES))
def test_exit_with_daemon_threads_waiting(case, loopback_ips):
    procs = []
    for _ in range(RUNS):
        script = textwrap.dedent(PRELUDE).format(tests=str(TESTS), stmo=str(TESTS / "stmo"), ip=loopback_ips())
        script += textwrap.dedent(CASES[case]) + "time.sleep(0.2)\n"
        procs.append(subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=dict(os.environ, TARVIK_LOG="off")))
    t0 = time.monotonic()
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert "terminate" not in err, err
    assert time.monotonic() - t0 < 30
