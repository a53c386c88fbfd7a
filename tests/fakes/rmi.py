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
    Close(data=b"")   send these bytes (say, half a reply), then close
    Split(*sizes)     the reply in TCP segments of these sizes, apart in time
    Delay(secs)       answer late (later replies wait behind it)
    Hold()            keep the reply until `release()`, which sends every
                      held reply in one write (a burst)

and at any moment `send(data)` writes to the session (notices such as
FRC_SystemFault), `close_session()` closes it. The handshake misbehaves with
`handshake=` (see HANDSHAKE_MODES).
"""
from __future__ import annotations

import json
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


HANDSHAKE_MODES = ("normal", "silent", "close", "split", "two_lines", "raw")


@dataclass
class Request:
    raw: bytes
    obj: dict
    at: float = field(default_factory=time.monotonic)

    @property
    def name(self) -> str:
        return self.obj[next(iter(self.obj))]


class FakeRmi:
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

    def release(self) -> None:
        """Sends every held reply, in one write."""
        with self._lock:
            held, self._held = self._held, []
        self._answered(len(held))
        self.send(b"".join(held), answers=0)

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
                return {"Instruction": obj[tag], "ErrorID": 2556957, "SequenceID": seq}
        handler = self.replies.get(obj[tag])
        return handler(obj) if handler else default_reply(obj)

    def _act(self, conn: socket.socket, obj: dict, reply: dict, action) -> bool:
        if isinstance(action, Reply):
            reply = {**reply, **action.fields}
        data = line(reply)
        if isinstance(action, Silent):
            return True
        if isinstance(action, Hold):
            with self._lock:
                self._held.append(data)
            return True
        if isinstance(action, Raw):
            data = action.data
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
