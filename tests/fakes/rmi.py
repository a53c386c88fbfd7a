"""A fake RMI controller for the tests, written from the wire texts.

It serves the handshake on TCP port 16001 of one loopback address: a client
sends {"Communication":"FRC_Connect"} and CR LF and gets the FRC_Connect
reply naming a session port, on which the fake then accepts one session. On
the session every line received is recorded and checked strictly (CR LF
framing, UTF-8, one compact JSON object without duplicate keys, the tag
"Communication", "Command" or "Instruction" first with an FRC name, an
instruction's "SequenceID" second and consecutive from 1) and never more than
`buffer_cnt` packets may be unanswered; a breach is recorded as a violation
and `assert_clean()` fails the test.

Replies come from REPLIES, a table by request name (extend it, or
`fake.replies` for one fake, with a function from the request object to the
reply object); a name it lacks is answered with ErrorID 0 (and the
instruction's SequenceID). An instruction whose SequenceID skips a number is
answered, as a controller does, with ErrorID 2556957 ("Invalid sequence ID
number.").

Misbehaviour on request, for the next request(s) of a name with
`fake.on(name, action, times=1)` (name None: any request):

    Reply(**fields)   the reply with these keys changed or added (ErrorID=...)
    Silent()          never answer
    Raw(data)         send these bytes instead of the reply (garbage,
                      non-UTF-8 bytes, a notice, several lines)
    Unknown()         answer as a controller answers a packet it cannot
                      read: UNKNOWN_REPLY instead of the reply
    TouchUp(n, repr)  an operator touches up position n first: the notice
                      (`touch_up_notice`) goes out before the reply
    Close(data=b"")   send these bytes (say, half a reply), then close
    Split(*sizes)     the reply in TCP segments of these sizes, apart in time
    Delay(secs)       answer late (later replies wait behind it)
    Hold()            keep the reply until `release()`, which sends every
                      held reply in one write (a burst)

and at any moment `send(data)` writes to the session (notices such as
FRC_SystemFault or a touch-up notice, with `answers=0` for a line that
answers nothing), `close_session()` closes it. The handshake misbehaves with
`handshake=` (see HANDSHAKE_MODES).

Instructions (the block at the end): acknowledgements go out in the order the
instructions came, which is SequenceID order. `hold()` puts the robot in HOLD:
instruction acknowledgements are withheld until `release()`; replies behind
a withheld one wait too, as the client pairs replies with its packets in
order. `release(count)` lets the oldest `count` go; `release()` lets all go
in one write and ends the HOLD. The controller's own checks of instruction
values (CHECKS) refuse with its error IDs; `refuse(name, error_id)` refuses
the next instruction of that name with any ID.
"""
from __future__ import annotations

import json
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

HANDSHAKE_PORT = 16001
CRLF = b"\r\n"
TAGS = ("Communication", "Command", "Instruction")


def _ok(tag: str, name: str, **more) -> dict:
    return {tag: name, "ErrorID": 0, **more}


# Replies by request name: request object -> reply object.
REPLIES: dict[str, Callable[[dict], dict]] = {
    "FRC_Connect": lambda req: _ok("Communication", "FRC_Connect", PortNumber=16002, MajorVersion=7,
                                   MinorVersion=0),
    "FRC_Disconnect": lambda req: _ok("Communication", "FRC_Disconnect"),
    "FRC_GetStatus": lambda req: _ok("Command", "FRC_GetStatus", ServoReady=1, TPMode=1, RMIMotionStatus=0,
                                     ProgramStatus=0, SingleStepMode=0, NumberUTool=10, NumberUFrame=9),
    "FRC_Reset": lambda req: _ok("Command", "FRC_Reset"),
    "FRC_Abort": lambda req: _ok("Command", "FRC_Abort"),
    "FRC_WaitTime": lambda req: _ok("Instruction", "FRC_WaitTime", SequenceID=req["SequenceID"]),
}


