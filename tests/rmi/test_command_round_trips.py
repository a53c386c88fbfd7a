"""Every FRC command through RmiDriver.send and back: the fake controller
answers with a controller's reply, and the typed response is checked field by
field (records as records, joint angles also through the joint formats).
Refusals carry real controller error IDs and arrive as that controller error
with its text."""

import json
import struct

import pytest

from fakes.rmi import Reply, default_reply
from tarvik import JointFormat, JointTemplate, rmi

ON, OFF = rmi.OnOff.ON, rmi.OnOff.OFF
RECORDS = (rmi.Configuration, rmi.Position, rmi.FrameData, rmi.JointAngles)


def plain(obj):
    """A response or member record as a dict of its properties, records
    nested as dicts."""
    props = [k for k, v in vars(type(obj)).items() if isinstance(v, property)]
    return {k: plain(v) if isinstance(v, RECORDS) else v for k, v in ((k, getattr(obj, k)) for k in props)}


def config():
    return rmi.Configuration(u_tool_number=1, u_frame_number=2, front=1, up=1, turn6=-1)


def position():
    return rmi.Position(500.25, -12.5, 300, 180, -90, 0.5)


def frame():
    return rmi.FrameData(10, 20.5, -30, 0, 90, 180)


def cfg(tool, frame_, turn6=0):
    return {"u_tool_number": tool, "u_frame_number": frame_, "front": 1, "up": 1, "left": 0, "flip": 0, "turn4": 0,
            "turn5": 0, "turn6": turn6}


def pos(x, y, z, w, p, r):
    return {"x": x, "y": y, "z": z, "w": w, "p": p, "r": r, "ext1": 0.0, "ext2": 0.0, "ext3": 0.0}


def frm(x, y, z, w, p, r):
    return {"x": x, "y": y, "z": z, "w": w, "p": p, "r": r}


NO_ERROR = {"error_id": 0}
# What the fake controller answers (values chosen exact in 32-bit floats).
JOINTS = {"j1": 10.5, "j2": -20.25, "j3": 30.0, "j4": 0.0, "j5": -90.0, "j6": 180.0, "j7": 0.0, "j8": 0.0, "j9": 0.0}
ALARMS = ["SRVO-001 Operator panel E-stop", "SRVO-002 Teach pendant E-stop", "SRVO-007 External emergency stops"]

# request, the response's fields. Values that depend on the request (a
# register, frame, tool or port number) show that the right field arrived.
ROUND_TRIPS = [
    (lambda: rmi.FrcInitialize(group_mask=1, rtsa=True), {"error_id": 0, "group_mask": 1}),
    (rmi.FrcAbort, NO_ERROR),
    (rmi.FrcPause, NO_ERROR),
    (lambda: rmi.FrcReadError(3),
     {"error": 0, "count": 3, "error_data": ALARMS[0], "error_data2": ALARMS[1], "error_data3": ALARMS[2],
      "error_data4": None, "error_data5": None}),
    (rmi.FrcContinue, NO_ERROR),
    (lambda: rmi.FrcSetUFrameUTool(3, 5, group=1), {"error_id": 0, "group": 1}),
    (lambda: rmi.FrcReadPositionRegister(7),
     {"error_id": 0, "register_number": 7, "config": cfg(1, 1), "position": pos(70.0, -250.5, 307.0, 180.0, -0.5, 90.0),
      "group": 1}),
    (lambda: rmi.FrcWritePositionRegister(7, config(), position()), NO_ERROR),
    (lambda: rmi.FrcSetOverRide(50), NO_ERROR),
    (rmi.FrcGetStatus,
     {"error_id": 0, "servo_ready": 1, "tp_mode": 1, "rmi_motion_status": 0, "program_status": 0,
      "single_step_mode": 0, "number_utool": 10, "number_uframe": 9}),
    (rmi.FrcGetUFrameUTool, {"u_frame_number": 1, "u_tool_number": 2, "error_id": 0, "group": 1}),
    (lambda: rmi.FrcWriteUToolData(2, frame()), {"error_id": 0, "group": 1}),
    (lambda: rmi.FrcReadUFrameData(3),
     {"error_id": 0, "u_frame_number": 3, "frame": frm(300.0, 50.5, -3.0, 0.0, 0.0, 90.0), "group": 1}),
    (lambda: rmi.FrcWriteUFrameData(3, frame(), group=1), {"error_id": 0, "group": 1}),
    (lambda: rmi.FrcReadUToolData(4),
     {"error_id": 0, "utool_number": 4, "frame": frm(0.0, 0.0, 140.0, 180.0, 0.0, 0.0), "group": 1}),
    (rmi.FrcReset, NO_ERROR),
    (lambda: rmi.FrcReadDIN(81), {"error_id": 0, "port_number": 81, "port_value": 1}),
    (lambda: rmi.FrcWriteDOUT(2, ON), NO_ERROR),
    (rmi.FrcReadCartesianPosition,
     {"error_id": 0, "time_tag": 26420, "config": cfg(1, 2, turn6=-1),
      "pos": pos(512.25, -103.5, 250.125, 179.5, -0.5, 90.0), "group": 1}),
    (lambda: rmi.FrcReadJointAngles(group=1), {"error_id": 0, "time_tag": 26421, "joint_angles": JOINTS, "group": 1}),
    (rmi.FrcReadTCPSpeed, {"error_id": 0, "time_tag": 26422, "speed": 125.5}),
]


