"""Instruction classes: constructors, attributes with their conversions and
errors, the text form (keys, order, presence, numbers), the envelope and
counterpart methods, and the Instruction and InstructionResponse unions.
The wire form and the decoding of acknowledgements are tested natively
(tests/native/rmi_instructions_test.cpp)."""

import json
import math

import pytest

import tarvik._tarvik_core as core

rmi = core.rmi
JF, JT = core.JointFormat, core.JointTemplate
ST, TT, ON_OFF = rmi.SpeedType, rmi.TermType, rmi.OnOff


def configuration():
    return rmi.Configuration(u_tool_number=1, u_frame_number=2, front=1, up=1, turn4=-1)


def position(x=300.0):
    return rmi.Position(x, -20.5, 100, 180, 0, 90)


def joint_angles():
    return rmi.JointAngles(JF.FanucDeg, JT.SIX, 10, -20.5, 30, 0, 90, 0)


def lcb():
    return rmi.LocalConditionBlock(rmi.LcbType.TB, 5, rmi.PortType.DOUT, 3, ON_OFF.ON)


# A value for every constructor parameter, and the key it is written under.
ARGS = {
    "port_number": (7, "PortNumber"), "port_value": (ON_OFF.OFF, "PortValue"),
    "frame_number": (3, "FrameNumber"), "tool_number": (4, "ToolNumber"), "time": (1.5, "Time"),
    "schedule_number": (5, "ScheduleNumber"), "program_name": ("MAIN", "ProgramName"),
    "configuration": (configuration(), "Configuration"), "position": (position(), "Position"),
    "via_configuration": (configuration(), "ViaConfiguration"), "via_position": (position(1), "ViaPosition"),
    "joint_angles": (joint_angles(), "JointAngle"),
    "speed_type": (ST.MMSec, "SpeedType"), "speed": (100, "Speed"), "term_type": (TT.CNT, "TermType"),
    "term_value": (50, "TermValue"),
}

CARTESIAN = ["configuration", "position"]
CIRCULAR = CARTESIAN + ["via_configuration", "via_position"]
JOINT = ["joint_angles"]
SPEED = ["speed_type", "speed", "term_type", "term_value"]

# class, variant index, FRC name, constructor parameters, further attributes
# (optional fields, then the flags)
INSTRUCTIONS = [
    (rmi.FrcWaitDIN, 0, "FRC_WaitDIN", ["port_number", "port_value"], []),
    (rmi.FrcSetUFrame, 1, "FRC_SetUFrame", ["frame_number"], []),
    (rmi.FrcSetUTool, 2, "FRC_SetUTool", ["tool_number"], []),
    (rmi.FrcWaitTime, 3, "FRC_WaitTime", ["time"], []),
    (rmi.FrcSetPayLoad, 4, "FRC_SetPayLoad", ["schedule_number"], []),
    (rmi.FrcCall, 5, "FRC_Call", ["program_name"], []),
    (rmi.FrcLinearMotion, 6, "FRC_LinearMotion", CARTESIAN + SPEED,
     ["accel_override", "lcb", "coord", "alim", "alim_reg", "no_blend"]),
    (rmi.FrcLinearRelative, 7, "FRC_LinearRelative", CARTESIAN + SPEED,
     ["accel_override", "lcb", "alim", "alim_reg", "no_blend", "wrist_joint", "mrot"]),
    (rmi.FrcLinearRelativeJRep, 8, "FRC_LinearRelativeJRep", JOINT + SPEED,
     ["accel_override", "lcb", "alim", "alim_reg", "no_blend", "wrist_joint", "mrot"]),
    (rmi.FrcJointMotion, 9, "FRC_JointMotion", CARTESIAN + SPEED, ["accel_override", "lcb", "no_blend"]),
    (rmi.FrcJointRelative, 10, "FRC_JointRelative", CARTESIAN + SPEED, ["accel_override", "lcb", "no_blend"]),
    (rmi.FrcCircularMotion, 11, "FRC_CircularMotion", CIRCULAR + SPEED,
     ["accel_override", "lcb", "no_blend", "wrist_joint", "mrot"]),
    (rmi.FrcCircularRelative, 12, "FRC_CircularRelative", CIRCULAR + SPEED,
     ["accel_override", "lcb", "no_blend", "wrist_joint", "mrot"]),
    (rmi.FrcJointMotionJRep, 13, "FRC_JointMotionJRep", JOINT + SPEED, ["accel_override", "lcb", "no_blend"]),
    (rmi.FrcJointRelativeJRep, 14, "FRC_JointRelativeJRep", JOINT + SPEED, ["accel_override", "lcb", "no_blend"]),
    (rmi.FrcLinearMotionJRep, 15, "FRC_LinearMotionJRep", JOINT + SPEED,
     ["accel_override", "lcb", "coord", "alim", "alim_reg", "no_blend"]),
]
IDS = [row[0].__name__ for row in INSTRUCTIONS]
FLAGS = ("no_blend", "wrist_joint", "mrot")
MOTIONS = [row for row in INSTRUCTIONS if row[1] >= 6]
MOTION_IDS = [row[0].__name__ for row in MOTIONS]


