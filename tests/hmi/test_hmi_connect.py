"""HmiDriver construction, the connect handshake within its time budget,
disconnect, clear_alarms and the state queries."""

import collections.abc
import ipaddress
import os
import resource
import signal
import socket
import struct
import threading
import time

import pytest

from fakes import snpx
from fakes.snpx import FakeSnpx
from tarvik import ThreadConfig, hmi


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1", ipaddress.IPv4Address("10.1.2.3"),
                                  ipaddress.IPv6Address("fe80::1"), "  127.0.0.1".strip()])
def test_constructs_from_ip_addresses(addr):
    d = hmi.HmiDriver(addr)
    assert not d.is_connected() and not d.has_connection_errored()


class Packed:
    def __init__(self, packed):
        self.packed = packed


@pytest.mark.parametrize("addr,text", [
    ("localhost", "invalid IP address syntax"),
    ("127.0.0.1:60008", "invalid IP address syntax"),
    (Packed(b"\x7f\x00\x00"), "invalid packed length"),
])
def test_constructor_refuses_other_addresses(addr, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        hmi.HmiDriver(addr)


def test_constructor_accepts_packed_and_keyword():
    hmi.HmiDriver(addr=Packed(b"\x7f\x00\x00\x01"))
    with pytest.raises(TypeError):
        hmi.HmiDriver()


def test_handshake_frames_and_first_sequence_number(fake):
    d = hmi.HmiDriver(fake.host)
    assert d.connect() is None
    kinds = [(f.kind, f.seq) for f in fake.frames]
    assert kinds == [("init", 0), ("setup", 1), ("write", 2)]
    assert fake.texts == ["CLRASG"]
    assert fake.frames[2].segment == snpx.SEG_TEXT and fake.frames[2].offset == 0
    assert d.is_connected()
    d.read(hmi.Register, 1).wait()
    assert fake.requests("read")[0].seq == 3
    # connecting again does nothing
    d.connect()
    assert len(fake.frames) == 4 and fake.connections == 1
    d.read(hmi.Register, 1).wait()
    assert fake.requests("read")[1].seq == 4
    d.disconnect()


@pytest.mark.parametrize("timeout,text", [
    (0, "timeout_secs must be positive"),
    (-1.0, "timeout_secs must be positive"),
    (float("nan"), "timeout_secs must be positive"),
    (1e-10, "Timeout must be positive"),
])
def test_connect_refuses_timeouts(fake, timeout, text):
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(Exception) as info:
        d.connect(timeout_secs=timeout)
    assert type(info.value) is Exception and str(info.value) == "HMI: Other Error: " + text
    assert fake.connections == 0


@pytest.mark.parametrize("kwargs,name", [({"timeout_secs": "1"}, "timeout_secs"),
                                         ({"thread_config": 5}, "thread_config")])
def test_connect_argument_types(fake, kwargs, name):
    with pytest.raises(TypeError, match=name):
        hmi.HmiDriver(fake.host).connect(**kwargs)


def test_connect_with_thread_config_and_int_timeout(fake):
    d = hmi.HmiDriver(fake.host)
    d.connect(2, ThreadConfig())
    assert d.is_connected()


def test_wrong_acknowledgement(fake, capfd):
    ack = bytearray(snpx.ack_frame())
    ack[36:40] = struct.pack("<I", 3600)
    fake.ack = bytes(ack)
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(Exception) as info:
        d.connect()
    assert str(info.value) == "HMI: Other Error: Failed to receive ACK for INIT"
    assert f"Failed to connect HmiDriver to {fake.host}: did not receive expected ACKs" in capfd.readouterr().err
    assert not d.is_connected()
    fake.ack = snpx.ack_frame()
    d.connect()
    assert d.is_connected() and fake.connections == 2


def test_silent_controller_times_out_within_the_budget(fake):
    fake.answer_handshake = False
    d = hmi.HmiDriver(fake.host)
    started = time.monotonic()
    with pytest.raises(TimeoutError) as info:
        d.connect(timeout_secs=0.3)
    elapsed = time.monotonic() - started
    assert str(info.value) == "Timeout" and 0.25 < elapsed < 2.0
    assert not d.is_connected()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.disconnect()


def test_budget_is_shared_by_the_three_waits(fake):
    fake.on("setup", snpx.Delay(0.2))
    fake.on("write", snpx.Delay(0.2))
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(TimeoutError):
        d.connect(timeout_secs=0.3)
    d.connect(timeout_secs=2)
    assert d.is_connected()


def test_refused_connection(loopback_ip):
    d = hmi.HmiDriver(loopback_ip)
    with pytest.raises(OSError) as info:
        d.connect(timeout_secs=2)
    # refused at once (ConnectionRefusedError) or by the runner's first
    # readiness event (OSError "I/O Error: Connection refused (os error 111)")
    assert "Connection refused" in str(info.value)
    assert not d.is_connected()


def test_connect_refused_by_the_local_system_raises_the_errno():
    # The kernel refuses a TCP connect to a multicast address before any
    # packet leaves: OSError(errno, strerror), not the runner's "I/O Error".
    d = hmi.HmiDriver("224.0.0.1")
    with pytest.raises(OSError) as info:
        d.connect(timeout_secs=2)
    assert info.value.errno is not None
    assert info.value.args == (info.value.errno, os.strerror(info.value.errno))
    assert not d.is_connected()


def test_sigint_interrupts_the_handshake(fake, ctrl_c):
    fake.answer_handshake = False
    d = hmi.HmiDriver(fake.host)
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            d.connect(timeout_secs=30)
    finally:
        timer.cancel()
    assert not d.is_connected()
    fake.answer_handshake = True
    d.connect()
    assert d.is_connected()


IN_USE = "HmiDriver cannot be re-initialised while a call on it is running"


def _stall_setasg(fake):
    fake.on(lambda f: f.kind == "write" and f.text.startswith("SETASG"), snpx.Stall())


# A call that waits with the interpreter lock released, how to make it wait,
# and the frame that shows it is waiting.
CALLS_IN_USE = {
    "connect": (lambda d: d.connect(timeout_secs=1.0), lambda f: setattr(f, "answer_handshake", False), "init"),
    "register_asg": (lambda d: d.register_asg(float, index=5, timeout_secs=1.0), _stall_setasg, "write"),
}


@pytest.mark.parametrize("call", list(CALLS_IN_USE))
def test_a_driver_in_use_refuses_reinitialisation(fake, call):
    run, stall, kind = CALLS_IN_USE[call]
    d = hmi.HmiDriver(fake.host)
    if call != "connect":
        d.connect()
    seen = len(fake.requests(kind))
    stall(fake)
    waiting = threading.Thread(target=lambda: pytest.raises(TimeoutError, run, d))
    waiting.start()
    try:
        fake.wait_frames(seen + 1, kind)
        with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
            d.__init__(fake.host)
    finally:
        waiting.join()
    d.__init__(fake.host)  # no call runs any more: a new, unconnected driver
    assert not d.is_connected()


class Reinitialising(collections.abc.Sequence):
    """An argument whose conversion (as an index, a float or a sequence of
    one word) tries to re-initialise `driver`; it notes what that raised and
    goes on."""

    def __init__(self, driver, addr):
        self.driver, self.addr, self.raised = driver, addr, []

    def attempt(self):
        try:
            self.driver.__init__(self.addr)
        except RuntimeError as e:
            self.raised.append(str(e))

    def __index__(self):
        self.attempt()
        return 5

    def __float__(self):
        self.attempt()
        return 1.0

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return [7][i]

    def __iter__(self):
        self.attempt()
        yield 7


# A call on a connected driver, with the argument whose conversion runs
# under it.
CONVERSIONS_UNDER_A_CALL = {
    "connect": lambda d, x: (d.disconnect(), d.connect(timeout_secs=x)),
    "write": lambda d, x: d.write(hmi.Register, 3, x).wait_timeout(2.0),
    "register_asg": lambda d, x: d.register_asg(float, index=x, timeout_secs=2.0),
    "AsgInterface.write": lambda d, x: d.register_asg(float, index=5, timeout_secs=2.0).write(d, x).wait_timeout(2.0),
}


@pytest.mark.parametrize("call", list(CONVERSIONS_UNDER_A_CALL))
def test_a_conversion_cannot_reinit_the_driver_it_runs_under(fake, driver, call):
    arg = Reinitialising(driver, fake.host)
    CONVERSIONS_UNDER_A_CALL[call](driver, arg)
    assert arg.raised == [IN_USE]
    assert driver.is_connected()
    if call == "write":
        assert fake.register(3) == 7


def test_disconnect_and_state(fake):
    d = hmi.HmiDriver(fake.host)
    d.connect()
    assert d.disconnect() is None
    assert not d.is_connected() and not d.has_connection_errored()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.disconnect()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.read(hmi.Register, 1)
    d.connect()
    assert d.is_connected() and fake.connections == 2


def test_reconnect_after_the_runner_ended(fake):
    d = hmi.HmiDriver(fake.host)
    d.connect()
    fake.close_connections()
    deadline = time.monotonic() + 2
    while d.is_connected() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not d.is_connected() and d.has_connection_errored()
    d.connect()
    assert d.is_connected() and not d.has_connection_errored()


def test_clear_alarms(fake, capfd):
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.clear_alarms()
    assert capfd.readouterr().err == ""  # never connected: no record
    d.connect()
    assert d.clear_alarms().wait() is None
    assert fake.texts[-1] == "CLRALM"
    d.disconnect()


def test_concurrent_connects_make_one_connection(fake):
    fake.on("setup", snpx.Delay(0.5))
    d = hmi.HmiDriver(fake.host)
    errors = []
    switches = []

    def connect():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw
        try:
            d.connect(timeout_secs=2)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        switches.append(resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw - before)

    threads = [threading.Thread(target=connect) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and d.is_connected()
    assert fake.connections == 1 and [f.kind for f in fake.frames] == ["init", "setup", "write"]
    # The connects that waited for the first one slept until it ended: a
    # look every millisecond would block and wake about 500 times.
    assert max(switches) < 100, switches
    d.disconnect()


def test_frames_queued_before_the_tcp_connection_completes(loopback_ip):
    # A full listen queue drops our SYN; the connection completes on the
    # SYN retry, after the init frame has been queued.
    fake = FakeSnpx(loopback_ip, backlog=0)
    fake.accepting.clear()
    fake.start()
    fillers = []
    try:
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect((loopback_ip, snpx.PORT))
            except BlockingIOError:
                pass
            fillers.append(s)
        time.sleep(0.1)
        d = hmi.HmiDriver(loopback_ip)
        timer = threading.Timer(0.3, fake.accepting.set)
        timer.start()
        started = time.monotonic()
        d.connect(timeout_secs=5)
        assert time.monotonic() - started > 0.5  # the SYN retry happened
        ours = [f for f in fake.frames if f.kind == "init"][0].conn
        assert [f.kind for f in fake.frames if f.conn == ours] == ["init", "setup", "write"]
        d.write(hmi.Register, 1, 5).wait_timeout(2)
        assert fake.register(1) == 5
        d.disconnect()
    finally:
        for s in fillers:
            s.close()
        fake.stop()
        fake.assert_clean()
