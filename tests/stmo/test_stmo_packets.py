"""The packet classes: construction, conversions, text forms, and decoding of
what the controller sends into them."""

import math
import time

import pytest

from stmo_support import joint_command, stmo
from fakes.stmo import status_packet

import tarvik._tarvik_core as core

JF, JT = core.JointFormat, core.JointTemplate


def test_registration_order():
    assert stmo.__all__ == [
        "PoseData", "MotionCommandPacket", "IoType", "StatusBitfield", "RobotStatusPacket",
        "CommandPositionResponsePacket", "AxisMotionConstraint", "JointMovementLimit", "JointMovementLimits",
        "StreamMotionDriver", "StmoControlLoop", "StmoHandle"]
    for name in stmo.__all__:
        assert getattr(stmo, name).__module__ == "builtins"


CONSTRAINT_DOC = (
    "\n"
    " * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n"
    " ")


# (class, docstring, signature of the class or None when it has no constructor)
@pytest.mark.parametrize("name,doc,signature", [
    ("PoseData", "", "(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)"),
    ("MotionCommandPacket", "", None),
    ("IoType", "", None),
    ("StatusBitfield", "", None),
    ("RobotStatusPacket", "", None),
    ("CommandPositionResponsePacket", "", None),
    ("AxisMotionConstraint", CONSTRAINT_DOC, "(no_payload, max_payload)"),
    ("JointMovementLimit", "", "(velocity, acceleration, jerk)"),
    ("JointMovementLimits", "", "(vmax, joints)"),
    ("StreamMotionDriver", "", "(addr, send_last_command=False)"),
    ("StmoControlLoop", None, None),
    ("StmoHandle", None, None),
])
def test_class_docstrings_and_signatures(name, doc, signature):
    cls = getattr(stmo, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("name,methods", [
    ("AxisMotionConstraint", {"calculate": "($self, tcp_speed, payload, vmax, max_payload)"}),
    ("JointMovementLimit", {"calculate": "($self, tcp_speed, payload, vmax, max_payload)"}),
    ("JointMovementLimits", {"as_json": "($self)", "from_json": "(json_str)"}),
    ("StreamMotionDriver", {
        "connect": "($self, thread_config=None)", "start": "($self, timeout_secs=2.0)", "stop": "($self)",
        "disconnect": "($self)", "is_connected": "($self)", "is_started": "($self)",
        "has_connection_errored": "($self)", "get_remote_addr": "($self)", "refresh": "($self)",
        "command_motion": "($self, motions)", "command_motion_single": "($self, motion)",
        "pull_states": "($self)", "pull_command_positions": "($self)",
        "wait_for_command_position": "($self, timeout_secs=0.2)",
        "fetch_movement_limits": "($self, extra_axis=0)", "itl": "($self)"}),
    ("StmoControlLoop", {
        "__enter__": "($self)", "__exit__": "($self, _exc_type, _exc_value, _traceback)",
        "send_command": "($self, motion)", "wait_for_status": "($self, timeout_secs)"}),
    ("StmoHandle", {
        "get": "($self)", "is_set": "($self)", "wait": "($self)", "wait_timeout": "($self, timeout_secs=10.0)",
        "timestamp": "($self)"}),
])
def test_method_text_signatures(name, methods):
    cls = getattr(stmo, name)
    for method, signature in methods.items():
        # the text signature is the whole documentation of each method
        assert (getattr(cls, method).__text_signature__, getattr(cls, method).__doc__) == (signature, None), method


def test_pose_data():
    p = stmo.PoseData(1, 2, 3, 4, 5, 6)
    assert str(p) == "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }"
    assert p.to_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]
    p.x = 0.1
    assert p.x == pytest.approx(0.1) and p.x != 0.1  # stored in single precision
    p.e3 = 2.5
    assert str(p).endswith("e3: 2.5 }")
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.x
    with pytest.raises(TypeError, match="argument 'y'"):
        stmo.PoseData(1, "a", 3, 4, 5, 6)
    with pytest.raises(TypeError):
        stmo.PoseData(1, 2, 3)


def test_io_type():
    none = getattr(stmo.IoType, "None")
    assert (str(none), int(none), repr(none)) == ("None", 0, "IoType.None")
    assert repr(stmo.IoType.WSO) == "IoType.WSO" and int(stmo.IoType.M) == 36 and str(stmo.IoType.DI) == "DI"
    assert stmo.IoType.DI is stmo.IoType.DI


@pytest.mark.parametrize("joints,template,error", [
    ([1, 2, 3, 4, 5], JT.SIX, "StreamMotionError: Joint data len is too small: 5"),
    ([1, 2, 3, 4, 5, 6], core.JointTemplate([core.JointType.Rotary] * 3),
     "StreamMotionError: Invalid Joint Count: 3"),
])
def test_try_from_joints_errors(joints, template, error):
    with pytest.raises(Exception) as info:
        stmo.MotionCommandPacket.try_from_joints(JF.FanucDeg, template, joints)
    assert type(info.value) is Exception and str(info.value) == error


