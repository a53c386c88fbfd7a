"""HmiHandle: get, is_set, wait and wait_timeout with their exceptions, the
converters' malformed-reply check, and waits that release the interpreter
lock and can be interrupted."""

import os
import signal
import threading
import time

import pytest

from fakes import snpx
from tarvik import hmi


def test_get_before_and_after_the_reply(fake, driver):
    fake.on("read", snpx.Delay(0.3))
    fake.set_register(1, 7)
    h = driver.read(hmi.Register, 1)
    assert h.is_set() is False
    with pytest.raises(Exception) as info:
        h.get()
    assert type(info.value) is Exception
    assert str(info.value) == "HMI: Response has not been fulfilled yet"
    with pytest.raises(TimeoutError) as info:
        h.wait_timeout(0)
    assert type(info.value) is TimeoutError and str(info.value) == "Timeout"
    assert h.wait_timeout(2.0) == 7
    assert h.is_set() is True
    assert h.get() == 7
    assert h.wait_timeout(0) == 7
    assert h.wait() == 7


def test_late_reply_after_a_timed_out_wait(fake, driver):
    fake.on("read", snpx.Delay(0.3))
    fake.set_register(2, -2)
    h = driver.read(hmi.Register, 2)
    with pytest.raises(TimeoutError):
        h.wait_timeout(0.05)
    assert h.wait_timeout(timeout_secs=2) == -2


def test_each_get_converts_anew(driver):
    h = driver.read(hmi.Register, 1, 3)
    first, second = h.wait(), h.get()
    assert first == second and first is not second


@pytest.mark.parametrize("count,data", [(4, b"\x01\x00\x02\x00\x03\x00"), (1, b"\x01")])
def test_malformed_reply(fake, driver, capfd, count, data):
    fake.on("read", snpx.Answer(data, snpx.LONG_REPLY if len(data) < 6 else None))
    h = driver.read(hmi.Register, 1, count)
    for _ in range(2):
        with pytest.raises(Exception) as info:
            h.wait()
        assert type(info.value) is Exception and str(info.value) == "HMI: Malformed Response"
    needed = 2 * count
    err = capfd.readouterr().err
    assert err.count(f"Malformed response: expected at least {needed} bytes, got {len(data)} bytes") == 2
    assert "tarvik::hmi::hmi_handle" in err


def test_bit_reads_use_the_bit_position_in_the_first_byte(fake, driver):
    fake.on("read", snpx.Answer(b"\xa0\x00"))
    assert driver.read(hmi.DigitalOutput, 6, 4).wait() == [True, False, True, False]
    fake.on("read", snpx.Answer(b"\xa0\x00"))
    assert driver.read(hmi.DigitalOutput, 14, 4).wait() == [True, False, True, False]


@pytest.mark.parametrize("arg,exc", [("1", TypeError), (None, TypeError), (-1.0, ValueError),
                                     (float("nan"), ValueError), (float("inf"), ValueError), (1e300, ValueError),
                                     (2.0 ** 64, ValueError)])
def test_wait_timeout_refuses_bad_durations(driver, arg, exc):
    h = driver.read(hmi.Register, 1)
    with pytest.raises(exc, match="timeout_secs"):
        h.wait_timeout(arg)
    assert h.wait() == 0  # still usable


@pytest.mark.parametrize("secs", [-0.0, 4e-10, 1e10, 1.8e19])
def test_wait_timeout_accepts_every_duration_below_2_to_the_64_seconds(driver, secs):
    h = driver.read(hmi.Register, 1)
    h.wait()
    assert h.wait_timeout(secs) == 0


def test_class_surface():
    with pytest.raises(TypeError):
        hmi.HmiHandle()
    alias = hmi.HmiHandle[int]
    assert alias.__origin__ is hmi.HmiHandle and alias.__args__ == (int,)
    assert hmi.HmiHandle.__doc__ is None


def test_write_handles_yield_none(driver):
    assert driver.write(hmi.Register, 1, 5).wait() is None
    assert driver.clear_alarms().wait_timeout(2) is None


def test_wait_releases_the_interpreter_lock(fake, driver, ticker):
    fake.on("read", snpx.Stall())
    h = driver.read(hmi.Register, 1)
    with ticker() as t:
        with pytest.raises(TimeoutError):
            h.wait_timeout(0.5)
    assert t.ticks > 50


def test_sigint_interrupts_a_wait(fake, driver, ctrl_c):
    fake.on("read", snpx.Stall())
    h = driver.read(hmi.Register, 1)
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            h.wait()
    finally:
        timer.cancel()
    assert time.monotonic() - started < 5
    assert h.is_set() is False
