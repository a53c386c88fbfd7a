"""The Python classes of the ASG values, records and enums."""
import inspect

import pytest

from tarvik._tarvik_core import hmi
from tests.fakes.snpx_asg import alarm_image, f32, position_image, program_image

AsgValue = hmi.AsgValue

ASG_CLASSES = ["AsgInterface", "AsgValue", "PositionData", "CartesianData", "JointData", "FrameData", "FlipState",
               "FrontBack", "LeftRight", "UpDown", "AlarmData", "AlarmSeverity", "AlarmSource", "TimeData",
               "ProgramStatus", "ProgramStatusKind", "ProgramState", "BoolIoSignal", "IntIoSignal"]


def test_classes_follow_hmi_handle_in_registration_order():
    names = list(hmi.__all__)
    at = names.index("HmiHandle") + 1
    assert names[at:at + len(ASG_CLASSES)] == ASG_CLASSES


@pytest.mark.parametrize("name", ASG_CLASSES)
def test_no_class_can_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(hmi, name)()


# ---- AsgValue ------------------------------------------------------------------
VARIANTS = ["Integer", "Short", "Byte", "Real", "Bool", "String", "Position", "Alarm", "Program"]


@pytest.mark.parametrize("name", VARIANTS)
def test_variant_classes(name):
    cls = getattr(AsgValue, name)
    assert issubclass(cls, AsgValue)
    assert cls.__name__ == name
    assert cls.__qualname__ == f"AsgValue.{name}"
    assert cls.__text_signature__ == "(_0)"
    assert cls.__match_args__ == ("_0",)


@pytest.mark.parametrize("make, want", [
    (lambda: AsgValue.Integer(-2**31), -2**31),
    (lambda: AsgValue.Integer(_0=5), 5),
    (lambda: AsgValue.Short(-32768), -32768),
    (lambda: AsgValue.Byte(127), 127),
    (lambda: AsgValue.Real(1), 1.0),
    (lambda: AsgValue.Real(0.1), f32(0.1)),
    (lambda: AsgValue.Bool(True), True),
    (lambda: AsgValue.String("héllo"), "héllo"),
])
def test_variant_payloads(make, want):
    v = make()
    assert v._0 == want and type(v._0) is type(want)
    assert v[0] == want
    assert len(v) == 1


@pytest.mark.parametrize("make, exc", [
    (lambda: AsgValue.Integer(2**31), OverflowError),
    (lambda: AsgValue.Short(40000), OverflowError),
    (lambda: AsgValue.Byte(-129), OverflowError),
    (lambda: AsgValue.Integer("1"), TypeError),
    (lambda: AsgValue.Integer(1.0), TypeError),
    (lambda: AsgValue.Real("x"), TypeError),
    (lambda: AsgValue.Bool(1), TypeError),
    (lambda: AsgValue.String(b"x"), TypeError),
    (lambda: AsgValue.Position(1), TypeError),
    (lambda: AsgValue.Integer(), TypeError),
    (lambda: AsgValue.Integer(1, 2), TypeError),
])
def test_variant_argument_errors(make, exc):
    with pytest.raises(exc):
        make()


def test_variant_indexing_and_match():
    v = AsgValue.Integer(5)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError):
        v[-1]
    with pytest.raises(AttributeError):
        v._0 = 6
    match v:
        case AsgValue.Integer(x):
            assert x == 5
        case _:
            pytest.fail("no match")


# ---- records from reads ----------------------------------------------------------
@pytest.fixture
def records(fake, driver):
    """One position, alarm and program status record as the converters give them."""
    fake.set_value("PR[1]", position_image(xyzwpr=(1.5, 2, 3, 4, 5, 6), config=(1, 1, 0, 1), turns=(-1, 0, 1),
                                           joints=tuple(range(1, 10)), uf=3, ut=4, reserved=(1, 2, 3)))
    fake.set_value("ALM[E1]", alarm_image(id=-1, number=7, severity=128, time=(2024, 1, 2, 3, 4, 5),
                                          msg="SRVO-001", cause_msg="", severity_msg="PAUSE.G"))
    fake.set_value("PRG[1]", program_image("MAIN", 12, 1, "PARENT"))
    kw = {"timeout_secs": 2.0}
    pos = driver.register_asg(hmi.PositionData, False, index=1, **kw).read(driver).wait_timeout(2)
    alarm = driver.register_asg(hmi.AlarmData, source=hmi.AlarmSource.History, line=1, **kw).read(driver)
    prog = driver.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default, **kw).read(driver)
    return pos, alarm.wait_timeout(2), prog.wait_timeout(2)