# ---- command replies ---------------------------------------------------------
# What a controller with one motion group, 10 tools, 9 user frames, 100
# position registers and 512 digital ports answers to the FRC commands
# (FRC_GetStatus, FRC_Reset and FRC_Abort are in REPLIES above). Each reply is
# written out key by key as the controller sends it. A request the controller
# would refuse gets the controller's refusal: its error ID, with the fields it
# still echoes. Values that depend on the request (a register, a frame, a
# port) follow from its number, so a test can tell that the right one was read.

MOTION_GROUPS = (1,)
TOOLS = range(1, 11)
FRAMES = range(0, 10)  # frame 0 is the world frame, readable but not writable
POSITION_REGISTERS = range(1, 101)
PORTS = range(1, 513)

INVALID_UTOOL = 2556930  # "Invalid UTool Number."
INVALID_UFRAME = 2556931  # "Invalid UFrame Number."
INVALID_POSITION_REGISTER = 2556932  # "Invalid Position Register."
INVALID_SPEED_OVERRIDE = 2556933  # "Invalid Speed Override."
INVALID_RMI_COMMAND = 2556941  # "Invalid RMI Command."
INVALID_VALUE = 2556949  # "Invalid Value."
INVALID_POSITION_DATA = 2556951  # "Invalid Position Data."
INVALID_PORT = 2556966  # "Invalid Port Number."
INVALID_GROUP = 2556967  # "Invalid Group Number."
INVALID_GROUP_MASK = 2556968  # "Invalid Group Mask."

CONFIGURATION_KEYS = ("UToolNumber", "UFrameNumber", "Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6")
POSITION_KEYS = ("X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3")
FRAME_KEYS = ("X", "Y", "Z", "W", "P", "R")

ALARMS = ("SRVO-001 Operator panel E-stop", "SRVO-002 Teach pendant E-stop", "SRVO-007 External emergency stops",
          "INTP-105 (RMI_MOVE, 1) Run request failed", "MOTN-017 Limit error (G:1^A:3 Hex:00000004)")


def _refuse(name: str, error_id: int, **echo) -> dict:
    return {"Command": name, "ErrorID": error_id, **echo}


def _group_refused(name: str, req: dict):
    """The refusal of a group the controller does not have, else None."""
    if "Group" in req and req["Group"] not in MOTION_GROUPS:
        return _refuse(name, INVALID_GROUP, Group=req["Group"])
    return None


def _has_all(value, keys) -> bool:
    return isinstance(value, dict) and all(k in value for k in keys)


def position_register(n: int) -> dict:
    return {"X": 10.0 * n, "Y": -250.5, "Z": 300.0 + n, "W": 180.0, "P": -0.5, "R": 90.0, "Ext1": 0.0, "Ext2": 0.0,
            "Ext3": 0.0}


def user_frame(n: int) -> dict:
    return dict(zip(FRAME_KEYS, (100.0 * n, 50.5, -1.0 * n, 0.0, 0.0, 90.0)))


def tool_frame(n: int) -> dict:
    return dict(zip(FRAME_KEYS, (0.0, 0.0, 100.0 + 10 * n, 180.0, 0.0, 0.0)))


def din_value(port: int) -> int:
    """Odd inputs are ON (1), even ones OFF (0)."""
    return port % 2


def _initialize(req):
    if req.get("GroupMask", 1) != 1:
        return _refuse("FRC_Initialize", INVALID_GROUP_MASK)
    return {"Command": "FRC_Initialize", "ErrorID": 0, "GroupMask": 1}


def _read_error(req):
    count = req.get("Count", 1)
    reply = {"Command": "FRC_ReadError", "ErrorID": 0, "Count": min(count, len(ALARMS)),
             "ErrorData": ALARMS[0] if count else ""}
    for i in range(1, min(count, len(ALARMS))):
        reply[f"ErrorData{i + 1}"] = ALARMS[i]
    return reply


def _set_uframe_utool(req):
    name = "FRC_SetUFrameUTool"
    if req["UToolNumber"] not in TOOLS:
        return _refuse(name, INVALID_UTOOL)
    if req["UFrameNumber"] not in FRAMES:
        return _refuse(name, INVALID_UFRAME)
    return _group_refused(name, req) or {"Command": name, "ErrorID": 0, "Group": req.get("Group", 1)}


