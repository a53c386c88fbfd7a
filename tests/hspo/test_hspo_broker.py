"""The HSPO broker's lifecycle: start, stop, start again, errors, and the
process exiting with a broker still running."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from support import os_thread_names

from fakes.hspo import HspoSender
from hspo_support import BROKER_PORT, CONTROLLER_A, NOT_INITIALIZED


def assert_serves(hspo, address, index):
    """A fresh receiver gets a packet sent to `address`."""
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    with HspoSender(CONTROLLER_A, address) as ctl:
        ctl.joint(index=index, clock=index + 1)
        got = r.joint.wait_for(2.0)
    assert got is not None and got.index == index


@pytest.mark.parametrize(
    "listen_on",
    ["127.0.0.1", "localhost:5000", "[::1]", "::1:5000", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:",
     " 127.0.0.1:5000", "127.0.0.1:5000 ", "[127.0.0.1]:5000", "[::1]:x", "[fe80::1%x]:5000", "",
     "127.0.0.1\x00junk:5000", "[::1\x00]:5000"],
)
def test_bad_listen_addresses(hspo, listen_on):
    with pytest.raises(ValueError) as err:
        hspo.initialize_broker(listen_on)
    assert str(err.value) == "Invalid SocketAddr format for listen_on"
    assert not hspo.has_broker_errored()


def test_bad_listen_address_even_with_a_broker(hspo, broker):
    with pytest.raises(ValueError, match="^Invalid SocketAddr format for listen_on$"):
        hspo.initialize_broker("nowhere")
    assert_serves(hspo, broker, 1)


@pytest.mark.parametrize("listen_on", ["0.0.0.0:0", "[::1]:0", "[::1%1]:0", "127.0.0.1:0"])
def test_good_listen_addresses(hspo, listen_on):
    try:
        hspo.initialize_broker(listen_on)
    except RuntimeError:
        if "::1" in listen_on:
            pytest.skip("no IPv6 loopback")
        raise
    assert not hspo.has_broker_errored()
    hspo.destroy_broker()


def test_second_initialize_changes_nothing(hspo, broker, loopback_ips):
    other = loopback_ips()
    assert hspo.initialize_broker(f"{other}:{BROKER_PORT}") is None
    assert_serves(hspo, broker, 1)
    # the second address was never bound
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((other, BROKER_PORT))


def test_busy_address(hspo, loopback_ip):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind((loopback_ip, BROKER_PORT))
        with pytest.raises(RuntimeError) as err:
            hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    assert str(err.value) == NOT_INITIALIZED
    assert not hspo.has_broker_errored()
    with pytest.raises(RuntimeError, match="^HSPO server not initialized"):
        hspo.HspoReceiver(CONTROLLER_A)
    # the address is free again: a broker starts there
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    assert_serves(hspo, (loopback_ip, BROKER_PORT), 2)


def test_busy_address_is_logged(loopback_ips):
    ip = loopback_ips()
    script = textwrap.dedent(
        f"""
        import socket
        from tarvik import _tarvik_core as c
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("{ip}", {BROKER_PORT}))
        try:
            c.hspo.initialize_broker("{ip}:{BROKER_PORT}")
        except RuntimeError as e:
            print(e)
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIK_LOG")}
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=env)
    assert proc.stdout.strip() == NOT_INITIALIZED
    assert "ERROR tarvik::hspo] HSPO broker thread exited with error: Failed to bind socket" in proc.stderr


def test_lifecycle_is_logged(loopback_ips):
    first, second = loopback_ips(), loopback_ips()
    script = textwrap.dedent(
        f"""
        from tarvik import _tarvik_core as c
        h = c.hspo
        h.destroy_broker()
        h.initialize_broker("{first}:{BROKER_PORT}")
        h.initialize_broker("{second}:{BROKER_PORT}")
        r = h.HspoReceiver("127.0.0.201", 7)
        h.HspoReceiver("::1.2.3.4")
        h.destroy_broker()
        h.destroy_broker()
        h.initialize_broker("{second}:{BROKER_PORT}")
        h.destroy_broker(wait_for_thread=False)
        """
    )
    env = dict(os.environ, TARVIK_LOG="tarvik::hspo=trace")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=env)
    assert proc.returncode == 0, proc.stderr
    line = re.compile(r"^\[\S+ (\w+) +tarvik::hspo\] (.*)$")
    records = [(m.group(1), m.group(2)) for m in map(line.match, proc.stderr.splitlines()) if m]
    assert records == [
        ("INFO", f"Initializing HSPO broker on {first}:{BROKER_PORT}"),
        ("INFO", "HSPO broker initialized"),
        ("INFO", "HSPO registering receiver for 127.0.0.201 (buffer_size=7)"),
        ("INFO", "HSPO registering receiver for ::102:304 (buffer_size=128)"),
        ("INFO", "Destroying HSPO broker"),
        ("INFO", "HSPO broker thread exited cleanly"),
        ("INFO", f"Initializing HSPO broker on {second}:{BROKER_PORT}"),
        ("INFO", "HSPO broker initialized"),
        ("INFO", "Destroying HSPO broker"),
    ], proc.stderr