def build(cls, params):
    return cls(*[ARGS[p][0] for p in params])


def pairs(text):
    """The top-level members of a JSON text, in order."""
    return json.loads(text, object_pairs_hook=lambda kv: kv)


def keys(obj):
    return [k for k, _ in pairs(str(obj))]


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


# ---------------------------------------------------------------- classes


@pytest.mark.parametrize("cls, index, frc, params, extra", INSTRUCTIONS, ids=IDS)
def test_request_class(cls, index, frc, params, extra):
    req = build(cls, params)
    assert cls.__text_signature__ == "(" + ", ".join(params) + ")"
    assert not cls.__doc__ and cls.__module__ == "builtins" and cls.__qualname__ == cls.__name__
    assert properties(cls) == params + extra
    assert all(vars(cls)[name].__doc__ is None for name in params + extra)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # A new request: unnumbered, its parameters' keys only, no optional key.
    members = pairs(str(req))
    assert members[:2] == [("Instruction", frc), ("SequenceID", None)]
    assert [k for k, _ in members[2:]] == [ARGS[p][1] for p in params]
    assert str(cls(**{p: ARGS[p][0] for p in params})) == str(req)
    for name in extra:
        assert getattr(req, name) is (False if name in FLAGS else None)
    assert not hasattr(req, "sequence_id") and not hasattr(req, "offset_registers")
    # Envelope, variant and counterpart.
    response = getattr(rmi, cls.__name__ + "Response")
    assert cls.counterpart_typeinfo() is response is req.counterpart_typeinfo()
    assert response.counterpart_typeinfo() is cls
    packet = req.into_send_packet()
    assert type(packet) is rmi.SendPacket.Instruction
    variant = packet._0
    assert type(variant) is getattr(rmi.Instruction, cls.__name__) and variant.packet_name == frc
    again = cls.from_send_packet(packet=packet)
    assert type(again) is cls and again is not req and str(again) == str(req)
    assert str(variant._0) == str(req)
    other = INSTRUCTIONS[(index + 1) % len(INSTRUCTIONS)]
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        cls.from_send_packet(build(other[0], other[3]).into_send_packet())
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        cls.from_send_packet(rmi.FrcAbort().into_send_packet())
    with pytest.raises(TypeError, match=f"^argument 'packet': '{cls.__name__}' object is not an instance of "
                                        "'SendPacket'$"):
        cls.from_send_packet(req)


@pytest.mark.parametrize("cls, index, frc, params, extra", INSTRUCTIONS, ids=IDS)
def test_response_class(cls, index, frc, params, extra):
    response = getattr(rmi, cls.__name__ + "Response")
    assert properties(response) == ["error_id", "sequence_id"]
    assert vars(response)["error_id"].__doc__ is None and vars(response)["sequence_id"].__doc__ is None
    assert not response.__doc__ and response.__module__ == "builtins"
    with pytest.raises(TypeError):
        response()
    with pytest.raises(TypeError):
        response(error_id=0, sequence_id=1)
    with pytest.raises(TypeError):
        type("Sub", (response,), {})
    with pytest.raises(TypeError, match=r"^argument 'packet': '[\w.]+' object is not an instance of "
                                        "'ResponsePacket'$"):
        response.from_response_packet(build(cls, params).into_send_packet())
    with pytest.raises(TypeError, match=r"^\w+.from_response_packet\(\) missing 1 required positional argument: "
                                        "'packet'$"):
        response.from_response_packet()
    assert response.into_response_packet.__text_signature__ == "($self)"
    assert response.from_response_packet.__text_signature__ == "(packet)"


