"""A fake SNPX HMI controller for the tests, written from the frame layout.

It serves TCP port 60008 on one loopback address, answers the connection
handshake (init frame -> acknowledgement, setup frame -> any reply), keeps a
word space per word segment, a bit space per bit segment and the list of text
commands, and answers reads with what was written. Every frame received is
recorded and strictly validated; a frame that breaks the layout is recorded
as a violation (and the connection closed), and `assert_clean()` fails the
test.

Misbehaviour on request, per request with `fake.on(match, action)` or for all
replies with the `split`/`coalesce` settings:

    Refuse(seq)       answer with a 0xD1 refusal frame (under another
                      sequence number if given)
    Stall()           never answer
    Close(n)          send the first n bytes of the reply, then close
    WrongSeq(seq)     answer under another sequence number (and with another
                      message type if given)
    BadType(code)     answer with an unknown message type
    Delay(secs)       answer late
    Answer(data)      answer with these data bytes (short or long form by size)
    Flood(secs)       answer, then send copies of the reply (which nothing
                      awaits any more) without pause for secs seconds

Extending it (the ASG variables do): subclass and override `handle_text`,
`read_words` / `write_words` or `read_bits` / `write_bits`.
"""
from __future__ import annotations

import argparse
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

PORT = 60008
HEADER_SIZE = 42
BASE_SIZE = 56
REQUEST_CONSTANT = 3600

INITIAL, LONG_REQUEST, LONG_REPLY, SHORT_REQUEST, ERROR_REPLY, SHORT_REPLY = 0x00, 0x80, 0x94, 0xC0, 0xD1, 0xD4
SERVICE_READ, SERVICE_WRITE, SERVICE_SETUP = 0x04, 0x07, 0x4F
OP_READ, OP_WRITE = 0x200, 0x100

SEG_REGISTER = 0x08
SEG_OUTPUT_WORDS = 0x0A
SEG_INPUT_WORDS = 0x0C
SEG_TEXT = 0x38
SEG_OUTPUT_BITS = 0x46
SEG_INPUT_BITS = 0x48
WORD_SEGMENTS = (SEG_REGISTER, SEG_OUTPUT_WORDS, SEG_INPUT_WORDS)
BIT_SEGMENTS = (SEG_OUTPUT_BITS, SEG_INPUT_BITS)

# packet_type, sequence_number, payload_length, reserved_6, op_1, reserved_12,
# op_2, reserved_20, reserved_24, reserved_26 (3 bytes), reserved_29,
# sequence_byte, msg_typ, reserved_32, request_constant, block_index, block_count
HEADER = struct.Struct("<HHHHIIIIH3sBBBIIBB")
assert HEADER.size == HEADER_SIZE

INIT_FRAME = bytes(BASE_SIZE)
SETUP_FRAME = bytes.fromhex(
    "0800" "0100" "0000" "0000" "00010000" "00000000" "00010000" "00000000" "0000" "000000" "00"
    "01" "C0" "00000000" "100E0000" "01" "01" "4F01" "0000" "0000" "000000000000" "0000"
)
assert len(SETUP_FRAME) == BASE_SIZE


class Violation(Exception):
    """A frame the real controller would not accept."""


@dataclass
class Frame:
    """One received frame, decoded."""

    raw: bytes
    conn: int
    kind: str  # "init", "setup", "read", "write"
    seq: int = 0
    msg_typ: int = 0
    service: int = 0
    segment: int = 0
    offset: int = 0
    count: int = 0
    data: bytes = b""  # write data: the meaningful inline bytes or the payload

    @property
    def long(self) -> bool:
        return self.msg_typ == LONG_REQUEST

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace")


# ---- actions ---------------------------------------------------------------
@dataclass
class Refuse:
    seq: Optional[int] = None  # refuse under another sequence number


@dataclass
class Stall:
    pass


@dataclass
class Close:
    after_bytes: int = 0
    pause: float = 0.02  # between the bytes and the end; 0: both in one go


@dataclass
class WrongSeq:
    seq: int
    msg_typ: Optional[int] = None  # and this message type instead of the reply's


