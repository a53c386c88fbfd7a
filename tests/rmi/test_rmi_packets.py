"""Packet classes: text forms, properties, the envelope and counterpart
methods, and the union classes with their variants."""

import pytest

import tarvik._tarvik_core as core

rmi = core.rmi


REQUESTS = [
    # class, args, str(), counterpart, envelope variant, family variant
    (rmi.FrcConnect, (), '{\n  "Communication": "FRC_Connect"\n}', rmi.FrcConnectResponse,
     rmi.SendPacket.Communication, rmi.Communication.FrcConnect),
    (rmi.FrcDisconnect, (), '{\n  "Communication": "FRC_Disconnect"\n}', rmi.FrcDisconnectResponse,
     rmi.SendPacket.Communication, rmi.Communication.FrcDisconnect),
    (rmi.FrcAbort, (), '{\n  "Command": "FRC_Abort"\n}', rmi.FrcAbortResponse,
     rmi.SendPacket.Command, rmi.Command.FrcAbort),
    (rmi.FrcGetStatus, (), '{\n  "Command": "FRC_GetStatus"\n}', rmi.FrcGetStatusResponse,
     rmi.SendPacket.Command, rmi.Command.FrcGetStatus),
    (rmi.FrcReset, (), '{\n  "Command": "FRC_Reset"\n}', rmi.FrcResetResponse,
     rmi.SendPacket.Command, rmi.Command.FrcReset),
    (rmi.FrcWaitTime, (1.5,), '{\n  "Instruction": "FRC_WaitTime",\n  "SequenceID": null,\n  "Time": 1.5\n}',
     rmi.FrcWaitTimeResponse, rmi.SendPacket.Instruction, rmi.Instruction.FrcWaitTime),
]


@pytest.mark.parametrize("cls, args, text, counterpart, envelope, variant", REQUESTS)
def test_request_classes(cls, args, text, counterpart, envelope, variant):
    req = cls(*args)
    assert str(req) == text
    packet = req.into_send_packet()
    assert type(packet) is envelope
    assert type(packet._0) is variant
    assert type(packet._0._0) is cls and str(packet._0._0) == text
    again = cls.from_send_packet(packet=packet)
    assert type(again) is cls and again is not req and str(again) == text
    assert cls.counterpart_typeinfo() is counterpart is req.counterpart_typeinfo()
    for other, *_ in REQUESTS:
        if other is not cls:
            with pytest.raises(ValueError, match="^Packet type mismatch$"):
                other.from_send_packet(packet)
    with pytest.raises(TypeError, match=f"^argument 'packet': '{cls.__name__}' object is not an instance of "
                                        "'SendPacket'$"):
        cls.from_send_packet(req)
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.from_send_packet\(\) missing 1 required positional "
                                        "argument: 'packet'$"):
        cls.from_send_packet()
    assert cls.into_send_packet.__text_signature__ == "($self)"
    assert cls.from_send_packet.__text_signature__ == "(packet)"
    assert cls.counterpart_typeinfo.__text_signature__ == "()"


def test_requests_are_copied_into_packets():
    req = rmi.FrcWaitTime(1.5)
    packet = req.into_send_packet()
    req.time = 0.1
    assert req.time == 0.10000000149011612
    assert '"Time": 0.1\n' in str(req)
    assert packet._0._0.time == 1.5
    variant = rmi.Instruction.FrcWaitTime(req)
    req.time = 3
    assert variant._0.time == pytest.approx(0.1)
    first = variant._0
    first.time = 9
    assert variant._0.time == pytest.approx(0.1) and variant._0 is not variant._0


# FRC_Terminate is the one reply Python can build; every other comes from a
# handle, so its values are tested with the driver.
TERMINATE = rmi.FrcTerminateResponse()


def test_notices():
    assert str(TERMINATE) == '{\n  "Communication": "FRC_Terminate"\n}'
    for attr in ("counterpart_typeinfo", "into_response_packet", "from_response_packet"):
        assert not hasattr(rmi.FrcTerminateResponse, attr)
        assert not hasattr(rmi.FrcSystemFaultResponse, attr)
    variant = rmi.CommunicationResponse.FrcTerminate(TERMINATE)
    assert (variant.packet_name, variant.error_id) == ("FRC_Terminate", 0)
    assert type(variant[0]) is rmi.FrcTerminateResponse
    packet = rmi.ResponsePacket.Communication(variant)
    assert type(packet._0) is rmi.CommunicationResponse.FrcTerminate
    with pytest.raises(TypeError):
        rmi.FrcTerminateResponse(1)


@pytest.mark.parametrize("variant_cls, wrong", [
    (rmi.Command.FrcAbort, rmi.FrcGetStatus()),
    (rmi.Command.FrcAbort, rmi.FrcWaitTime(1)),
    (rmi.Instruction.FrcWaitTime, rmi.FrcAbort()),
    (rmi.Communication.FrcConnect, rmi.FrcDisconnect()),
    (rmi.CommunicationResponse.FrcTerminate, rmi.FrcConnect()),
    (rmi.SendPacket.Command, rmi.Instruction.FrcWaitTime(rmi.FrcWaitTime(1))),
    (rmi.SendPacket.Command, rmi.FrcAbort()),
    (rmi.ResponsePacket.Communication, rmi.Communication.FrcConnect(rmi.FrcConnect())),
])
def test_variant_constructors_take_only_their_payload(variant_cls, wrong):
    with pytest.raises(TypeError, match=f"^argument '_0': '{type(wrong).__name__}' object is not an instance of "):
        variant_cls(wrong)
    with pytest.raises(TypeError, match="^argument '_0': 'None' is not an instance of "):
        variant_cls(None)
    with pytest.raises(TypeError, match=rf"^{variant_cls.__name__}.__new__\(\) missing 1 required positional "
                                        "argument: '_0'$"):
        variant_cls()


