"""Instructions through the driver and the fake controller: each answered by
its own acknowledgement in SequenceID order, numbers consecutive from 1 with
refused sends spending none, the controller's refusals, a robot in HOLD, and
a stream of 1,000 motions through a window of 8."""

import json
import math
import socket
import threading
import time

import pytest

import tarvik._tarvik_core as core
from fakes import rmi as fakes
from fakes.rmi import Delay

rmi = core.rmi
ST, TT, ON_OFF, OPT = rmi.SpeedType, rmi.TermType, rmi.OnOff, rmi.SoftwareOptions
BOTH_OPTIONS = [OPT.R921, OPT.R640]


def connected(fake, options=BOTH_OPTIONS, **config):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, software_options=options, timeout_secs=2.0, **config))
    d.connect()
    return d


def sequence_ids(fake):
    return [r.obj["SequenceID"] for r in fake.requests if "Instruction" in r.obj]


def with_attrs(instr, **attrs):
    for name, value in attrs.items():
        setattr(instr, name, value)
    return instr


# Values a 32-bit float holds exactly, so the text form and the wire form
# carry the same numbers.
def config():
    return rmi.Configuration(u_tool_number=1, u_frame_number=2, front=1, up=1, turn4=-1)


def pos(x=300.25):
    return rmi.Position(x, -20.5, 100, 180, 0, 90)


def joints(j1=10.0):
    return rmi.JointAngles(core.JointFormat.FanucDeg, core.JointTemplate.SIX, j1, -20.5, 30, 0, 90, 0)


def lcb():
    return rmi.LocalConditionBlock(rmi.LcbType.TB, 5, rmi.PortType.DOUT, 3, ON_OFF.ON)


SPEED = (ST.MMSec, 100, TT.CNT, 50)
COMMON = dict(accel_override=80, lcb=lcb(), no_blend=True)
LINEAR = dict(COMMON, alim=-5, alim_reg=2)
WRIST = dict(wrist_joint=True, mrot=True)

# Every instruction with every option a program can set.
INSTRUCTIONS = [
    lambda: rmi.FrcWaitDIN(7, ON_OFF.OFF),
    lambda: rmi.FrcSetUFrame(3),
    lambda: rmi.FrcSetUTool(4),
    lambda: rmi.FrcWaitTime(1.5),
    lambda: rmi.FrcSetPayLoad(5),
    lambda: rmi.FrcCall('MAIN_2'),
    lambda: with_attrs(rmi.FrcLinearMotion(config(), pos(), *SPEED), coord=ON_OFF.OFF, **LINEAR),
    lambda: with_attrs(rmi.FrcLinearRelative(config(), pos(), *SPEED), **LINEAR, **WRIST),
    lambda: with_attrs(rmi.FrcLinearRelativeJRep(joints(), *SPEED), **LINEAR, **WRIST),
    lambda: with_attrs(rmi.FrcJointMotion(config(), pos(), *SPEED), **COMMON),
    lambda: with_attrs(rmi.FrcJointRelative(config(), pos(), *SPEED), **COMMON),
    lambda: with_attrs(rmi.FrcCircularMotion(config(), pos(), config(), pos(1.5), *SPEED), **COMMON, **WRIST),
    lambda: with_attrs(rmi.FrcCircularRelative(config(), pos(), config(), pos(1.5), *SPEED), **COMMON, **WRIST),
    lambda: with_attrs(rmi.FrcJointMotionJRep(joints(), *SPEED), **COMMON),
    lambda: with_attrs(rmi.FrcJointRelativeJRep(joints(), *SPEED), **COMMON),
    lambda: with_attrs(rmi.FrcLinearMotionJRep(joints(), *SPEED), coord=ON_OFF.ON, **LINEAR),
]
IDS = [type(make()).__name__ for make in INSTRUCTIONS]