# ---------------------------------------------------------------- text form


def test_examples_verbatim():
    assert str(rmi.FrcWaitTime(1.5)) == '{\n  "Instruction": "FRC_WaitTime",\n  "SequenceID": null,\n  "Time": 1.5\n}'
    m = rmi.FrcJointMotionJRep(rmi.JointAngles(JF.FanucDeg, JT.SIX, 10, -20.5, 30, 0, 90, 0), ST.TimeSec, 2000,
                               TT.CNT, 50)
    m.accel_override = 80
    m.no_blend = True
    assert str(m) == """{
  "Instruction": "FRC_JointMotionJRep",
  "SequenceID": null,
  "JointAngle": {
    "J1": 10.0,
    "J2": -20.5,
    "J3": 30.0,
    "J4": 0.0,
    "J5": 90.0,
    "J6": 0.0,
    "J7": 0.0,
    "J8": 0.0,
    "J9": 0.0
  },
  "SpeedType": "Time",
  "Speed": 2000,
  "TermType": "CNT",
  "TermValue": 50,
  "ACC": 80,
  "NoBlend": "ON"
}"""
    lcb_lines = ('  "LCBType": "TB",\n  "LCBValue": 5,\n  "PortType": 1,\n  "portNumber": 3,\n'
                 '  "portValue": "ON",\n')
    m.lcb = lcb()
    assert '  "ACC": 80,\n' + lcb_lines + '  "NoBlend": "ON"\n}' in str(m)
    m.accel_override = None
    assert '  "TermValue": 50,\n' + lcb_lines + '  "NoBlend": "ON"\n}' in str(m)


LCB_KEYS = ["LCBType", "LCBValue", "PortType", "portNumber", "portValue"]
HEAD = ["Instruction", "SequenceID"]
SPEED_KEYS = ["SpeedType", "Speed", "TermType", "TermValue", "ACC"] + LCB_KEYS


# Every attribute a motion has set: the keys in their order.
@pytest.mark.parametrize("cls, order", [
    (rmi.FrcLinearMotion, ["Configuration", "Position"] + SPEED_KEYS + ["Coord", "ALIM", "ALIMREG", "NoBlend"]),
    (rmi.FrcLinearRelative, ["Configuration", "Position"] + SPEED_KEYS +
     ["ALIM", "ALIMREG", "NoBlend", "WristJoint", "MROT"]),
    (rmi.FrcLinearRelativeJRep, ["JointAngle"] + SPEED_KEYS + ["ALIM", "ALIMREG", "NoBlend", "WristJoint", "MROT"]),
    (rmi.FrcJointMotion, ["Configuration", "Position"] + SPEED_KEYS + ["NoBlend"]),
    (rmi.FrcJointRelative, ["Configuration", "Position"] + SPEED_KEYS + ["NoBlend"]),
    (rmi.FrcCircularMotion, ["Configuration", "Position", "ViaConfiguration", "ViaPosition"] + SPEED_KEYS +
     ["NoBlend", "WristJoint", "MROT"]),
    (rmi.FrcCircularRelative, ["Configuration", "Position", "ViaConfiguration", "ViaPosition"] + SPEED_KEYS +
     ["NoBlend", "WristJoint", "MROT"]),
    (rmi.FrcJointMotionJRep, ["JointAngle"] + SPEED_KEYS + ["NoBlend"]),
    (rmi.FrcJointRelativeJRep, ["JointAngle"] + SPEED_KEYS + ["NoBlend"]),
    (rmi.FrcLinearMotionJRep, ["JointAngle"] + SPEED_KEYS + ["Coord", "ALIM", "ALIMREG", "NoBlend"]),
])
def test_motion_key_order_with_every_option(cls, order):
    row = next(r for r in INSTRUCTIONS if r[0] is cls)
    m = build(cls, row[3])
    values = {"accel_override": 0, "lcb": lcb(), "coord": ON_OFF.OFF, "alim": -5, "alim_reg": 0,
              "no_blend": True, "wrist_joint": True, "mrot": True}
    for name in row[4]:
        setattr(m, name, values[name])
    members = dict(pairs(str(m)))
    assert keys(m) == HEAD + order
    assert members["ACC"] == 0 and members["portNumber"] == 3 and members["portValue"] == "ON"
    assert all(members[k] == "ON" for k in ("NoBlend", "WristJoint", "MROT") if k in members)
    assert members.get("ALIM", -5) == -5 and members.get("ALIMREG", 0) == 0 and members.get("Coord", "OFF") == "OFF"
    # Cleared again, the keys go.
    for name in row[4]:
        setattr(m, name, False if name in FLAGS else None)
    assert keys(m) == HEAD + [ARGS[p][1] for p in row[3]]


