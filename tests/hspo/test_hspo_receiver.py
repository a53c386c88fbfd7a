"""HspoReceiver and HspoChannel: routing by sender address, drop-oldest
buffers, waits, the connection flag and the wrapping clock."""

from __future__ import annotations

import _thread
import inspect
import ipaddress
import socket
import threading
import time

import pytest

from hspo_support import CONTROLLER_A, CONTROLLER_B, NOT_INITIALIZED, STRANGER, wait_until


def indices(packets):
    return [p.index for p in packets]


def drain_joint(receiver, count, timeout=2.0):
    """Waits until `count` joint packets are buffered (without taking them)."""
    deadline = time.monotonic() + timeout
    got = []
    while len(got) < count and time.monotonic() < deadline:
        p = receiver.joint.wait_for(0.05)
        if p is not None:
            got.append(p)
    return got


# ---------------------------------------------------------------- no broker


def test_receiver_needs_a_broker(hspo, loopback_ip):
    with pytest.raises(RuntimeError) as err:
        hspo.HspoReceiver("127.0.0.1")
    assert str(err.value) == NOT_INITIALIZED
    hspo.initialize_broker(f"{loopback_ip}:0")
    hspo.HspoReceiver("127.0.0.1")
    hspo.destroy_broker()
    with pytest.raises(RuntimeError) as err:
        hspo.HspoReceiver("127.0.0.1")
    assert str(err.value) == NOT_INITIALIZED


# ----------------------------------------------------------------- routing


def test_each_receiver_sees_only_its_controller(hspo, controller):
    a = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    b = hspo.HspoReceiver(CONTROLLER_B, connection_timeout_secs=5.0)
    ctl_a, ctl_b, stranger = controller(CONTROLLER_A), controller(CONTROLLER_B), controller(STRANGER)
    stranger.joint(index=99, clock=1)
    ctl_a.joint(index=1, clock=100)
    ctl_b.joint(index=2, clock=200)
    ctl_a.joint(index=3, clock=300)
    stranger.tcp(index=98, clock=2)
    assert indices(drain_joint(a, 2)) == [1, 3]
    assert indices(drain_joint(b, 1)) == [2]
    time.sleep(0.05)
    assert a.joint.try_recv() is None and b.joint.try_recv() is None
    assert a.tcp.try_recv() is None and b.tcp.try_recv() is None
    assert (a.clock_micros(), b.clock_micros()) == (300, 200)


def test_unregistered_sender_reaches_nobody(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    controller(STRANGER).joint(index=1, clock=1000)
    assert r.joint.wait_for(0.2) is None
    assert not r.is_connected()
    assert r.clock_pair_micros() == (0, 0)


def test_receivers_for_one_address_each_get_every_packet(hspo, controller):
    ctl = controller(CONTROLLER_A)
    first = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl.joint(index=1, clock=1000)
    assert first.joint.wait_for(2.0).index == 1
    second = hspo.HspoReceiver(ipaddress.ip_address(CONTROLLER_A), connection_timeout_secs=5.0)
    ctl.joint(index=2, clock=5000)
    ctl.joint(index=3, clock=6000)
    assert indices(drain_joint(first, 2)) == [2, 3]
    assert indices(drain_joint(second, 2)) == [2, 3]
    # the later receiver starts with the whole clock value, then both move alike
    assert first.clock_micros() == 6000
    assert second.clock_micros() == 6000
    ctl.joint(clock=10000)
    assert wait_until(lambda: first.clock_micros() == 10000 and second.clock_micros() == 10000)


@pytest.mark.parametrize("make_ip", [str, ipaddress.ip_address, lambda s: type("Text", (), {"__str__": lambda _: s})()])
def test_address_forms_register_the_same_key(hspo, controller, make_ip):
    r = hspo.HspoReceiver(make_ip(CONTROLLER_A), connection_timeout_secs=5.0)
    controller(CONTROLLER_A).var(index=7)
    assert r.var.wait_for(2.0).index == 7


def _ipv6_loopback_usable() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not _ipv6_loopback_usable(), reason="no IPv6 loopback")
def test_ipv6_sender(hspo, controller):
    hspo.destroy_broker()
    # ::1 is the only IPv6 loopback address: take a port that is free now
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
        probe.bind(("::1", 0))
        port = probe.getsockname()[1]
    hspo.initialize_broker(f"[::1]:{port}")
    v6 = hspo.HspoReceiver("::1", connection_timeout_secs=5.0)
    v6_obj = hspo.HspoReceiver(ipaddress.ip_address("::1"), connection_timeout_secs=5.0)
    v4 = hspo.HspoReceiver("127.0.0.1", connection_timeout_secs=5.0)
    controller("::1", target=("::1", port)).joint(index=6)
    assert v6.joint.wait_for(2.0).index == 6
    assert v6_obj.joint.wait_for(2.0).index == 6
    assert v4.joint.wait_for(0.1) is None


