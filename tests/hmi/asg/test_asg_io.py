"""Reading and writing ASG variables of every kind through the fake controller."""
import struct

import pytest

from tarvik._tarvik_core import hmi
from tests.fakes.snpx import Answer
from tests.fakes.snpx_asg import (alarm_image, f32, int_image, position_image, program_image, real_image,
                                  string_image)

T = {"timeout_secs": 2.0}
PD, AD, PS = hmi.PositionData, hmi.AlarmData, hmi.ProgramStatus
BIO, IIO = hmi.BoolIoSignal, hmi.IntIoSignal
MALFORMED = "^HMI: Malformed Response$"


# ---- scalar and text kinds ------------------------------------------------------
SINGLE = [
    # register call, fake variable, preset image, value read, value written, image written, value read back
    (lambda d: d.register_asg(float, index=5, **T), "R[5]", real_image(1.5), 1.5, -0.25, real_image(-0.25), -0.25),
    (lambda d: d.register_sysvar_asg(int, name="$I", **T), "$I", int_image(70000), 70000, -2, int_image(-2), -2),
    (lambda d: d.register_sysvar_asg(bool, name="$B", **T), "$B", b"\0\0\1\0", True, False, int_image(0), False),
    (lambda d: d.register_sysvar_asg(float, name="$F", **T), "$F", real_image(0.1), f32(0.1), 3, real_image(3),
     3.0),
    (lambda d: d.register_asg(IIO.GroupInput, index=5, simulation=False, **T), "GI[5]", b"\x39\x30\x01\x00",
     12345, -2, b"\xfe\xff\xff\xff", -2),
    (lambda d: d.register_asg(BIO.DigitalOutput, index=1, simulation=True, **T), "DO[S1]", int_image(1), True,
     True, int_image(1), True),
    (lambda d: d.register_asg(str, index=3, **T), "SR[3]", string_image("hello"), "hello", "wörld",
     string_image("wörld"), "wörld"),
    (lambda d: d.register_sysvar_asg(str, name="$S", **T), "$S", string_image(b"a\xffb"), "a\ufffdb", "x" * 100,
     b"x" * 80, "x" * 80),
]


@pytest.mark.parametrize("register, name, image, got, value, written, back", SINGLE)
def test_single_read_and_write(fake, driver, read, write, register, name, image, got, value, written, back):
    fake.set_value(name, image)
    iface = register(driver)
    v = read(iface)
    assert v == got and type(v) is type(got)
    assert write(iface, value) is None
    assert fake.value(name) == written
    v = read(iface)
    assert v == back and type(v) is type(back)


@pytest.mark.parametrize("register, value, exc", [
    (lambda d: d.register_asg(IIO.GroupOutput, index=1, simulation=False, **T), 70000, OverflowError),
    (lambda d: d.register_asg(BIO.DigitalOutput, index=1, simulation=False, **T), 1, TypeError),
    (lambda d: d.register_sysvar_asg(int, name="$I", **T), 2**31, OverflowError),
    (lambda d: d.register_sysvar_asg(int, name="$I", **T), 1.0, TypeError),
    (lambda d: d.register_asg(float, index=1, **T), "1", TypeError),
    (lambda d: d.register_asg(str, index=1, **T), 1, TypeError),
    (lambda d: d.register_asg_array(float, 3, index=1, **T), [1.0, 2.0], TypeError),
    (lambda d: d.register_asg(PD, False, index=1, **T), 1, TypeError),
])
def test_write_conversion_errors_send_nothing(fake, driver, register, value, exc):
    iface = register(driver)
    before = len(fake.requests("write"))
    with pytest.raises(exc):
        iface.write(driver, value)
    assert len(fake.requests("write")) == before


def test_arrays_read_every_element(fake, driver, read):
    for i in range(3):
        fake.set_value(f"R[{4 + i}]", real_image(i + 0.5))
        fake.set_value(f"SR[{4 + i}]", string_image(f"s{i}"))
    assert read(driver.register_asg_array(float, 3, index=4, **T)) == [0.5, 1.5, 2.5]
    assert read(driver.register_asg_array(str, 3, index=4, **T)) == ["s0", "s1", "s2"]
    fake.set_value("GI[1]", int_image(-7))
    assert read(driver.register_asg_array(IIO.GroupInput, 2, index=1, simulation=False, **T)) == [-7, 0]


@pytest.mark.parametrize("count", [1, 2, 64, 65, 100])
def test_array_shapes(driver, read, count):
    v = read(driver.register_asg_array(BIO.DigitalInput, count, index=1, simulation=False, **T))
    assert v is False if count == 1 else v == [False] * count