def test_mrot_without_wrist_joint_is_still_shown():
    m = build(rmi.FrcLinearRelative, CARTESIAN + SPEED)
    m.mrot = True
    assert keys(m)[-1] == "MROT" and "WristJoint" not in keys(m)


@pytest.mark.parametrize("make, text", [
    (lambda: rmi.FrcWaitDIN(4294967295, ON_OFF.OFF), '"PortNumber": 4294967295,\n  "PortValue": "OFF"'),
    (lambda: rmi.FrcWaitTime(0.1), '"Time": 0.1\n'),
    (lambda: rmi.FrcWaitTime(math.nan), '"Time": null\n'),
    (lambda: rmi.FrcWaitTime(-math.inf), '"Time": null\n'),
    (lambda: rmi.FrcWaitTime(1e15), '"Time": 1e+15\n'),
    (lambda: rmi.FrcWaitTime(0.000001), '"Time": 0.000001\n'),
    (lambda: rmi.FrcWaitTime(1e-7), '"Time": 1e-7\n'),
    (lambda: rmi.FrcWaitTime(-0.0), '"Time": -0.0\n'),
    (lambda: rmi.FrcWaitTime(300.25), '"Time": 300.25\n'),
    (lambda: rmi.FrcCall('A"B\\C\nD\u00e9'), r'"ProgramName": "A\"B\\C\nD' + '\u00e9"'),
    (lambda: rmi.FrcSetUTool(255), '"ToolNumber": 255\n'),
    (lambda: rmi.FrcJointMotion(rmi.Configuration(turn6=-128), rmi.Position(300), ST.MilliSeconds, 4294967295,
                                TT.CR, 255),
     '"Turn6": -128\n  },\n  "Position": {\n    "X": 300.0,\n    "Y": 0.0,'),
    (lambda: rmi.FrcJointMotion(configuration(), rmi.Position(math.nan, math.inf), ST.InchMin, 1, TT.FINE, 0),
     '"X": null,\n    "Y": null,\n    "Z": 0.0,'),
    (lambda: rmi.FrcJointMotion(configuration(), position(), ST.InchMin, 1, TT.FINE, 0),
     '"SpeedType": "InchMin",\n  "Speed": 1,\n  "TermType": "FINE",\n  "TermValue": 0\n}'),
])
def test_values_in_the_text_form(make, text):
    out = str(make())
    assert text in out
    assert not out.endswith("\n")


# ---------------------------------------------------------------- constructors


