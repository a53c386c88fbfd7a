"""The 21 FRC commands as Python classes: constructors, attributes with their
widths and errors, text forms, packet methods, the response classes, and the
Command and CommandResponse unions.

Wire texts and the reading of every reply are tested natively
(tests/native/rmi_commands_test.cpp): responses reach Python only from a
driver's handles."""

import inspect

import pytest

import tarvik._tarvik_core as core

rmi = core.rmi
ON, OFF = rmi.OnOff.ON, rmi.OnOff.OFF
OVERFLOW = "^out of range integral type conversion attempted$"

# The request classes in the order of Command's variants.
COMMANDS = """FrcInitialize FrcAbort FrcPause FrcReadError FrcContinue FrcSetUFrameUTool FrcReadPositionRegister
FrcWritePositionRegister FrcSetOverRide FrcGetStatus FrcGetUFrameUTool FrcWriteUToolData FrcReadUFrameData
FrcWriteUFrameData FrcReadUToolData FrcReset FrcReadDIN FrcWriteDOUT FrcReadCartesianPosition FrcReadJointAngles
FrcReadTCPSpeed""".split()

# CommandResponse's own order.
RESPONSES = """FrcInitialize FrcAbort FrcPause FrcContinue FrcReadError FrcSetUFrameUTool FrcGetUFrameUTool FrcGetStatus
FrcReadUFrameData FrcWriteUFrameData FrcReadUToolData FrcWriteUToolData FrcReadDIN FrcReadCartesianPosition
FrcWriteDOUT FrcReadJointAngles FrcSetOverRide FrcReadPositionRegister FrcWritePositionRegister FrcReset
FrcReadTCPSpeed""".split()


def frc(name):
    """FrcReadDIN -> FRC_ReadDIN"""
    return "FRC_" + name[3:]


def config():
    return rmi.Configuration(u_tool_number=1, u_frame_number=2, front=1, up=1, turn4=-1, turn6=1)


def position():
    return rmi.Position(0.1, 2, -3.5, 180, -90, 0, ext3=1e15)


def frame():
    return rmi.FrameData(10, 20.5, -30, 0, 90, 180)


def pretty(*entries, indent=""):
    """A JSON object as the text form lays it out (entries given as text)."""
    inner = indent + "  "
    return "{\n" + ",\n".join(inner + e for e in entries) + "\n" + indent + "}"


CONFIG_TEXT = pretty('"UToolNumber": 1', '"UFrameNumber": 2', '"Front": 1', '"Up": 1', '"Left": 0', '"Flip": 0',
                     '"Turn4": -1', '"Turn5": 0', '"Turn6": 1', indent="  ")
POSITION_TEXT = pretty('"X": 0.1', '"Y": 2.0', '"Z": -3.5', '"W": 180.0', '"P": -90.0', '"R": 0.0', '"Ext1": 0.0',
                       '"Ext2": 0.0', '"Ext3": 1e+15', indent="  ")
FRAME_TEXT = pretty('"X": 10.0', '"Y": 20.5', '"Z": -30.0', '"W": 0.0', '"P": 90.0', '"R": 180.0', indent="  ")


def cmd(name, *entries):
    return pretty(f'"Command": "{frc(name)}"', *entries)