def test_variant_objects_behave_like_one_tuples():
    v = rmi.Command.FrcGetStatus(_0=rmi.FrcGetStatus())
    assert len(v) == 1 and isinstance(v, rmi.Command) and v.packet_name == "FRC_GetStatus"
    assert type(v[0]) is rmi.FrcGetStatus and v[0] is not v[0]
    assert [type(x) for x in v] == [rmi.FrcGetStatus]
    (only,) = v
    assert type(only) is rmi.FrcGetStatus
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError):
        v[-1]
    with pytest.raises(TypeError, match="argument 'idx'"):
        v["0"]
    with pytest.raises(AttributeError):
        v._0 = rmi.FrcGetStatus()
    with pytest.raises(AttributeError):
        v.packet_name = "x"
    match v:
        case rmi.Command.FrcReset(_):
            pytest.fail("matched another variant")
        case rmi.Command.FrcGetStatus(inner):
            assert type(inner) is rmi.FrcGetStatus
    packet = rmi.SendPacket.Command(v)
    assert packet._0 is not packet._0 and type(packet._0) is rmi.Command.FrcGetStatus
    match packet:
        case rmi.SendPacket.Command(rmi.Command.FrcGetStatus(_)):
            pass
        case _:
            pytest.fail("no match")


def test_send_packet_variants_of_each_family():
    for req, family in [(rmi.FrcConnect(), rmi.SendPacket.Communication),
                        (rmi.FrcAbort(), rmi.SendPacket.Command),
                        (rmi.FrcWaitTime(2), rmi.SendPacket.Instruction)]:
        packet = req.into_send_packet()
        assert type(packet) is family and isinstance(packet, rmi.SendPacket)
        assert packet._0.packet_name == {"FrcConnect": "FRC_Connect", "FrcAbort": "FRC_Abort",
                                         "FrcWaitTime": "FRC_WaitTime"}[type(req).__name__]


def test_instruction_attributes():
    w = rmi.FrcWaitTime(True)
    assert w.time == 1.0
    w.time = 1e40
    assert w.time == float("inf") and '"Time": null' in str(w)
    for bad, error in [("a", TypeError), (None, TypeError)]:
        with pytest.raises(error, match="^argument 'time': "):
            w.time = bad
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del w.time
    assert not hasattr(w, "sequence_id")


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


# Responses reach Python only from handles (no constructor); what their class
# carries is checked here, their values with the driver.
@pytest.mark.parametrize("cls, props, writable", [
    (rmi.FrcConnectResponse, ["error_id", "port_number", "major_version", "minor_version"], False),
    (rmi.FrcDisconnectResponse, ["error_id"], False),
    (rmi.FrcSystemFaultResponse, ["sequence_id"], False),
    (rmi.FrcAbortResponse, ["error_id"], True),
    (rmi.FrcResetResponse, ["error_id"], True),
    (rmi.FrcGetStatusResponse, ["error_id", "servo_ready", "tp_mode", "rmi_motion_status", "program_status",
                                "single_step_mode", "number_utool", "number_uframe"], True),
    (rmi.FrcWaitTimeResponse, ["error_id", "sequence_id"], True),
])
def test_response_classes(cls, props, writable):
    assert properties(cls) == props
    assert all((vars(cls)[p].fset is not None) == writable for p in props)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(error_id=0)
    if cls is not rmi.FrcSystemFaultResponse:
        request = getattr(rmi, cls.__name__[:-len("Response")])
        assert cls.counterpart_typeinfo() is request and request.counterpart_typeinfo() is cls
        assert cls.into_response_packet.__text_signature__ == "($self)"
        assert cls.from_response_packet.__text_signature__ == "(packet)"
        with pytest.raises(TypeError, match=r"^argument 'packet': '\w+' object is not an instance of "
                                            "'ResponsePacket'$"):
            cls.from_response_packet(rmi.FrcAbort().into_send_packet())


@pytest.mark.parametrize("cls, props", [
    (rmi.FrcWaitTime, ["time"]), (rmi.FrcAbort, []), (rmi.Position, ["x", "y", "z", "w", "p", "r", "ext1", "ext2",
                                                                    "ext3"]),
    (rmi.JointAngles, [f"j{i}" for i in range(1, 10)]),
    (rmi.LocalConditionBlock, ["lcb_type", "lcb_value", "port_type", "port_number", "port_value"]),
    (rmi.OffsetRegisterNumbers, ["offset", "vision_offset", "tool_offset"]),
])
def test_request_and_record_properties(cls, props):
    assert properties(cls) == props


def test_response_envelopes_refuse_other_packets():
    packet = rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(TERMINATE))
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcAbortResponse.from_response_packet(packet)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcConnectResponse.from_response_packet(packet)
    with pytest.raises(TypeError, match="^argument 'packet': 'FrcTerminate' object is not an instance of "
                                        "'ResponsePacket'$"):
        rmi.FrcConnectResponse.from_response_packet(rmi.CommunicationResponse.FrcTerminate(TERMINATE))