def _read_position_register(req):
    name, n = "FRC_ReadPositionRegister", req["RegisterNumber"]
    if n not in POSITION_REGISTERS:
        return _refuse(name, INVALID_POSITION_REGISTER, RegisterNumber=n)
    return _group_refused(name, req) or {
        "Command": name, "ErrorID": 0, "RegisterNumber": n,
        "Configuration": {"UToolNumber": 1, "UFrameNumber": 1, "Front": 1, "Up": 1, "Left": 0, "Flip": 0,
                          "Turn4": 0, "Turn5": 0, "Turn6": 0},
        "Position": position_register(n), "Group": req.get("Group", 1)}


def _write_position_register(req):
    name = "FRC_WritePositionRegister"
    if req["RegisterNumber"] not in POSITION_REGISTERS:
        return _refuse(name, INVALID_POSITION_REGISTER)
    if not (_has_all(req.get("Configuration"), CONFIGURATION_KEYS) and _has_all(req.get("Position"), POSITION_KEYS)):
        return _refuse(name, INVALID_POSITION_DATA)
    return _group_refused(name, req) or {"Command": name, "ErrorID": 0}


def _set_override(req):
    if not 1 <= req["Value"] <= 100:
        return _refuse("FRC_SetOverRide", INVALID_SPEED_OVERRIDE)
    return {"Command": "FRC_SetOverRide", "ErrorID": 0}


def _get_uframe_utool(req):
    # Members in the order of a controller's worked example: the tag need not
    # come first in a reply.
    return _group_refused("FRC_GetUFrameUTool", req) or {
        "UToolNumber": 2, "Command": "FRC_GetUFrameUTool", "ErrorID": 0, "UFrameNumber": 1,
        "Group": req.get("Group", 1)}


def _write_frame(name: str, key: str, valid, refusal: int):
    def reply(req):
        if req[key] not in valid:
            return _refuse(name, refusal)
        if not _has_all(req.get("Frame"), FRAME_KEYS):
            return _refuse(name, INVALID_POSITION_DATA)
        return _group_refused(name, req) or {"Command": name, "ErrorID": 0, "Group": req.get("Group", 1)}
    return reply


def _read_uframe_data(req):
    name, n = "FRC_ReadUFrameData", req["FrameNumber"]
    if n not in FRAMES:
        return _refuse(name, INVALID_UFRAME, UFrameNumber=n)
    return _group_refused(name, req) or {"Command": name, "ErrorID": 0, "UFrameNumber": n,
                                         "Group": req.get("Group", 1), "Frame": user_frame(n)}


def _read_utool_data(req):
    name, n = "FRC_ReadUToolData", req["ToolNumber"]
    if n not in TOOLS:
        return _refuse(name, INVALID_UTOOL)
    return _group_refused(name, req) or {"Command": name, "ErrorID": 0, "UToolNumber": n, "Frame": tool_frame(n),
                                         "Group": req.get("Group", 1)}


def _read_din(req):
    port = req["PortNumber"]
    if port not in PORTS:
        return _refuse("FRC_ReadDIN", INVALID_PORT, PortNumber=port)
    return {"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": port, "PortValue": din_value(port)}


def _write_dout(req):
    if req["PortNumber"] not in PORTS:
        return _refuse("FRC_WriteDOUT", INVALID_PORT)
    if req["PortValue"] not in ("ON", "OFF"):
        return _refuse("FRC_WriteDOUT", INVALID_VALUE)
    return {"Command": "FRC_WriteDOUT", "ErrorID": 0}


