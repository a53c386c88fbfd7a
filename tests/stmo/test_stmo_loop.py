"""StmoControlLoop: loop mode, one command per notification, errors."""

import threading
import time

import pytest

from stmo_support import READY, joint_command, stmo, wait_until
from fakes.stmo import STATUS_COMMAND_RECEIVED


def test_loop_cycle_sends_one_command_per_status(fake, driver):
    loop = driver.itl()
    with loop as entered:
        assert entered is loop
        for i in range(10):
            status = loop.wait_for_status(1.0)
            assert isinstance(status, stmo.RobotStatusPacket)
            assert loop.send_command(joint_command(i)) is None
    got = fake.wait_commands(10)
    assert [c.joints[0] for c in got[:10]] == [float(i) for i in range(10)]
    assert len({c.seq for c in got}) == len(got)


def test_no_hold_packets_in_loop_mode(fake, driver):
    fake.set_status_byte(READY | STATUS_COMMAND_RECEIVED)
    with driver.itl() as loop:
        loop.wait_for_status(1.0)
        loop.send_command(joint_command(1))
        fake.wait_commands(1)
        time.sleep(0.1)
        assert len(fake.commands) == 1  # inside the loop the thread holds nothing
    assert fake.wait_for(lambda: len(fake.commands) > 2)  # outside, holds resume


def test_wait_for_status_returns_the_newest_and_leaves_older(fake, driver):
    fake.pause_status()
    time.sleep(0.05)
    driver.pull_states()
    with driver.itl() as loop:
        a = fake.send_status(0x04)  # not ready: no notification
        time.sleep(0.05)
        b = fake.send_status(0x05)  # ready with an empty queue: notifies
        older = []
        assert wait_until(lambda: older.extend(s.seq for s in driver.pull_states()) or b in older)
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.05)  # the notification came before the wait
        fake.send_status(0x04)
        threading.Timer(0.05, lambda: fake.send_status(0x05)).start()
        newest = loop.wait_for_status(1.0)
    older += [s.seq for s in driver.pull_states()]
    assert newest.seq == b + 2 and older == [a, b, b + 1]


def test_loop_errors(fake, driver):
    loop = driver.itl()
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.send_command(joint_command(1))
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.wait_for_status(0.1)
    fake.pause_status()
    time.sleep(0.05)
    with loop:
        t0 = time.monotonic()
        with pytest.raises(TimeoutError, match="^Timeout$"):
            loop.wait_for_status(0.05)
        assert time.monotonic() - t0 < 0.5
        with pytest.raises(TypeError, match="argument 'motion'"):
            loop.send_command(1)
        with pytest.raises(ValueError):
            loop.wait_for_status(-1)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.send_command(joint_command(1))
    with pytest.raises(TypeError):
        stmo.StmoControlLoop()


def test_exception_inside_the_block_propagates_and_leaves_loop_mode(fake, driver):
    loop = driver.itl()
    with pytest.raises(KeyError):
        with loop:
            raise KeyError("x")
    with pytest.raises(Exception, match="Not started"):
        loop.send_command(joint_command(1))


def test_two_loops_share_one_flag_and_disconnect_inside(fake, driver):
    a, b = driver.itl(), driver.itl()
    a.__enter__()
    b.__enter__()
    b.__exit__(None, None, None)
    with pytest.raises(Exception, match="Not started"):
        a.send_command(joint_command(1))
    with a:
        driver.disconnect()
        with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
            a.wait_for_status(0.1)
    # __exit__ after the disconnect returned without raising
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        a.__enter__()


def test_send_command_needs_a_started_driver(fake, make_driver):
    d = make_driver(fake, start=False)
    with d.itl() as loop:
        with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
            loop.send_command(joint_command(1))


def test_a_disconnect_from_another_thread_ends_a_waiting_loop(fake, driver):
    fake.pause_status()
    time.sleep(0.05)
    loop = driver.itl()
    loop.__enter__()
    other = threading.Timer(0.1, driver.disconnect)
    other.start()
    t0 = time.monotonic()
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        loop.wait_for_status(10)
    assert time.monotonic() - t0 < 1.0
    other.join()
    loop.__exit__(None, None, None)