def test_motion_command_packet_text_and_setters():
    m = stmo.MotionCommandPacket.try_from_joints(JF.FanucDeg, JT.SIX, [1, 2, 3, 4, 5, 6, 7])
    assert str(m) == ("MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: None, "
                      "read_io_index: 0, read_io_mask: 0, joint_format: true, write_io_type: None, "
                      "write_io_index: 0, write_io_mask: 0, write_io_value: 0, "
                      "joints: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0] }")
    assert m.set_read_io(stmo.IoType.DI, 5, 0xFFFF) is None
    m.set_write_io(stmo.IoType.DO, 7, 1, 1)
    m.set_last_command(True)
    text = str(m)
    assert "last_command: true, read_io_type: DI, read_io_index: 5, read_io_mask: 65535" in text
    assert "write_io_type: DO, write_io_index: 7, write_io_mask: 1, write_io_value: 1" in text
    with pytest.raises(OverflowError):
        m.set_read_io(stmo.IoType.DI, 65536, 0)
    with pytest.raises(TypeError, match="argument 'io_type'"):
        m.set_read_io(1, 1, 0)
    with pytest.raises(TypeError, match="argument 'last'"):
        m.set_last_command(1)
    pose = stmo.MotionCommandPacket.from_pose(stmo.PoseData(1.5, 2, 3, 4, 5, 6, 7, 8, 9))
    assert "joint_format: false" in str(pose) and "joints: [1.5, 2.0" in str(pose)
    with pytest.raises(TypeError):
        stmo.MotionCommandPacket()


def test_try_from_joints_converts_to_fanuc_degrees():
    m = stmo.MotionCommandPacket.try_from_joints(JF.AbsRad, JT.SIX, [0, 0, math.pi / 2, 0, 0, math.pi])
    assert "joints: [0.0, 0.0, 90.0, 0.0, 0.0, 180.0, 0.0, 0.0, 0.0]" in str(m)


def test_status_bitfield(decoded_status):
    bits = decoded_status(status=0x47).status_bits()
    assert (bits.ready_for_commands(), bits.command_received(), bits.sysrdy(), bits.in_motion(),
            bits.packet_rate()) == (True, True, True, False, 4)
    assert str(bits) == ("StatusBitfield(ready_for_commands: true, command_received: true, sysrdy: true, "
                         "in_motion: false, packet_rate: 4)")
    for name in ("ready_for_commands", "command_received", "sysrdy", "in_motion", "packet_rate"):
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most 0 arguments"):
            getattr(bits, name)(1)


@pytest.fixture
def decoded_status(fake, driver):
    """Makes the fake send one status packet and returns it as the driver decoded it."""
    fake.pause_status()

    def make(status=0x05, **fields):
        seq = fake.send_status(status, **fields)
        for _ in range(200):
            for s in driver.pull_states():
                if s.seq == seq:
                    return s
            time.sleep(0.005)
        raise AssertionError("status packet not received")

    return make


def test_status_packet_fields_and_text(decoded_status):
    s = decoded_status(status=0x0D, read_io=(2, 3, 0xF0F0, 0x00F0), pose=tuple(range(1, 10)),
                       joints=(0, 10, 20, 30, 40, 50, 60, 70, 80), motor_current=(0.5,) * 9)
    assert (s.status, s.read_io_type, s.read_io_index, s.read_io_mask, s.read_io_value) == (13, 2, 3, 0xF0F0, 0xF0)
    assert s.seq > 0 and s.time_stamp == s.seq * 8
    assert s.pose.to_array() == [float(i) for i in range(1, 10)]
    assert s.motor_current == [0.5] * 9
    assert s.joints(JF.FanucDeg, JT.SIX) == [0, 10, 20, 30, 40, 50, 60, 70, 80]
    assert s.joints(JF.AbsDeg, JT.SIX)[:4] == [0, 10, 30, 30]
    rad = s.joints(JF.FanucRad, JT.SIX_LINEAR_TRACK)
    assert rad[1] == pytest.approx(math.radians(10), rel=1e-6) and rad[6] == 60.0 and rad[7] == 70.0
    assert str(s).startswith(f"RobotStatePacket ( seq: {s.seq}, status: StatusBitfield(ready_for_commands: true, ")
    assert ", pose: PoseData { x: 1, y: 2," in str(s)
    assert ", joints: [0.0, 10.0, 20.0" in str(s) and str(s).endswith("motor_current: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5] )")
    with pytest.raises(AttributeError):
        s.seq = 3
    with pytest.raises(AttributeError, match="property has no deleter"):
        del s.seq


def test_command_position_packet(fake, driver):
    pos = driver.wait_for_command_position(1.0)
    assert pos is not None
    assert isinstance(pos.timestamp, int) and pos.position.to_array() == [0.0] * 9
    assert pos.joints(JF.FanucDeg, JT.SIX) == [0.0] * 9
