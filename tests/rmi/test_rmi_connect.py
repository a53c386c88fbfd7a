"""RmiDriver's connect: the handshake on port 16001, the version check, the
start of the runner on the session port, and every way a handshake fails."""

import os
import signal
import socket
import threading
import time

import pytest

from fakes.rmi import HANDSHAKE_PORT, FakeRmi, line
from support import os_thread_gone, os_thread_names
from tarvik import ThreadConfig, rmi


def connect_reply(**fields):
    reply = {"Communication": "FRC_Connect", "ErrorID": 0, "PortNumber": 16002, "MajorVersion": 7,
             "MinorVersion": 0}
    reply.update(fields)
    return line(reply)


def test_connect_returns_the_handshake_reply_and_starts_the_runner(fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    assert (d.version(), d.is_connected(), d.has_connection_errored()) == (None, False, False)
    reply = d.connect()
    assert isinstance(reply, rmi.FrcConnectResponse)
    assert (reply.error_id, reply.port_number, reply.major_version, reply.minor_version) == (
        0, fake.session_port, 7, 0)
    assert (d.version(), d.is_connected(), d.has_connection_errored()) == ((7, 0), True, False)
    assert "fanuc-rmi-runne" in os_thread_names()
    assert fake.handshakes == [b'{"Communication":"FRC_Connect"}\r\n']
    assert d.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_utool == 10
    d.disconnect()
    assert os_thread_gone("fanuc-rmi-runne")


@pytest.mark.parametrize("expected, major, minor, accepted", [
    (7, 7, 0, True), (7, 8, 3, True), (7, 6, 9, False), (0, 0, 0, True),
    # Only the low 8 bits of the 16-bit versions count.
    (7, 256 + 7, 0, True), (7, 256 + 6, 513, False),
])
def test_version_check(make_fake, expected, major, minor, accepted):
    fake = make_fake(major=major, minor=minor)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, expected_major_version=expected))
    if accepted:
        assert d.connect().major_version == major
        assert d.version() == (major & 0xFF, minor & 0xFF)
        d.disconnect()
    else:
        with pytest.raises(RuntimeError) as e:
            d.connect()
        assert str(e.value) == f"Failed to initialize: Robot major version {major & 0xFF} is lower than expected 7"
        assert (d.version(), d.is_connected()) == (None, False)
        assert fake.sessions == 0


@pytest.mark.parametrize("handshake, raw, error, text", [
    ("close", b"", RuntimeError, "Rmi packet structure error: Expected single response from FRC_Connect, got: None"),
    ("two_lines", b"", RuntimeError,
     "Rmi packet structure error: Expected single response from FRC_Connect, got: Multiple(["),
    ("raw", b"\r\n\r\n", RuntimeError,
     "Rmi packet structure error: Expected single response from FRC_Connect, got: None"),
    ("raw", b"hello\r\n", RuntimeError, "Rmi JSON error: expected value at line 1 column 1"),
    ("raw", connect_reply(PortNumber=70000), RuntimeError, "Rmi JSON error: "),
    ("raw", b'{"ErrorID":0,"PortNumber":1,"MajorVersion":7}\r\n', RuntimeError, "Rmi JSON error: missing field"),
    ("raw", b"\xff" + connect_reply(), UnicodeDecodeError, None),
    ("raw", connect_reply(ErrorID=2556954), RuntimeError,
     "Fanuc returned error#: Robot is Already Connected. (2556954)"),
    ("raw", connect_reply(ErrorID=7), RuntimeError, "Fanuc returned error#: Unrecognized FANUC Error ID (0)"),
])
def test_failed_handshakes_leave_the_driver_unconnected(make_fake, handshake, raw, error, text):
    fake = make_fake(handshake=handshake, handshake_raw=raw)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=1.0))
    with pytest.raises(error) as e:
        d.connect()
    if error is UnicodeDecodeError:
        assert e.value.reason == "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 0"
    else:
        assert str(e.value).startswith(text), str(e.value)
    assert type(e.value) is error
    assert (d.version(), d.is_connected(), d.has_connection_errored()) == (None, False, False)
    assert fake.sessions == 0
    with pytest.raises(ConnectionError, match="^Fanuc appears to be disconnected$"):
        d.send(rmi.FrcGetStatus())


def test_a_reply_in_several_segments_connects(make_fake):
    fake = make_fake(handshake="split")
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    assert d.connect().port_number == fake.session_port
    d.disconnect()