# class, text signature, a request built with every parameter, its text form
REQUESTS = [
    ("FrcInitialize", "(group_mask=None, application=None, equipment=None, rtsa=False, palletizing_mode=None)",
     lambda: rmi.FrcInitialize(1, rmi.ApplicationType.Handling, 1, True, rmi.PalletizingMode.ZERODN),
     cmd("FrcInitialize", '"GroupMask": 1', '"Application": "Handling"', '"Equipment": 1', '"RTSA": "ON"',
         '"PLTZMODE": "ZERODN"')),
    ("FrcAbort", "()", rmi.FrcAbort, cmd("FrcAbort")),
    ("FrcPause", "()", rmi.FrcPause, cmd("FrcPause")),
    ("FrcReadError", "(count=None)", lambda: rmi.FrcReadError(5), cmd("FrcReadError", '"Count": 5')),
    ("FrcContinue", "()", rmi.FrcContinue, cmd("FrcContinue")),
    ("FrcSetUFrameUTool", "(u_tool_number, u_frame_number, group=None)", lambda: rmi.FrcSetUFrameUTool(1, 2, 1),
     cmd("FrcSetUFrameUTool", '"UFrameNumber": 2', '"UToolNumber": 1', '"Group": 1')),
    ("FrcReadPositionRegister", "(register_number, group=None)", lambda: rmi.FrcReadPositionRegister(65535, 2),
     cmd("FrcReadPositionRegister", '"RegisterNumber": 65535', '"Group": 2')),
    ("FrcWritePositionRegister", "(register_number, configuration, position, group=None)",
     lambda: rmi.FrcWritePositionRegister(7, config(), position(), 1),
     cmd("FrcWritePositionRegister", '"RegisterNumber": 7', '"Configuration": ' + CONFIG_TEXT,
         '"Position": ' + POSITION_TEXT, '"Group": 1')),
    ("FrcSetOverRide", "(value)", lambda: rmi.FrcSetOverRide(200), cmd("FrcSetOverRide", '"Value": 200')),
    ("FrcGetStatus", "()", rmi.FrcGetStatus, cmd("FrcGetStatus")),
    ("FrcGetUFrameUTool", "(group=None)", lambda: rmi.FrcGetUFrameUTool(255),
     cmd("FrcGetUFrameUTool", '"Group": 255')),
    ("FrcWriteUToolData", "(tool_number, frame, group=None)", lambda: rmi.FrcWriteUToolData(-128, frame(), 1),
     cmd("FrcWriteUToolData", '"ToolNumber": -128', '"Frame": ' + FRAME_TEXT, '"Group": 1')),
    ("FrcReadUFrameData", "(frame_number, group=None)", lambda: rmi.FrcReadUFrameData(127, 0),
     cmd("FrcReadUFrameData", '"FrameNumber": 127', '"Group": 0')),
    ("FrcWriteUFrameData", "(frame_number, frame, group=None)", lambda: rmi.FrcWriteUFrameData(3, frame(), 2),
     cmd("FrcWriteUFrameData", '"FrameNumber": 3', '"Frame": ' + FRAME_TEXT, '"Group": 2')),
    ("FrcReadUToolData", "(frame_number, group=None)", lambda: rmi.FrcReadUToolData(-1, 1),
     cmd("FrcReadUToolData", '"ToolNumber": -1', '"Group": 1')),
    ("FrcReset", "()", rmi.FrcReset, cmd("FrcReset")),
    ("FrcReadDIN", "(port_number)", lambda: rmi.FrcReadDIN(81), cmd("FrcReadDIN", '"PortNumber": 81')),
    ("FrcWriteDOUT", "(port_num, port_val)", lambda: rmi.FrcWriteDOUT(1, OFF),
     cmd("FrcWriteDOUT", '"PortNumber": 1', '"PortValue": "OFF"')),
    ("FrcReadCartesianPosition", "(group=None)", lambda: rmi.FrcReadCartesianPosition(1),
     cmd("FrcReadCartesianPosition", '"Group": 1')),
    ("FrcReadJointAngles", "(group=None)", lambda: rmi.FrcReadJointAngles(0),
     cmd("FrcReadJointAngles", '"Group": 0')),
    ("FrcReadTCPSpeed", "()", rmi.FrcReadTCPSpeed, cmd("FrcReadTCPSpeed")),
]

# The least a constructor needs, for the classes with required parameters.
REQUIRED = {
    "FrcSetUFrameUTool": lambda: rmi.FrcSetUFrameUTool(3, 5),
    "FrcReadPositionRegister": lambda: rmi.FrcReadPositionRegister(1),
    "FrcWritePositionRegister": lambda: rmi.FrcWritePositionRegister(1, config(), position()),
    "FrcSetOverRide": lambda: rmi.FrcSetOverRide(0),
    "FrcWriteUToolData": lambda: rmi.FrcWriteUToolData(1, frame()),
    "FrcReadUFrameData": lambda: rmi.FrcReadUFrameData(1),
    "FrcWriteUFrameData": lambda: rmi.FrcWriteUFrameData(1, frame()),
    "FrcReadUToolData": lambda: rmi.FrcReadUToolData(1),
    "FrcReadDIN": lambda: rmi.FrcReadDIN(1),
    "FrcWriteDOUT": lambda: rmi.FrcWriteDOUT(1, ON),
}


