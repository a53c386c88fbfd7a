"""Fake Stream Motion controller for tests and benchmarks.

Serves UDP port 60015 on one loopback address. Written from the byte layouts:
it answers the version request, streams status packets at a set period once
started, answers command-position and threshold-table requests, and records
and strictly checks every datagram it receives. Any datagram that breaks the
protocol (wrong length, type, header version, a command whose sequence number
does not answer a ready status packet, a second command for one status
packet) is recorded in ``errors``; tests assert that list stays empty.

It misbehaves on request: drops status packets, stops sending them, sends
short or malformed datagrams, sends from a stranger's address, leaves
threshold requests unanswered.
"""

from __future__ import annotations

import select
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

PORT = 60015

# Packet types
T_STATUS_OR_START = 0
T_COMMAND_SINGLE = 1
T_STOP = 2
T_THRESHOLD = 3
T_COMMAND_POSITION = 4
T_COMMAND_DOUBLE = 5
T_VERSION = 6

STATUS_READY = 0x01
STATUS_COMMAND_RECEIVED = 0x02
STATUS_SYSRDY = 0x04
STATUS_IN_MOTION = 0x08

HEADER = struct.Struct(">II")
# seq, last, read type, read index, read mask, joint format, write type,
# write index, write mask, write value
COMMAND_HEAD = struct.Struct(">IBBHHBBHHH")
SINGLE_TAIL = struct.Struct(">H9f")
DOUBLE_TAIL = struct.Struct(">3H9d")
STATUS = struct.Struct(">IBBHHHI9f9f9f")
COMMAND_POSITION = struct.Struct(">I9f9f")
THRESHOLD = struct.Struct(">IIII20f20f")
THRESHOLD_REQUEST = struct.Struct(">II")

assert HEADER.size + COMMAND_HEAD.size + SINGLE_TAIL.size == 64
assert HEADER.size + COMMAND_HEAD.size + DOUBLE_TAIL.size == 104
assert HEADER.size + STATUS.size == 132
assert HEADER.size + COMMAND_POSITION.size == 84
assert HEADER.size + THRESHOLD.size == 184


@dataclass
class Command:
    """One motion command as received."""

    raw: bytes
    double: bool
    version: int
    seq: int
    last_command: bool
    read_io_type: int
    read_io_index: int
    read_io_mask: int
    joint_format: bool
    write_io_type: int
    write_io_index: int
    write_io_mask: int
    write_io_value: int
    joints: tuple
    reserved: tuple | None
    received_ns: int = 0
    latency_ns: int | None = None  # from the status packet it answers


@dataclass
class Received:
    kind: str  # start, version_request, stop, command, position_request, threshold_request, bad
    raw: bytes
    time_ns: int
    command: Command | None = None
    addr: tuple | None = None


def decode_command(data: bytes):
    """Decodes a command datagram; returns (Command, problem text or None)."""
    ptype, version = HEADER.unpack_from(data)
    head = COMMAND_HEAD.unpack_from(data, 8)
    (seq, last, rtype, ridx, rmask, jf, wtype, widx, wmask, wval) = head
    problems = []
    if last not in (0, 1) or jf not in (0, 1):
        problems.append(f"boolean byte not 0 or 1 (last={last}, joint_format={jf})")
    if ptype == T_COMMAND_DOUBLE:
        tail = DOUBLE_TAIL.unpack_from(data, 26)
        reserved, joints = tail[:3], tail[3:]
        if jf != 1:
            problems.append("double-precision command without joint format 1")
    else:
        tail = SINGLE_TAIL.unpack_from(data, 26)
        reserved, joints = None, tail[1:]
        if tail[0] != 0xFFFF:
            problems.append(f"single-precision command with {tail[0]:#06x} at offset 26")
    cmd = Command(
        raw=bytes(data), double=ptype == T_COMMAND_DOUBLE, version=version, seq=seq,
        last_command=bool(last), read_io_type=rtype, read_io_index=ridx, read_io_mask=rmask,
        joint_format=bool(jf), write_io_type=wtype, write_io_index=widx, write_io_mask=wmask,
        write_io_value=wval, joints=tuple(joints), reserved=tuple(reserved) if reserved else None,
    )
    return cmd, "; ".join(problems) or None


def status_packet(seq: int, status: int, *, version: int = 3, time_stamp: int = 0,
                  pose=(0.0,) * 9, joints=(0.0,) * 9, motor_current=(0.0,) * 9,
                  read_io=(0, 0, 0, 0)) -> bytes:
    rtype, ridx, rmask, rval = read_io
    return HEADER.pack(T_STATUS_OR_START, version) + STATUS.pack(
        seq, status, rtype, ridx, rmask, rval, time_stamp, *pose, *joints, *motor_current)