def _read_cartesian_position(req):
    name = "FRC_ReadCartesianPosition"
    return _group_refused(name, req) or {
        "Command": name, "ErrorID": 0, "TimeTag": 26420,
        "Configuration": {"UToolNumber": 1, "UFrameNumber": 2, "Front": 1, "Up": 1, "Left": 0, "Flip": 0,
                          "Turn4": 0, "Turn5": 0, "Turn6": -1},
        "Position": {"X": 512.25, "Y": -103.5, "Z": 250.125, "W": 179.5, "P": -0.5, "R": 90.0, "Ext1": 0.0,
                     "Ext2": 0.0, "Ext3": 0.0},
        "Group": req.get("Group", 1)}


def _read_joint_angles(req):
    name = "FRC_ReadJointAngles"
    return _group_refused(name, req) or {
        "Command": name, "ErrorID": 0, "TimeTag": 26421,
        "JointAngle": {"J1": 10.5, "J2": -20.25, "J3": 30.0, "J4": 0.0, "J5": -90.0, "J6": 180.0, "J7": 0.0,
                       "J8": 0.0, "J9": 0.0},
        "Group": req.get("Group", 1)}


COMMAND_REPLIES: dict[str, Callable[[dict], dict]] = {
    "FRC_Initialize": _initialize,
    "FRC_Pause": lambda req: _ok("Command", "FRC_Pause"),
    "FRC_ReadError": _read_error,
    "FRC_Continue": lambda req: _ok("Command", "FRC_Continue"),
    "FRC_SetUFrameUTool": _set_uframe_utool,
    "FRC_ReadPositionRegister": _read_position_register,
    "FRC_WritePositionRegister": _write_position_register,
    "FRC_SetOverRide": _set_override,
    "FRC_GetUFrameUTool": _get_uframe_utool,
    "FRC_WriteUToolData": _write_frame("FRC_WriteUToolData", "ToolNumber", TOOLS, INVALID_UTOOL),
    "FRC_ReadUFrameData": _read_uframe_data,
    "FRC_WriteUFrameData": _write_frame("FRC_WriteUFrameData", "FrameNumber", range(1, 10), INVALID_UFRAME),
    "FRC_ReadUToolData": _read_utool_data,
    "FRC_ReadDIN": _read_din,
    "FRC_WriteDOUT": _write_dout,
    "FRC_ReadCartesianPosition": _read_cartesian_position,
    "FRC_ReadJointAngles": _read_joint_angles,
    "FRC_ReadTCPSpeed": lambda req: {"Command": "FRC_ReadTCPSpeed", "ErrorID": 0, "TimeTag": 26422, "Speed": 125.5},
}


def _refusing_malformed(name: str, reply: Callable[[dict], dict]) -> Callable[[dict], dict]:
    """A request without a key the command needs, or with a value of the
    wrong kind, is refused as a controller refuses it."""
    def checked(req):
        try:
            return reply(req)
        except (KeyError, TypeError):
            return _refuse(name, INVALID_RMI_COMMAND)
    return checked


REPLIES.update({name: _refusing_malformed(name, reply) for name, reply in COMMAND_REPLIES.items()})
# ---- end of command replies --------------------------------------------------


def default_reply(req: dict) -> dict:
    tag = next(iter(req))
    name = req[tag]
    if name in REPLIES:
        return REPLIES[name](req)
    if tag == "Instruction":
        return _ok(tag, name, SequenceID=req.get("SequenceID"))
    return _ok(tag, name)


def line(obj: dict) -> bytes:
    """A reply as a controller writes it: JSON with blanks after the
    separators, then CR LF."""
    return json.dumps(obj).encode() + CRLF


# A controller's answer to a packet it cannot read, as one writes it.
UNKNOWN_REPLY = b'{"Command" : "Unknown", "ErrorID" : 2556941}' + CRLF


def touch_up_notice(position_id: int, representation: str = "Cartesian") -> bytes:
    """The notice a controller sends unasked when an operator touches up a
    position; it answers no packet."""
    notice = {"Command": "TouchUp", "PositionID": position_id, "Representation": representation}
    if representation == "Joint":
        notice["JointAngles"] = {"J1": 10.0, "J2": -20.0, "J3": 30.0, "J4": 0.0, "J5": -90.0, "J6": 180.0}
    else:
        notice["Configuration"] = {"UToolNumber": 1, "UFrameNumber": 1, "Front": 1, "Up": 1, "Left": 0, "Flip": 0,
                                   "Turn4": 0, "Turn5": 0, "Turn6": 0}
        notice["Position"] = position_register(position_id)
    return line(notice)