@pytest.mark.parametrize("raw", [connect_reply()[:-2], b"x" * 5000])
def test_a_reply_without_its_line_end_fails_within_the_time_out(make_fake, raw):
    # Unended: the time-out ends the wait. Endless: the size cap ends it
    # at once, as a reply that is no handshake reply.
    fake = make_fake(handshake="raw", handshake_raw=raw)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=0.3))
    t0 = time.monotonic()
    with pytest.raises(OSError if len(raw) < 4096 else RuntimeError) as e:
        d.connect()
    elapsed = time.monotonic() - t0
    if len(raw) < 4096:
        assert type(e.value) is OSError
        assert str(e.value) == "no reply to FRC_Connect within the time-out"
        assert 0.25 < elapsed < 2.0
    else:
        assert str(e.value).startswith("Rmi JSON error: ")
        assert elapsed < 0.25
    assert d.version() is None


def test_a_silent_controller_fails_the_connect_after_the_time_out(make_fake):
    fake = make_fake(handshake="silent")
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=0.3))
    t0 = time.monotonic()
    with pytest.raises(OSError):
        d.connect()
    assert 0.25 < time.monotonic() - t0 < 2.0


def test_a_refused_handshake_raises_oserror_itself(loopback_ip):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(loopback_ip))
    with pytest.raises(OSError) as e:
        d.connect()
    assert type(e.value) is OSError
    assert str(e.value) == "Connection refused (os error 111)"


def test_the_tcp_connect_is_bounded_by_the_time_out(loopback_ip):
    # A listener whose queue is full drops further SYNs: the system would
    # retry them for minutes.
    listener = socket.socket()
    listener.bind((loopback_ip, HANDSHAKE_PORT))
    listener.listen(0)
    fill = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((loopback_ip, HANDSHAKE_PORT))
        except BlockingIOError:
            pass
        fill.append(s)
    try:
        d = rmi.RmiDriver(rmi.RmiDriverConfig(loopback_ip, timeout_secs=0.3))
        t0 = time.monotonic()
        with pytest.raises(OSError) as e:
            d.connect()
        assert type(e.value) is OSError
        assert str(e.value) == "Connection timed out (os error 110)"
        assert time.monotonic() - t0 < 2.0
    finally:
        for s in fill + [listener]:
            s.close()


def test_a_time_out_that_rounds_to_zero_is_refused(fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=1e-10))
    with pytest.raises(OSError, match="^cannot set a 0 duration timeout$"):
        d.connect()
    assert fake.handshakes == []


def test_connect_twice_keeps_the_first_session(driver, fake):
    with pytest.raises(RuntimeError, match="^Rmi packet structure error: Driver already started$"):
        driver.connect()
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).error_id == 0
    assert len(fake.handshakes) == 1


def test_a_session_port_that_refuses_ends_the_runner_with_an_error(make_fake, loopback_ips):
    closed = socket.socket()
    closed.bind((loopback_ips(), 0))
    port = closed.getsockname()[1]
    closed.close()
    fake = make_fake(handshake="raw", handshake_raw=connect_reply(PortNumber=port))
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    d.connect()
    deadline = time.monotonic() + 5
    while d.has_connection_errored() is False and time.monotonic() < deadline:
        time.sleep(0.01)
    assert d.has_connection_errored()
    assert not d.is_connected()
    with pytest.raises(ConnectionError):
        d.send(rmi.FrcGetStatus())


def test_arguments(fake):
    with pytest.raises(TypeError, match="^argument 'config': 'str' object is not an instance of 'RmiDriverConfig'$"):
        rmi.RmiDriver(fake.host)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(TypeError, match="thread_config"):
        d.connect(thread_config=1)
    assert d.version() is None
    d.connect(thread_config=ThreadConfig())
    d.disconnect()


def test_the_driver_keeps_its_own_copy_of_the_config(fake, loopback_ips):
    config = rmi.RmiDriverConfig(fake.host)
    d = rmi.RmiDriver(config)
    config.address = loopback_ips()
    d.connect()
    d.disconnect()


def test_the_handshake_wait_releases_the_interpreter_and_honours_ctrl_c(make_fake, ticker, ctrl_c):
    fake = make_fake(handshake="silent")
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=30.0))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    t0 = time.monotonic()
    with ticker() as t:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            d.connect()
    assert time.monotonic() - t0 < 2.0
    assert t.ticks > 50
    assert d.version() is None
    # The driver is usable afterwards.
    ok = FakeRmi(fake.host)
    fake.stop()
    with ok:
        d.connect()
        d.disconnect()
        ok.assert_clean()


def test_two_threads_connecting_at_once_make_one_session(fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    results = []

    def connect():
        try:
            d.connect()
            results.append("connected")
        except RuntimeError as e:
            results.append(str(e))

    threads = [threading.Thread(target=connect) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert sorted(results) == ["Rmi packet structure error: Driver already started", "connected"]
    d.disconnect()
    assert len(fake.handshakes) == 1 and fake.sessions == 1