@dataclass
class BadType:
    code: int = 0x42


@dataclass
class Delay:
    secs: float


@dataclass
class Answer:
    data: bytes
    msg_typ: Optional[int] = None


@dataclass
class Flood:
    secs: float


@dataclass
class _Rule:
    match: Callable[[Frame], bool]
    action: object
    times: Optional[int]


def build_frame(packet_type: int, seq: int, msg_typ: int, body: bytes, payload: bytes = b"", op: int = 0,
                request_constant: int = 0, block: int = 0, sequence_byte: Optional[int] = None) -> bytes:
    assert len(body) == BASE_SIZE - HEADER_SIZE
    header = HEADER.pack(packet_type, seq & 0xFFFF, len(payload), 0, op, 0, op, 0, 0, b"\0\0\0", 0,
                         (seq if sequence_byte is None else sequence_byte) & 0xFF, msg_typ, 0,
                         request_constant, block, block)
    return header + body + payload


def reply_frame(seq: int, data: bytes = b"", op: int = OP_READ, msg_typ: Optional[int] = None) -> bytes:
    """A reply as the controller sends it: short with inline data up to 6
    bytes, long with a payload above."""
    if msg_typ is None:
        msg_typ = SHORT_REPLY if len(data) <= 6 else LONG_REPLY
    if msg_typ == LONG_REPLY:
        body = bytes(6) + b"\x01\x01" + bytes(6)
        return build_frame(3, seq, msg_typ, body, data, op, REQUEST_CONSTANT, 1)
    body = b"\0\0" + data.ljust(6, b"\0")[:6] + bytes(6)
    return build_frame(3, seq, msg_typ, body, b"", op, REQUEST_CONSTANT, 1)


def refusal_frame(seq: int) -> bytes:
    return build_frame(3, seq, ERROR_REPLY, bytes(14), b"", OP_WRITE, REQUEST_CONSTANT, 1)


def ack_frame() -> bytes:
    return struct.pack("<HHHHI", 1, 0, 0, 0, 1) + bytes(BASE_SIZE - 12)