def test_without_a_broker(hspo):
    assert hspo.destroy_broker() is None
    assert hspo.destroy_broker(wait_for_thread=False) is None
    assert hspo.has_broker_errored() is False


def test_destroy_then_initialize_on_the_same_address(hspo, loopback_ip):
    address = (loopback_ip, BROKER_PORT)
    for round_ in range(5):
        assert hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}") is None
        assert hspo.has_broker_errored() is False
        assert_serves(hspo, address, round_)
        assert hspo.destroy_broker() is None


def test_destroy_without_waiting(hspo, loopback_ip):
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    r = hspo.HspoReceiver(CONTROLLER_A)
    t0 = time.monotonic()
    assert hspo.destroy_broker(wait_for_thread=False) is None
    assert time.monotonic() - t0 < 0.25
    # the thread ends by itself: the channels end and the address frees up
    assert r.joint.wait_for(2.0) is None
    deadline = time.monotonic() + 2.0
    while True:
        try:
            hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
            break
        except RuntimeError:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    assert_serves(hspo, (loopback_ip, BROKER_PORT), 3)


def test_destroy_while_a_thread_waits(hspo, loopback_ip):
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    r = hspo.HspoReceiver(CONTROLLER_A)
    ended = []
    waiter = threading.Thread(target=lambda: ended.append(r.joint.wait_for(30)))
    waiter.start()
    time.sleep(0.1)  # blocked in the wait
    t0 = time.monotonic()
    hspo.destroy_broker()
    waiter.join(2.0)
    assert ended == [None] and time.monotonic() - t0 < 1.0
    # the socket is closed by the time destroy returns: the address is free at once
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    assert_serves(hspo, (loopback_ip, BROKER_PORT), 4)


def test_destroy_joins_promptly(hspo, loopback_ip):
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    t0 = time.monotonic()
    hspo.destroy_broker(True)
    assert time.monotonic() - t0 < 1.0


def test_thread_config_is_accepted(hspo, loopback_ip, tarvik_core):
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}", thread_config=tarvik_core.ThreadConfig())
    assert_serves(hspo, (loopback_ip, BROKER_PORT), 4)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda h: h.initialize_broker(5000), "listen_on"),
        (lambda h: h.initialize_broker(b"127.0.0.1:5000"), "listen_on"),
        (lambda h: h.initialize_broker("127.0.0.1:5000", thread_config=3), "thread_config"),
        (lambda h: h.destroy_broker(1), "wait_for_thread"),
        (lambda h: h.destroy_broker(wait_for_thread=0), "wait_for_thread"),
        (lambda h: h.destroy_broker(None), "wait_for_thread"),
    ],
)
def test_argument_errors(hspo, call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(hspo)


def test_function_surface(hspo):
    assert hspo.initialize_broker.__text_signature__ == "(listen_on, thread_config=None)"
    assert hspo.destroy_broker.__text_signature__ == "(wait_for_thread=True)"
    assert hspo.has_broker_errored.__text_signature__ == "()"
    assert hspo.initialize_broker.__doc__ == (
        "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background listener "
        "thread.\n\nThis must be called before creating any [`HspoReceiver`]. Calling it again after initialization "
        "is a no-op."
    )
    assert hspo.destroy_broker.__doc__ == (
        "Shuts down the global HSPO broker\n\nIf `wait_for_thread` is `true`, this will block until the broker "
        "thread has fully exited."
    )
    assert hspo.has_broker_errored.__doc__ == (
        "Checks if the HSPO broker thread has encountered an error.\nIf this returns `true`, the broker is likely "
        "non-functional and should be destroyed and re-initialized."
    )


def test_thread_name(hspo, broker):
    assert "hspo_server" in os_thread_names()


# ------------------------------------------------------------- process exit

EXIT_SCRIPTS = {
    "running broker": """
        h.initialize_broker(ADDR)
        r = h.HspoReceiver("127.0.0.201")
        ch = r.joint
    """,
    "broker left to end alone": """
        h.initialize_broker(ADDR)
        h.HspoReceiver("127.0.0.201")
        h.destroy_broker(wait_for_thread=False)
    """,
    "waiter in a daemon thread": """
        h.initialize_broker(ADDR)
        r = h.HspoReceiver("127.0.0.201")
        import threading, time
        threading.Thread(target=lambda: r.joint.wait_for(30), daemon=True).start()
        time.sleep(0.2)
    """,
    "sys.exit with a broker": """
        import sys
        h.initialize_broker(ADDR)
        sys.exit(3)
    """,
}


@pytest.mark.parametrize("case", list(EXIT_SCRIPTS))
def test_process_exit_with_a_broker(case, loopback_ip):
    script = "from tarvik import _tarvik_core as c\nh = c.hspo\nADDR = %r\n" % f"{loopback_ip}:{BROKER_PORT}"
    script += textwrap.dedent(EXIT_SCRIPTS[case])
    env = dict(os.environ, TARVIK_LOG="tarvik::hspo=info")
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=env)
    assert proc.returncode == (3 if case.startswith("sys.exit") else 0), proc.stderr
    assert "terminate" not in proc.stderr and "Fatal" not in proc.stderr, proc.stderr
    assert time.monotonic() - t0 < 10