def test_array_write_replaces_the_first_element_only(fake, driver, read):
    iface = driver.register_sysvar_asg_array(int, 10, name="$A", **T)
    assert iface.write(driver, 5).wait_timeout(2) is None
    frame = fake.requests("write")[-1]
    assert (frame.offset, frame.count, frame.data) == (0, 2, b"\x05\0\0\0")
    assert read(iface) == [5] + [0] * 9


def test_arguments_by_keyword_and_driver_type(fake, driver):
    iface = driver.register_asg(float, index=1, **T)
    assert iface.write(driver=driver, value=2.0).wait_timeout(2) is None
    assert iface.read(driver=driver).wait_timeout(2) == 2.0
    for call in (lambda: iface.read(None), lambda: iface.read(), lambda: iface.read(driver, 1),
                 lambda: iface.write(driver), lambda: iface.write("driver", 1.0)):
        with pytest.raises(TypeError):
            call()


def test_not_connected(fake, driver):
    iface = driver.register_asg(float, index=1, **T)
    driver.disconnect()
    for call in (lambda: iface.read(driver), lambda: iface.write(driver, 1.0)):
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            call()


# ---- records --------------------------------------------------------------------
def test_position_read_modify_write(fake, driver, read, write):
    fake.set_value("PR[G1:1]", position_image(xyzwpr=(1, 2, 3, 4, 5, 6), turns=(0, 1, -1), uf=2, ut=1))
    src = driver.register_asg(PD, False, index=1, group=1, **T)
    dst = driver.register_asg(PD, False, index=2, group=1, **T)
    pos = read(src)
    c = pos.cartesian
    c.z = 30.5
    c.fb = hmi.FrontBack.Front
    pos.cartesian = c
    write(dst, pos)
    assert fake.value("PR[G1:2]") == position_image(xyzwpr=(1, 2, 30.5, 4, 5, 6), config=(0, 0, 0, 1),
                                                     turns=(0, 1, -1), uf=2, ut=1)
    back = read(dst)
    assert str(back) == str(pos)
    assert read(src) is not read(src)


def test_position_and_record_arrays(fake, driver, read):
    fake.set_value("PR[2]", position_image(xyzwpr=(9, 0, 0, 0, 0, 0)))
    fake.set_value("ALM[E1]", alarm_image(number=1, severity=6, msg="first"))
    fake.set_value("ALM[E2]", alarm_image(number=2, severity=38, msg="second"))
    fake.set_value("PRG[K1]", program_image("A", 1, 2, ""))
    fake.set_value("PRG[K2]", program_image("B", 2, 0, "A"))
    pos = read(driver.register_asg_array(PD, 2, index=1, **T))
    assert [p.cartesian.x for p in pos] == [0.0, 9.0]
    alarms = read(driver.register_asg_array(AD, 2, source=hmi.AlarmSource.History, line=1, **T))
    assert [(a.number, a.severity, a.msg) for a in alarms] == [
        (1, hmi.AlarmSeverity.StopLocal, "first"), (2, hmi.AlarmSeverity.StopGlobal, "second")]
    progs = read(driver.register_asg_array(PS, 2, task=1, kind=hmi.ProgramStatusKind.KarelCaller, **T))
    assert [(p.name, p.state, p.parent_name) for p in progs] == [
        ("A", hmi.ProgramState.Running, ""), ("B", hmi.ProgramState.Aborted, "A")]


def test_current_position_reads(fake, driver, read):
    fake.set_value("POS[0]", position_image(joints=(10,) * 9))
    assert read(driver.register_asg(PD, True, frame=0, **T)).joint.j9 == 10.0


@pytest.mark.parametrize("name, image", [
    ("ALM[1]", alarm_image(severity=1)),                    # not a severity code
    ("PR[1]", position_image(config=(2, 0, 0, 0))),         # not a configuration code
    ("PRG[1]", program_image("X", 0, 3)),                   # not a program state
])
def test_bad_codes_fail_the_handle_every_time(fake, driver, name, image):
    fake.set_value(name, image)
    register = {
        "ALM[1]": lambda: driver.register_asg(AD, source=hmi.AlarmSource.Active, line=1, **T),
        "PR[1]": lambda: driver.register_asg(PD, False, index=1, **T),
        "PRG[1]": lambda: driver.register_asg(PS, task=1, kind=hmi.ProgramStatusKind.Default, **T),
    }[name]
    handle = register().read(driver)
    for _ in range(2):
        with pytest.raises(Exception, match=MALFORMED):
            handle.wait_timeout(2)


