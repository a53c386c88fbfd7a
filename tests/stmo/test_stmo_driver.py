"""StreamMotionDriver against the fake controller: lifecycle, version
negotiation, pacing by status packets, handles and received data."""

import gc
import ipaddress
import os
import resource
import socket
import threading
import time

import pytest

from support import os_thread_names
from stmo_support import READY, joint_command, stmo, wait_until
from fakes.stmo import (STATUS_COMMAND_RECEIVED, command_position_packet, status_packet, threshold_packet,
                        version_packet)

import tarvik._tarvik_core as core


# ------------------------------------------------------------ lifecycle

def test_fresh_driver_state_and_text():
    d = stmo.StreamMotionDriver("10.0.0.5")
    assert str(d) == "StreamMotionDriver(remote_addr: 10.0.0.5, connected: false)"
    assert (d.is_connected(), d.is_started(), d.has_connection_errored()) == (False, False, False)
    assert d.pull_states() == [] and d.pull_command_positions() == []
    assert d.stop() is None and d.disconnect() is None and d.disconnect() is None
    assert stmo.StreamMotionDriver(ipaddress.ip_address("::1")).get_remote_addr() == "::1"
    assert stmo.StreamMotionDriver(ipaddress.ip_address("192.168.1.10")).get_remote_addr() == "192.168.1.10"


@pytest.mark.parametrize("addr,exc,text", [
    ("not an ip", ValueError, "invalid IP address syntax"),
    (type("P", (), {"packed": b"\x01\x02\x03"})(), ValueError, "invalid packed length"),
])
def test_bad_addresses(addr, exc, text):
    with pytest.raises(exc, match=text):
        stmo.StreamMotionDriver(addr)


@pytest.mark.parametrize("call,message", [
    (lambda d: d.start(0.1), "StreamMotionError: Not connected"),
    (lambda d: d.command_motion([]), "StreamMotionError: Not connected"),
    (lambda d: d.command_motion_single(joint_command(1)), "StreamMotionError: Not connected"),
    (lambda d: d.fetch_movement_limits(), "StreamMotionError: Not connected"),
])
def test_unconnected_calls(call, message):
    with pytest.raises(Exception) as info:
        call(stmo.StreamMotionDriver("127.0.0.1"))
    assert type(info.value) is Exception and str(info.value) == message


def test_argument_errors(fake, driver):
    with pytest.raises(TypeError, match="argument 'thread_config'"):
        stmo.StreamMotionDriver(fake.ip).connect(thread_config=5)
    with pytest.raises(TypeError, match="argument 'motions'"):
        driver.command_motion("abc")
    with pytest.raises(TypeError, match="argument 'motions'"):
        driver.command_motion([joint_command(1), 3])
    with pytest.raises(TypeError, match="argument 'motion'"):
        driver.command_motion_single(None)
    with pytest.raises(OverflowError):
        driver.fetch_movement_limits(256)
    with pytest.raises(ValueError):
        driver.start(-1.0)
    with pytest.raises(ValueError):
        driver.wait_for_command_position(float("nan"))
    for name in ("is_connected", "is_started", "has_connection_errored", "get_remote_addr", "refresh"):
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most 0 arguments \(1 given\)$"):
            getattr(driver, name)(1)


def test_a_driver_busy_in_a_wait_refuses_other_calls_at_once(fake, driver):
    fake.pause_status()  # no datagrams, so no position requests and no positions
    time.sleep(0.2)
    driver.pull_command_positions()
    waiting = threading.Thread(target=driver.wait_for_command_position, args=(1.0,))
    waiting.start()

    def held():  # the waiter holds the driver and has let go of the interpreter lock
        try:
            driver.is_connected()
            return False
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            return True

    try:
        assert wait_until(held)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            driver.refresh()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            str(driver)
    finally:
        waiting.join()
    assert driver.is_connected()


def test_connect_start_stop_disconnect(fake, make_driver):
    d = make_driver(fake, start=False, thread_config=core.ThreadConfig())
    assert d.is_connected() and not d.is_started()
    assert str(d) == f"StreamMotionDriver(remote_addr: {fake.ip}, connected: true)"
    d.start()
    assert d.is_started()
    assert fake.kinds()[:2] == ["start", "version_request"]
    assert [r.raw for r in fake.received[:2]] == [bytes([0, 0, 0, 0, 0, 0, 0, 3]), bytes([0, 0, 0, 6, 0, 0, 0, 3])]
    threads = runner_threads()
    d.connect()  # a second connect on a live connection does nothing: same thread, socket and state
    assert d.is_connected() and d.is_started() and runner_threads() == threads
    d.stop()
    assert fake.wait_for(lambda: fake.stops == 1)
    assert d.is_started()
    assert fake.received[-1].raw == bytes([0, 0, 0, 2, 0, 0, 0, 3])
    assert fake.received[-1].addr == fake.received[0].addr
    d.disconnect()
    assert not d.is_connected() and not d.is_started() and not d.has_connection_errored()
    d.connect()
    d.start()
    assert fake.starts == 2