def name_of(make):
    return type(make()).__name__


@pytest.mark.parametrize("make, fields", ROUND_TRIPS, ids=[name_of(m) for m, _ in ROUND_TRIPS])
def test_round_trip(fake, driver, make, fields):
    req = make()
    resp = driver.send(req).wait_timeout(2.0)
    assert type(resp) is type(req).counterpart_typeinfo() is getattr(rmi, type(req).__name__ + "Response")
    assert plain(resp) == fields
    # The text form holds what the controller sent, "Command" first.
    text = json.loads(str(resp))
    assert text == default_reply(fake.requests[-1].obj) and next(iter(text)) == "Command"
    variant = resp.into_response_packet()._0
    assert type(variant) is getattr(rmi.CommandResponse, type(req).__name__)
    assert variant.error_id == 0 and variant.packet_name == fake.requests[-1].name


def test_every_command_in_flight_at_once(fake, driver):
    # Every command, in the order of the Command union's variants.
    assert [name_of(m) for m, _ in ROUND_TRIPS] == [
        k for k, v in vars(rmi.Command).items() if isinstance(v, type) and issubclass(v, rmi.Command)]
    # Replies of 21 kinds, up to eight on the wire at a time, each matched to
    # its own request.
    handles = [driver.send(make()) for make, _ in ROUND_TRIPS]
    assert [plain(h.wait_timeout(5.0)) for h in handles] == [fields for _, fields in ROUND_TRIPS]


def refused(text, id_):
    return f"Fanuc returned error#: {text} ({id_})"


INVALID_GROUP = refused("Invalid Group Number.", 2556967)
INVALID_UTOOL = refused("Invalid UTool Number.", 2556930)
INVALID_UFRAME = refused("Invalid UFrame Number.", 2556931)
INVALID_PR = refused("Invalid Position Register.", 2556932)
INVALID_PORT = refused("Invalid Port Number.", 2556966)
INVALID_OVERRIDE = refused("Invalid Speed Override.", 2556933)

# Requests the controller refuses, and the error they arrive as.
REFUSALS = [
    (lambda: rmi.FrcInitialize(group_mask=2), refused("Invalid Group Mask.", 2556968)),
    # The tool comes first in the constructor: 11 is the tool.
    (lambda: rmi.FrcSetUFrameUTool(11, 5), INVALID_UTOOL),
    (lambda: rmi.FrcSetUFrameUTool(3, 10), INVALID_UFRAME),
    (lambda: rmi.FrcSetUFrameUTool(3, 5, group=2), INVALID_GROUP),
    (lambda: rmi.FrcReadPositionRegister(101), INVALID_PR),
    (lambda: rmi.FrcWritePositionRegister(0, config(), position()), INVALID_PR),
    (lambda: rmi.FrcSetOverRide(0), INVALID_OVERRIDE),
    (lambda: rmi.FrcSetOverRide(200), INVALID_OVERRIDE),
    (lambda: rmi.FrcGetUFrameUTool(group=2), INVALID_GROUP),
    (lambda: rmi.FrcWriteUToolData(0, frame()), INVALID_UTOOL),
    (lambda: rmi.FrcReadUFrameData(-1), INVALID_UFRAME),
    (lambda: rmi.FrcWriteUFrameData(0, frame()), INVALID_UFRAME),
    (lambda: rmi.FrcReadUToolData(11), INVALID_UTOOL),
    (lambda: rmi.FrcReadDIN(0), INVALID_PORT),
    (lambda: rmi.FrcWriteDOUT(513, OFF), INVALID_PORT),
    (lambda: rmi.FrcReadCartesianPosition(group=0), INVALID_GROUP),
    (lambda: rmi.FrcReadJointAngles(group=3), INVALID_GROUP),
]