def parse_request(raw: bytes, conn: int, position: int) -> Frame:
    """Decodes and strictly validates one request frame. `position` is the
    frame's place on its connection (0 = first)."""
    if position == 0:
        if raw != INIT_FRAME:
            raise Violation(f"first frame is not the init frame: {raw.hex()}")
        return Frame(raw, conn, "init")
    if position == 1:
        if raw != SETUP_FRAME:
            raise Violation(f"second frame is not the setup frame: {raw.hex()}")
        return Frame(raw, conn, "setup", seq=1, msg_typ=SHORT_REQUEST, service=SERVICE_SETUP, segment=1)
    (ptype, seqn, plen, r6, op1, r12, op2, r20, r24, r26, r29, seqb, typ, r32, const, bi, bc) = HEADER.unpack_from(raw)
    if ptype != 2:
        raise Violation(f"packet_type {ptype}, want 2")
    if seqn > 0xFF or seqb != seqn:
        raise Violation(f"sequence_number {seqn} / sequence_byte {seqb}")
    if any((r6, r12, r20, r24, r29, r32)) or r26 != b"\0\0\0":
        raise Violation("reserved header field not zero")
    if const != REQUEST_CONSTANT or bi != 1 or bc != 1:
        raise Violation(f"request_constant {const}, block {bi}/{bc}")
    if op1 != op2:
        raise Violation(f"operation types differ: {op1:#x} {op2:#x}")
    if len(raw) != BASE_SIZE + plen:
        raise Violation("frame length does not match payload_length")
    if typ == SHORT_REQUEST:
        if plen != 0:
            raise Violation("short request with a payload")
        service, segment, offset, count = struct.unpack_from("<BBHH", raw, 42)
        inline = raw[48:54]
        if raw[54:56] != b"\0\0":
            raise Violation("short body tail not zero")
    elif typ == LONG_REQUEST:
        if raw[42:48] != bytes(6) or raw[48] != 1 or raw[49] != 1:
            raise Violation("long body marks wrong")
        service, segment, offset, count = struct.unpack_from("<BBHH", raw, 50)
        inline = None
        if plen < 7:
            raise Violation(f"long request with {plen} payload bytes (fits inline)")
    else:
        raise Violation(f"msg_typ {typ:#x} in a request")
    frame = Frame(raw, conn, "", seq=seqn, msg_typ=typ, service=service, segment=segment, offset=offset,
                  count=count)
    if service == SERVICE_READ:
        if op1 != OP_READ or typ != SHORT_REQUEST:
            raise Violation("read with write operation type or long form")
        if inline != bytes(6):
            raise Violation("read request carries data")
        if segment in BIT_SEGMENTS:
            if offset % 8 or count % 8:
                raise Violation(f"bit read not byte aligned: offset {offset} count {count}")
        elif segment not in WORD_SEGMENTS:
            raise Violation(f"read of segment {segment:#x}")
        if count == 0 and segment in BIT_SEGMENTS:
            raise Violation("bit read of zero bits")
        frame.kind = "read"
        return frame
    if service != SERVICE_WRITE or op1 != OP_WRITE:
        raise Violation(f"service {service:#x} with operation {op1:#x}")
    if segment in BIT_SEGMENTS:
        need = (offset % 8 + count + 7) // 8
    elif segment in WORD_SEGMENTS:
        need = 2 * count
    elif segment == SEG_TEXT:
        need = count
    else:
        raise Violation(f"write to segment {segment:#x}")
    if typ == SHORT_REQUEST:
        if need > 6:
            raise Violation(f"{need} data bytes do not fit a short request")
        if any(inline[need:]):
            raise Violation("inline padding not zero")
        frame.data = inline[:need]
    else:
        if need != plen:
            raise Violation(f"payload of {plen} bytes, count says {need}")
        frame.data = raw[BASE_SIZE:]
    if segment in BIT_SEGMENTS and frame.data:
        first_bit = offset % 8
        last = (first_bit + count) % 8
        if frame.data[0] & ((1 << first_bit) - 1) or (last and frame.data[-1] >> last):
            raise Violation("bit padding not zero")
    frame.kind = "write"
    return frame


