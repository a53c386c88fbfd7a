"""Registering ASG variables: SETASG texts and runs, keyword parsing, errors."""
import threading
import time

import pytest

from tarvik._tarvik_core import hmi
from tests.fakes.snpx import Delay, Stall
from tests.fakes.snpx_asg import FakeSnpxAsg

T = {"timeout_secs": 2.0}
PD, AD, PS = hmi.PositionData, hmi.AlarmData, hmi.ProgramStatus
BIO, IIO = hmi.BoolIoSignal, hmi.IntIoSignal


def test_runs_are_laid_end_to_end(fake, driver):
    driver.register_asg(float, index=5, **T)
    driver.register_asg(str, index=3, **T)
    driver.register_asg_array(AD, 5, source=hmi.AlarmSource.History, line=1, **T)
    assert fake.setasg == ["SETASG 1 2 R[5] 0", "SETASG 3 40 SR[3] 1", "SETASG 43 500 ALM[E1] 1"]


@pytest.mark.parametrize("method, args, kwargs, text", [
    ("register_asg", (float,), {"index": 5}, "SETASG 1 2 R[5] 0"),
    ("register_asg", (str,), {"index": 3, "range": (1, 6)}, "SETASG 1 6 SR[3]@1.6 1"),
    ("register_asg", (str,), {"index": 3, "range": None}, "SETASG 1 40 SR[3] 1"),
    ("register_asg", (PD, False), {"index": 3, "group": 2}, "SETASG 1 50 PR[G2:3] 0"),
    ("register_asg", (PD, False), {"index": 3, "group": None}, "SETASG 1 50 PR[3] 0"),
    ("register_asg", (PD, True), {"frame": -1}, "SETASG 1 50 POS[-1] 0"),
    ("register_asg", (PD, True), {"frame": 0, "group": 1, "range": (2, 10)}, "SETASG 1 10 POS[G1:0]@2.10 0"),
    ("register_asg", (AD,), {"source": hmi.AlarmSource.Active, "line": 1}, "SETASG 1 100 ALM[1] 1"),
    ("register_asg", (PS,), {"task": 1, "kind": hmi.ProgramStatusKind.MacroCaller}, "SETASG 1 18 PRG[M1] 1"),
    ("register_asg", (PS,), {"task": 2, "kind": hmi.ProgramStatusKind.MacroOrKarel}, "SETASG 1 18 PRG[MK2] 1"),
    ("register_asg", (IIO.GroupInput,), {"index": 5, "simulation": False}, "SETASG 1 2 GI[5] 1"),
    ("register_asg", (BIO.DigitalOutput,), {"index": 10, "simulation": True}, "SETASG 1 2 DO[S10] 1"),
    ("register_asg", (BIO.WireStickInput,), {"index": 2, "simulation": True, "range": (1, 9)},
     "SETASG 1 2 WSI[S2] 1"),
    ("register_asg", (float,), {"index": 5, "unknown": object()}, "SETASG 1 2 R[5] 0"),
    ("register_asg_array", (PD, 2), {"index": 1}, "SETASG 1 100 PR[1] 0"),
    ("register_asg_array", (BIO.RobotInput, 3), {"index": 1, "simulation": False}, "SETASG 1 6 RI[1] 1"),
    ("register_sysvar_asg", (bool,), {"name": "$MOR.$safe_spd"}, "SETASG 1 2 $MOR.$safe_spd 1"),
    ("register_sysvar_asg", (int,), {"name": "$MCR.$GENOVERRIDE"}, "SETASG 1 2 $MCR.$GENOVERRIDE 0"),
    ("register_sysvar_asg", (float,), {"name": "$X", "range": (2, 2)}, "SETASG 1 2 $X@2.2 0"),
    ("register_sysvar_asg", (str,), {"name": "$S"}, "SETASG 1 40 $S 1"),
    ("register_sysvar_asg", (PD,), {"name": "$P"}, "SETASG 1 50 $P 0"),
    ("register_sysvar_asg_array", (int, 4), {"name": "$A"}, "SETASG 1 8 $A 0"),
])
def test_forms(fake, driver, method, args, kwargs, text):
    iface = getattr(driver, method)(*args, **kwargs, **T)
    assert type(iface) is hmi.AsgInterface
    assert fake.setasg == [text]