@pytest.mark.parametrize("make, text", REFUSALS, ids=[name_of(m) for m, _ in REFUSALS])
def test_a_refused_command_raises_the_controller_error(fake, driver, make, text):
    with pytest.raises(RuntimeError) as e:
        driver.send(make()).wait_timeout(2.0)
    assert str(e.value) == text
    # The session goes on.
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_utool == 10


# Refusals that depend on the controller's state, scripted: request, reply
# fields, error text.
STATE_REFUSALS = [
    (rmi.FrcAbort, {"ErrorID": 2556937}, refused("RMI is Not Running.", 2556937)),
    (rmi.FrcPause, {"ErrorID": 2556937}, refused("RMI is Not Running.", 2556937)),
    (rmi.FrcContinue, {"ErrorID": 2556938}, refused("TP Program is Not Paused.", 2556938)),
    (rmi.FrcReset, {"ErrorID": 2556940}, refused("Cannot Reset Controller.", 2556940)),
    (rmi.FrcGetStatus, {"ErrorID": 2556943}, refused("Invalid Controller State.", 2556943)),
    # Refusals leave out the data fields of a success.
    (rmi.FrcReadJointAngles, {"ErrorID": 2556935, "TimeTag": 0}, refused("Controller Servo is Off.", 2556935)),
    (rmi.FrcReadTCPSpeed, {"ErrorID": 2556937}, refused("RMI is Not Running.", 2556937)),
    # FRC_ReadError keeps a 16-bit ErrorID: a controller ID does not fit it
    # and still arrives as the controller's error.
    (rmi.FrcReadError, {"ErrorID": 2556929}, refused("Internal System Error.", 2556929)),
    (lambda: rmi.FrcReadDIN(1), {"ErrorID": 1}, "Fanuc returned error#: Unrecognized FANUC Error ID (0)"),
]


@pytest.mark.parametrize("make, reply, text", STATE_REFUSALS, ids=[name_of(m) for m, _, _ in STATE_REFUSALS])
def test_a_refusal_by_the_controllers_state(fake, driver, make, reply, text):
    req = make()
    name = "FRC_" + type(req).__name__[3:]
    fake.replies[name] = lambda _: {"Command": name, **reply}
    with pytest.raises(RuntimeError) as e:
        driver.send(req).wait_timeout(2.0)
    assert str(e.value) == text


def test_a_read_error_reply_with_its_own_error_code_is_no_refusal(fake, driver):
    # The code of FRC_ReadError's reply describes the error read: the reply
    # comes back, and the union reports no refusal.
    fake.replies["FRC_ReadError"] = lambda _: {"Command": "FRC_ReadError", "ErrorID": 5, "ErrorData": "x"}
    resp = driver.send(rmi.FrcReadError()).wait_timeout(2.0)
    assert plain(resp) == {"error": 5, "count": None, "error_data": "x", "error_data2": None, "error_data3": None,
                           "error_data4": None, "error_data5": None}
    assert resp.into_response_packet()._0.error_id == 0


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


DEG = f32(0.017453292)
TENS = {f"j{i}": 10.0 * i for i in range(1, 10)}


def scaled(joints, upto):
    return {k: f32(v * DEG) if int(k[1:]) <= upto else v for k, v in joints.items()}


@pytest.mark.parametrize("fmt, template, want", [
    (JointFormat.FanucDeg, JointTemplate.SIX, TENS),
    (JointFormat.AbsDeg, JointTemplate.SIX, {**TENS, "j3": 50.0}),
    (JointFormat.FanucRad, JointTemplate.SIX, scaled(TENS, 6)),
    (JointFormat.FanucRad, JointTemplate.SIX_LINEAR_TRACK, scaled(TENS, 6)),  # j7 is linear
    (JointFormat.FanucRad, JointTemplate.FOUR, scaled(TENS, 4)),
    (JointFormat.AbsRad, JointTemplate.SIX, scaled({**TENS, "j3": 50.0}, 6)),
])
def test_joint_angles_through_the_joint_formats(fake, driver, fmt, template, want):
    fake.on("FRC_ReadJointAngles", Reply(JointAngle={f"J{i}": 10.0 * i for i in range(1, 10)}))
    resp = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    assert plain(resp.joints(fmt, template)) == want
    assert plain(resp.joints(format=fmt, template=template)) == want
    assert plain(resp.joint_angles) == TENS  # the stored angles stay as read