@pytest.mark.parametrize("call, error, text", [
    (lambda: rmi.FrcWaitTime(), TypeError, "FrcWaitTime.__new__() missing 1 required positional argument: 'time'"),
    (lambda: rmi.FrcWaitDIN(), TypeError,
     "FrcWaitDIN.__new__() missing 2 required positional arguments: 'port_number' and 'port_value'"),
    (lambda: rmi.FrcLinearMotion(), TypeError,
     "FrcLinearMotion.__new__() missing 6 required positional arguments: 'configuration', 'position', "
     "'speed_type', 'speed', 'term_type', and 'term_value'"),
    (lambda: rmi.FrcWaitTime(1.0, 2.0), TypeError,
     "FrcWaitTime.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: rmi.FrcWaitTime(1.0, x=2), TypeError,
     "FrcWaitTime.__new__() got an unexpected keyword argument 'x'"),
    (lambda: rmi.FrcWaitTime(1.0, time=2), TypeError,
     "FrcWaitTime.__new__() got multiple values for argument 'time'"),
    (lambda: rmi.FrcLinearMotion(configuration(), position(), 0, 1, TT.FINE, 1), TypeError,
     "argument 'speed_type': 'int' object is not an instance of 'SpeedType'"),
    (lambda: rmi.FrcLinearMotion(None, 1, 0, 1, TT.FINE, 1), TypeError,
     "argument 'configuration': 'None' is not an instance of 'Configuration'"),
    (lambda: rmi.FrcCircularMotion(configuration(), position(), configuration(), configuration(), ST.MMSec, 1,
                                   TT.FINE, 1), TypeError,
     "argument 'via_position': 'Configuration' object is not an instance of 'Position'"),
    (lambda: rmi.FrcJointMotionJRep(position(), ST.MMSec, 1, TT.FINE, 1), TypeError,
     "argument 'joint_angles': 'Position' object is not an instance of 'JointAngles'"),
    (lambda: rmi.FrcJointMotion(configuration(), position(), ST.MMSec, 1, 2, 1), TypeError,
     "argument 'term_type': 'int' object is not an instance of 'TermType'"),
    (lambda: rmi.FrcWaitDIN(1, 0), TypeError, "argument 'port_value': 'int' object is not an instance of 'OnOff'"),
    (lambda: rmi.FrcWaitDIN(-1, ON_OFF.ON), OverflowError, "out of range integral type conversion attempted"),
    (lambda: rmi.FrcWaitDIN(4294967296, ON_OFF.ON), OverflowError, "out of range integral type conversion attempted"),
    (lambda: rmi.FrcSetUFrame(256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: rmi.FrcSetPayLoad(1.0), TypeError, "argument 'schedule_number': "),
    (lambda: rmi.FrcWaitTime("1"), TypeError, "argument 'time': "),
    (lambda: rmi.FrcCall(b"MAIN"), TypeError, "argument 'program_name': 'bytes' object is not an instance of 'str'"),
    (lambda: rmi.FrcCall("\ud800"), UnicodeEncodeError, ""),
    (lambda: rmi.FrcLinearMotion(configuration(), position(), ST.MMSec, 4294967296, TT.FINE, 1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: rmi.FrcLinearMotion(configuration(), position(), ST.MMSec, -1, TT.FINE, 1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: rmi.FrcLinearRelativeJRep(joint_angles(), ST.MMSec, 65536, TT.FINE, 1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: rmi.FrcLinearRelativeJRep(joint_angles(), ST.MMSec, 1, TT.FINE, 256), OverflowError,
     "out of range integral type conversion attempted"),
])
def test_constructor_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("cls, speed", [(row[0], 4294967295) for row in MOTIONS if row[0] is not
                                        rmi.FrcLinearRelativeJRep] + [(rmi.FrcLinearRelativeJRep, 65535)],
                         ids=MOTION_IDS)
def test_motion_constructors_take_the_widest_speed(cls, speed):
    row = next(r for r in INSTRUCTIONS if r[0] is cls)
    args = {p: ARGS[p][0] for p in row[3]}
    args["speed"] = speed
    assert cls(**args).speed == speed
    args["speed"] = speed + 1
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        cls(**args)


# Only the FrcLinearRelativeJRep constructor keeps term_value in 1 to 100.
@pytest.mark.parametrize("given, stored", [(0, 1), (1, 1), (50, 50), (100, 100), (101, 100), (255, 100)])
def test_term_value_clamped_by_one_constructor(given, stored):
    j = rmi.FrcLinearRelativeJRep(joint_angles(), ST.MMSec, 10, TT.CNT, given)
    assert j.term_value == stored and f'"TermValue": {stored}\n' in str(j)
    j.term_value = given
    assert j.term_value == given
    for row in MOTIONS:
        if row[0] is not rmi.FrcLinearRelativeJRep:
            args = {p: ARGS[p][0] for p in row[3]}
            args["term_value"] = given
            assert row[0](**args).term_value == given


def test_constructor_arguments_are_copied():
    pos = position()
    lm = rmi.FrcLinearMotion(configuration(), pos, ST.MMSec, 10, TT.FINE, 0)
    pos.x = 1
    assert lm.position.x == 300.0
    first = lm.position
    first.y = 7
    assert lm.position.y == -20.5 and lm.position is not lm.position
    lm.position = first
    assert lm.position.y == 7 and lm.position.x == 300.0


# ---------------------------------------------------------------- attributes

U8 = "out of range integral type conversion attempted"
NOT_INT = "object cannot be interpreted as an integer"

# kind: (accepted value, value read back) pairs; refused (value, error, text
# after the argument prefix, or None for an unprefixed text)
KINDS = {
    "u8": ([(0, 0), (255, 255), (True, 1)],
           [(256, OverflowError, None), (-1, OverflowError, None), (2 ** 64, OverflowError, ""),
            (1.5, TypeError, "'float' " + NOT_INT), (None, TypeError, ""), ("1", TypeError, "")]),
    "u16": ([(0, 0), (65535, 65535)], [(65536, OverflowError, None), (-1, OverflowError, None),
                                       (1.0, TypeError, "'float' " + NOT_INT)]),
    "u32": ([(0, 0), (65536, 65536), (4294967295, 4294967295), (True, 1)],
            [(4294967296, OverflowError, None), (-1, OverflowError, None), (2 ** 64, OverflowError, ""),
             (1.5, TypeError, "'float' " + NOT_INT), (None, TypeError, "")]),
    "opt_u8": ([(None, None), (0, 0), (255, 255)], [(256, OverflowError, None), ("1", TypeError, "")]),
    "opt_u16": ([(None, None), (0, 0), (65535, 65535)], [(-5, OverflowError, None), (65536, OverflowError, None)]),
    "opt_i32": ([(None, None), (-5, -5), (-2147483648, -2147483648), (2147483647, 2147483647)],
                [(2147483648, OverflowError, None), (-2147483649, OverflowError, None), (0.5, TypeError, "")]),
    "f32": ([(1, 1.0), (True, 1.0), (0.1, 0.10000000149011612), (-1.0, -1.0), (1e40, math.inf), (-1e40, -math.inf)],
            [("a", TypeError, ""), (None, TypeError, "")]),
    "text": ([("MAIN", "MAIN"), ('a"b\n\u00e9', 'a"b\n\u00e9')],
             [(1, TypeError, "'int' object is not an instance of 'str'"),
              (None, TypeError, "'None' is not an instance of 'str'"), ("\ud800", UnicodeEncodeError, "")]),
    "flag": ([(True, True), (False, False)],
             [(1, TypeError, "'int' object is not an instance of 'bool'"),
              (None, TypeError, "'None' is not an instance of 'bool'")]),
    "speed_type": ([(ST.TimeSec, ST.TimeSec), (ST.MilliSeconds, ST.MilliSeconds)],
                   [(2, TypeError, "'int' object is not an instance of 'SpeedType'"),
                    (None, TypeError, "'None' is not an instance of 'SpeedType'")]),
    "term_type": ([(TT.CR, TT.CR)], [(ST.MMSec, TypeError, "'SpeedType' object is not an instance of 'TermType'")]),
    "on_off": ([(ON_OFF.OFF, ON_OFF.OFF)], [(1, TypeError, "'int' object is not an instance of 'OnOff'"),
                                           (None, TypeError, "'None' is not an instance of 'OnOff'")]),
    "opt_on_off": ([(None, None), (ON_OFF.ON, ON_OFF.ON)],
                   [(0, TypeError, "'int' object is not an instance of 'OnOff'")]),
    "configuration": ([], [(None, TypeError, "'None' is not an instance of 'Configuration'"),
                           (rmi.Position(), TypeError, "'Position' object is not an instance of 'Configuration'")]),
    "position": ([], [(None, TypeError, "'None' is not an instance of 'Position'")]),
    "joint_angles": ([], [(rmi.Position(), TypeError, "'Position' object is not an instance of 'JointAngles'")]),
    "lcb": ([(None, None)], [(rmi.Position(), TypeError,
                              "'Position' object is not an instance of 'LocalConditionBlock'")]),
}
KIND_OF = {
    "port_number": "u32", "port_value": "on_off", "frame_number": "u8", "tool_number": "u8", "time": "f32",
    "schedule_number": "u8", "program_name": "text", "configuration": "configuration", "position": "position",
    "via_configuration": "configuration", "via_position": "position", "joint_angles": "joint_angles",
    "speed_type": "speed_type", "speed": "u32", "term_type": "term_type", "term_value": "u8",
    "accel_override": "opt_u8", "lcb": "lcb", "coord": "opt_on_off", "alim": "opt_i32", "alim_reg": "opt_u16",
    "no_blend": "flag", "wrist_joint": "flag", "mrot": "flag",
}
ATTRIBUTES = [(row[0], row[3], name, "u16" if (row[0], name) == (rmi.FrcLinearRelativeJRep, "speed")
               else KIND_OF[name]) for row in INSTRUCTIONS for name in row[3] + row[4]]


@pytest.mark.parametrize("cls, params, name, kind", ATTRIBUTES,
                         ids=[f"{c.__name__}.{n}" for c, _, n, _ in ATTRIBUTES])
def test_attribute(cls, params, name, kind):
    req = build(cls, params)
    accepted, refused = KINDS[kind]
    for value, read in accepted:
        setattr(req, name, value)
        got = getattr(req, name)
        assert got == read and type(got) is type(read)
        if read is not None and not isinstance(read, (bool, int, float, str)):
            assert got is read  # an enum member is one object
    before = str(req)
    arg = "on" if kind == "flag" else name
    for value, error, text in refused:
        with pytest.raises(error) as info:
            setattr(req, name, value)
        message = str(info.value)
        if text is None:
            assert message == U8
        elif error is TypeError:
            assert message.startswith(f"argument '{arg}': " + text)
        assert str(req) == before
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(req, name)
    assert str(req) == before


@pytest.mark.parametrize("name, make, cls", [
    ("configuration", configuration, rmi.Configuration), ("position", position, rmi.Position),
    ("joint_angles", joint_angles, rmi.JointAngles), ("lcb", lcb, rmi.LocalConditionBlock),
])
def test_record_attributes_hand_out_copies(name, make, cls):
    row = next(r for r in INSTRUCTIONS if name in r[3] + r[4] and r[0] is not rmi.FrcWaitDIN)
    req = build(row[0], row[3])
    setattr(req, name, make())
    first, second = getattr(req, name), getattr(req, name)
    assert type(first) is cls and first is not second and first != second
    before = str(req)
    field = next(p for p in properties(cls) if isinstance(getattr(first, p), (int, float)))
    setattr(first, field, 9)
    assert str(req) == before
    setattr(req, name, first)
    assert str(req) != before and getattr(getattr(req, name), field) == 9


def test_enum_attributes_are_the_members_themselves():
    lm = build(rmi.FrcLinearMotion, CARTESIAN + SPEED)
    assert lm.speed_type is lm.speed_type is ST.MMSec
    assert lm.coord is None
    lm.coord = ON_OFF.ON
    assert lm.coord is ON_OFF.ON


def test_flags_take_numpy_style_booleans():
    def numpy_bool(name, body):
        cls = type(name, (), body)
        cls.__module__ = "numpy"
        return cls()

    m = build(rmi.FrcCircularMotion, CIRCULAR + SPEED)
    m.wrist_joint = numpy_bool("bool_", {"__bool__": lambda self: True})
    assert m.wrist_joint is True and keys(m)[-1] == "WristJoint"
    m.wrist_joint = numpy_bool("bool", {"__bool__": lambda self: False})
    assert m.wrist_joint is False
    with pytest.raises(TypeError, match="^argument 'on': object of type 'bool_' does not define a '__bool__' "
                                        "conversion$"):
        m.mrot = numpy_bool("bool_", {"__len__": lambda self: 1})
    with pytest.raises(TypeError, match="^argument 'on': 'bool_' object is not an instance of 'bool'$"):
        m.mrot = type("bool_", (), {"__bool__": lambda self: True})()
    assert m.mrot is False


# A property's functions called with another class's object refuse it
# instead of reading or writing that object's memory as their own record.
@pytest.mark.parametrize("cls, name, other, expected", [
    (rmi.FrcWaitTime, "time", rmi.FrcSetUTool(1), "FrcWaitTime"),
    (rmi.FrcCall, "program_name", rmi.FrcWaitTime(1), "FrcCall"),
    (rmi.FrcLinearMotion, "lcb", rmi.FrcAbort(), "FrcLinearMotion"),
    (rmi.Instruction, "packet_name", rmi.FrcAbort(), "Instruction"),
    (rmi.InstructionResponse, "sequence_id", rmi.Instruction.FrcWaitTime(rmi.FrcWaitTime(1)), "InstructionResponse"),
    (rmi.Instruction.FrcCall, "_0", rmi.Instruction.FrcWaitTime(rmi.FrcWaitTime(1)), "FrcCall"),
])
def test_property_functions_refuse_another_object(cls, name, other, expected):
    prop = vars(cls)[name]
    before = str(other)
    message = f"^'{type(other).__name__}' object is not an instance of '{expected}'$"
    with pytest.raises(TypeError, match=message):
        prop.fget(other)
    if prop.fset is not None:
        with pytest.raises(TypeError, match=message):
            prop.fset(other, getattr(build(cls, next(r[3] for r in INSTRUCTIONS if r[0] is cls)), name))
    assert str(other) == before


# ---------------------------------------------------------------- unions


@pytest.mark.parametrize("cls, index, frc, params, extra", INSTRUCTIONS, ids=IDS)
def test_union_variants(cls, index, frc, params, extra):
    name = cls.__name__
    variant_cls = getattr(rmi.Instruction, name)
    response_variant_cls = getattr(rmi.InstructionResponse, name)
    assert list(vars(rmi.Instruction)).index(name) - list(vars(rmi.Instruction)).index("FrcWaitDIN") == index
    for union, v in ((rmi.Instruction, variant_cls), (rmi.InstructionResponse, response_variant_cls)):
        assert v is getattr(union, name) and v.__name__ == name and v.__qualname__ == f"{union.__name__}.{name}"
        assert v.__doc__ == "" or v.__doc__ is None
        assert v.__text_signature__ == "(_0)" and v.__match_args__ == ("_0",) and issubclass(v, union)
        assert vars(v)["_0"].__doc__ is None and vars(union)["packet_name"].__doc__ is None
    assert variant_cls is not cls and response_variant_cls is not variant_cls
    req = build(cls, params)
    v = variant_cls(_0=req)
    assert isinstance(v, rmi.Instruction) and len(v) == 1 and v.packet_name == frc
    assert type(v[0]) is cls and v[0] is not v[0] and str(v[0]) == str(req)
    (only,) = v
    assert str(only) == str(req)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError):
        v[-1]
    with pytest.raises(TypeError, match="argument 'idx'"):
        v["0"]
    response = getattr(rmi, name + "Response")
    with pytest.raises(TypeError, match=f"^argument '_0': '{name}' object is not an instance of "
                                        f"'{response.__name__}'$"):
        response_variant_cls(req)
    with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) missing 1 required positional argument: '_0'$"):
        variant_cls()
    other = INSTRUCTIONS[(index + 1) % len(INSTRUCTIONS)]
    with pytest.raises(TypeError, match=f"^argument '_0': '{other[0].__name__}' object is not an instance of "
                                        f"'{name}'$"):
        variant_cls(build(other[0], other[3]))
    packet = rmi.SendPacket.Instruction(v)
    assert type(packet._0) is variant_cls and str(cls.from_send_packet(packet)) == str(req)


def test_union_values_are_copies():
    req = rmi.FrcCall("MAIN")
    v = rmi.Instruction.FrcCall(req)
    req.program_name = "OTHER"
    assert v._0.program_name == "MAIN"
    got = v._0
    got.program_name = "THIRD"
    assert v._0.program_name == "MAIN"
    packet = req.into_send_packet()
    req.program_name = "FOURTH"
    assert rmi.FrcCall.from_send_packet(packet).program_name == "OTHER"


def test_union_classes():
    for union in (rmi.Instruction, rmi.InstructionResponse):
        with pytest.raises(TypeError):
            union()
    match rmi.Instruction.FrcLinearMotion(build(rmi.FrcLinearMotion, CARTESIAN + SPEED)):
        case rmi.Instruction.FrcLinearMotion(rmi.FrcLinearMotion() as inner):
            assert inner.speed == 100
        case _:
            pytest.fail("no match")