# ---- actions ---------------------------------------------------------------
@dataclass
class Reply:
    fields: dict

    def __init__(self, **fields):
        self.fields = fields


@dataclass
class Silent:
    pass


@dataclass
class Raw:
    data: bytes


@dataclass
class Unknown:
    pass


@dataclass
class TouchUp:
    position_id: int = 1
    representation: str = "Cartesian"


@dataclass
class Close:
    data: bytes = b""


@dataclass
class Split:
    sizes: tuple

    def __init__(self, *sizes: int):
        self.sizes = sizes or (10,)


@dataclass
class Delay:
    secs: float


@dataclass
class Hold:
    pass


@dataclass
class _Rule:
    name: Optional[str]
    action: object
    times: Optional[int]


class Violation(Exception):
    """A line a controller would not accept."""


def _no_blanks_outside_strings(text: str) -> bool:
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def parse_request(raw: bytes) -> dict:
    """Checks one received line (without its CR LF) and returns its object."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Violation(f"not UTF-8: {raw!r}") from e
    if "\r" in text or "\n" in text:
        raise Violation(f"stray CR or LF inside a line: {text!r}")
    if not _no_blanks_outside_strings(text):
        raise Violation(f"not compact: {text!r}")

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise Violation(f"duplicate keys in {text!r}")
        return dict(pairs)

    try:
        obj = json.loads(text, object_pairs_hook=no_duplicates)
    except json.JSONDecodeError as e:
        raise Violation(f"not JSON: {text!r}") from e
    if not isinstance(obj, dict) or not obj:
        raise Violation(f"not a JSON object: {text!r}")
    keys = list(obj)
    tag = keys[0]
    if tag not in TAGS or not isinstance(obj[tag], str) or not obj[tag].startswith("FRC_"):
        raise Violation(f"the tag is not first: {text!r}")
    if any(k in TAGS for k in keys[1:]):
        raise Violation(f"two tags: {text!r}")
    if tag == "Instruction":
        if len(keys) < 2 or keys[1] != "SequenceID" or not isinstance(obj["SequenceID"], int):
            raise Violation(f"instruction without its SequenceID second: {text!r}")
    for value in _numbers(obj):
        if value != value or value in (float("inf"), float("-inf")):
            raise Violation(f"non-finite number in {text!r}")
    return obj


def _numbers(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from _numbers(v)
    elif isinstance(value, list):
        for v in value:
            yield from _numbers(v)
    elif isinstance(value, float):
        yield value


# ---- instructions: HOLD, the controller's refusals --------------------------
INVALID_SEQUENCE_ID = 2556957  # "Invalid sequence ID number."

# The controller's error IDs for the instruction values it checks (besides
# the tools, frames and ports of the command replies).
INVALID_PAYLOAD_SCHEDULE = 2556945  # "Invalid Payload Schedule."
INVALID_SPEED_VALUE = 2556959  # "Invalid Speed Value."
INVALID_TERM_VALUE = 2556961  # "Invalid Term Value."
INVALID_ACC_VALUE = 2556963  # "Invalid ACC Value."
INVALID_PROGRAM_NAME = 2556981  # "Invalid Call Program Name."

PAYLOAD_SCHEDULES = range(1, 11)
_PROGRAM_NAME = re.compile(r"[A-Z][A-Z0-9_]{0,35}")

# (instruction name or None for every motion, the check that must hold, the
# error ID when it does not); the first failed check answers.
CHECKS: list[tuple[Optional[str], Callable[[dict], bool], int]] = [
    ("FRC_SetUTool", lambda r: r["ToolNumber"] in TOOLS, INVALID_UTOOL),
    ("FRC_SetUFrame", lambda r: r["FrameNumber"] in FRAMES, INVALID_UFRAME),
    ("FRC_SetPayLoad", lambda r: r["ScheduleNumber"] in PAYLOAD_SCHEDULES, INVALID_PAYLOAD_SCHEDULE),
    ("FRC_WaitDIN", lambda r: r["PortNumber"] in PORTS, INVALID_PORT),
    ("FRC_Call", lambda r: _PROGRAM_NAME.fullmatch(r["ProgramName"]) is not None, INVALID_PROGRAM_NAME),
    (None, lambda r: r["Speed"] >= 1, INVALID_SPEED_VALUE),
    (None, lambda r: r["TermType"] == "FINE" or r["TermValue"] <= 100, INVALID_TERM_VALUE),
    (None, lambda r: r.get("ACC", 100) <= 150, INVALID_ACC_VALUE),
]


def check_instruction(req: dict) -> int:
    """The error ID the controller answers this instruction with (0: none)."""
    name = req["Instruction"]
    motion = "TermType" in req
    for which, holds, error_id in CHECKS:
        if (which == name or (which is None and motion)) and not holds(req):
            return error_id
    return 0


class InstructionControl:
    """FakeRmi's instruction side: HOLD and refusals."""

    def hold(self) -> None:
        """The robot enters HOLD: instruction acknowledgements are withheld
        until `release()`."""
        with self._lock:
            self._holding = True

    def release(self, count: Optional[int] = None) -> None:
        """Sends the `count` oldest withheld replies (all when None, which
        also ends a HOLD) in one write."""
        with self._send_lock:
            with self._lock:
                if count is None:
                    held, self._held, self._holding = self._held, [], False
                else:
                    held, self._held = self._held[:count], self._held[count:]
            data = b"".join(held)
            self._answered(_lines_in(data))
            if data:
                self._current_session().sendall(data)

    def refuse(self, name: Optional[str], error_id: int, times: Optional[int] = 1) -> None:
        """The next `times` requests named `name` are refused with `error_id`."""
        self.on(name, Reply(ErrorID=error_id), times)

    def held(self) -> int:
        with self._lock:
            return len(self._held)

    def _withhold(self, obj: dict, data: bytes, forced: bool) -> bool:
        # Under the send lock: a release running now sends what it took
        # before this reply can overtake it.
        with self._send_lock, self._lock:
            if forced or self._held or (self._holding and "Instruction" in obj):
                self._held.append(data)
                return True
        return False


