"""The member enums and records of RMI packets, and RmiDriverConfig."""

import ipaddress
import math

import pytest

import tarvik._tarvik_core as core

rmi = core.rmi
JF, JT = core.JointFormat, core.JointTemplate


@pytest.mark.parametrize("cls, members", [
    (rmi.OnOff, [("ON", 0), ("OFF", 1)]),
    (rmi.LcbType, [("TB", 0), ("DB", 1), ("TA", 2)]),
    (rmi.PortType, [("DOUT", 1), ("ROUT", 2)]),
    (rmi.TermType, [("FINE", 0), ("CNT", 1), ("CR", 2)]),
    (rmi.SpeedType, [("MMSec", 0), ("InchMin", 1), ("TimeSec", 2), ("MilliSeconds", 3)]),
    (rmi.ApplicationType, [("Handling", 0), ("Arc", 1), ("Spot", 2), ("Dispense", 3)]),
    (rmi.PalletizingMode, [("ZERODN", 0), ("ZEROUP", 1), ("PSPIDN", 2), ("PSPIUP", 3), ("MSPIDN", 4),
                           ("MSPIUP", 5)]),
    (rmi.SoftwareOptions, [("R921", 921), ("R792", 792), ("R640", 640), ("R904", 904), ("R806", 806)]),
])
def test_enum_members(cls, members):
    for name, value in members:
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member != value
    assert cls.__doc__ is None or cls is rmi.SpeedType


def test_speed_type_doc():
    assert rmi.SpeedType.__doc__.splitlines() == [
        "Represents different types of speed measurements.", "",
        "This enum provides various units of speed that can be used",
        "to specify movement or duration in different contexts.", "", "# Variants", "",
        "* `MMSec` - Represents speed in millimeters per second (mm/sec).",
        "* `InchMin` - Represents speed in inches per second.",
        "* `Time` - Represents time in 0.1 second increments.",
        "* `MilliSeconds` - Represents time in milliseconds (0.001 seconds).",
    ]


def test_records_construct_and_copy():
    p = rmi.Position(1, 2.5, z=-3, ext3=0.1)
    assert (p.x, p.y, p.z, p.w, p.ext3) == (1.0, 2.5, -3.0, 0.0, 0.10000000149011612)
    c = rmi.Configuration(u_tool_number=1, u_frame_number=2, front=1, turn4=-1)
    assert (c.u_tool_number, c.u_frame_number, c.front, c.up, c.turn4) == (1, 2, 1, 0, -1)
    f = rmi.FrameData(1, 2, 3, 4, 5, 6)
    assert [f.x, f.y, f.z, f.w, f.p, f.r] == [1, 2, 3, 4, 5, 6]
    lcb = rmi.LocalConditionBlock(rmi.LcbType.DB, 5, rmi.PortType.ROUT, 3, rmi.OnOff.OFF)
    assert lcb.port_type is rmi.PortType.ROUT and lcb.port_value is rmi.OnOff.OFF and lcb.lcb_value == 5


@pytest.mark.parametrize("make, attr, value, error, text", [
    (rmi.Position, "x", "a", TypeError, "argument 'x': must be real number, not str"),
    (rmi.Position, "x", None, TypeError, "argument 'x': must be real number, not NoneType"),
    (rmi.Configuration, "u_tool_number", 256, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "u_tool_number", -1, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "front", 128, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "turn6", 1.0, TypeError, "argument 'turn6': 'float' object cannot be interpreted as an integer"),
    (lambda: rmi.LocalConditionBlock(rmi.LcbType.TB, 1, rmi.PortType.DOUT, 1, rmi.OnOff.ON), "lcb_value", 65536,
     OverflowError, "out of range integral type conversion attempted"),
    (lambda: rmi.LocalConditionBlock(rmi.LcbType.TB, 1, rmi.PortType.DOUT, 1, rmi.OnOff.ON), "port_type", 1,
     TypeError, "argument 'port_type': 'int' object is not an instance of 'PortType'"),
    (lambda: rmi.LocalConditionBlock(rmi.LcbType.TB, 1, rmi.PortType.DOUT, 1, rmi.OnOff.ON), "lcb_type",
     rmi.OnOff.ON, TypeError, "argument 'lcb_type': 'OnOff' object is not an instance of 'LcbType'"),
    (lambda: rmi.LocalConditionBlock(rmi.LcbType.TB, 1, rmi.PortType.DOUT, 1, rmi.OnOff.ON), "port_value", None,
     TypeError, "argument 'port_value': 'None' is not an instance of 'OnOff'"),
])
def test_attribute_errors_leave_the_value(make, attr, value, error, text):
    obj = make()
    before = getattr(obj, attr)
    with pytest.raises(error, match=f"^{text}$".replace("(", r"\(").replace(")", r"\)")):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == before
    if make in (rmi.Position, rmi.Configuration):  # the constructor converts alike
        with pytest.raises(error):
            make(**{attr: value})
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, attr)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1


def test_offset_register_numbers_are_optional_numbers():
    # Python cannot build one; they are read through the class only.
    with pytest.raises(TypeError):
        rmi.OffsetRegisterNumbers()
    assert [p for p in vars(rmi.OffsetRegisterNumbers) if not p.startswith("_")] == [
        "offset", "vision_offset", "tool_offset"]