def test_a_port_held_by_a_tcp_listener_is_skipped(fake, make_driver):
    d = make_driver(fake)
    port = fake.received[0].addr[1]
    d.disconnect()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.bind(("0.0.0.0", port))
        listener.listen()
        d.connect()
        d.start()
        new_port = [r.addr[1] for r in fake.received if r.kind == "start"][-1]
        assert 57000 <= new_port <= 60000 and new_port != port
    finally:
        listener.close()


def test_start_times_out_without_version_response(make_fake, make_driver):
    fake = make_fake(answer_version=False)
    d = make_driver(fake, start=False)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        d.start(0.2)
    assert 0.15 < time.monotonic() - t0 < 1.0
    with pytest.raises(TimeoutError):
        d.start(0.0)
    assert not d.is_started()
    with pytest.raises(Exception, match="StreamMotionError: Not started"):
        d.command_motion([])


def test_status_packets_before_the_version_response_are_discarded(make_fake, make_driver):
    fake = make_fake(answer_version=False)
    d = make_driver(fake, start=False)
    seen = {}

    def answer_later():
        time.sleep(0.1)
        seen["last"] = fake.status_sent[-1][0]
        fake.negotiated = 3
        fake.send_raw(version_packet(3))

    threading.Thread(target=answer_later).start()
    d.start(1.0)
    assert seen["last"] >= 5
    states = []
    assert wait_until(lambda: states.extend(d.pull_states()) or states)
    assert all(s.seq > seen["last"] for s in states)


# --------------------------------------------------------- commanding

def test_group_goes_out_one_per_ready_status_in_order(fake, driver):
    cmds = [joint_command(i) for i in (1, 2, 3)]
    t0 = time.time()
    h = driver.command_motion(cmds)
    h.wait_timeout(2.0)
    got = fake.wait_commands(3)
    assert [c.joints[0] for c in got] == [1.0, 2.0, 3.0]
    assert got[1].seq == got[0].seq + 1 and got[2].seq == got[1].seq + 1
    assert all(c.double and c.joint_format and c.version == 3 for c in got)
    assert h.is_set() and h.get() is None and h.wait() is None and h.wait_timeout(0) is None
    assert str(h) == "StmoHandle(fulfilled=true)"
    assert t0 - 1.0 < h.timestamp() <= time.time()


def test_handle_is_unset_until_the_last_packet(fake, driver):
    fake.set_status_byte(READY & ~1)  # not ready: nothing goes out
    h = driver.command_motion([joint_command(1), joint_command(2)])
    time.sleep(0.05)
    assert fake.commands == [] and not h.is_set() and h.timestamp() is None
    with pytest.raises(Exception) as info:
        h.get()
    assert str(info.value) == "StreamMotionError: Response has not been fulfilled yet"
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        h.wait_timeout(0.05)
    assert 0.04 < time.monotonic() - t0 < 0.5
    fake.set_status_byte(READY)
    h.wait_timeout(2)
    # Settled once the last packet went out: the fake may not have it yet.
    assert len(fake.wait_commands(2)) == 2


def test_empty_group_is_settled_at_once(fake, driver):
    before = time.time()
    h = driver.command_motion([])
    assert h.is_set() and before <= h.timestamp() <= time.time()


def test_single_commands_and_no_commands_when_not_ready(fake, driver):
    for i in range(3):
        assert driver.command_motion_single(joint_command(i + 1)) is None
    got = fake.wait_commands(3)
    assert [c.joints[0] for c in got] == [1.0, 2.0, 3.0]
    ready = [seq for seq, byte, _ in fake.status_sent if byte & 1]
    assert all(c.seq in ready for c in got)


def test_hold_packet_repeats_the_last_command(fake, make_driver):
    fake.set_status_byte(READY | STATUS_COMMAND_RECEIVED)
    d = make_driver(fake, send_last_command=True)
    time.sleep(0.05)
    assert fake.commands == []  # no command sent yet: no hold
    cmd = joint_command(4, 5)
    cmd.set_read_io(stmo.IoType.DI, 7, 0xFF)
    cmd.set_write_io(stmo.IoType.DO, 3, 0x0F, 0x05)
    d.command_motion_single(cmd)
    got = fake.wait_commands(4)
    assert got[0].last_command is False and (got[0].read_io_type, got[0].write_io_value) == (1, 5)
    for hold in got[1:]:
        assert hold.joints == got[0].joints and hold.last_command is True and hold.joint_format
        # the hold reads and writes no I/O, whatever the last command did
        assert (hold.read_io_type, hold.read_io_index, hold.read_io_mask) == (0, 0, 0)
        assert (hold.write_io_type, hold.write_io_index, hold.write_io_mask, hold.write_io_value) == (0, 0, 0, 0)
        assert hold.double and hold.reserved == (0xFFFF, 0x3333, 0x3333)


