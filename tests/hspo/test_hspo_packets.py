"""HSPO packet decoding over real UDP, the packet classes and joint conversion."""

from __future__ import annotations

import math
import struct

import pytest

from hspo_support import CONTROLLER_A
from fakes.hspo import f32

U32_MAX = 2**32 - 1


@pytest.fixture
def receiver(hspo, broker):
    return hspo.HspoReceiver(CONTROLLER_A, packet_buffer_size=64, connection_timeout_secs=1.0)


@pytest.fixture
def sender(controller):
    return controller(CONTROLLER_A)


def receive(channel, timeout=2.0):
    packet = channel.wait_for(timeout)
    assert packet is not None, "no packet arrived"
    return packet


TCP_VALUES = dict(
    version=U32_MAX,
    index=0x01020304,
    clock=U32_MAX,
    motion_group=65535,
    x=1.5,
    y=-2.25,
    z=300.125,
    yaw=0.1,
    pitch=-0.0,
    roll=1e-7,
    status=U32_MAX,
    io=0x80000001,
)


def test_tcp_packet_field_by_field(receiver, sender):
    sender.tcp(**TCP_VALUES)
    p = receive(receiver.tcp)
    for name, value in TCP_VALUES.items():
        got = getattr(p, name)
        if isinstance(value, float):
            assert got == f32(value) and math.copysign(1, got) == math.copysign(1, value), name
        else:
            assert got == value and got >= 0, name


def test_joint_packet_field_by_field(receiver, hspo, sender, tarvik_core):
    joints = [0.125 * (i + 1) * (-1) ** i for i in range(9)]
    sender.joint(version=3, index=42, clock=123456789, motion_group=2, joints=joints, status=5, io=U32_MAX)
    p = receive(receiver.joint)
    assert (p.version, p.index, p.clock, p.motion_group, p.status, p.io) == (3, 42, 123456789, 2, 5, U32_MAX)
    fmt, template = tarvik_core.JointFormat, tarvik_core.JointTemplate
    assert p.joints(fmt.FanucRad, template.SIX) == joints
    assert p.joints(format=fmt.FanucRad, template=template([])) == joints


def test_variables_packet_field_by_field(receiver, sender):
    data = [0.1 * i for i in range(10)]
    sender.var(version=7, index=8, clock=9, data=data)
    p = receive(receiver.var)
    assert (p.version, p.index, p.clock) == (7, 8, 9)
    assert p.data == [f32(v) for v in data]
    assert p.data is not p.data  # a new list on every read
    p.data.append(1.0)
    assert len(p.data) == 10


def test_float_specials_pass_unchanged(receiver, sender):
    data = [math.nan, math.inf, -math.inf, -0.0, 1e-45, 3.4028234663852886e38, 0, 0, 0, 0]
    sender.var(data=data)
    got = receive(receiver.var).data
    assert math.isnan(got[0])
    assert got[1:3] == [math.inf, -math.inf]
    assert math.copysign(1, got[3]) == -1
    assert got[4:6] == [f32(1e-45), f32(3.4028234663852886e38)]


def _with_type(datagram: bytes, packet_type: int) -> bytes:
    return datagram[:12] + struct.pack(">H", packet_type) + datagram[14:]


def test_malformed_datagrams_are_dropped(receiver, sender):
    """Only well-formed packets get through; the broker carries on after junk."""
    from fakes.hspo import encode

    tcp = encode("tcp", index=1, clock=10)
    joint = encode("joint", index=2, clock=20)
    var = encode("var", index=3, clock=30)
    junk = [
        b"",
        tcp[:13],
        tcp[:14],
        tcp[:47],
        joint[:59],
        var[:53],
        *(_with_type(joint, t) for t in (0, 2, 3, 5, 15, 17, 256, 65535)),
    ]
    for datagram in junk:
        sender.raw(datagram)
    sender.raw(joint)
    assert receive(receiver.joint).index == 2
    assert receiver.tcp.try_recv() is None
    assert receiver.var.try_recv() is None
    assert receiver.joint.try_recv() is None
    assert receiver.clock_micros() == 20  # junk never counted as contact or clock


def test_layouts_read_from_the_front_of_longer_datagrams(receiver, sender):
    joint = sender.joint(index=5, clock=50, motion_group=2, joints=[0.5] * 9, status=6, io=7)
    sender.raw(joint + b"\xff" * 40)  # 100 bytes: the tail is ignored
    sender.raw(_with_type(joint, 1))  # first 48 bytes as a TCP packet
    sender.raw(_with_type(joint, 16))  # first 54 bytes as a variables packet
    sender.raw(joint + b"\xee" * 3000)  # longer than the receive buffer
    first, second, fourth = receive(receiver.joint), receive(receiver.joint), receive(receiver.joint)
    for p in (first, second, fourth):
        assert (p.index, p.status, p.io) == (5, 6, 7)
    tcp = receive(receiver.tcp)
    assert (tcp.index, tcp.motion_group, tcp.x) == (5, 2, 0.5)
    var = receive(receiver.var)
    # bytes 14 and 15 (motion group 2) start the first value
    assert struct.pack(">f", var.data[0])[:2] == b"\x00\x02"