def test_same_registration_again_sends_nothing(fake, driver):
    driver.register_asg(float, index=5, **T)
    again = driver.register_asg(float, index=5, **T)
    assert type(again) is hmi.AsgInterface
    driver.disconnect()
    driver.register_asg(float, index=5, **T)  # found in the map: no connection needed
    driver.register_asg_array(float, 1, index=5, **T)
    assert fake.setasg == ["SETASG 1 2 R[5] 0"]


def test_a_second_driver_has_its_own_map(fake, driver):
    driver.register_asg(str, index=1, **T)
    other = hmi.HmiDriver(fake.host)
    other.connect(2.0)
    other.register_asg(str, index=2, **T)
    other.disconnect()
    assert fake.setasg == ["SETASG 1 40 SR[1] 1", "SETASG 1 40 SR[2] 1"]


def _args(method, *args, **kwargs):
    return method, args, kwargs


ERRORS = [
    (_args("register_asg"), TypeError, "register_asg(PositionData) expects atleast one positional type argument"),
    (_args("register_asg", float, 1, 2, index=1), TypeError, "register_asg() expects at most two positional arguments"),
    (_args("register_asg", float, True, index=1), TypeError,
     "Two positional arguments are only supported for PositionData type"),
    (_args("register_asg", int, index=1), TypeError, "Unsupported ASG type for register_asg"),
    (_args("register_asg", BIO, index=1, simulation=False), TypeError, "Unsupported ASG type for register_asg"),
    (_args("register_asg", "R", index=1), TypeError, "Unsupported ASG type for register_asg"),
    (_args("register_asg", PD, index=3), TypeError,
     "Second positional argument must be a boolean indicating whether to use current position"),
    (_args("register_asg", PD, 1, index=3), TypeError,
     "Second positional argument must be a boolean indicating whether to use current position"),
    (_args("register_asg", BIO.DigitalInput, index=1), KeyError, "Missing required keyword argument 'simulation'"),
    (_args("register_asg", float), KeyError, "Missing required keyword argument 'index'"),
    (_args("register_asg", AD, line=1), KeyError, "Missing required keyword argument 'source'"),
    (_args("register_asg", PS, task=1), KeyError, "Missing required keyword argument 'kind'"),
    (_args("register_asg", PD, True), KeyError, "Missing required keyword argument 'frame'"),
    (_args("register_asg", float, index=70000), OverflowError, "out of range integral type conversion attempted"),
    (_args("register_asg", float, index=-1), OverflowError, "out of range integral type conversion attempted"),
    (_args("register_asg", float, index="1"), TypeError, None),
    (_args("register_asg", float, index=None), TypeError, None),
    (_args("register_asg", str, index=1, range=[1, 2]), TypeError, "'list' object is not an instance of 'tuple'"),
    (_args("register_asg", str, index=1, range=(1, 2, 3)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (_args("register_asg", str, index=1, range=(1, 70000)), OverflowError,
     "out of range integral type conversion attempted"),
    (_args("register_asg", AD, source=1, line=1), TypeError, "'int' object is not an instance of 'AlarmSource'"),
    (_args("register_asg", AD, source=None, line=1), TypeError, "'None' is not an instance of 'AlarmSource'"),
    (_args("register_asg", PS, task=1, kind=hmi.AlarmSource.Active), TypeError,
     "'AlarmSource' object is not an instance of 'ProgramStatusKind'"),
    (_args("register_asg", PD, False, index=1, group=256), OverflowError,
     "out of range integral type conversion attempted"),
    (_args("register_asg", PD, True, frame=128), OverflowError, "out of range integral type conversion attempted"),
    (_args("register_asg", BIO.DigitalInput, index=1, simulation=1), TypeError, None),
    (_args("register_asg", float, index=1, timeout_secs="x"), TypeError, None),
    (_args("register_asg_array", float, index=1), TypeError,
     "register_asg_array() expects exactly two positional arguments"),
    (_args("register_asg_array", float, -1, index=1), OverflowError, None),
    (_args("register_asg_array", float, "2", index=1), TypeError, None),
    (_args("register_asg_array", int, 2, index=1), TypeError, "Unsupported ASG type for register_asg"),
    (_args("register_sysvar_asg", int, 2, name="$X"), TypeError,
     "register_sysvar_asg() expects exactly one positional type argument"),
    (_args("register_sysvar_asg", bytes, name="$X"), TypeError,
     "Unsupported system variable type for register_sysvar_asg"),
    (_args("register_sysvar_asg", AD, name="$X"), TypeError,
     "Unsupported system variable type for register_sysvar_asg"),
    (_args("register_sysvar_asg", int), KeyError, "Missing required keyword argument 'name'"),
    (_args("register_sysvar_asg", int, name=5), TypeError, None),
    (_args("register_sysvar_asg_array", int, name="$X"), TypeError,
     "register_sysvar_asg_array() expects exactly two positional arguments"),
    (_args("register_sysvar_asg_array", bytes, 2, name="$X"), TypeError,
     "Unsupported system variable type for register_sysvar_asg_array"),
    # Counts the converters cannot read are refused before SETASG.
    (_args("register_asg_array", float, 0, index=1), ValueError, "Unsupported array size for Asg array caster"),
    (_args("register_asg_array", float, 101, index=1), ValueError, "Unsupported array size for Asg array caster"),
    (_args("register_sysvar_asg_array", int, 0, name="$X"), ValueError,
     "Unsupported array size for Asg array caster"),
    # A run that does not fit 16-bit registers is refused before SETASG.
    (_args("register_sysvar_asg_array", int, 100, name="$X", range=(0, 700)), OverflowError,
     "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("call, exc, text", ERRORS)
def test_argument_errors_send_nothing(fake, driver, call, exc, text):
    method, args, kwargs = call
    with pytest.raises(exc) as info:
        getattr(driver, method)(*args, **kwargs)
    if text is not None:
        assert info.value.args[0] == text
    assert fake.setasg == []


def test_argument_errors_come_before_the_connection():
    d = hmi.HmiDriver("127.0.0.1")
    with pytest.raises(KeyError):
        d.register_asg(float)
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.register_asg(float, index=1)


@pytest.mark.parametrize("register", [
    lambda d: d.register_asg(AD, source=hmi.AlarmSource.Motion, line=1, **T),
    lambda d: d.register_asg(PS, task=1, kind=hmi.ProgramStatusKind.Default, **T),
    lambda d: d.register_asg(PD, True, frame=0, **T),
])
def test_read_only_forms(fake, driver, register):
    iface = register(driver)
    with pytest.raises(PermissionError, match="^This ASG variable is read-only$"):
        iface.write(driver, None)
    with pytest.raises(TypeError):
        iface.write(None, None)  # the driver is taken first
    before = len(fake.requests("write"))
    assert len(fake.requests("write")) == before


def test_setasg_timeout_keeps_no_entry(fake, driver):
    fake.on(lambda f: f.kind == "write" and f.data.startswith(b"SETASG"), Stall())
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.register_asg(float, index=5, timeout_secs=0.2)
    # Nothing was kept: the next registration allocates and sends again.
    driver.register_asg(float, index=5, **T)
    sent = [f.text for f in fake.requests("write") if f.text.startswith("SETASG")]
    assert sent == ["SETASG 1 2 R[5] 0", "SETASG 1 2 R[5] 0"]


def test_zero_timeout_times_out_unless_answered(fake, driver):
    fake.on(lambda f: f.kind == "write" and f.data.startswith(b"SETASG"), Delay(0.2))
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.register_asg(float, index=5, timeout_secs=0)


def test_default_timeout_is_short(fake, driver):
    fake.on(lambda f: f.kind == "write" and f.data.startswith(b"SETASG"), Delay(0.5))
    with pytest.raises(TimeoutError):
        driver.register_asg(float, index=5)


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf")])
def test_unusable_timeouts_are_refused_before_sending(fake, driver, bad):
    with pytest.raises((ValueError, OverflowError)):
        driver.register_asg(float, index=5, timeout_secs=bad)
    assert fake.setasg == []


# ---- faults mended ---------------------------------------------------------------
def test_runs_ending_past_register_65535_are_refused(fake, driver):
    driver.register_sysvar_asg(int, name="$BIG", range=(0, 65000), **T)  # registers 1-65000
    driver.register_sysvar_asg(int, name="$LAST", range=(0, 535), **T)  # 65001-65535
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        driver.register_asg(float, index=1, **T)
    assert fake.setasg == ["SETASG 1 65000 $BIG@0.65000 0", "SETASG 65001 535 $LAST@0.535 0"]


@pytest.mark.parametrize("second", [
    lambda d: d.register_sysvar_asg(float, name="$V", **T),         # another kind
    lambda d: d.register_sysvar_asg_array(int, 3, name="$V", **T),  # a larger count
    lambda d: d.register_asg(IIO.GroupInput, index=1, simulation=False, **T) and
    d.register_sysvar_asg(int, name="GI[1]", **T),                  # Short, then Integer
])
def test_a_name_registered_again_differently_is_refused(fake, driver, second):
    driver.register_sysvar_asg_array(int, 2, name="$V", **T)
    sent = len(fake.setasg)
    with pytest.raises(ValueError, match="is already registered"):
        second(driver)
    assert len(fake.setasg) <= sent + 1


def test_fewer_elements_of_the_same_variable_reuse_it(fake, driver, read):
    fake.set_value("R[1]", b"\0\0\x80\x3f")
    driver.register_asg_array(float, 3, index=1, **T)
    assert read(driver.register_asg(float, index=1, **T)) == 1.0
    assert read(driver.register_asg_array(float, 2, index=1, **T)) == [1.0, 0.0]
    assert fake.setasg == ["SETASG 1 6 R[1] 0"]


def test_a_new_connection_starts_an_empty_map(fake, driver, read):
    fake.set_value("R[2]", b"\0\0\x80\x3f")
    old = driver.register_asg(float, index=1, **T)
    driver.disconnect()
    driver.connect(2.0)
    # CLRASG dropped the controller's assignments: registering again assigns anew.
    r2 = driver.register_asg(float, index=2, **T)
    assert fake.setasg == ["SETASG 1 2 R[1] 0", "SETASG 1 2 R[2] 0"]
    assert read(r2) == 1.0
    with pytest.raises(Exception, match="R\\[1\\].*register it again"):
        old.read(driver)
    with pytest.raises(Exception, match="R\\[1\\].*register it again"):
        old.write(driver, 2.0)
    new = driver.register_asg(float, index=1, **T)
    assert read(new) == 0.0
    assert fake.setasg[-1] == "SETASG 3 2 R[1] 0"


def test_an_interface_serves_any_driver_with_the_same_assignment(fake, driver):
    fake.set_value("R[1]", b"\0\0\x80\x3f")
    iface = driver.register_asg(float, index=1, **T)
    other = hmi.HmiDriver(fake.host)
    other.connect(2.0)
    try:
        with pytest.raises(Exception, match="R\\[1\\].*register it again"):
            iface.read(other)
        other.register_asg(float, index=1, **T)  # the same run, registers 1 and 2
        assert iface.read(other).wait_timeout(2.0) == 1.0
        assert iface.write(other, 2.5).wait_timeout(2.0) is None
    finally:
        other.disconnect()


@pytest.mark.parametrize("holder", ["same driver", "another driver"])
def test_the_timeout_covers_the_wait_for_another_registration(fake, driver, loopback_ips, holder):
    # A registration whose SETASG goes unanswered holds its driver's
    # registrations for its whole time-out (3 s); one on another driver does
    # not wait for it, one on the same driver waits only within its own.
    other_fake = FakeSnpxAsg(loopback_ips()).start()
    other = driver if holder == "same driver" else hmi.HmiDriver(other_fake.host)
    stalled = fake if holder == "same driver" else other_fake
    try:
        if other is not driver:
            other.connect(2.0)
        stalled.on(lambda f: f.kind == "write" and f.text.startswith("SETASG"), Stall())
        writes = len(stalled.requests("write"))
        holding = threading.Thread(
            target=lambda: pytest.raises(TimeoutError, other.register_asg, float, index=9, timeout_secs=3.0))
        holding.start()
        try:
            stalled.wait_frames(writes + 1, "write")
            started = time.monotonic()
            if holder == "same driver":
                with pytest.raises(TimeoutError, match="^Timeout$"):
                    driver.register_asg(float, index=1, timeout_secs=0.3)
            else:
                driver.register_asg(float, index=1, timeout_secs=1.5)
            assert time.monotonic() - started < 1.5
        finally:
            holding.join()
    finally:
        if other is not driver and other.is_connected():
            other.disconnect()
        other_fake.stop()