def test_version_one_controller_gets_single_precision_joint_commands(make_fake, make_driver):
    fake = make_fake(version=1)
    d = make_driver(fake)
    d.command_motion_single(joint_command(0.1))
    c = fake.wait_commands(1)[0]
    assert not c.double and c.joint_format and len(c.raw) == 64 and c.version == 1


def test_pose_command_is_single_precision(fake, driver):
    driver.command_motion_single(stmo.MotionCommandPacket.from_pose(stmo.PoseData(1, 2, 3, 4, 5, 6)))
    c = fake.wait_commands(1)[0]
    assert not c.double and not c.joint_format and c.joints[:6] == (1, 2, 3, 4, 5, 6)


def test_position_requests_are_paced(fake, driver):
    time.sleep(0.6)
    n = fake.position_requests
    assert 3 <= n <= 6  # one per 128 ms while status packets arrive
    assert all(r.raw == bytes([0, 0, 0, 4, 0, 0, 0, 3]) for r in fake.received if r.kind == "position_request")
    first = driver.wait_for_command_position(1.0)
    assert first is not None
    assert driver.wait_for_command_position(0.0) is None


def test_no_position_requests_before_a_version(make_fake, make_driver):
    fake = make_fake(answer_version=False)
    d = make_driver(fake, start=False)
    with pytest.raises(TimeoutError):
        d.start(0.3)
    assert fake.position_requests == 0


# ------------------------------------------------------- received data

def test_pull_states_keeps_the_newest_fifty(fake, driver):
    driver.pull_states()
    fake.pause_status()
    time.sleep(0.05)
    driver.pull_states()
    seqs = [fake.send_status() for _ in range(60)]
    # A position packet of our own behind them (the fake answers the driver's
    # position requests meanwhile): once the driver has it, it has them all.
    fake.send_raw(command_position_packet(424242))
    assert wait_until(lambda: getattr(driver.wait_for_command_position(0.1), "timestamp", None) == 424242)
    states = driver.pull_states()
    assert [s.seq for s in states] == seqs[-50:]
    assert driver.pull_states() == []


def test_positions_are_returned_oldest_first(fake, driver):
    fake.pause_status()
    time.sleep(0.05)
    driver.pull_command_positions()
    for ts in (101, 102, 103):
        fake.send_raw(command_position_packet(ts))
    assert driver.wait_for_command_position(2.0).timestamp == 101
    rest = []
    assert wait_until(lambda: rest.extend(p.timestamp for p in driver.pull_command_positions()) or rest == [102, 103])


def test_a_position_wait_sleeps_until_a_position_comes(fake, driver):
    # Quiet first: an answer to a request sent before the pause may still come.
    fake.pause_status()
    assert wait_until(lambda: time.sleep(0.05) or not driver.pull_command_positions())
    got = {}

    def wait():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw
        got["none"] = driver.wait_for_command_position(0.5)
        got["switches"] = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw - before
        got["position"] = driver.wait_for_command_position(10.0)

    waiting = threading.Thread(target=wait)
    waiting.start()
    assert wait_until(lambda: "switches" in got)
    fake.send_raw(command_position_packet(77))
    waiting.join()
    assert got["none"] is None and got["position"].timestamp == 77
    # Slept in slices of the interpreter-lock-free wait, not a look every
    # millisecond (about 500 wake-ups in half a second).
    assert got["switches"] < 100, got["switches"]


def test_malformed_datagrams_are_dropped(fake, driver):
    fake.pause_status()
    time.sleep(0.05)
    driver.pull_states()
    for junk in (b"", b"\x00\x00\x00\x00\x01", status_packet(1, 5)[:100], bytes([0, 0, 0, 7, 0, 0, 0, 3]),
                 bytes([0, 0, 0, 1]) + bytes(60), bytes([0, 0, 0, 2, 0, 0, 0, 3])):
        fake.send_raw(junk)
    fake.send_raw(status_packet(777, 0x04) + bytes(8))  # longer than its fields: used
    fake.send_raw(version_packet(3) + bytes(12))
    seq = fake.send_status(0x04)
    got = []
    assert wait_until(lambda: got.extend(s.seq for s in driver.pull_states()) or got == [777, seq], 1.0), got
    assert driver.is_connected() and fake.commands == []


# ------------------------------------------------------------ limits

def tables(axes, vmax=1500):
    return {(a, t): (vmax, [float(a * 100 + t * 10 + i) for i in range(20)], [float(-i) for i in range(20)])
            for a in range(1, axes + 1) for t in range(3)}