HANDSHAKE_MODES = ("normal", "silent", "close", "split", "two_lines", "raw")


@dataclass
class Request:
    raw: bytes
    obj: dict
    at: float = field(default_factory=time.monotonic)

    @property
    def name(self) -> str:
        return self.obj[next(iter(self.obj))]


class FakeRmi(InstructionControl):
    def __init__(self, host: str = "127.0.0.2", buffer_cnt: int = 8, major: int = 7, minor: int = 0,
                 connect_error_id: int = 0, handshake: str = "normal", handshake_raw: bytes = b"",
                 close_after_disconnect: bool = True):
        self.host = host
        self.buffer_cnt = buffer_cnt
        self.major = major
        self.minor = minor
        self.connect_error_id = connect_error_id
        self.handshake = handshake
        self.handshake_raw = handshake_raw
        self.close_after_disconnect = close_after_disconnect
        self.replies: dict[str, Callable[[dict], dict]] = {}
        self.requests: list[Request] = []
        self.handshakes: list[bytes] = []
        self.violations: list[str] = []
        self.sessions = 0
        self.outstanding = 0
        self.max_outstanding = 0
        self._next_sequence = 1
        self._rules: list[_Rule] = []
        self._held: list[bytes] = []
        self._holding = False
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._send_lock = threading.Lock()
        self._listener: Optional[socket.socket] = None
        self._session_listener: Optional[socket.socket] = None
        self._session: Optional[socket.socket] = None
        self._sockets: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._stopping = False

    # ---- lifecycle -------------------------------------------------------
    def start(self) -> "FakeRmi":
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((self.host, HANDSHAKE_PORT))
        ls.listen(8)
        self._listener = ls
        ss = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ss.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ss.bind((self.host, 0))
        ss.listen(8)
        self._session_listener = ss
        self.session_port = ss.getsockname()[1]
        self._spawn(self._handshake_loop, "fake-rmi-handshake")
        self._spawn(self._session_loop, "fake-rmi-session")
        return self

    def stop(self) -> None:
        self._stopping = True
        for s in (self._listener, self._session_listener):
            if s:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        with self._lock:
            socks, self._sockets = self._sockets, []
        for s in socks:
            _close(s)
        for t in self._threads:
            t.join(2)

    def __enter__(self) -> "FakeRmi":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def assert_clean(self) -> None:
        assert not self.violations, f"lines a controller would not accept: {self.violations}"

    # ---- scripting -------------------------------------------------------
    def on(self, name: Optional[str], action: object, times: Optional[int] = 1) -> None:
        """Applies `action` to the next `times` requests named `name` (None:
        any); times=None keeps the rule for ever."""
        with self._lock:
            self._rules.append(_Rule(name, action, times))

    def names(self) -> list[str]:
        with self._lock:
            return [r.name for r in self.requests]

    def wait_requests(self, n: int, timeout: float = 5.0) -> list[Request]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake RMI got {len(self.requests)} requests, want {n}: {self.names()}")
                self._cond.wait(left)
            return list(self.requests)


    def send(self, data: bytes, answers: Optional[int] = None) -> None:
        """Writes to the session. The lines in it answer the oldest
        unanswered packets as far as there are any (the client matches
        them in order)."""
        if answers is None:
            answers = _lines_in(data)
        self._answered(answers)
        s = self._current_session()
        with self._send_lock:
            s.sendall(data)

    def close_session(self) -> None:
        s = self._current_session()
        self._end_session(s)
        _close(s)

    def _current_session(self, timeout: float = 5.0) -> socket.socket:
        """The session, once the client's connection has been accepted."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._session is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no session")
                self._cond.wait(left)
            return self._session

    # ---- serving ---------------------------------------------------------
    def _spawn(self, target, name) -> None:
        t = threading.Thread(target=target, name=name, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept(self, listener):
        try:
            conn, _ = listener.accept()
        except OSError:
            return None
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._sockets.append(conn)
        return conn

    def _handshake_loop(self) -> None:
        while not self._stopping:
            conn = self._accept(self._listener)
            if conn is None:
                return
            self._spawn(lambda c=conn: self._serve_handshake(c), "fake-rmi-handshake-conn")

    def _serve_handshake(self, conn: socket.socket) -> None:
        data = b""
        while CRLF not in data:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
        with self._lock:
            self.handshakes.append(data)
        if data != b'{"Communication":"FRC_Connect"}\r\n':
            self.violations.append(f"handshake request {data!r}")
        reply = line({"Communication": "FRC_Connect", "ErrorID": self.connect_error_id,
                      "PortNumber": self.session_port, "MajorVersion": self.major, "MinorVersion": self.minor})
        mode = self.handshake
        try:
            if mode == "normal":
                conn.sendall(reply)
            elif mode == "split":
                conn.sendall(reply[:12])
                time.sleep(0.05)
                conn.sendall(reply[12:])
            elif mode == "two_lines":
                conn.sendall(reply + reply)
            elif mode == "raw":
                conn.sendall(self.handshake_raw)
            if mode != "close":
                # Open until the client lets go of it.
                conn.settimeout(30)
                while conn.recv(4096):
                    pass
        except OSError:
            pass
        _close(conn)

    def _session_loop(self) -> None:
        while not self._stopping:
            conn = self._accept(self._session_listener)
            if conn is None:
                return
            with self._cond:
                self.sessions += 1
                self.outstanding = 0
                self._next_sequence = 1
                self._held = []
                self._session = conn
                self._cond.notify_all()
            self._serve_session(conn)
            with self._cond:
                if self._session is conn:
                    self._session = None
                self._cond.notify_all()

    def _serve_session(self, conn: socket.socket) -> None:
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                if buffer:
                    self.violations.append(f"bytes without CR LF at the end of the session: {buffer[:80]!r}")
                return
            buffer += chunk
            while CRLF in buffer:
                raw, buffer = buffer.split(CRLF, 1)
                if not self._handle(conn, raw):
                    return

    def _handle(self, conn: socket.socket, raw: bytes) -> bool:
        try:
            obj = parse_request(raw)
        except Violation as e:
            self.violations.append(str(e))
            return True
        with self._cond:
            if self.outstanding >= self.buffer_cnt:
                self.violations.append(f"more than buffer_cnt={self.buffer_cnt} packets unanswered: {raw!r}")
            self.outstanding += 1
            self.max_outstanding = max(self.max_outstanding, self.outstanding)
            self.requests.append(Request(raw, obj))
            self._cond.notify_all()
            action = self._take_rule(obj[next(iter(obj))])
        reply = self._reply_to(obj)
        return self._act(conn, obj, reply, action)

    def _take_rule(self, name: str):
        for rule in self._rules:
            if rule.name is None or rule.name == name:
                if rule.times is not None:
                    rule.times -= 1
                    if rule.times == 0:
                        self._rules.remove(rule)
                return rule.action
        return None

    def _reply_to(self, obj: dict) -> dict:
        tag = next(iter(obj))
        if tag == "Instruction":
            seq = obj["SequenceID"]
            with self._lock:
                expected, self._next_sequence = self._next_sequence, seq + 1
            if seq != expected:
                return {"Instruction": obj[tag], "ErrorID": INVALID_SEQUENCE_ID, "SequenceID": seq}
            refused = check_instruction(obj)
            if refused:
                return {"Instruction": obj[tag], "ErrorID": refused, "SequenceID": seq}
        handler = self.replies.get(obj[tag])
        return handler(obj) if handler else default_reply(obj)

    def _act(self, conn: socket.socket, obj: dict, reply: dict, action) -> bool:
        if isinstance(action, Reply):
            reply = {**reply, **action.fields}
        data = line(reply)
        if isinstance(action, Silent):
            return True
        if isinstance(action, Raw):
            data = action.data
        if isinstance(action, Unknown):
            data = UNKNOWN_REPLY
        if isinstance(action, TouchUp):
            # Unasked, so ahead of whatever waits to be sent.
            try:
                with self._send_lock:
                    conn.sendall(touch_up_notice(action.position_id, action.representation))
            except OSError:
                return False
        if isinstance(action, Close):
            self._end_session(conn)
            with self._send_lock:
                try:
                    conn.sendall(action.data)
                except OSError:
                    pass
            _close(conn)
            return False
        if isinstance(action, Delay):
            time.sleep(action.secs)
        if self._withhold(obj, data, isinstance(action, Hold)):
            return True
        self._answered(_lines_in(data))
        try:
            if isinstance(action, Split):
                rest = data
                for size in action.sizes:
                    piece, rest = rest[:size], rest[size:]
                    with self._send_lock:
                        conn.sendall(piece)
                    time.sleep(0.02)
                data = rest
            with self._send_lock:
                conn.sendall(data)
        except OSError:
            return False
        if obj.get("Communication") == "FRC_Disconnect" and self.close_after_disconnect:
            self._end_session(conn)
            time.sleep(0.02)
            _close(conn)
            return False
        return True

    def _end_session(self, conn: socket.socket) -> None:
        """From here on `send` and `close_session` wait for the next session."""
        with self._cond:
            if self._session is conn:
                self._session = None
            self._cond.notify_all()

    def _answered(self, n: int) -> None:
        with self._lock:
            self.outstanding = max(0, self.outstanding - n)


def _lines_in(data: bytes) -> int:
    """How many replies a client reads in these bytes: the non-blank lines."""
    return sum(1 for piece in data.split(CRLF)[:-1] if piece.strip())


def _close(s: socket.socket) -> None:
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()