def least(name):
    return REQUIRED.get(name, getattr(rmi, name))()


KEYWORD_ATTRS = {"configuration": "congifuration", "port_num": "port_number", "port_val": "port_value"}


def as_keywords(req):
    """The constructor keywords that rebuild `req`."""
    return {p: getattr(req, KEYWORD_ATTRS.get(p, p)) for p in inspect.signature(type(req)).parameters}


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def test_every_command_is_covered():
    assert [r[0] for r in REQUESTS] == COMMANDS
    assert sorted(COMMANDS) == sorted(RESPONSES)


@pytest.mark.parametrize("name, signature, make, text", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_request_class(name, signature, make, text):
    cls = getattr(rmi, name)
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    assert not cls.__doc__ and cls.__module__ == "builtins" and cls.__qualname__ == name
    req = make()
    assert type(req) is cls and str(req) == text
    # The same request built with keywords only.
    assert str(cls(**as_keywords(req))) == text
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        req.not_a_field = 1


@pytest.mark.parametrize("name", COMMANDS)
def test_defaults_leave_optional_keys_out(name):
    req = least(name)
    params = inspect.signature(type(req)).parameters
    for p in params.values():
        if p.default is not inspect.Parameter.empty:
            assert getattr(req, p.name) is {"None": None, "False": False}[repr(p.default)]
    text = str(req)
    assert "Group" not in text and "Count" not in text and "RTSA" not in text
    assert text.startswith('{\n  "Command": "' + frc(name) + '"')


# Every integer attribute: class, attribute, constructor keyword, range, optional.
INTEGERS = [
    ("FrcInitialize", "group_mask", "group_mask", 0, 255, True),
    ("FrcInitialize", "equipment", "equipment", 0, 255, True),
    ("FrcReadError", "count", "count", 0, 255, True),
    ("FrcSetUFrameUTool", "u_tool_number", "u_tool_number", 0, 255, False),
    ("FrcSetUFrameUTool", "u_frame_number", "u_frame_number", 0, 255, False),
    ("FrcSetUFrameUTool", "group", "group", 0, 255, True),
    ("FrcReadPositionRegister", "register_number", "register_number", 0, 65535, False),
    ("FrcReadPositionRegister", "group", "group", 0, 255, True),
    ("FrcWritePositionRegister", "register_number", "register_number", 0, 65535, False),
    ("FrcWritePositionRegister", "group", "group", 0, 255, True),
    ("FrcSetOverRide", "value", "value", 0, 255, False),
    ("FrcGetUFrameUTool", "group", "group", 0, 255, True),
    ("FrcWriteUToolData", "tool_number", "tool_number", -128, 127, False),
    ("FrcWriteUToolData", "group", "group", 0, 255, True),
    ("FrcReadUFrameData", "frame_number", "frame_number", -128, 127, False),
    ("FrcReadUFrameData", "group", "group", 0, 255, True),
    ("FrcWriteUFrameData", "frame_number", "frame_number", -128, 127, False),
    ("FrcWriteUFrameData", "group", "group", 0, 255, True),
    ("FrcReadUToolData", "frame_number", "frame_number", -128, 127, False),
    ("FrcReadUToolData", "group", "group", 0, 255, True),
    ("FrcReadDIN", "port_number", "port_number", 0, 65535, False),
    ("FrcWriteDOUT", "port_number", "port_num", 0, 65535, False),
    ("FrcReadCartesianPosition", "group", "group", 0, 255, True),
    ("FrcReadJointAngles", "group", "group", 0, 255, True),
]


@pytest.mark.parametrize("name, attr, keyword, lo, hi, optional", INTEGERS,
                         ids=[f"{n}.{a}" for n, a, *_ in INTEGERS])
def test_integer_attributes(name, attr, keyword, lo, hi, optional):
    req = least(name)
    cls = type(req)
    for good in (lo, hi):
        setattr(req, attr, good)
        assert getattr(req, attr) == good
    setattr(req, attr, True)
    assert getattr(req, attr) == 1 and type(getattr(req, attr)) is int
    setattr(req, attr, 7)
    for bad in (lo - 1, hi + 1):
        with pytest.raises(OverflowError, match=OVERFLOW):
            setattr(req, attr, bad)
    with pytest.raises(OverflowError):
        setattr(req, attr, 2 ** 64)
    for bad in ("7", 7.0):
        with pytest.raises(TypeError, match=f"^argument '{attr}': "):
            setattr(req, attr, bad)
    if optional:
        setattr(req, attr, None)
        assert getattr(req, attr) is None
    else:
        with pytest.raises(TypeError, match=f"^argument '{attr}': "):
            setattr(req, attr, None)
        assert getattr(req, attr) == 7  # a failed write changes nothing
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(req, attr)
    # The constructor checks with the keyword's name.
    base = as_keywords(least(name))
    for bad, error, text in [(hi + 1, OverflowError, OVERFLOW), (lo - 1, OverflowError, OVERFLOW),
                             ("1", TypeError, f"^argument '{keyword}': ")]:
        with pytest.raises(error, match=text):
            cls(**{**base, keyword: bad})
    assert getattr(cls(**{**base, keyword: hi}), attr) == hi


# Enum and record attributes: class, attribute, keyword, a value of the kind, the class name the errors give.
MEMBERS = [
    ("FrcInitialize", "application", "application", rmi.ApplicationType.Spot, "ApplicationType", True),
    ("FrcInitialize", "palletizing_mode", "palletizing_mode", rmi.PalletizingMode.MSPIDN, "PalletizingMode", True),
    ("FrcWritePositionRegister", "congifuration", "configuration", config(), "Configuration", False),
    ("FrcWritePositionRegister", "position", "position", position(), "Position", False),
    ("FrcWriteUToolData", "frame", "frame", frame(), "FrameData", False),
    ("FrcWriteUFrameData", "frame", "frame", frame(), "FrameData", False),
    ("FrcWriteDOUT", "port_value", "port_val", OFF, "OnOff", False),
]


@pytest.mark.parametrize("name, attr, keyword, value, kind, optional", MEMBERS,
                         ids=[f"{n}.{a}" for n, a, *_ in MEMBERS])
def test_enum_and_record_attributes(name, attr, keyword, value, kind, optional):
    req = least(name)
    cls = type(req)
    before = str(req)
    for bad in (1, rmi.Position() if kind != "Position" else rmi.FrameData(), rmi.FrcAbort()):
        with pytest.raises(TypeError, match=f"^argument '{attr}': .* is not an instance of '{kind}'$"):
            setattr(req, attr, bad)
    if not optional:
        with pytest.raises(TypeError, match=f"^argument '{attr}': 'None' is not an instance of '{kind}'$"):
            setattr(req, attr, None)
    assert str(req) == before
    setattr(req, attr, value)
    got = getattr(req, attr)
    assert type(got) is type(value)
    if hasattr(value, "__int__"):
        assert got is value  # enum members are single objects
    else:
        assert got is not value and got is not getattr(req, attr)
        # A copy goes in and a copy comes out.
        text = str(req)
        first = "x" if kind in ("FrameData", "Position") else "turn6"
        setattr(got, first, 99)
        setattr(value, first, 98)
        assert str(req) == text
    if optional:
        setattr(req, attr, None)
        assert getattr(req, attr) is None
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(req, attr)
    args = as_keywords(least(name))
    with pytest.raises(TypeError, match=f"^argument '{keyword}': 'int' object is not an instance of '{kind}'$"):
        cls(**{**args, keyword: 3})


def test_rtsa_takes_only_bools():
    req = rmi.FrcInitialize(rtsa=True)
    assert req.rtsa is True and str(req) == cmd("FrcInitialize", '"RTSA": "ON"')
    req.rtsa = False
    assert req.rtsa is False and str(req) == cmd("FrcInitialize")
    for bad in (1, 0, None, "ON"):
        with pytest.raises(TypeError, match="^argument 'rtsa': "):
            rmi.FrcInitialize(rtsa=bad)
        with pytest.raises(TypeError, match="^argument 'on': "):
            req.rtsa = bad
    assert req.rtsa is False
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del req.rtsa


def test_set_uframe_utool_takes_the_tool_first():
    req = rmi.FrcSetUFrameUTool(u_tool_number=3, u_frame_number=5)
    assert (req.u_tool_number, req.u_frame_number, req.group) == (3, 5, None)
    assert str(req) == cmd("FrcSetUFrameUTool", '"UFrameNumber": 5', '"UToolNumber": 3')
    assert str(rmi.FrcSetUFrameUTool(3, 5)) == str(req)
    assert properties(rmi.FrcSetUFrameUTool) == ["u_frame_number", "u_tool_number", "group"]


def test_write_position_register_keeps_its_spelling():
    c, p = config(), position()
    req = rmi.FrcWritePositionRegister(register_number=1, configuration=c, position=p)
    assert req.congifuration.turn4 == -1 and req.congifuration is not c
    with pytest.raises(AttributeError):
        req.configuration
    with pytest.raises(AttributeError):
        req.configuration = c
    with pytest.raises(TypeError, match="unexpected keyword argument 'congifuration'"):
        rmi.FrcWritePositionRegister(1, congifuration=c, position=p)
    with pytest.raises(OverflowError, match=OVERFLOW):
        rmi.FrcWritePositionRegister(-1, c, p)
    # Later changes to the arguments stay out of the request.
    c.turn4 = 1
    p.x = 5
    assert req.congifuration.turn4 == -1 and req.position.x == pytest.approx(0.1)
    assert properties(rmi.FrcWritePositionRegister) == ["register_number", "congifuration", "position", "group"]


def test_write_dout_keywords_differ_from_attributes():
    req = rmi.FrcWriteDOUT(port_num=1, port_val=OFF)
    assert (req.port_number, req.port_value) == (1, OFF)
    assert str(req) == cmd("FrcWriteDOUT", '"PortNumber": 1', '"PortValue": "OFF"')
    with pytest.raises(TypeError):
        rmi.FrcWriteDOUT(port_number=1, port_value=ON)


@pytest.mark.parametrize("call, text", [
    (lambda: rmi.FrcAbort(1), r"^FrcAbort.__new__\(\) takes 0 positional arguments but 1 was given$"),
    (lambda: rmi.FrcSetOverRide(), r"^FrcSetOverRide.__new__\(\) missing 1 required positional argument: 'value'$"),
    (lambda: rmi.FrcWritePositionRegister(1),
     r"^FrcWritePositionRegister.__new__\(\) missing 2 required positional arguments: 'configuration' and "
     r"'position'$"),
    (lambda: rmi.FrcReadDIN(1, 2), r"^FrcReadDIN.__new__\(\) takes 1 positional arguments but 2 were given$"),
    (lambda: rmi.FrcReadError(1, 2),
     r"^FrcReadError.__new__\(\) takes from 0 to 1 positional arguments but 2 were given$"),
    (lambda: rmi.FrcReadDIN(1, port_number=2),
     r"^FrcReadDIN.__new__\(\) got multiple values for argument 'port_number'$"),
    (lambda: rmi.FrcReadJointAngles(groups=1),
     r"^FrcReadJointAngles.__new__\(\) got an unexpected keyword argument 'groups'$"),
])
def test_constructor_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_arguments_are_converted_in_order():
    # The first failing argument raises.
    with pytest.raises(OverflowError):
        rmi.FrcWriteUToolData(128, None)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        rmi.FrcWriteUToolData(1, None, group=256)
    with pytest.raises(TypeError, match="^argument 'application': "):
        rmi.FrcInitialize(application=1, palletizing_mode=2)


@pytest.mark.parametrize("name", COMMANDS)
def test_packet_methods(name):
    cls = getattr(rmi, name)
    req = least(name)
    text = str(req)
    packet = req.into_send_packet()
    variant = getattr(rmi.Command, name)
    assert type(packet) is rmi.SendPacket.Command and type(packet._0) is variant
    assert packet._0.packet_name == frc(name)
    back = cls.from_send_packet(packet)
    assert type(back) is cls and back is not req and str(back) == text
    assert cls.from_send_packet(packet=packet) is not back
    response = getattr(rmi, name + "Response")
    assert cls.counterpart_typeinfo() is response is req.counterpart_typeinfo()
    assert response.counterpart_typeinfo() is cls
    other = "FrcReadDIN" if name != "FrcReadDIN" else "FrcWriteDOUT"
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        getattr(rmi, other).from_send_packet(packet)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        cls.from_send_packet(rmi.FrcConnect().into_send_packet())
    with pytest.raises(TypeError, match=f"^argument 'packet': 'FrcAbort' object is not an instance of 'SendPacket'$"):
        cls.from_send_packet(rmi.FrcAbort())


def test_packets_hold_copies():
    req = rmi.FrcReadDIN(7)
    packet = req.into_send_packet()
    req.port_number = 8
    assert rmi.FrcReadDIN.from_send_packet(packet).port_number == 7
    assert rmi.FrcReadDIN.from_send_packet(rmi.FrcReadDIN(7).into_send_packet()).port_number == 7
    assert rmi.FrcInitialize().counterpart_typeinfo() is rmi.FrcInitializeResponse


# Response attributes in declaration order.
RESPONSE_FIELDS = {
    "FrcInitialize": ["error_id", "group_mask"],
    "FrcAbort": ["error_id"],
    "FrcPause": ["error_id"],
    "FrcContinue": ["error_id"],
    "FrcReadError": ["error", "count", "error_data", "error_data2", "error_data3", "error_data4", "error_data5"],
    "FrcSetUFrameUTool": ["error_id", "group"],
    "FrcGetUFrameUTool": ["u_frame_number", "u_tool_number", "error_id", "group"],
    "FrcGetStatus": ["error_id", "servo_ready", "tp_mode", "rmi_motion_status", "program_status", "single_step_mode",
                     "number_utool", "number_uframe"],
    "FrcReadUFrameData": ["error_id", "u_frame_number", "frame", "group"],
    "FrcWriteUFrameData": ["error_id", "group"],
    "FrcReadUToolData": ["error_id", "utool_number", "frame", "group"],
    "FrcWriteUToolData": ["error_id", "group"],
    "FrcReadDIN": ["error_id", "port_number", "port_value"],
    "FrcReadCartesianPosition": ["error_id", "time_tag", "config", "pos", "group"],
    "FrcWriteDOUT": ["error_id"],
    "FrcReadJointAngles": ["error_id", "time_tag", "joint_angles", "group"],
    "FrcSetOverRide": ["error_id"],
    "FrcReadPositionRegister": ["error_id", "register_number", "config", "position", "group"],
    "FrcWritePositionRegister": ["error_id"],
    "FrcReset": ["error_id"],
    "FrcReadTCPSpeed": ["error_id", "time_tag", "speed"],
}


@pytest.mark.parametrize("name", RESPONSES)
def test_response_class(name):
    cls = getattr(rmi, name + "Response")
    assert properties(cls) == RESPONSE_FIELDS[name]
    assert all(vars(cls)[p].fset is not None and not vars(cls)[p].__doc__ for p in properties(cls))
    assert cls.__module__ == "builtins" and cls.__qualname__ == name + "Response" and not cls.__doc__
    assert getattr(cls, "__text_signature__", None) is None
    for args, kwargs in [((), {}), ((0,), {}), ((), {"error_id": 0})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    methods = {"into_response_packet": "($self)", "from_response_packet": "(packet)", "counterpart_typeinfo": "()"}
    if name == "FrcReadJointAngles":
        methods["joints"] = "($self, format, template)"
    assert {k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")} == set(methods)
    for method, signature in methods.items():
        assert getattr(cls, method).__text_signature__ == signature and not getattr(cls, method).__doc__
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        cls.from_response_packet(rmi.ResponsePacket.Communication(
            rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse())))
    with pytest.raises(TypeError, match="^argument 'packet': 'FrcAbort' object is not an instance of "
                                        "'ResponsePacket'$"):
        cls.from_response_packet(rmi.FrcAbort())


# ---------------------------------------------------------------- unions

def variants(base):
    return [k for k, v in vars(base).items() if isinstance(v, type) and issubclass(v, base)]


@pytest.mark.parametrize("base, order, payload", [
    (rmi.Command, COMMANDS, ""), (rmi.CommandResponse, RESPONSES, "Response"),
])
def test_union_classes(base, order, payload):
    assert variants(base) == order
    assert [k for k, v in vars(base).items() if isinstance(v, property)] == (
        ["packet_name"] if base is rmi.Command else ["packet_name", "error_id"])
    with pytest.raises(TypeError):
        base()
    for name in order:
        cls = getattr(base, name)
        assert cls is not getattr(rmi, name)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, f"{base.__name__}.{name}", "builtins")
        assert cls.__text_signature__ == "(_0)" and cls.__match_args__ == ("_0",)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) missing 1 required positional argument: '_0'$"):
            cls()
        with pytest.raises(TypeError, match=f"^argument '_0': 'None' is not an instance of '{name}{payload}'$"):
            cls(None)
        # A payload of another command, or of the other family, is refused.
        other = "FrcAbort" if name != "FrcAbort" else "FrcPause"
        with pytest.raises(TypeError, match=f"^argument '_0': '{other}' object is not an instance of "
                                            f"'{name}{payload}'$"):
            cls(least(other))