# ---------------------------------------------------------------- buffers


def test_drop_oldest_keeps_the_newest(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, packet_buffer_size=3, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    for i in range(5):
        ctl.joint(index=i, clock=1000 * (i + 1))
    assert wait_until(lambda: r.clock_micros() == 5000)
    assert indices(r.joint.recv_all()) == [2, 3, 4]
    assert r.joint.recv_all() == []


def test_default_buffer_holds_128(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A)
    ctl = controller(CONTROLLER_A)
    for i in range(130):
        ctl.var(index=i, clock=i + 1)
    assert wait_until(lambda: r.clock_micros() == 130)
    assert indices(r.var.recv_all()) == list(range(2, 130))


def test_capacity_zero_hands_over_to_a_blocked_wait(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, packet_buffer_size=0, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    ctl.joint(index=1, clock=1)
    assert wait_until(lambda: r.clock_micros() == 1)
    assert r.joint.try_recv() is None
    timer = threading.Timer(0.1, lambda: ctl.joint(index=2, clock=2))
    timer.start()
    got = r.joint.wait_for(2.0)
    timer.join()
    assert got is not None and got.index == 2
    assert r.joint.try_recv() is None
    assert r.joint.recv_all() == []


def test_channel_objects_share_one_buffer(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    one, two = r.joint, r.joint
    assert one is not two
    ctl.joint(index=1, clock=1)
    ctl.joint(index=2, clock=2)
    assert wait_until(lambda: r.clock_micros() == 2)
    assert one.try_recv().index == 1
    assert indices(two.recv_all()) == [2]
    assert one.try_recv() is None


def test_clear_discards(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    ctl.tcp(index=1, clock=1)
    ctl.tcp(index=2, clock=2)
    assert wait_until(lambda: r.clock_micros() == 2)
    assert r.tcp.clear() is None
    assert r.tcp.try_recv() is None
    ctl.tcp(index=3, clock=3)
    assert r.tcp.wait_for(2.0).index == 3


def test_only_the_matching_channel_fills(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    for i in range(3):
        ctl.joint(index=i, clock=i + 1)
    assert wait_until(lambda: r.clock_micros() == 3)
    assert r.tcp.try_recv() is None
    assert r.var.recv_all() == []
    assert len(r.joint.recv_all()) == 3


# ------------------------------------------------------------------- waits


def test_wait_for_timing(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    t0 = time.monotonic()
    assert r.joint.wait_for(0) is None
    assert time.monotonic() - t0 < 0.05
    t0 = time.monotonic()
    assert r.joint.wait_for(0.3) is None
    assert 0.29 <= time.monotonic() - t0 < 1.0
    timer = threading.Timer(0.1, lambda: ctl.joint(index=4, clock=4))
    timer.start()
    t0 = time.monotonic()
    got = r.joint.wait_for(5)
    elapsed = time.monotonic() - t0
    timer.join()
    assert got.index == 4 and elapsed < 1.0
    ctl.joint(index=5, clock=5)
    assert wait_until(lambda: r.clock_micros() == 5)
    assert r.joint.wait_for(0).index == 5  # a buffered packet with a zero time-out


@pytest.mark.parametrize("timeout", [0, 0.5, 1e12])
def test_wait_for_takes_buffered_packets_oldest_first(hspo, controller, timeout):
    # what is buffered comes back at once, in order, whatever the time-out
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    for i in range(5):
        ctl.joint(index=i, clock=i + 1)
    assert wait_until(lambda: r.clock_micros() == 5)
    t0 = time.monotonic()
    got = [r.joint.wait_for(timeout).index for _ in range(5)]
    assert got == list(range(5)) and time.monotonic() - t0 < 0.25
    assert r.joint.try_recv() is None


def test_waiting_threads_each_get_their_own_packets(hspo, controller):
    # one waiting thread receives for every receiver while it waits; packets
    # for the others must still reach them, in order, none lost
    receivers = {ip: hspo.HspoReceiver(ip, connection_timeout_secs=5.0) for ip in (CONTROLLER_A, CONTROLLER_B)}
    got = {ip: [] for ip in receivers}

    def consume(ip):
        while len(got[ip]) < 50:
            p = receivers[ip].joint.wait_for(2.0)
            if p is None:
                return
            got[ip].append(p.index)

    threads = [threading.Thread(target=consume, args=(ip,)) for ip in receivers]
    for t in threads:
        t.start()
    senders = {ip: controller(ip) for ip in receivers}
    for i in range(50):
        for ip, ctl in senders.items():
            ctl.joint(index=i, clock=i + 1)
        time.sleep(0.001)
    for t in threads:
        t.join(5.0)
    assert got == {ip: list(range(50)) for ip in receivers}


def test_wait_for_releases_the_interpreter(hspo, broker, ticker):
    r = hspo.HspoReceiver(CONTROLLER_A)
    with ticker() as t:
        r.joint.wait_for(0.3)
    assert t.ticks > 20


def test_ctrl_c_interrupts_wait_for(hspo, broker, ctrl_c):
    r = hspo.HspoReceiver(CONTROLLER_A)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        r.joint.wait_for(30)
    timer.join()
    assert time.monotonic() - t0 < 2.0
    # the channel stays usable
    assert r.joint.wait_for(0) is None


def test_huge_timeout_means_no_deadline(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    timer = threading.Timer(0.1, lambda: ctl.var(index=1, clock=1))
    timer.start()
    assert r.var.wait_for(1e15).index == 1
    timer.join()


# -------------------------------------------------------- connection and clock


def test_connection_flag_follows_traffic(hspo, controller):
    # The time-out is generous next to the 20 ms between packets, so a loaded
    # machine cannot make the flag drop while traffic flows.
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=0.6)
    ctl = controller(CONTROLLER_A)
    assert not r.is_connected()
    ctl.joint(clock=1000)
    assert wait_until(r.is_connected)
    for i in range(10):
        ctl.joint(clock=1000 * (i + 2))
        time.sleep(0.02)
        assert r.is_connected()
    t_last = time.monotonic()
    assert wait_until(lambda: not r.is_connected(), timeout=5.0)
    # not before the time-out, and about one poll time-out after it at most
    assert 0.58 <= time.monotonic() - t_last < 3.0


def test_default_connection_timeout_is_short(hspo, controller):
    # 16 ms by default, which also shortens the broker's poll from 256 ms
    r = hspo.HspoReceiver(CONTROLLER_A)
    controller(CONTROLLER_A).joint(clock=1000)
    assert wait_until(lambda: r.clock_micros() == 1000)
    t0 = time.monotonic()
    assert wait_until(lambda: not r.is_connected(), timeout=2.0, interval=0.001)
    assert time.monotonic() - t0 < 0.2


def test_clock_before_and_after_the_first_packet(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    assert r.clock_pair_micros() == (0, 0)
    assert r.clock_micros() == 0 and r.clock_ms() == 0.0
    before = time.time_ns() // 1000
    controller(CONTROLLER_A).joint(clock=1000)
    assert wait_until(r.is_connected)
    after = time.time_ns() // 1000
    hspo_us, system_us = r.clock_pair_micros()
    assert hspo_us == 1000 and before <= system_us <= after
    assert r.clock_ms() == 1.0


@pytest.mark.parametrize(
    "stamps, expected",
    [
        ([4294967295, 5], 4294967301),  # wrap: grows by 6
        ([4294967000, 200], 4294967496),
        ([700, 700, 700], 700),  # a repeat adds nothing
        # a datagram delivered late is not a wrap of the 32-bit clock
        ([1000, 2000, 1500], 2000),
        ([1000, 2000, 1500, 3000], 3000),
    ],
)
def test_clock_steps(hspo, controller, stamps, expected):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    for i, stamp in enumerate(stamps):
        ctl.joint(index=i, clock=stamp)
    assert len(drain_joint(r, len(stamps))) == len(stamps)
    assert r.clock_micros() == expected


# ----------------------------------------------------------- broker going away


def test_channels_end_when_the_broker_is_destroyed(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    ctl = controller(CONTROLLER_A)
    ctl.joint(index=1, clock=1234)
    ctl.joint(index=2, clock=2345)
    assert wait_until(lambda: r.clock_micros() == 2345)
    channel = r.joint
    hspo.destroy_broker()
    assert channel.try_recv().index == 1
    assert indices(r.joint.recv_all()) == [2]
    t0 = time.monotonic()
    assert channel.wait_for(5) is None
    assert time.monotonic() - t0 < 0.5
    assert channel.try_recv() is None and channel.recv_all() == []
    assert r.is_connected()  # the last value the broker wrote
    assert r.clock_micros() == 2345


def test_channel_outlives_its_receiver(hspo, controller):
    r = hspo.HspoReceiver(CONTROLLER_A, connection_timeout_secs=5.0)
    channel = r.var
    del r
    time.sleep(0.05)  # at least one sweep
    controller(CONTROLLER_A).var(index=3)
    assert channel.wait_for(2.0).index == 3


# ----------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({}, TypeError, None),
        ({"ip_of_interest": "1.2.3"}, ValueError, "^invalid IP address syntax$"),
        ({"ip_of_interest": "fe80::1%1"}, ValueError, "^invalid IP address syntax$"),
        ({"ip_of_interest": "localhost"}, ValueError, "^invalid IP address syntax$"),
        ({"ip_of_interest": type("P", (), {"packed": b"12345"})()}, ValueError, "^invalid packed length$"),
        ({"ip_of_interest": "1.2.3.4", "packet_buffer_size": 1.0}, TypeError, "^argument 'packet_buffer_size': "),
        ({"ip_of_interest": "1.2.3.4", "packet_buffer_size": "8"}, TypeError, "^argument 'packet_buffer_size': "),
        ({"ip_of_interest": "1.2.3.4", "packet_buffer_size": -1}, OverflowError, None),
        ({"ip_of_interest": "1.2.3.4", "connection_timeout_secs": "x"}, TypeError,
         "^argument 'connection_timeout_secs': "),
        ({"ip_of_interest": "1.2.3.4", "connection_timeout_secs": -0.5}, ValueError, "connection_timeout_secs"),
        ({"ip_of_interest": "1.2.3.4", "connection_timeout_secs": float("nan")}, ValueError, "connection_timeout_secs"),
        ({"ip_of_interest": "1.2.3.4", "connection_timeout_secs": float("inf")}, ValueError, "connection_timeout_secs"),
        ({"ip_of_interest": "1.2.3.4", "connection_timeout_secs": 2.0**64}, ValueError, "connection_timeout_secs"),
    ],
)
def test_receiver_argument_errors(hspo, kwargs, error, text):
    # argument errors come before the missing-broker error
    with pytest.raises(error, match=text):
        hspo.HspoReceiver(**kwargs)


def test_receiver_accepted_arguments(hspo, broker):
    hspo.HspoReceiver("1.2.3.4", True, 1)  # bool and int where int and float are taken
    hspo.HspoReceiver(ip_of_interest="::1", packet_buffer_size=2**40, connection_timeout_secs=-0.0)


@pytest.mark.parametrize("timeout", [-1, float("nan"), float("inf"), "soon"])
def test_wait_for_argument_errors(hspo, broker, timeout):
    r = hspo.HspoReceiver(CONTROLLER_A)
    with pytest.raises((TypeError, ValueError), match="timeout_secs"):
        r.joint.wait_for(timeout)
    with pytest.raises(TypeError):
        r.joint.wait_for()


# ------------------------------------------------------------------ surface


def test_receiver_and_channel_surface(hspo, broker, tarvik_core):
    assert hspo.__all__ == [
        "HspoReceiver", "HspoChannel", "initialize_broker", "destroy_broker", "has_broker_errored",
        "TcpCartesianPositionPacket", "JointAnglesPacket", "VariablesPacket",
    ]
    R, C = hspo.HspoReceiver, hspo.HspoChannel
    assert str(inspect.signature(R)) == "(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)"
    assert R.__doc__ == (
        "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.\n\n"
        "Created via [`initialize_broker`] followed by [`try_new`](Self::try_new). Packets are buffered internally\n"
        "and can be consumed via the [`tcp`](Self::tcp), [`joint`](Self::joint), and [`var`](Self::var) channels."
    )
    assert C.__doc__ == "A channel for receiving HSPO packets of a specific type."
    assert (R.__module__, C.__module__) == ("builtins", "builtins")
    with pytest.raises(TypeError):
        C()
    r = R(CONTROLLER_A)
    for name in ("tcp", "joint", "var"):
        assert type(getattr(r, name)) is C
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    assert C[hspo.JointAnglesPacket] == __import__("types").GenericAlias(C, hspo.JointAnglesPacket)
    assert R.tcp.__doc__ == "Returns the TCP cartesian position channel."
    assert R.joint.__doc__ == "Returns the joint angles channel."
    assert R.var.__doc__ == "Returns the variables channel."
    methods = {
        R.is_connected: ("($self)", "Returns `true` if a packet has been received from this robot recently."),
        R.clock_micros: (
            "($self)",
            "Returns the cumulative HSPO clock in microseconds, accounting for wraps of the controller's 32-bit clock.",
        ),
        R.clock_ms: ("($self)", "Returns the cumulative HSPO clock in milliseconds."),
        R.clock_pair_micros: (
            "($self)",
            "Returns a pair of `(hspo_clock_micros, system_time_micros)` for correlating controller time with "
            "system time.",
        ),
        C.wait_for: ("($self, timeout_secs)", "Blocks until a packet is received or the timeout elapses."),
        C.try_recv: ("($self)", "Returns the next buffered packet without blocking, or `None` if the buffer is empty."),
        C.recv_all: ("($self)", "Drains and returns all buffered packets."),
        C.clear: ("($self)", "Discards all buffered packets."),
        C.__class_getitem__: ("($cls, key)", None),
    }
    for method, (sig, doc) in methods.items():
        assert (method.__text_signature__, method.__doc__) == (sig, doc), method
    assert "__repr__" not in R.__dict__ and "__str__" not in C.__dict__