def command_position_packet(timestamp: int, position=(0.0,) * 9, joints=(0.0,) * 9, version=3) -> bytes:
    return HEADER.pack(T_COMMAND_POSITION, version) + COMMAND_POSITION.pack(timestamp, *position, *joints)


def threshold_packet(axis: int, ttype: int, vmax: int, no_payload, max_payload, version=3) -> bytes:
    return HEADER.pack(T_THRESHOLD, version) + THRESHOLD.pack(axis, ttype, vmax, 0, *no_payload, *max_payload)


def version_packet(version: int) -> bytes:
    return HEADER.pack(T_VERSION, version)


class FakeStmoController:
    """A strict fake controller on (ip, 60015); use as a context manager."""

    def __init__(self, ip: str, *, period: float = 0.008, version: int = 3,
                 status_byte: int = STATUS_READY | STATUS_COMMAND_RECEIVED | STATUS_SYSRDY,
                 port: int = PORT, answer_version: bool = True):
        self.ip = ip
        self.port = port
        self.period = period
        self.version = version
        self.status_byte = status_byte
        self.answer_version = answer_version
        self.family = socket.AF_INET6 if ":" in ip else socket.AF_INET
        self.sock = socket.socket(self.family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((ip, port))
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.client = None
        self.streaming = False
        self.paused = False
        self.drop_status = 0
        self.next_seq = 1
        self.negotiated = 0  # version the client has been told
        self.status_sent: list[tuple[int, int, int]] = []  # (seq, status byte, time_ns)
        self.pending: dict[int, int] = {}  # ready status seq -> send time, not yet answered
        self.answered: set[int] = set()
        self.received: list[Received] = []
        self.commands: list[Command] = []
        self.errors: list[str] = []
        self.tables: dict[tuple[int, int], tuple[int, list, list]] = {}
        self.threshold_requests: list[tuple[int, int]] = []
        self.position_requests = 0
        self.stops = 0
        self.starts = 0
        self.extra_status_fields = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="fake-stmo", daemon=True)

    # ---- lifecycle ----
    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(2.0)
        self.sock.close()

    # ---- controls ----
    def pause_status(self):
        with self.lock:
            self.paused = True

    def resume_status(self):
        with self.lock:
            self.paused = False

    def drop_next_status(self, n: int):
        """The next n status packets are counted but never sent."""
        with self.lock:
            self.drop_status += n

    def set_status_byte(self, value: int):
        with self.lock:
            self.status_byte = value

    def send_raw(self, data: bytes):
        """Sends any datagram (short, malformed...) to the client."""
        with self.lock:
            client = self.client
        if client is not None:
            self.sock.sendto(data, client)

    def send_status(self, status: int | None = None, **fields) -> int:
        """Sends one status packet now (outside the periodic stream); returns its seq."""
        with self.lock:
            return self._send_status_locked(time.perf_counter_ns(), status, **fields)

    def send_from_stranger(self, data: bytes, client=None):
        """Sends a datagram to the client from another port of this address."""
        with self.lock:
            client = client or self.client
        s = socket.socket(self.family, socket.SOCK_DGRAM)
        try:
            s.bind((self.ip, 0))
            s.sendto(data, client)
        finally:
            s.close()

    def set_table(self, axis: int, ttype: int, vmax: int, no_payload, max_payload):
        with self.lock:
            self.tables[(axis, ttype)] = (vmax, list(no_payload), list(max_payload))

    # ---- waiting ----
    def wait_for(self, predicate, timeout: float = 2.0) -> bool:
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def wait_commands(self, n: int, timeout: float = 2.0) -> list[Command]:
        assert self.wait_for(lambda: len(self.commands) >= n, timeout), (
            f"expected {n} commands, got {len(self.commands)}")
        with self.lock:
            return list(self.commands)

    def kinds(self) -> list[str]:
        with self.lock:
            return [r.kind for r in self.received]

    # ---- the controller ----
    def _send_status_locked(self, now: int, status: int | None = None, **fields) -> int:
        seq = self.next_seq
        self.next_seq = (self.next_seq + 1) & 0xFFFFFFFF
        byte = self.status_byte if status is None else status
        kw = dict(self.extra_status_fields)
        kw.update(fields)
        data = status_packet(seq, byte, version=self.version, time_stamp=seq * 8, **kw)
        if self.drop_status > 0:
            self.drop_status -= 1
            return seq
        if self.client is None:
            return seq
        if byte & STATUS_READY:
            self.pending[seq] = now
        self.status_sent.append((seq, byte, now))
        self.sock.sendto(data, self.client)
        return seq

    def _run(self):
        next_t = time.perf_counter()
        while not self._stop.is_set():
            with self.lock:
                active = self.streaming and not self.paused and self.client is not None
            timeout = max(0.0, next_t - time.perf_counter()) if active else 0.05
            try:
                readable, _, _ = select.select([self.sock], [], [], timeout)
            except (OSError, ValueError):
                return
            if readable:
                try:
                    data, addr = self.sock.recvfrom(4096)
                except OSError:
                    continue
                self._handle(data, addr, time.perf_counter_ns())
                continue
            if not active:
                next_t = time.perf_counter()
                continue
            now = time.perf_counter()
            if now >= next_t:
                with self.changed:
                    self._send_status_locked(time.perf_counter_ns())
                    self.changed.notify_all()
                next_t += self.period
                if next_t < now - self.period:  # fell far behind; do not burst
                    next_t = now + self.period

    def _error(self, text: str):
        self.errors.append(text)

    def _handle(self, data: bytes, addr, now: int):
        with self.changed:
            try:
                self._handle_locked(bytes(data), addr, now)
            finally:
                self.changed.notify_all()

    def _handle_locked(self, data: bytes, addr, now: int):
        n = len(data)
        if n < 8:
            self.received.append(Received("bad", data, now, addr=addr))
            self._error(f"datagram of {n} bytes")
            return
        ptype, version = HEADER.unpack_from(data)
        if self.client is not None and addr != self.client and ptype != T_STATUS_OR_START:
            self._error(f"datagram from {addr}, client is {self.client}")
        header_only = {T_STATUS_OR_START: "start", T_STOP: "stop", T_COMMAND_POSITION: "position_request",
                       T_VERSION: "version_request"}
        if ptype in header_only:
            kind = header_only[ptype]
            self.received.append(Received(kind, data, now, addr=addr))
            if n != 8:
                self._error(f"{kind} of {n} bytes")
            if ptype in (T_STATUS_OR_START, T_VERSION):
                if version != 3:
                    self._error(f"{kind} with header version {version}")
            elif version != self.negotiated:
                self._error(f"{kind} with header version {version}, negotiated {self.negotiated}")
            if ptype == T_STATUS_OR_START:
                self.client = addr
                self.streaming = True
                self.starts += 1
            elif ptype == T_VERSION:
                self.client = self.client or addr
                if self.answer_version:
                    self.negotiated = self.version
                    self.sock.sendto(version_packet(self.version), addr)
            elif ptype == T_STOP:
                self.stops += 1
                self.streaming = False
            else:
                self.position_requests += 1
                last = self.commands[-1].joints if self.commands else (0.0,) * 9
                self.sock.sendto(command_position_packet(now // 1000 & 0xFFFFFFFF, joints=last,
                                                         version=self.version), addr)
            return
        if ptype == T_THRESHOLD:
            self.received.append(Received("threshold_request", data, now, addr=addr))
            if n != 16:
                self._error(f"threshold request of {n} bytes")
                return
            if version != self.negotiated:
                self._error(f"threshold request with header version {version}, negotiated {self.negotiated}")
            axis, ttype = THRESHOLD_REQUEST.unpack_from(data, 8)
            self.threshold_requests.append((axis, ttype))
            table = self.tables.get((axis, ttype))
            if table is not None:
                vmax, nop, maxp = table
                self.sock.sendto(threshold_packet(axis, ttype, vmax, nop, maxp, self.version), addr)
            return
        if ptype in (T_COMMAND_SINGLE, T_COMMAND_DOUBLE):
            expected = 104 if ptype == T_COMMAND_DOUBLE else 64
            if n != expected:
                self.received.append(Received("bad", data, now, addr=addr))
                self._error(f"command of type {ptype} with {n} bytes")
                return
            cmd, problem = decode_command(data)
            cmd.received_ns = now
            self.received.append(Received("command", data, now, cmd, addr=addr))
            self.commands.append(cmd)
            if problem:
                self._error(problem)
            if version != self.negotiated:
                self._error(f"command with header version {version}, negotiated {self.negotiated}")
            want_double = self.negotiated > 1 and cmd.joint_format
            if cmd.double != want_double:
                self._error(f"command in the {'double' if cmd.double else 'single'} form at version "
                            f"{self.negotiated} with joint_format {cmd.joint_format}")
            if cmd.double and cmd.reserved != (0xFFFF, 0x3333, 0x3333):
                self._error(f"reserved words {cmd.reserved}")
            if not self.streaming:
                self._error(f"command seq {cmd.seq} while not streaming")
            if cmd.seq in self.answered:
                self._error(f"second command for status seq {cmd.seq}")
            elif cmd.seq not in self.pending:
                self._error(f"command seq {cmd.seq} answers no ready status packet")
            else:
                cmd.latency_ns = now - self.pending.pop(cmd.seq)
                self.answered.add(cmd.seq)
            return
        self.received.append(Received("bad", data, now, addr=addr))
        self._error(f"unknown packet type {ptype} ({n} bytes)")