@pytest.mark.parametrize("make", INSTRUCTIONS, ids=IDS)
def test_acknowledgements_in_sequence_order(make_fake, make):
    fake = make_fake()
    d = connected(fake)
    instr = make()
    shown = str(instr)
    fake.hold()
    handles = [d.send(instr), d.send(instr), d.send(rmi.FrcWaitTime(0.5))]
    fake.wait_requests(3)
    assert not any(h.is_set() for h in handles)
    fake.release(1)
    first = handles[0].wait_timeout(2.0)
    assert type(first) is type(instr).counterpart_typeinfo()
    assert (first.error_id, first.sequence_id) == (0, 1)
    time.sleep(0.05)
    assert not handles[1].is_set()
    fake.release()
    assert [h.wait_timeout(2.0).sequence_id for h in handles] == [1, 2, 3]
    # The wire carries the object of the text form, numbered; the request
    # object keeps its own number unset.
    sent = [r.obj for r in fake.requests]
    for number, obj in enumerate(sent[:2], 1):
        assert obj == {**json.loads(shown), "SequenceID": number}
    assert str(instr) == shown
    d.disconnect()


def test_all_sixteen_in_one_stream(make_fake):
    fake = make_fake()
    d = connected(fake)
    sent = [make() for make in INSTRUCTIONS * 2]
    handles = [d.send(instr) for instr in sent]
    replies = [h.wait_timeout(5.0) for h in handles]
    assert [type(r) for r in replies] == [type(i).counterpart_typeinfo() for i in sent]
    assert [r.sequence_id for r in replies] == list(range(1, 33))
    assert sequence_ids(fake) == list(range(1, 33))
    assert fake.names() == [json.loads(str(i))["Instruction"] for i in sent]
    d.disconnect()


def nan_position():
    return rmi.FrcLinearMotion(config(), pos(math.nan), *SPEED)


GATE = "Rmi feature gate validation error: "


class NoResponseClass:
    """An instruction packet whose class names no response class."""

    def into_send_packet(self):
        return rmi.FrcWaitTime(0.5).into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return "FrcWaitTimeResponse"


class NotAnEnvelope:
    def into_send_packet(self):
        return rmi.Instruction.FrcWaitTime(rmi.FrcWaitTime(0.5))

    @staticmethod
    def counterpart_typeinfo():
        return rmi.FrcWaitTimeResponse


# Sends the driver refuses before anything goes out: (options, controller
# major version, packet, exception, start of its text).
REFUSED_SENDS = [
    ([OPT.R640], 7, lambda: with_attrs(rmi.FrcLinearRelative(config(), pos(), *SPEED), alim_reg=1),
     RuntimeError, GATE + "ALIMREG: Missing software option 'R921'"),
    (BOTH_OPTIONS, 4, lambda: with_attrs(rmi.FrcLinearMotionJRep(joints(), *SPEED), alim=1),
     RuntimeError, GATE + "ALIM: Requires major version 5 or higher"),
    (BOTH_OPTIONS, 7, lambda: with_attrs(rmi.FrcCircularMotion(config(), pos(), config(), pos(), *SPEED), mrot=True),
     RuntimeError, GATE + "MROT: Field 'WristJoint' is missing"),
    ([OPT.R921], 7, lambda: with_attrs(rmi.FrcLinearRelativeJRep(joints(), *SPEED), mrot=True, wrist_joint=True),
     RuntimeError, GATE + "MROT: Missing software option 'R640'"),
    (BOTH_OPTIONS, 7, nan_position, RuntimeError, "Rmi JSON error: the value under `X` is not a finite number"),
    (BOTH_OPTIONS, 7, lambda: rmi.FrcJointMotionJRep(joints(math.inf), *SPEED), RuntimeError,
     "Rmi JSON error: the value under `J1` is not a finite number"),
    (BOTH_OPTIONS, 7, lambda: rmi.FrcWaitTime(-math.inf), RuntimeError,
     "Rmi JSON error: the value under `Time` is not a finite number"),
    (BOTH_OPTIONS, 7, NoResponseClass, TypeError, "'str' object cannot be converted to 'PyType'"),
    (BOTH_OPTIONS, 7, NotAnEnvelope, TypeError,
     "argument 'packet': 'FrcWaitTime' object is not an instance of 'SendPacket'"),
]