@pytest.mark.parametrize("fmt, template, args, expected", [
    (JF.FanucDeg, JT.SIX, (1, 2, 3, 4, 5, 6), [1, 2, 3, 4, 5, 6, 0, 0, 0]),
    (JF.AbsDeg, JT.SIX, (0, 10, 30, 0, 0, 0), [0, 10, 20, 0, 0, 0, 0, 0, 0]),
    (JF.AbsRad, JT.SIX, (1.0, 0, 0, 0, 0, 0), [57.295780181884766, 0, 0, 0, 0, 0, 0, 0, 0]),
    (JF.FanucRad, JT.SIX_LINEAR_TRACK, (0, 0, 0, 0, 0, 0, 500, 1, 2), [0, 0, 0, 0, 0, 0, 500, 1, 2]),
])
def test_joint_angles_convert_into_the_controllers_format(fmt, template, args, expected):
    j = rmi.JointAngles(fmt, template, *args)
    assert j.as_array() == pytest.approx(expected, rel=1e-7)
    j.j1 = 12.5
    assert j.j1 == 12.5


def test_joint_angles_text_and_errors():
    j = rmi.JointAngles(JF.FanucDeg, JT.SIX, 1, 2, 3, 4, 5, 6)
    assert str(j) == "{\n" + ",\n".join(f'  "J{i}": {v}' for i, v in zip(range(1, 10), [
        "1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "0.0", "0.0", "0.0"])) + "\n}"
    j.j2 = 1e40
    assert math.isinf(j.j2) and '"J2": null' in str(j)
    with pytest.raises(TypeError, match="argument 'format'"):
        rmi.JointAngles(3, JT.SIX, 1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match="argument 'template'"):
        rmi.JointAngles(JF.AbsDeg, [1], 1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match="argument 'j7'"):
        rmi.JointAngles(JF.AbsDeg, JT.SIX, 1, 2, 3, 4, 5, 6, None)
    with pytest.raises(TypeError, match=r"^JointAngles.__new__\(\) missing 1 required positional argument: 'j6'$"):
        rmi.JointAngles(JF.AbsDeg, JT.SIX, 1, 2, 3, 4, 5)


# ---------------------------------------------------------------- RmiDriverConfig

def test_config_defaults_and_round_trips():
    c = rmi.RmiDriverConfig("192.168.1.10")
    assert (c.address, c.expected_major_version, c.software_options, c.buffer_cnt, c.timeout_secs) == (
        "192.168.1.10", 7, [], 8, 2.0)
    c = rmi.RmiDriverConfig(ipaddress.ip_address("::1"), 0, [rmi.SoftwareOptions.R640, rmi.SoftwareOptions.R640],
                            1, 0.25)
    assert c.address == "::1" and c.expected_major_version == 0 and c.buffer_cnt == 1 and c.timeout_secs == 0.25
    assert c.software_options[0] is rmi.SoftwareOptions.R640 and len(c.software_options) == 2
    c.address = "fe80::1"
    assert c.address == "fe80::1"
    c.software_options = (rmi.SoftwareOptions.R921,)
    assert c.software_options == [rmi.SoftwareOptions.R921]
    c.timeout_secs = 1e-10  # below half a nanosecond: accepted, a zero duration
    assert c.timeout_secs == 0.0


PREFIX = "Rmi packet structure error: "


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(buffer_cnt=0), RuntimeError, PREFIX + "buffer_cnt must be at least 1"),
    (dict(buffer_cnt=0, timeout_secs=-1), RuntimeError, PREFIX + "buffer_cnt must be at least 1"),
    (dict(timeout_secs=0), RuntimeError, PREFIX + "timeout_secs must be positive"),
    (dict(timeout_secs=-1.5), RuntimeError, PREFIX + "timeout_secs must be positive"),
    (dict(timeout_secs=math.nan), RuntimeError, PREFIX + "timeout_secs must be positive"),
    (dict(timeout_secs=math.inf), RuntimeError, PREFIX + "timeout_secs must be below 2^64 seconds"),
    (dict(buffer_cnt=256), OverflowError, "out of range integral type conversion attempted"),
    (dict(expected_major_version=-1), OverflowError, "out of range integral type conversion attempted"),
    (dict(software_options="R921"), TypeError, "argument 'software_options'"),
    (dict(software_options=[921]), TypeError,
     "argument 'software_options': 'int' object is not an instance of 'SoftwareOptions'"),
])
def test_config_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        rmi.RmiDriverConfig("10.0.0.1", **kwargs)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("attr, value, error, text", [
    ("buffer_cnt", 0, RuntimeError, PREFIX + "buffer_cnt must be at least 1"),
    ("timeout_secs", 0, RuntimeError, PREFIX + "Timeout must be positive"),
    ("timeout_secs", -1.5, RuntimeError, PREFIX + "Timeout must be positive"),
    ("address", "robot.local", RuntimeError, PREFIX + "Invalid IP address: invalid IP address syntax"),
    ("address", "10.0.0.2:16001", RuntimeError, PREFIX + "Invalid IP address: invalid IP address syntax"),
    ("address", "10.0.0.2\0", RuntimeError, PREFIX + "Invalid IP address: invalid IP address syntax"),
    ("address", ipaddress.ip_address("10.0.0.2"), TypeError, "argument 'address'"),
])
def test_config_setters_refuse_and_keep(attr, value, error, text):
    c = rmi.RmiDriverConfig("10.0.0.1")
    before = getattr(c, attr)
    with pytest.raises(error) as info:
        setattr(c, attr, value)
    assert str(info.value).startswith(text)
    assert getattr(c, attr) == before
