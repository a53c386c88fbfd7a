"""Interpreter exit while daemon threads wait in RMI calls, or with a driver
still connected: the process must end cleanly. Whether a waiter's slice ends
in the interpreter's final moments is a matter of timing, so each case runs
several processes, each with many waiters."""

import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1]

PRELUDE = """
    import socket, sys, threading, time
    sys.path[:0] = [{tests!r}]
    from tarvik import rmi
    from fakes.rmi import FakeRmi, Silent
    IP = {ip!r}
    WAITERS = 16

    def in_daemons(fn):
        for _ in range(WAITERS):
            threading.Thread(target=fn, daemon=True).start()
"""

CASES = {
    "RmiHandle.wait": """
        fake = FakeRmi(IP).start()
        fake.on(None, Silent(), times=None)
        d = rmi.RmiDriver(rmi.RmiDriverConfig(IP))
        d.connect()
        in_daemons(lambda: d.send(rmi.FrcGetStatus()).wait())
    """,
    "RmiHandleQueue.wait_all": """
        fake = FakeRmi(IP).start()
        fake.on(None, Silent(), times=None)
        d = rmi.RmiDriver(rmi.RmiDriverConfig(IP))
        d.connect()
        def wait_all():
            q = rmi.RmiHandleQueue()
            q.push(d.send(rmi.FrcGetStatus()))
            q.wait_all()
        in_daemons(wait_all)
    """,
    "RMI connect handshake": """
        silent = socket.socket()
        silent.bind((IP, 16001))
        silent.listen(64)
        in_daemons(lambda: rmi.RmiDriver(rmi.RmiDriverConfig(IP, timeout_secs=100.0)).connect())
    """,
    "a driver left connected": """
        fake = FakeRmi(IP).start()
        d = rmi.RmiDriver(rmi.RmiDriverConfig(IP))
        d.connect()
        handles = [d.send(rmi.FrcGetStatus()) for _ in range(20)]
    """,
}

RUNS = 8


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", list(CASES))
def test_exit_with_rmi_calls_waiting(case, loopback_ips):
    procs = []
    for _ in range(RUNS):
        script = textwrap.dedent(PRELUDE).format(tests=str(TESTS), ip=loopback_ips())
        script += textwrap.dedent(CASES[case]) + "time.sleep(0.2)\n"
        procs.append(subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=dict(os.environ, TARVIK_LOG="off")))
    t0 = time.monotonic()
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert "terminate" not in err, err
    assert time.monotonic() - t0 < 30
