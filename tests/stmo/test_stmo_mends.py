"""Faults of the written behaviour that the driver mends, one case each."""

import signal
import threading
import time

import pytest

from stmo_support import READY, joint_command, stmo, wait_until
from fakes.stmo import STATUS_COMMAND_RECEIVED, STATUS_SYSRDY, status_packet

import tarvik._tarvik_core as core

DISCARDED = "StreamMotionError: Other Error: the stream motion thread ended before the command was sent"


def test_hold_packet_keeps_the_format_of_a_pose_command(fake, driver):
    fake.set_status_byte(READY | STATUS_COMMAND_RECEIVED)
    driver.command_motion_single(stmo.MotionCommandPacket.from_pose(stmo.PoseData(100, 200, 300, 0, 90, 0)))
    pose, *holds = fake.wait_commands(3)
    assert not pose.joint_format
    for hold in holds:
        # pose values must never go out marked as joint angles
        assert not hold.joint_format and not hold.double and hold.joints == pose.joints


def test_queued_handles_fail_at_once_when_the_thread_ends(fake, driver):
    fake.set_status_byte(STATUS_SYSRDY)  # never ready: nothing goes out
    group = driver.command_motion([joint_command(1), joint_command(2)])
    time.sleep(0.05)
    driver.disconnect()
    t0 = time.monotonic()
    with pytest.raises(Exception) as info:
        group.wait()  # would wait for ever as written
    assert time.monotonic() - t0 < 0.5
    assert type(info.value) is Exception and str(info.value) == DISCARDED
    assert group.is_set() and str(group) == "StmoHandle(fulfilled=true)"
    with pytest.raises(Exception, match="the stream motion thread ended"):
        group.get()


def test_disconnect_sends_stop_even_when_the_thread_is_busy(fake, driver):
    # A stream of datagrams keeps the thread inside one reading burst while
    # disconnect queues its Stop and asks the thread to end.
    fake.pause_status()
    time.sleep(0.02)
    data = status_packet(1, STATUS_SYSRDY)
    client = fake.client
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            for _ in range(50):
                fake.sock.sendto(data, client)

    blaster = threading.Thread(target=flood)
    blaster.start()
    threading.Timer(0.3, stop.set).start()
    time.sleep(0.05)
    driver.disconnect()
    blaster.join()
    assert fake.wait_for(lambda: fake.stops == 1, 1.0), fake.kinds()[-5:]


def test_fetch_movement_limits_gives_up_after_its_deadline(fake, driver):
    for axis in range(1, 7):
        for t in range(3):
            if (axis, t) != (6, 2):  # one pair the controller never answers
                fake.set_table(axis, t, 1000, [1.0] * 20, [2.0] * 20)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.fetch_movement_limits()
    assert 4.5 < time.monotonic() - t0 < 8
    fake.set_table(6, 2, 1000, [1.0] * 20, [2.0] * 20)
    limits = driver.fetch_movement_limits()  # nothing was cached by the failure
    assert len(limits.joints) == 6 and (6, 2) in fake.threshold_requests


def test_ipv6_controller(make_fake, make_driver):
    # ::1 is the one IPv6 loopback address: a concurrent run may hold its port briefly.
    deadline = time.monotonic() + 20
    while True:
        try:
            fake = make_fake(ip="::1")
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    d = make_driver(fake)
    d.command_motion([joint_command(1)]).wait_timeout(2)
    assert fake.wait_commands(1)[0].joints[0] == 1.0
    assert str(d) == "StreamMotionDriver(remote_addr: ::1, connected: true)"


def test_datagrams_from_strangers_are_ignored(fake, driver):
    fake.pause_status()
    time.sleep(0.05)
    driver.pull_states()
    fake.send_from_stranger(status_packet(4242, 0x05))
    seq = fake.send_status(0x04)
    got = []
    assert wait_until(lambda: got.extend(s.seq for s in driver.pull_states()) or got == [seq], 1.0), got
    assert fake.commands == []


class Interrupted(Exception):
    pass


@pytest.fixture
def alarm():
    """Raises Interrupted in the main thread after `secs`, like Ctrl-C would."""
    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGALRM, handler)

    def arm(secs):
        signal.setitimer(signal.ITIMER_REAL, secs)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def never_settled(fake, driver):
    fake.set_status_byte(STATUS_SYSRDY)
    # A ready status packet already on its way would still draw the command:
    # command once the driver has seen one that is not ready.
    assert wait_until(lambda: any(s.status == STATUS_SYSRDY for s in driver.pull_states()))
    return driver.command_motion([joint_command(1)])


def quiet(fake, driver):
    # An answer to a request sent before the pause may still be on its way:
    # quiet once a look finds nothing new.
    fake.pause_status()
    assert wait_until(lambda: time.sleep(0.05) or not (driver.pull_command_positions() or driver.pull_states()))


def start_without_answer(fake, driver):
    fake.answer_version = False
    driver.start(30)


def wait_position(fake, driver):
    quiet(fake, driver)
    driver.wait_for_command_position(30)


def wait_status(fake, driver):
    quiet(fake, driver)
    driver.itl().__enter__().wait_for_status(30)


@pytest.mark.parametrize("wait", [
    lambda fake, driver: never_settled(fake, driver).wait(),
    lambda fake, driver: never_settled(fake, driver).wait_timeout(30),
    start_without_answer,
    wait_position,
    lambda fake, driver: driver.fetch_movement_limits(),
    wait_status,
], ids=["wait", "wait_timeout", "start", "wait_for_command_position", "fetch_movement_limits", "wait_for_status"])
def test_waits_release_the_interpreter_lock_and_can_be_interrupted(fake, driver, alarm, wait, ticker):
    with ticker(0.005) as t:
        alarm(0.3)
        t0 = time.monotonic()
        with pytest.raises(Interrupted):
            wait(fake, driver)
        elapsed = time.monotonic() - t0
    assert elapsed < 1.0
    assert t.ticks > 20  # the other thread ran while we waited
