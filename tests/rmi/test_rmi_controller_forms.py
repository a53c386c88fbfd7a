"""The forms a real controller writes and reads, through the fake that
speaks them: frames under upper-case keys (the lower-case keys of earlier
texts still read), the tool to read under "ToolNumber", the "Unknown" answer
to a packet it cannot read, and touch-up notices that answer no packet."""

import time

import pytest

from fakes.rmi import UNKNOWN_REPLY, Reply, Silent, TouchUp, Unknown, din_value, line, touch_up_notice
from tarvik import rmi

FRAME_WIRE = '"Frame":{"X":1.5,"Y":2.5,"Z":3.5,"W":0.0,"P":0.0,"R":90.0}'
FRAME_PRETTY = ('"Frame": {\n    "X": 1.5,\n    "Y": 2.5,\n    "Z": 3.5,\n    "W": 0.0,\n    "P": 0.0,\n'
                '    "R": 90.0\n  }')


def frame():
    return rmi.FrameData(1.5, 2.5, 3.5, 0, 0, 90)


@pytest.mark.parametrize("make, name, number_key", [
    (lambda: rmi.FrcWriteUFrameData(2, frame()), "FRC_WriteUFrameData", "FrameNumber"),
    (lambda: rmi.FrcWriteUToolData(2, frame()), "FRC_WriteUToolData", "ToolNumber"),
], ids=["uframe", "utool"])
def test_a_frame_is_written_under_upper_case_keys(fake, driver, make, name, number_key):
    req = make()
    assert str(req) == f'{{\n  "Command": "{name}",\n  "{number_key}": 2,\n  {FRAME_PRETTY}\n}}'
    # The controller takes it (the fake refuses a frame without its keys).
    assert driver.send(req).wait_timeout(2.0).error_id == 0
    assert fake.requests[-1].raw == f'{{"Command":"{name}","{number_key}":2,{FRAME_WIRE}}}'.encode()


LOWER = dict(zip("xyzwpr", (1.5, 2.5, 3.5, 0.0, 0.0, 90.0)))
UPPER = {k.upper(): v for k, v in LOWER.items()}
MIXED = {k if k in "xzp" else k.upper(): v for k, v in LOWER.items()}


@pytest.mark.parametrize("keys", [UPPER, LOWER, MIXED], ids=["upper", "lower", "mixed"])
@pytest.mark.parametrize("make, name", [
    (lambda: rmi.FrcReadUFrameData(3), "FRC_ReadUFrameData"),
    (lambda: rmi.FrcReadUToolData(4), "FRC_ReadUToolData"),
], ids=["uframe", "utool"])
def test_a_frame_is_read_under_either_case(fake, driver, make, name, keys):
    fake.on(name, Reply(Frame=keys))
    resp = driver.send(make()).wait_timeout(2.0)
    got = resp.frame
    assert (got.x, got.y, got.z, got.w, got.p, got.r) == (1.5, 2.5, 3.5, 0.0, 0.0, 90.0)
    # Shown as a controller writes it, whatever it was read from.
    assert FRAME_PRETTY in str(resp)


def test_the_tool_to_read_goes_under_the_tools_key(fake, driver):
    req = rmi.FrcReadUToolData(4, group=1)
    assert str(req) == '{\n  "Command": "FRC_ReadUToolData",\n  "ToolNumber": 4,\n  "Group": 1\n}'
    resp = driver.send(req).wait_timeout(2.0)
    assert fake.requests[-1].raw == b'{"Command":"FRC_ReadUToolData","ToolNumber":4,"Group":1}'
    # The tool the controller read is the one asked for; the Python names stay.
    assert (resp.utool_number, resp.frame.z, req.frame_number) == (4, 140.0, 4)


INVALID_RMI_COMMAND = "Fanuc returned error#: Invalid RMI Command. (2556941)"


@pytest.mark.parametrize("make", [rmi.FrcGetStatus, lambda: rmi.FrcReadDIN(81), lambda: rmi.FrcWaitTime(0.5)],
                         ids=["status", "din", "instruction"])
def test_the_unknown_answer_is_the_controllers_error_for_the_packet(fake, driver, make):
    fake.on(None, Unknown())
    with pytest.raises(RuntimeError) as unknown:
        driver.send(make()).wait_timeout(2.0)
    # Exactly as the same error ID under the packet's own name.
    fake.on(None, Reply(ErrorID=2556941))
    with pytest.raises(RuntimeError) as named:
        driver.send(make()).wait_timeout(2.0)
    assert type(unknown.value) is type(named.value) is RuntimeError
    assert str(unknown.value) == str(named.value) == INVALID_RMI_COMMAND


def test_the_unknown_answer_settles_the_oldest_packet_and_later_replies_match(fake, driver):
    fake.on(None, Silent(), times=3)
    older, middle, newer = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcReadDIN(81)), driver.send(rmi.FrcAbort())
    fake.wait_requests(3)
    fake.send(UNKNOWN_REPLY)
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Invalid RMI Command\. \(2556941\)$"):
        older.wait_timeout(2.0)
    assert not middle.is_set()
    fake.send(line({"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": 81, "PortValue": din_value(81)}) +
              line({"Command": "FRC_Abort", "ErrorID": 0}))
    assert middle.wait_timeout(2.0).port_value == din_value(81)
    assert newer.wait_timeout(2.0).error_id == 0


@pytest.mark.parametrize("representation", ["Cartesian", "Joint"])
def test_a_touch_up_notice_before_the_reply_is_dropped(fake, driver, representation):
    fake.on("FRC_GetStatus", TouchUp(3, representation))
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_utool == 10
    assert driver.send(rmi.FrcReadDIN(81)).wait_timeout(2.0).port_value == din_value(81)


def test_a_touch_up_notice_takes_no_packets_place(fake, driver):
    # Nothing outstanding: dropped, and the next reply goes to the next packet.
    fake.send(touch_up_notice(1), answers=0)
    time.sleep(0.05)
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_uframe == 9
    # Two outstanding: neither is settled by it, each gets its own reply.
    fake.on(None, Silent(), times=2)
    older, newer = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcAbort())
    fake.wait_requests(3)
    fake.send(touch_up_notice(2, "Joint") + touch_up_notice(3), answers=0)
    time.sleep(0.05)
    assert not older.is_set() and not newer.is_set()
    fake.send(line({"Command": "FRC_GetStatus", "ErrorID": 0, "ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0,
                    "ProgramStatus": 0, "SingleStepMode": 0, "NumberUTool": 1, "NumberUFrame": 2}))
    fake.send(touch_up_notice(4) + line({"Command": "FRC_Abort", "ErrorID": 0}), answers=1)
    assert older.wait_timeout(2.0).number_uframe == 2
    assert newer.wait_timeout(2.0).error_id == 0
    assert driver.is_connected()