def test_joints_argument_errors(fake, driver):
    resp = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    for args in [(), (JointFormat.FanucDeg,), (3, JointTemplate.SIX), (JointFormat.FanucDeg, [1, 1, 1, 1, 1, 1]),
                 (JointFormat.FanucDeg, JointTemplate.SIX, 1)]:
        with pytest.raises(TypeError):
            resp.joints(*args)


OVERFLOW = "^out of range integral type conversion attempted$"

# Integer properties of responses read from the controller: request,
# property, range, optional.
RESPONSE_INTEGERS = [
    (rmi.FrcAbort, "error_id", 0, 2 ** 32 - 1, False),
    (lambda: rmi.FrcSetOverRide(50), "error_id", 0, 65535, False),
    (rmi.FrcReadError, "error", 0, 65535, False),
    (rmi.FrcReadError, "count", 0, 255, True),
    (rmi.FrcInitialize, "group_mask", 0, 65535, True),
    (rmi.FrcGetStatus, "servo_ready", -128, 127, False),
    (rmi.FrcGetUFrameUTool, "u_frame_number", 0, 255, False),
    (lambda: rmi.FrcReadUFrameData(3), "u_frame_number", -128, 127, False),
    (lambda: rmi.FrcReadPositionRegister(7), "register_number", -32768, 32767, False),
    (lambda: rmi.FrcReadDIN(81), "port_value", 0, 255, False),
    (rmi.FrcReadTCPSpeed, "time_tag", 0, 2 ** 32 - 1, False),
    (rmi.FrcReadJointAngles, "group", 0, 255, True),
]


@pytest.mark.parametrize("make, attr, lo, hi, optional", RESPONSE_INTEGERS,
                         ids=[f"{name_of(m)}.{a}" for m, a, *_ in RESPONSE_INTEGERS])
def test_response_integer_properties(fake, driver, make, attr, lo, hi, optional):
    resp = driver.send(make()).wait_timeout(2.0)
    for good in (lo, hi):
        setattr(resp, attr, good)
        assert getattr(resp, attr) == good
    setattr(resp, attr, True)
    assert getattr(resp, attr) == 1 and type(getattr(resp, attr)) is int
    for bad in (lo - 1, hi + 1):
        with pytest.raises(OverflowError, match=OVERFLOW):
            setattr(resp, attr, bad)
    for bad in [2.0, "1"] + ([] if optional else [None]):
        with pytest.raises(TypeError, match=f"^argument '{attr}': "):
            setattr(resp, attr, bad)
    assert getattr(resp, attr) == 1  # a failed write changes nothing
    if optional:
        setattr(resp, attr, None)
        assert getattr(resp, attr) is None
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(resp, attr)


def test_response_float_text_and_record_properties(fake, driver):
    speed = driver.send(rmi.FrcReadTCPSpeed()).wait_timeout(2.0)
    speed.speed = 0.1
    assert speed.speed == 0.10000000149011612
    speed.speed = 1e39
    assert speed.speed == float("inf")
    with pytest.raises(TypeError, match="^argument 'speed': "):
        speed.speed = "1"
    with pytest.raises(AttributeError):
        speed.other = 1

    errors = driver.send(rmi.FrcReadError(2)).wait_timeout(2.0)
    errors.error_data2 = None
    errors.error_data = "ä"
    assert (errors.error_data, errors.error_data2) == ("ä", None)
    with pytest.raises(TypeError, match="^argument 'error_data': "):
        errors.error_data = None

    # Records read from a response are copies; writes copy in.
    joints = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    first, second = joints.joint_angles, joints.joint_angles
    assert first is not second
    first.j1 = 99.0
    assert joints.joint_angles.j1 == 10.5
    joints.joint_angles = first
    first.j1 = 1.0
    assert joints.joint_angles.j1 == 99.0
    uframe = driver.send(rmi.FrcReadUFrameData(3)).wait_timeout(2.0)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        uframe.frame = rmi.Position()
    with pytest.raises(TypeError, match="^argument 'pos': "):
        driver.send(rmi.FrcReadCartesianPosition()).wait_timeout(2.0).pos = rmi.Configuration()
    assert plain(uframe.frame) == frm(300.0, 50.5, -3.0, 0.0, 0.0, 90.0)