def test_position_record_text_and_fields(records):
    pos, _, _ = records
    assert type(pos) is hmi.PositionData
    assert str(pos) == (
        "PositionData { cartesian: CartesianData { x: 1.5, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0, "
        "flip: Flipped, lr: Left, ud: Down, fb: Front, turn4: -1, turn5: 0, turn6: 1, is_valid: true }, "
        "joint: JointData { j1: 1, j2: 2, j3: 3, j4: 4, j5: 5, j6: 6, j7: 7, j8: 8, j9: 9, is_valid: true }, "
        "frame: FrameData { uf: 3, ut: 4, reserved: [1, 2, 3] } }")
    assert pos.cartesian.flip is hmi.FlipState.Flipped
    assert pos.frame.reserved == [1, 2, 3]


def test_nested_parts_are_copies(records):
    pos, _, _ = records
    c = pos.cartesian
    c.x = 10
    assert pos.cartesian.x == 1.5
    pos.cartesian = c
    assert pos.cartesian.x == 10.0
    assert pos.cartesian is not pos.cartesian
    with pytest.raises(TypeError):
        pos.cartesian = pos.joint


@pytest.mark.parametrize("part, attr, value, exc", [
    ("cartesian", "turn5", 40000, OverflowError),
    ("cartesian", "turn5", 1.0, TypeError),
    ("cartesian", "is_valid", 1, TypeError),
    ("cartesian", "x", "a", TypeError),
    ("cartesian", "flip", hmi.LeftRight.Left, TypeError),
    ("cartesian", "flip", 1, TypeError),
    ("frame", "uf", -40000, OverflowError),
    ("frame", "reserved", (1, 2, 70000), OverflowError),
    ("frame", "reserved", (1, 2, -1), OverflowError),
])
def test_record_assignment_errors_leave_the_part_unchanged(records, part, attr, value, exc):
    p = getattr(records[0], part)
    before = str(p)
    with pytest.raises(exc):
        setattr(p, attr, value)
    assert str(p) == before


def test_record_assignments(records):
    pos = records[0]
    c, j, f = pos.cartesian, pos.joint, pos.frame
    c.x = 1
    assert c.x == 1.0 and type(c.x) is float
    c.y = 0.1
    assert c.y == f32(0.1)
    c.ud = hmi.UpDown.Up
    assert c.ud is hmi.UpDown.Up
    c.is_valid = False
    j.j9 = -2.5
    f.reserved = [7, 8, 65535]
    assert f.reserved == [7, 8, 65535]
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        f.reserved = (1, 2)
    with pytest.raises(AttributeError):
        del c.x
    assert "is_valid: false" in str(c) and "j9: -2.5" in str(j)


def test_alarm_record(records):
    _, a, _ = records
    assert (a.id, a.number, a.cause_id, a.cause_cnt) == (-1, 7, 0, 0)
    assert a.severity is getattr(hmi.AlarmSeverity, "None")
    assert a.msg == "SRVO-001" and a.cause_msg == "" and a.severity_msg == "PAUSE.G"
    assert a.time is not a.time
    assert str(a.time) == "TimeData { year: 2024, month: 1, day: 2, hour: 3, minute: 4, second: 5 }"
    assert str(a) == ("AlarmData { id: -1, number: 7, cause_id: 0, cause_cnt: 0, severity: None, time: TimeData "
                      "{ year: 2024, month: 1, day: 2, hour: 3, minute: 4, second: 5 }, msg: SRVO-001, "
                      "cause_msg: , severity_msg: PAUSE.G }")
    with pytest.raises(AttributeError):
        a.id = 1
    with pytest.raises(AttributeError):
        a.time.year = 1


def test_program_record(records):
    _, _, p = records
    assert (p.name, p.line_number, p.parent_name) == ("MAIN", 12, "PARENT")
    assert p.state is hmi.ProgramState.Paused
    assert str(p) == "ProgramStatus { name: MAIN, line_number: 12, state: Paused, parent_name: PARENT }"
    with pytest.raises(AttributeError):
        p.line_number = 1