# ---- ranged variables -------------------------------------------------------------
RANGED = [
    # register call, fake variable, preset image, value read
    (lambda d: d.register_sysvar_asg(int, name="$I", range=(2, 2), **T), "$I", b"\0\0\1\0", 65536),
    (lambda d: d.register_sysvar_asg(bool, name="$B", range=(2, 2), **T), "$B", b"\0\0\1\0", True),
    (lambda d: d.register_sysvar_asg(bool, name="$B", range=(2, 2), **T), "$B", b"\1\0\0\0", False),
    (lambda d: d.register_asg(str, index=3, range=(1, 6), **T), "SR[3]", string_image("HELLO"), "HELLO"),
    (lambda d: d.register_sysvar_asg(str, name="$S", range=(0, 2), **T), "$S", string_image("ABCDEF"), "ABCD"),
    (lambda d: d.register_sysvar_asg(str, name="$S", range=(10, 8), **T), "$S", string_image("0123456789abc"),
     ""),  # a view after the text's start reads from a zero image start
]


@pytest.mark.parametrize("register, name, image, got", RANGED)
def test_ranged_single_reads(fake, driver, read, register, name, image, got):
    fake.set_value(name, image)
    v = read(register(driver))
    assert v == got and type(v) is type(got)


def test_ranged_text_stops_at_the_end_of_its_run(fake, driver):
    # Two registers come back inline, padded to six bytes: the last two are
    # not the variable's.
    iface = driver.register_sysvar_asg(str, name="$S", range=(0, 2), **T)
    fake.on("read", Answer(b"ABCDEF"))
    assert iface.read(driver).wait_timeout(2) == "ABCD"


def test_ranged_record_reads(fake, driver, read):
    fake.set_value("PR[1]", position_image(uf=5, ut=6, reserved=(7, 8, 9), xyzwpr=(1,) * 6))
    pos = read(driver.register_asg(PD, False, index=1, range=(90, 10), **T))
    assert (pos.frame.uf, pos.frame.ut, pos.frame.reserved, pos.cartesian.x) == (5, 6, [7, 8, 9], 0.0)
    fake.set_value("ALM[1]", alarm_image(number=3, severity=6, msg="A message of some length"))
    a = read(driver.register_asg(AD, source=hmi.AlarmSource.Active, line=1, range=(22, 40), **T))
    assert (a.msg, a.number, a.severity) == ("A message of some length", 0, hmi.AlarmSeverity.Warning)
    fake.set_value("PRG[1]", program_image("MAIN", 42, 2))
    p = read(driver.register_asg(PS, task=1, kind=hmi.ProgramStatusKind.Default, range=(16, 2), **T))
    assert (p.name, p.line_number, p.state) == ("", 42, hmi.ProgramState.Aborted)


def test_ranged_view_outside_the_image_fails(fake, driver):
    handle = driver.register_sysvar_asg(int, name="$I", range=(3, 2), **T).read(driver)
    with pytest.raises(Exception, match=MALFORMED):
        handle.wait_timeout(2)
    arr = driver.register_sysvar_asg_array(int, 2, name="$J", range=(2, 2), **T).read(driver)
    with pytest.raises(Exception, match=MALFORMED):
        arr.wait_timeout(2)


def test_writes_never_pass_the_run(fake, driver, read):
    """A ranged variable's run is shorter than its image: the write is refused
    and the variable registered after it keeps its value."""
    ranged = driver.register_asg(str, index=3, range=(1, 6), **T)
    after = driver.register_asg(str, index=4, **T)
    fake.set_value("SR[4]", string_image("keep me"))
    before = len(fake.requests("write"))
    with pytest.raises(ValueError, match="run"):
        ranged.write(driver, "x")
    assert len(fake.requests("write")) == before
    assert read(after) == "keep me"
    short = driver.register_sysvar_asg(int, name="$I", range=(2, 1), **T)
    with pytest.raises(ValueError):
        short.write(driver, 1)
    # A run as long as the image takes the write.
    fits = driver.register_sysvar_asg(int, name="$J", range=(2, 2), **T)
    assert fits.write(driver, 7).wait_timeout(2) is None
    assert struct.unpack("<i", fake.value("$J")[2:6])[0] == 7


# ---- text decode against CPython's own UTF-8 decoder ---------------------------------
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(raw=st.binary(max_size=90))
def test_text_decode_matches_utf8_with_replacement(fake, driver, read, raw):
    iface = driver.register_asg(str, index=1, **T)
    fake.set_value("SR[1]", string_image(raw))
    assert read(iface) == raw[:80].split(b"\0")[0].decode("utf-8", "replace")


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.text(max_size=90))
def test_text_write_is_cut_at_80_bytes(fake, driver, write, text):
    iface = driver.register_asg(str, index=2, **T)
    write(iface, text)
    assert fake.value("SR[2]") == text.encode()[:80].ljust(80, b"\0")
