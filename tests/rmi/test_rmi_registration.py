"""The rmi submodule: its classes in the module's order and the type-object
attributes every class shares."""

import sys

import pytest

import tarvik._tarvik_core as core

rmi = core.rmi

# The module's full order.
FULL_ORDER = """
RmiDriver RmiDriverConfig RmiHandle RmiHandleQueue
FrcWriteUToolData FrcWriteUToolDataResponse FrcWriteUFrameData FrcWriteUFrameDataResponse
FrcWritePositionRegister FrcWritePositionRegisterResponse FrcWriteDOUT FrcWriteDOUTResponse
FrcSetUFrameUTool FrcSetUFrameUToolResponse FrcSetOverRide FrcSetOverRideResponse FrcReset FrcResetResponse
FrcReadUToolData FrcReadUToolDataResponse FrcReadUFrameData FrcReadUFrameDataResponse
FrcReadTCPSpeed FrcReadTCPSpeedResponse FrcReadPositionRegister FrcReadPositionRegisterResponse
FrcReadJointAngles FrcReadJointAnglesResponse FrcReadError FrcReadErrorResponse FrcReadDIN FrcReadDINResponse
FrcReadCartesianPosition FrcReadCartesianPositionResponse FrcPause FrcPauseResponse
FrcInitialize FrcInitializeResponse FrcGetUFrameUTool FrcGetUFrameUToolResponse FrcGetStatus FrcGetStatusResponse
FrcContinue FrcContinueResponse FrcAbort FrcAbortResponse Command CommandResponse
FrcConnect FrcConnectResponse FrcDisconnect FrcDisconnectResponse FrcTerminateResponse FrcSystemFaultResponse
Communication CommunicationResponse
FrcWaitTime FrcWaitTimeResponse FrcWaitDIN FrcWaitDINResponse FrcSetUTool FrcSetUToolResponse
FrcSetUFrame FrcSetUFrameResponse FrcSetPayLoad FrcSetPayLoadResponse FrcLinearRelativeJRep
FrcLinearRelativeJRepResponse FrcLinearRelative FrcLinearRelativeResponse FrcLinearMotionJRep
FrcLinearMotionJRepResponse FrcLinearMotion FrcLinearMotionResponse FrcJointRelativeJRep
FrcJointRelativeJRepResponse FrcJointRelative FrcJointRelativeResponse FrcJointMotionJRep FrcJointMotionJRepResponse
FrcJointMotion FrcJointMotionResponse FrcCircularRelative FrcCircularRelativeResponse FrcCircularMotion
FrcCircularMotionResponse FrcCall FrcCallResponse Instruction InstructionResponse
OnOff ApplicationType PalletizingMode FrameData Configuration Position JointAngles LcbType PortType
LocalConditionBlock OffsetRegisterNumbers TermType SpeedType SendPacket ResponsePacket SoftwareOptions
""".split()

COMMAND_CLASSES = FULL_ORDER[FULL_ORDER.index("FrcWriteUToolData"):FULL_ORDER.index("FrcConnect")]
INSTRUCTION_CLASSES = FULL_ORDER[FULL_ORDER.index("FrcWaitTime"):FULL_ORDER.index("OnOff")]

# The variants of Instruction and InstructionResponse, in their index order.
INSTRUCTIONS = """
FrcWaitDIN FrcSetUFrame FrcSetUTool FrcWaitTime FrcSetPayLoad FrcCall FrcLinearMotion FrcLinearRelative
FrcLinearRelativeJRep FrcJointMotion FrcJointRelative FrcCircularMotion FrcCircularRelative FrcJointMotionJRep
FrcJointRelativeJRep FrcLinearMotionJRep
""".split()


def test_full_order_has_106_names():
    assert len(FULL_ORDER) == 106 == len(set(FULL_ORDER))


def test_all_lists_the_built_classes_in_the_modules_order():
    assert rmi.__all__ == FULL_ORDER
    public = {k for k in vars(rmi) if not k.startswith("__")}
    assert public == set(rmi.__all__)
    assert not hasattr(rmi, "NeverPacket")


def test_submodule_is_an_attribute_only():
    assert rmi.__name__ == "rmi"
    assert "tarvik._tarvik_core.rmi" not in sys.modules
    with pytest.raises(ImportError):
        __import__("tarvik._tarvik_core.rmi")


@pytest.mark.parametrize("name", FULL_ORDER)
def test_every_class_is_a_builtins_class(name):
    cls = getattr(rmi, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name, signature", [
    ("RmiDriver", "(config)"), ("RmiHandleQueue", "()"),
    ("RmiDriverConfig", "(address, expected_major_version=7, software_options=None, buffer_cnt=8, timeout_secs=2.0)"),
    ("FrcConnect", "()"), ("FrcDisconnect", "()"), ("FrcTerminateResponse", "()"),
    ("FrcAbort", "()"), ("FrcReset", "()"), ("FrcGetStatus", "()"), ("FrcWaitTime", "(time)"),
    ("JointAngles", "(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)"),
    ("Position", "(x=0.0, y=0.0, z=0.0, w=0.0, p=0.0, r=0.0, ext1=0.0, ext2=0.0, ext3=0.0)"),
    ("Configuration", "(u_tool_number=0, u_frame_number=0, front=0, up=0, left=0, flip=0, turn4=0, turn5=0, turn6=0)"),
    ("FrameData", "(x=0.0, y=0.0, z=0.0, w=0.0, p=0.0, r=0.0)"),
    ("LocalConditionBlock", "(lcb_type, lcb_value, port_type, port_number, port_value)"),
])
def test_constructors_have_their_text_signature(name, signature):
    cls = getattr(rmi, name)
    assert cls.__text_signature__ == signature
    assert not cls.__doc__