def test_record_variants_copy_their_payload(records):
    pos, alarm, prog = records
    v = AsgValue.Position(pos)
    got = v._0
    got.cartesian = pos.cartesian  # change the copy only
    assert type(got) is hmi.PositionData and got is not v._0
    assert str(AsgValue.Alarm(alarm)._0) == str(alarm)
    assert str(AsgValue.Program(prog)[0]) == str(prog)
    with pytest.raises(TypeError):
        AsgValue.Alarm(prog)


# ---- enums ---------------------------------------------------------------------
ENUMS = {
    "FlipState": [("Unflipped", 0), ("Flipped", 1)],
    "LeftRight": [("Right", 0), ("Left", 1)],
    "UpDown": [("Down", 0), ("Up", 1)],
    "FrontBack": [("Back", 0), ("Front", 1)],
    "AlarmSeverity": [("None", 128), ("Warning", 0), ("PauseLocal", 2), ("PauseGlobal", 34), ("StopLocal", 6),
                      ("StopGlobal", 38), ("ServoAlarm", 54), ("AbortLocal", 11), ("AbortGlobal", 43),
                      ("ServoAlarm2", 58), ("SystemAlarm", 123)],
    "ProgramState": [("Aborted", 0), ("Paused", 1), ("Running", 2)],
    "AlarmSource": [("Active", 0), ("History", 1), ("PasswordLog", 2), ("Motion", 3), ("Application", 4),
                    ("System", 5)],
    "IntIoSignal": [("GroupInput", 0), ("GroupOutput", 1), ("AnalogInput", 2), ("AnalogOutput", 3)],
    "BoolIoSignal": [("DigitalInput", 0), ("DigitalOutput", 1), ("RobotInput", 2), ("RobotOutput", 3),
                     ("UopInput", 4), ("UopOutput", 5), ("SopInput", 6), ("SopOutput", 7), ("WeldInput", 8),
                     ("WeldOutput", 9), ("WireStickInput", 10), ("WireStickOutput", 11)],
    "ProgramStatusKind": [("Default", 0), ("MacroCaller", 1), ("KarelCaller", 2), ("MacroOrKarel", 3)],
}
MEMBERS = [(cls, name, value) for cls, members in ENUMS.items() for name, value in members]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_enum_members(cls, name, value):
    member = getattr(getattr(hmi, cls), name)
    assert member is getattr(getattr(hmi, cls), name)
    assert int(member) == value
    assert str(member) == name
    assert repr(member) == f"{cls}.{name}"


@pytest.mark.parametrize("cls", ENUMS)
def test_enum_members_in_declaration_order(cls):
    c = getattr(hmi, cls)
    declared = [k for k, v in vars(c).items() if isinstance(v, c)]
    assert declared == [name for name, _ in ENUMS[cls]]


DOCS = {
    "AlarmSource": "Source log from which to read alarms on the controller.",
    "IntIoSignal": "Integer (group/analog) I/O signal types available on a FANUC controller.",
    "BoolIoSignal": "Boolean I/O signal types available on a FANUC controller.",
    "ProgramStatusKind": "The kind of program task to query status for.",
}


@pytest.mark.parametrize("cls", ENUMS)
def test_enum_docstrings(cls):
    assert getattr(hmi, cls).__doc__ == DOCS.get(cls)


def test_enum_equality_is_identity():
    assert hmi.AlarmSource.Active == hmi.AlarmSource.Active
    assert hmi.AlarmSource.Active != 0
    assert hmi.AlarmSource.Active != hmi.ProgramStatusKind.Default
    assert inspect.isclass(hmi.IntIoSignal) and hmi.IntIoSignal.GroupInput is not None


@pytest.mark.parametrize("method, signature", [
    (hmi.AsgInterface.read, "($self, driver)"),
    (hmi.AsgInterface.write, "($self, driver, value)"),
    (hmi.HmiDriver.register_asg, "($self, *args, **kwargs)"),
    (hmi.HmiDriver.register_sysvar_asg, "($self, *args, **kwargs)"),
    (hmi.HmiDriver.register_asg_array, "($self, *args, **kwargs)"),
    (hmi.HmiDriver.register_sysvar_asg_array, "($self, *args, **kwargs)"),
])
def test_method_signatures(method, signature):
    assert method.__text_signature__ == signature


def test_registration_methods_in_driver_method_order():
    names = [n for n in vars(hmi.HmiDriver) if not n.startswith("_")]
    at = names.index("has_connection_errored") + 1
    assert names[at:at + 4] == ["register_asg", "register_sysvar_asg", "register_asg_array",
                                "register_sysvar_asg_array"]