@pytest.mark.parametrize("name", COMMANDS)
def test_command_variant_objects(name):
    req = least(name)
    variant = getattr(rmi.Command, name)(_0=req)
    assert isinstance(variant, rmi.Command) and type(variant) is variant.__class__ is getattr(rmi.Command, name)
    assert variant.packet_name == frc(name)
    assert len(variant) == 1 and bool(variant)
    first, second = variant._0, variant[0]
    assert type(first) is type(second) is type(req)
    assert first is not second and first is not req and str(first) == str(second) == str(req)
    assert [str(x) for x in variant] == [str(req)]
    (only,) = variant
    assert type(only) is type(req)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        variant[1]
    with pytest.raises(OverflowError):
        variant[-1]
    with pytest.raises(TypeError, match="argument 'idx'"):
        variant["0"]
    for attr in ("_0", "packet_name", "other"):
        with pytest.raises(AttributeError):
            setattr(variant, attr, req)
    match variant:
        case rmi.Command.FrcReset(_) if name != "FrcReset":
            pytest.fail("matched another variant")
        case rmi.Command.FrcAbort(_) if name != "FrcAbort":
            pytest.fail("matched another variant")
        case rmi.Command(_0=inner):
            assert type(inner) is type(req)
    packet = rmi.SendPacket.Command(variant)
    assert type(packet._0) is type(variant) and str(packet._0._0) == str(req)


def test_command_variants_hold_copies():
    req = rmi.FrcReadDIN(5)
    variant = rmi.Command.FrcReadDIN(req)
    req.port_number = 7
    assert variant._0.port_number == 5
    got = variant._0
    got.port_number = 9
    assert variant._0.port_number == 5
    w = rmi.FrcWritePositionRegister(1, config(), position())
    variant = rmi.Command.FrcWritePositionRegister(w)
    w.position = rmi.Position()
    inner = variant._0.position
    inner.x = 42
    assert variant._0.position.x == pytest.approx(0.1)
    match rmi.Command.FrcGetStatus(rmi.FrcGetStatus()):
        case rmi.Command.FrcGetStatus(status):
            assert type(status) is rmi.FrcGetStatus
        case _:
            pytest.fail("no match")
    assert rmi.Command.FrcSetOverRide(rmi.FrcSetOverRide(50)).packet_name == "FRC_SetOverRide"