def test_fetch_movement_limits(fake, driver):
    for (a, t), (vmax, nop, maxp) in tables(6).items():
        fake.set_table(a, t, vmax, nop, maxp)
    limits = driver.fetch_movement_limits()
    assert limits.vmax == 1500 and len(limits.joints) == 6
    assert limits.joints[2].acceleration.no_payload[0] == 310.0
    assert sorted(fake.threshold_requests) == sorted(tables(6))
    n = len(fake.threshold_requests)
    again = driver.fetch_movement_limits(7)  # cached: nothing sent, extra_axis not looked at
    assert again.as_json() == limits.as_json() and len(fake.threshold_requests) == n


def test_fetch_movement_limits_ignores_strays_and_repeats(fake, driver):
    t = tables(7)
    for (a, ty), (vmax, nop, maxp) in t.items():
        fake.set_table(a, ty, vmax, nop, maxp)
    fake.send_raw(threshold_packet(0, 0, 99, [1.0] * 20, [1.0] * 20))
    fake.send_raw(threshold_packet(9, 0, 99, [1.0] * 20, [1.0] * 20))
    fake.send_raw(threshold_packet(1, 3, 99, [1.0] * 20, [1.0] * 20))
    limits = driver.fetch_movement_limits(1)
    assert limits.vmax == 1500 and len(limits.joints) == 7
    assert limits.joints[6].jerk.no_payload[19] == 739.0


def test_fetch_movement_limits_keeps_the_first_answer_of_a_pair(fake, driver):
    t = tables(6)
    for (a, ty), (vmax, nop, maxp) in t.items():
        fake.set_table(a, ty, vmax, nop, maxp)
    fake.send_raw(threshold_packet(2, 0, 7, [1.0] * 20, [2.0] * 20))  # arrives before the requested answer
    limits = driver.fetch_movement_limits()
    assert limits.vmax == 7
    assert limits.joints[1].velocity.no_payload == [1.0] * 20 and limits.joints[1].velocity.max_payload == [2.0] * 20
    assert limits.joints[1].acceleration.no_payload == t[(2, 1)][1]


def test_fetch_movement_limits_vmax_stays_zero_until_an_answer_carries_one(fake, driver):
    for (a, ty), (vmax, nop, maxp) in tables(6).items():
        fake.set_table(a, ty, 0 if a < 4 else 1500 + a, nop, maxp)
    assert driver.fetch_movement_limits().vmax == 1504


def test_fetch_nine_axes_asks_again_for_what_refresh_dropped(fake, driver):
    t = tables(9)
    for (a, ty), (vmax, nop, maxp) in t.items():
        fake.set_table(a, ty, vmax, nop, maxp)
    limits = driver.fetch_movement_limits(3)
    assert len(limits.joints) == 9 and limits.joints[8].jerk.no_payload == t[(9, 2)][1]
    # one pass of 27 requests; only the newest 25 answers are kept, so the
    # first two pairs are asked for once more
    assert fake.threshold_requests == sorted(t) + [(1, 0), (1, 1)]


def test_fetch_movement_limits_rejects_more_than_three_extra_axes(fake, driver):
    with pytest.raises(Exception, match="^StreamMotionError: Joint data len is too small: 9$"):
        driver.fetch_movement_limits(4)


def test_fetch_before_start(fake, make_driver):
    d = make_driver(fake, start=False)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        d.fetch_movement_limits()


def runner_threads():
    return os_thread_names().count("fanuc-stmo-runn")  # the OS name is cut to 15 bytes


def test_dropping_a_streaming_driver_stops_and_joins_its_thread(fake):
    before = runner_threads()
    d = stmo.StreamMotionDriver(fake.ip)
    d.connect()
    d.start()
    assert runner_threads() == before + 1
    h = d.command_motion([joint_command(1)] * 1000)
    fake.wait_commands(3)
    del d
    gc.collect()
    assert runner_threads() == before
    assert fake.wait_for(lambda: fake.stops == 1)
    n = len(fake.commands)
    time.sleep(0.05)
    assert len(fake.commands) == n
    with pytest.raises(Exception, match="the stream motion thread ended"):
        h.wait_timeout(1)


def test_connect_cycles_leak_no_descriptors_or_threads(fake):
    def fds():
        return len(os.listdir("/proc/self/fd"))

    d = stmo.StreamMotionDriver(fake.ip)
    d.connect()
    d.disconnect()
    gc.collect()  # a driver an earlier test left in a reference cycle joins its thread now, not below
    before = (fds(), runner_threads())
    for i in range(20):
        d.connect()
        d.start()
        d.command_motion_single(joint_command(i))
        if i % 2:
            d.disconnect()
        else:
            d = stmo.StreamMotionDriver(fake.ip)  # dropping the connected one
    d.disconnect()
    gc.collect()
    assert (fds(), runner_threads()) == before