@pytest.mark.parametrize("options, major, refused, error, text", REFUSED_SENDS,
                         ids=["alimreg", "alim-major", "mrot-alone", "mrot-option", "nan-position", "inf-joint",
                              "inf-time", "no-response-class", "not-an-envelope"])
def test_refused_sends_spend_no_sequence_id(make_fake, options, major, refused, error, text):
    fake = make_fake(major=major)
    d = connected(fake, options, expected_major_version=major)
    handles = [d.send(rmi.FrcWaitTime(0.5))]
    for _ in range(2):
        with pytest.raises(error) as e:
            d.send(refused())
        assert str(e.value).startswith(text), str(e.value)
        handles.append(d.send(rmi.FrcWaitTime(0.5)))
    # The fake answers a skipped number with "Invalid sequence ID number.".
    assert [h.wait_timeout(2.0).sequence_id for h in handles] == [1, 2, 3]
    assert sequence_ids(fake) == [1, 2, 3]
    d.disconnect()


def refused_by(text, error_id):
    return f"Fanuc returned error#: {text} ({error_id})"


# Instructions the controller refuses, with its error ID and text.
CONTROLLER_REFUSALS = [
    (lambda: rmi.FrcSetUTool(11), refused_by("Invalid UTool Number.", 2556930)),
    (lambda: rmi.FrcSetUFrame(10), refused_by("Invalid UFrame Number.", 2556931)),
    (lambda: rmi.FrcSetPayLoad(0), refused_by("Invalid Payload Schedule.", 2556945)),
    (lambda: rmi.FrcWaitDIN(0, ON_OFF.ON), refused_by("Invalid Port Number.", 2556966)),
    (lambda: rmi.FrcCall('MAIN"\n'), refused_by("Invalid Call Program Name.", 2556981)),
    (lambda: rmi.FrcJointMotion(config(), pos(), ST.MMSec, 0, TT.FINE, 0), refused_by("Invalid Speed Value.", 2556959)),
    (lambda: rmi.FrcLinearMotion(config(), pos(), ST.MMSec, 100, TT.CNT, 101),
     refused_by("Invalid Term Value.", 2556961)),
    (lambda: with_attrs(rmi.FrcJointMotionJRep(joints(), *SPEED), accel_override=151),
     refused_by("Invalid ACC Value.", 2556963)),
]


@pytest.mark.parametrize("refused, text", CONTROLLER_REFUSALS, ids=[
    "utool", "uframe", "payload", "port", "program", "speed", "term", "acc"])
def test_the_controller_refuses_with_its_error(fake, refused, text):
    d = connected(fake)
    ok_before, failed, ok_after = d.send(rmi.FrcWaitTime(0.5)), d.send(refused()), d.send(rmi.FrcWaitTime(0.5))
    assert ok_before.wait_timeout(2.0).sequence_id == 1
    with pytest.raises(RuntimeError) as e:
        failed.wait_timeout(2.0)
    assert str(e.value) == text
    # The refused instruction had its number: the next one follows it.
    assert ok_after.wait_timeout(2.0).sequence_id == 3
    assert sequence_ids(fake) == [1, 2, 3]
    d.disconnect()


def test_a_refusal_named_by_the_test(fake):
    d = connected(fake)
    fake.refuse("FRC_LinearMotion", 2556952)
    motion = rmi.FrcLinearMotion(config(), pos(), *SPEED)
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: RMI is In HOLD State\. \(2556952\)$"):
        d.send(motion).wait_timeout(2.0)
    assert d.send(motion).wait_timeout(2.0).sequence_id == 2
    d.disconnect()


def session_of(fake):
    """A bare client session with the fake: (socket, function reading one
    reply object)."""
    with socket.create_connection((fake.host, fakes.HANDSHAKE_PORT), timeout=2) as h:
        h.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        port = json.loads(h.makefile("rb").readline())["PortNumber"]
    s = socket.create_connection((fake.host, port), timeout=2)
    reader = s.makefile("rb")
    return s, lambda: json.loads(reader.readline())