@pytest.mark.parametrize("name", [
    "RmiHandle", "FrcConnectResponse", "FrcDisconnectResponse", "FrcSystemFaultResponse", "FrcAbortResponse",
    "FrcResetResponse", "FrcGetStatusResponse", "FrcWaitTimeResponse", "OffsetRegisterNumbers",
    "Command", "CommandResponse", "Communication", "CommunicationResponse", "Instruction", "InstructionResponse",
    "SendPacket", "ResponsePacket", "SoftwareOptions", "OnOff", "ApplicationType", "PalletizingMode", "LcbType",
    "PortType", "TermType", "SpeedType",
])
def test_classes_without_constructor(name):
    cls = getattr(rmi, name)
    with pytest.raises(TypeError):
        cls()
    assert getattr(cls, "__text_signature__", None) is None


@pytest.mark.parametrize("name", ["FrcAbort", "FrcAbortResponse", "Position", "JointAngles", "RmiDriverConfig",
                                  "FrcConnectResponse", "RmiDriver", "RmiHandle", "RmiHandleQueue"])
def test_record_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(rmi, name),), {})


@pytest.mark.parametrize("union, variants", [
    ("SendPacket", ["Communication", "Command", "Instruction", "Never"]),
    ("ResponsePacket", ["Communication", "Command", "Instruction", "Never"]),
    ("Communication", ["FrcConnect", "FrcDisconnect"]),
    ("CommunicationResponse", ["FrcConnect", "FrcDisconnect", "FrcTerminate", "FrcSystemFault"]),
    ("Command", """FrcInitialize FrcAbort FrcPause FrcReadError FrcContinue FrcSetUFrameUTool FrcReadPositionRegister
     FrcWritePositionRegister FrcSetOverRide FrcGetStatus FrcGetUFrameUTool FrcWriteUToolData FrcReadUFrameData
     FrcWriteUFrameData FrcReadUToolData FrcReset FrcReadDIN FrcWriteDOUT FrcReadCartesianPosition FrcReadJointAngles
     FrcReadTCPSpeed""".split()),
    ("CommandResponse", """FrcInitialize FrcAbort FrcPause FrcContinue FrcReadError FrcSetUFrameUTool
     FrcGetUFrameUTool FrcGetStatus FrcReadUFrameData FrcWriteUFrameData FrcReadUToolData FrcWriteUToolData FrcReadDIN
     FrcReadCartesianPosition FrcWriteDOUT FrcReadJointAngles FrcSetOverRide FrcReadPositionRegister
     FrcWritePositionRegister FrcReset FrcReadTCPSpeed""".split()),
    ("Instruction", INSTRUCTIONS),
    ("InstructionResponse", INSTRUCTIONS),
])
def test_union_variant_classes(union, variants):
    base = getattr(rmi, union)
    present = [k for k, v in vars(base).items() if isinstance(v, type) and issubclass(v, base)]
    assert present == variants
    for name in variants:
        cls = getattr(base, name)
        assert cls.__name__ == name
        assert cls.__qualname__ == f"{union}.{name}"
        assert cls.__text_signature__ == "(_0)"
        assert cls.__match_args__ == ("_0",)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    type("SubOfBase", (base,), {})  # the union base classes can be derived from


def test_response_variants_are_distinct_from_request_classes():
    assert rmi.CommandResponse.FrcAbort is not rmi.Command.FrcAbort
    assert rmi.Command.FrcAbort is not rmi.FrcAbort
    assert rmi.FrameData is not core.hmi.FrameData


@pytest.mark.parametrize("union, props", [
    ("Communication", ["packet_name"]), ("Command", ["packet_name"]), ("Instruction", ["packet_name"]),
    ("CommunicationResponse", ["packet_name", "error_id"]), ("CommandResponse", ["packet_name", "error_id"]),
    ("InstructionResponse", ["sequence_id", "error_id", "packet_name"]),
    ("SendPacket", []), ("ResponsePacket", []),
])
def test_union_properties(union, props):
    base = getattr(rmi, union)
    assert [k for k, v in vars(base).items() if isinstance(v, property)] == props


@pytest.mark.parametrize("name, methods", [
    ("RmiDriver", {"connect": "($self, thread_config=None)", "disconnect": "($self)", "is_connected": "($self)",
                   "has_connection_errored": "($self)", "version": "($self)", "send": "($self, packet)",
                   "send_full_reset": "($self)"}),
    ("RmiHandle", {"get": "($self)", "wait": "($self)", "is_set": "($self)",
                   "wait_timeout": "($self, timeout_secs)", "__class_getitem__": "($cls, key)"}),
    ("RmiHandleQueue", {"push": "($self, handle)", "packet_into_py": "($self, packet)", "handles": "($self)",
                        "responses": "($self)", "wait_all_timeout": "($self, timeout_secs)", "wait_all": "($self)",
                        "wait_next_timeout": "($self, timeout_secs)", "wait_next": "($self)",
                        "all_set": "($self)", "prune": "($self)", "raise_errors": "($self)", "clear": "($self)",
                        "__class_getitem__": "($cls, key)"}),
])
def test_driver_and_handle_methods_have_their_text_signatures(name, methods):
    cls = getattr(rmi, name)
    for method, signature in methods.items():
        assert getattr(cls, method).__text_signature__ == signature, method