class FakeSnpx:
    def __init__(self, host: str = "127.0.0.2", port: int = PORT, backlog: int = 8):
        self.host = host
        self.port = port
        self.backlog = backlog
        # Cleared: connections wait in the listen queue (a full queue makes
        # the client's connect take its SYN retry, about a second).
        self.accepting = threading.Event()
        self.accepting.set()
        self.frames: list[Frame] = []
        self.violations: list[str] = []
        self.texts: list[str] = []
        self.words = {seg: bytearray(2 * 65536) for seg in WORD_SEGMENTS}
        self.bits = {seg: bytearray(65536 // 8) for seg in BIT_SEGMENTS}
        self.connections = 0
        self.answer_handshake = True
        self.ack = ack_frame()  # what the init frame is answered with
        self.split: int = 0  # send every reply in pieces of this many bytes
        self.split_pause = 0.01
        self.coalesce: int = 0  # hold replies until this many are ready, send them at once
        self._held = bytearray()
        self._held_count = 0
        self._rules: list[_Rule] = []
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._listener: Optional[socket.socket] = None
        self._conns: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._stopping = False
        self._timers: list[threading.Timer] = []

    # ---- lifecycle -------------------------------------------------------
    def start(self) -> "FakeSnpx":
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((self.host, self.port))
        ls.listen(self.backlog)
        self._listener = ls
        t = threading.Thread(target=self._accept_loop, name="fake-snpx-accept", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self) -> None:
        self._stopping = True
        for t in self._timers:
            t.cancel()
        if self._listener:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        self.close_connections()
        for t in self._threads:
            t.join(2)

    def __enter__(self) -> "FakeSnpx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def close_connections(self) -> None:
        with self._lock:
            conns, self._conns = self._conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def assert_clean(self) -> None:
        assert not self.violations, f"malformed SNPX frames: {self.violations}"

    # ---- scripting -------------------------------------------------------
    def on(self, match: Callable[[Frame], bool] | str | None, action: object, times: Optional[int] = 1) -> None:
        """Applies `action` to the next `times` requests that `match` (a
        predicate, a frame kind such as "read", or None for any request);
        times=None keeps the rule for ever."""
        if match is None:
            pred = lambda f: f.kind in ("read", "write")  # noqa: E731
        elif isinstance(match, str):
            pred = lambda f, k=match: f.kind == k  # noqa: E731
        else:
            pred = match
        with self._lock:
            self._rules.append(_Rule(pred, action, times))

    def requests(self, kind: Optional[str] = None) -> list[Frame]:
        with self._lock:
            return [f for f in self.frames if kind is None or f.kind == kind]

    def wait_frames(self, n: int, kind: Optional[str] = None, timeout: float = 5.0) -> list[Frame]:
        """Waits until n frames (of a kind) have been received."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests(kind)) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake SNPX got {len(self.requests(kind))} {kind or ''} frames, want {n}")
                self._cond.wait(left)
            return self.requests(kind)

    def flush(self) -> None:
        """Sends the replies held for coalescing now."""
        with self._lock:
            data, self._held = bytes(self._held), bytearray()
            self._held_count = 0
            conns = list(self._conns)
        if data and conns:
            self._send_raw(conns[-1], data)

    # ---- memory, overridable ---------------------------------------------
    def read_words(self, segment: int, offset: int, count: int) -> bytes:
        return bytes(self.words[segment][2 * offset: 2 * (offset + count)]).ljust(2 * count, b"\0")

    def write_words(self, segment: int, offset: int, data: bytes) -> None:
        end = min(len(self.words[segment]), 2 * offset + len(data))
        self.words[segment][2 * offset: end] = data[: end - 2 * offset]

    def read_bits(self, segment: int, offset: int, count: int) -> bytes:
        return bytes(self.bits[segment][offset // 8: (offset + count) // 8])

    def write_bits(self, segment: int, offset: int, count: int, data: bytes) -> None:
        space = self.bits[segment]
        for i in range(count):
            b = offset % 8 + i
            value = (data[b // 8] >> (b % 8)) & 1
            pos = offset + i
            if pos // 8 >= len(space):
                break
            if value:
                space[pos // 8] |= 1 << (pos % 8)
            else:
                space[pos // 8] &= ~(1 << (pos % 8)) & 0xFF

    def handle_text(self, frame: Frame) -> bytes:
        """A text command; returns the reply's data bytes."""
        self.texts.append(frame.text)
        return b""

    # convenience for tests
    def set_register(self, index: int, value: int) -> None:
        self.words[SEG_REGISTER][2 * (index - 1): 2 * index] = struct.pack("<h", value)

    def register(self, index: int) -> int:
        return struct.unpack_from("<h", self.words[SEG_REGISTER], 2 * (index - 1))[0]

    def set_bit(self, segment: int, offset: int, value: bool) -> None:
        self.write_bits(segment, offset, 1, bytes([1 << (offset % 8)]) if value else b"\0")

    def bit(self, segment: int, offset: int) -> bool:
        return bool(self.bits[segment][offset // 8] >> (offset % 8) & 1)

    # ---- serving ---------------------------------------------------------
    def answer(self, frame: Frame) -> bytes:
        """The normal reply to a request."""
        if frame.kind == "init":
            return self.ack
        if frame.kind == "setup":
            return reply_frame(1, b"", OP_WRITE)
        if frame.kind == "read":
            if frame.segment in BIT_SEGMENTS:
                data = self.read_bits(frame.segment, frame.offset, frame.count)
            else:
                data = self.read_words(frame.segment, frame.offset, frame.count)
            return reply_frame(frame.seq, data, OP_READ)
        if frame.segment in BIT_SEGMENTS:
            self.write_bits(frame.segment, frame.offset, frame.count, frame.data)
            data = b""
        elif frame.segment in WORD_SEGMENTS:
            self.write_words(frame.segment, frame.offset, frame.data)
            data = b""
        else:
            data = self.handle_text(frame)
        return reply_frame(frame.seq, data, OP_WRITE)

    def _accept_loop(self) -> None:
        while not self._stopping:
            while not self.accepting.wait(0.05):
                if self._stopping:
                    return
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                cid = self.connections
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn, cid), name=f"fake-snpx-{cid}", daemon=True)
            t.start()
            self._threads.append(t)

    def _pick_action(self, frame: Frame) -> object:
        with self._lock:
            for rule in self._rules:
                if rule.times != 0 and rule.match(frame):
                    if rule.times is not None:
                        rule.times -= 1
                    return rule.action
        return None

    def _serve(self, conn: socket.socket, cid: int) -> None:
        buf = bytearray()
        position = 0
        try:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= HEADER_SIZE:
                    need = BASE_SIZE + struct.unpack_from("<H", buf, 4)[0]
                    if len(buf) < need:
                        break
                    raw = bytes(buf[:need])
                    del buf[:need]
                    try:
                        frame = parse_request(raw, cid, position)
                    except Violation as e:
                        with self._cond:
                            self.violations.append(f"conn {cid} frame {position}: {e}")
                            self._cond.notify_all()
                        return
                    position += 1
                    with self._cond:
                        self.frames.append(frame)
                        self._cond.notify_all()
                    if not self._respond(conn, frame):
                        return
        finally:
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)
            try:
                conn.close()
            except OSError:
                pass

    def _respond(self, conn: socket.socket, frame: Frame) -> bool:
        """Answers one frame; False ends the connection."""
        if frame.kind in ("init", "setup") and not self.answer_handshake:
            return True
        action = self._pick_action(frame)
        if isinstance(action, Stall):
            return True
        if isinstance(action, Refuse):
            reply = refusal_frame(frame.seq if action.seq is None else action.seq)
        elif isinstance(action, BadType):
            reply = reply_frame(frame.seq, b"", OP_WRITE, msg_typ=action.code)
        elif isinstance(action, Answer):
            reply = reply_frame(frame.seq, action.data, OP_READ, msg_typ=action.msg_typ)
        else:
            reply = self.answer(frame)
            if isinstance(action, WrongSeq):
                typ = reply[31] if action.msg_typ is None else action.msg_typ
                reply = (reply[:2] + struct.pack("<H", action.seq) + reply[4:30] + bytes([action.seq & 0xFF, typ]) +
                         reply[32:])
        if isinstance(action, Close):
            try:
                conn.sendall(reply[: action.after_bytes])
                if action.pause:
                    time.sleep(action.pause)
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return False
        if isinstance(action, Flood):
            self._send_raw(conn, reply)
            t = threading.Thread(target=self._flood, args=(conn, reply, action.secs), name="fake-snpx-flood",
                                 daemon=True)
            self._threads.append(t)
            t.start()
            return True
        if isinstance(action, Delay):
            t = threading.Timer(action.secs, self._send_raw, args=(conn, reply))
            t.daemon = True
            self._timers.append(t)
            t.start()
            return True
        if self.coalesce:
            with self._lock:
                self._held += reply
                self._held_count += 1
                if self._held_count < self.coalesce:
                    return True
                reply, self._held = bytes(self._held), bytearray()
                self._held_count = 0
        self._send_raw(conn, reply)
        return True

    def _flood(self, conn: socket.socket, reply: bytes, secs: float) -> None:
        block = reply * (65536 // len(reply))
        end = time.monotonic() + secs
        try:
            while time.monotonic() < end and not self._stopping:
                conn.sendall(block)
        except OSError:
            pass  # the client has gone

    def _send_raw(self, conn: socket.socket, data: bytes) -> None:
        try:
            if self.split:
                for i in range(0, len(data), self.split):
                    conn.sendall(data[i: i + self.split])
                    time.sleep(self.split_pause)
            else:
                conn.sendall(data)
        except OSError:
            pass


def main() -> None:
    """Serves a fake controller until interrupted (for the quickstart and the
    bench, which run it in a separate process)."""
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.2")
    ap.add_argument("--port", type=int, default=PORT)
    args = ap.parse_args()
    fake = FakeSnpx(args.host, args.port).start()
    print(f"fake SNPX controller on {args.host}:{args.port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