@pytest.mark.parametrize("numbers, error_ids", [
    ([1, 2, 3], [0, 0, 0]),
    ([1, 3, 4], [0, fakes.INVALID_SEQUENCE_ID, 0]),
    ([1, 1, 2], [0, fakes.INVALID_SEQUENCE_ID, 0]),
    ([2], [fakes.INVALID_SEQUENCE_ID]),
], ids=["consecutive", "skipped", "repeated", "not-from-one"])
def test_the_fake_checks_that_numbers_are_consecutive(fake, numbers, error_ids):
    s, reply = session_of(fake)
    with s:
        for n in numbers:
            s.sendall(b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":0.5}\r\n' % n)
        got = [reply() for _ in numbers]
    assert [(r["ErrorID"], r["SequenceID"]) for r in got] == list(zip(error_ids, numbers))


def test_hold_withholds_acknowledgements_until_released(fake):
    d = connected(fake)
    fake.hold()
    assert d.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_utool == 10  # commands still answered
    handles = [d.send(rmi.FrcWaitTime(0.5)) for _ in range(10)]
    fake.wait_requests(9)
    time.sleep(0.1)
    assert len(fake.requests) == 9 and fake.held() == 8  # the window is full
    assert not any(h.is_set() for h in handles)
    fake.release(3)
    assert [h.wait_timeout(2.0).sequence_id for h in handles[:3]] == [1, 2, 3]
    fake.wait_requests(11)  # three places freed, two packets left to write
    time.sleep(0.05)
    assert not any(h.is_set() for h in handles[3:])
    fake.release()
    assert [h.wait_timeout(2.0).sequence_id for h in handles] == list(range(1, 11))
    assert fake.max_outstanding == 8
    # Out of HOLD: answered at once.
    assert d.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0).sequence_id == 11
    d.disconnect()


MOTIONS = [
    lambda i: rmi.FrcLinearMotion(config(), pos(i), *SPEED),
    lambda i: rmi.FrcJointMotionJRep(joints(i / 8), ST.TimeSec, 200, TT.FINE, 0),
    lambda i: with_attrs(rmi.FrcLinearRelative(config(), pos(i), *SPEED), accel_override=100),
    lambda i: rmi.FrcCircularMotion(config(), pos(i), config(), pos(-i), *SPEED),
]


def burst_pacer(fake, done):
    """While the fake holds the robot, lets everything withheld go every
    few milliseconds, in one write."""
    def run():
        while not done.is_set():
            time.sleep(0.003)
            fake.release(fake.held())
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.mark.timeout(60)
@pytest.mark.parametrize("answers", ["at-once", "in-bursts", "after-delays"])
def test_a_stream_of_a_thousand_motions(make_fake, answers):
    fake = make_fake(buffer_cnt=8)
    d = connected(fake, buffer_cnt=8)
    done = threading.Event()
    pacer = None
    if answers == "in-bursts":
        fake.hold()
        pacer = burst_pacer(fake, done)
    elif answers == "after-delays":
        fake.on("FRC_JointMotionJRep", Delay(0.002), times=None)
        fake.on("FRC_CircularMotion", Delay(0.02), times=10)
    sent = [MOTIONS[i % len(MOTIONS)](i) for i in range(1000)]
    handles = [d.send(m) for m in sent]
    try:
        replies = [h.wait_timeout(10.0) for h in handles]
    finally:
        done.set()
        if pacer:
            pacer.join(2)
            fake.release()
    assert [r.sequence_id for r in replies] == list(range(1, 1001))
    assert [type(r) for r in replies] == [type(m).counterpart_typeinfo() for m in sent]
    assert sequence_ids(fake) == list(range(1, 1001))
    assert 1 <= fake.max_outstanding <= 8
    if answers == "in-bursts":
        assert fake.max_outstanding == 8
    d.disconnect()