def test_text_forms(receiver, sender):
    sender.tcp(version=1, index=2, clock=U32_MAX, motion_group=1, x=1.0, y=0.5, z=-0.0, yaw=90.0,
               pitch=1e-7, roll=math.nan, status=U32_MAX, io=0)
    sender.joint(version=3, index=4, clock=5, motion_group=2, joints=[0, 0.5, -0.25, 0, 1, 0, 0, 0, 0],
                 status=6, io=7)
    sender.var(version=0, index=0, clock=0, data=[1.0, 0.00001, 2e16, -0.0, 0, 0, 0, 0, 0, 0.1])
    assert str(receive(receiver.tcp)) == (
        "TcpCartesianPositionPacket { version: 1, index: 2, clock: 4294967295, type: 1, motion_group: 1, "
        "x: 1, y: 0.5, z: -0, yaw: 90, pitch: 0.0000001, roll: NaN, status: 4294967295, io: 0 }"
    )
    assert str(receive(receiver.joint)) == (
        "JointAnglesPacket { version: 3, index: 4, clock: 5, type: 4, motion_group: 2, "
        "joints: [0.0, 0.5, -0.25, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0], status: 6, io: 7 }"
    )
    assert str(receive(receiver.var)) == (
        "VariablesPacket { version: 0, index: 0, clock: 0, type: 16, "
        "data: [1.0, 1e-5, 2e16, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1] }"
    )


def _deg(x: float) -> float:
    # (x * 180) / pi in single precision, multiplying first
    return f32(f32(f32(x) * f32(180.0)) / f32(3.1415927))


@pytest.mark.parametrize(
    "fmt, template, expected",
    [
        ("FanucRad", "empty", lambda j: j),
        ("FanucRad", "SIX", lambda j: j),
        ("AbsRad", "empty", lambda j: [j[0], j[1], f32(j[2] + j[1]), *j[3:]]),
        (
            "AbsDeg",
            "SIX",
            lambda j: [_deg(j[0]), _deg(j[1]), _deg(f32(j[2] + j[1])), *map(_deg, j[3:6]), *j[6:]],
        ),
        ("FanucDeg", "SIX_LINEAR_TRACK", lambda j: [*map(_deg, j[:6]), *j[6:]]),
        ("FanucDeg", "twelve", lambda j: [j[0], *map(_deg, j[1:])]),
    ],
)
def test_joint_conversion(receiver, sender, tarvik_core, fmt, template, expected):
    JointTemplate, JointType = tarvik_core.JointTemplate, tarvik_core.JointType
    templates = {
        "empty": JointTemplate([]),
        "SIX": JointTemplate.SIX,
        "SIX_LINEAR_TRACK": JointTemplate.SIX_LINEAR_TRACK,
        "twelve": JointTemplate([JointType.Linear] + [JointType.Rotary] * 11),
    }
    joints = [f32(v) for v in (0.1, 0.5, 0.25, -1.0, 2.0, 3.0, 0.7, 0.8, 0.9)]
    sender.joint(joints=joints)
    got = receive(receiver.joint).joints(getattr(tarvik_core.JointFormat, fmt), templates[template])
    assert got == expected(joints)
    assert len(got) == 9


def test_abs_deg_example(receiver, sender, tarvik_core):
    sender.joint(joints=[0, 0.5, 0.25, 0, 0, 0, 0.1, 0.2, 0.3])
    got = receive(receiver.joint).joints(tarvik_core.JointFormat.AbsDeg, tarvik_core.JointTemplate.SIX)
    assert got[2] == _deg(0.75)
    assert got[6:] == [f32(0.1), f32(0.2), f32(0.3)]


def test_joints_argument_errors(receiver, sender, tarvik_core):
    sender.joint()
    p = receive(receiver.joint)
    fmt, template = tarvik_core.JointFormat.AbsRad, tarvik_core.JointTemplate.SIX
    with pytest.raises(TypeError):
        p.joints(fmt)
    with pytest.raises(TypeError, match=r"^argument 'format': "):
        p.joints(1, template)
    with pytest.raises(TypeError, match=r"^argument 'template': "):
        p.joints(fmt, [1, 1, 1])


PACKET_ATTRS = {
    "TcpCartesianPositionPacket": {
        "version", "index", "clock", "motion_group", "x", "y", "z", "yaw", "pitch", "roll", "status", "io",
    },
    "JointAnglesPacket": {"version", "index", "clock", "motion_group", "status", "io"},
    "VariablesPacket": {"version", "index", "clock", "data"},
}
ALL_ATTRS = set().union(*PACKET_ATTRS.values()) | {"packet_type", "type", "joints_raw"}


def test_packet_classes_surface(receiver, sender, hspo):
    sender.tcp()
    sender.joint()
    sender.var()
    packets = {
        "TcpCartesianPositionPacket": receive(receiver.tcp),
        "JointAnglesPacket": receive(receiver.joint),
        "VariablesPacket": receive(receiver.var),
    }
    docs = {
        "TcpCartesianPositionPacket": "A packet from a FANUC controller containing the TCP (Tool Center Point) "
        "cartesian position.",
        "JointAnglesPacket": "A packet from a FANUC controller containing joint angle values.",
        "VariablesPacket": "A packet from a FANUC controller containing up to 10 user-configured variable values.",
    }
    for name, packet in packets.items():
        cls = getattr(hspo, name)
        assert type(packet) is cls and cls.__name__ == name and cls.__module__ == "builtins"
        assert cls.__bases__ == (object,)
        assert cls.__doc__ == docs[name]
        with pytest.raises(TypeError):
            cls()
        for attr in ALL_ATTRS:
            assert hasattr(packet, attr) == (attr in PACKET_ATTRS[name]), (name, attr)
        for attr in PACKET_ATTRS[name]:
            with pytest.raises(AttributeError):
                setattr(packet, attr, 1)
            with pytest.raises(AttributeError, match="property has no deleter"):
                delattr(packet, attr)
        assert "object at 0x" in repr(packet)
        assert "__eq__" not in cls.__dict__ and "__hash__" not in cls.__dict__
    joints = hspo.JointAnglesPacket.joints
    assert joints.__text_signature__ == "($self, format, template)"
    assert joints.__doc__ == (
        "Returns the joint angles converted from the internal FANUC radian format to the specified format and "
        "template."
    )
