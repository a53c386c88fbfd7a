"""A fake FANUC HSPO sender.

It builds the three HSPO packet kinds from their big-endian byte layouts and
sends them over UDP from a chosen source address (127.0.0.N or ::1), so that a
broker routing by the sender's IP address sees a distinct controller per
address. Every datagram sent is recorded; ``decode`` reads a datagram back by
the same layouts and raises on anything malformed.
"""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

# Every datagram starts with version, index, clock (u32) and the packet type (u16).
HEADER = (("version", "I"), ("index", "I"), ("clock", "I"), ("packet_type", "H"))

# One layout per packet kind: its type number and its fields after the header.
LAYOUTS: Dict[str, Tuple[int, Tuple[Tuple[str, str], ...]]] = {
    "tcp": (
        1,
        (
            ("motion_group", "H"),
            ("x", "f"),
            ("y", "f"),
            ("z", "f"),
            ("yaw", "f"),
            ("pitch", "f"),
            ("roll", "f"),
            ("status", "I"),
            ("io", "I"),
        ),
    ),
    "joint": (4, (("motion_group", "H"), ("joints", "9f"), ("status", "I"), ("io", "I"))),
    "var": (16, (("data", "10f"),)),
}

KIND_BY_TYPE = {type_: kind for kind, (type_, _) in LAYOUTS.items()}


def _struct_of(kind: str) -> struct.Struct:
    _, fields = LAYOUTS[kind]
    return struct.Struct(">" + "".join(code for _, code in HEADER + fields))


STRUCTS = {kind: _struct_of(kind) for kind in LAYOUTS}
SIZES = {kind: s.size for kind, s in STRUCTS.items()}
assert SIZES == {"tcp": 48, "joint": 60, "var": 54}

DEFAULTS = {
    "version": 1,
    "index": 0,
    "clock": 0,
    "motion_group": 1,
    "x": 0.0,
    "y": 0.0,
    "z": 0.0,
    "yaw": 0.0,
    "pitch": 0.0,
    "roll": 0.0,
    "status": 0,
    "io": 0,
    "joints": (0.0,) * 9,
    "data": (0.0,) * 10,
}


def encode(kind: str, **values) -> bytes:
    """Builds one packet of ``kind`` ("tcp", "joint" or "var"); unknown field names raise."""
    type_, fields = LAYOUTS[kind]
    names = {name for name, _ in HEADER + fields}
    unknown = set(values) - names
    if unknown:
        raise TypeError(f"unknown {kind} field(s): {sorted(unknown)}")
    flat: List = []
    for name, code in HEADER + fields:
        if name == "packet_type":
            flat.append(values.get(name, type_))
            continue
        value = values.get(name, DEFAULTS[name])
        if code[0].isdigit():
            count = int(code[:-1])
            value = tuple(value)
            if len(value) != count:
                raise ValueError(f"{name} needs {count} values, got {len(value)}")
            flat.extend(value)
        else:
            flat.append(value)
    return STRUCTS[kind].pack(*flat)


def decode(datagram: bytes) -> Tuple[str, dict]:
    """Reads a datagram back by the layouts; raises ValueError when it is not a packet."""
    if len(datagram) < 14:
        raise ValueError(f"datagram of {len(datagram)} bytes is shorter than the header")
    (type_,) = struct.unpack_from(">H", datagram, 12)
    kind = KIND_BY_TYPE.get(type_)
    if kind is None:
        raise ValueError(f"unknown packet type {type_}")
    if len(datagram) < SIZES[kind]:
        raise ValueError(f"{kind} packet of {len(datagram)} bytes, needs {SIZES[kind]}")
    flat = list(STRUCTS[kind].unpack_from(datagram))
    _, fields = LAYOUTS[kind]
    out = {}
    for name, code in HEADER + fields:
        if code[0].isdigit():
            count = int(code[:-1])
            out[name] = flat[:count]
            del flat[:count]
        else:
            out[name] = flat.pop(0)
    return kind, out


def f32(value: float) -> float:
    """The value as it reads back after a trip through a 32-bit float."""
    return struct.unpack(">f", struct.pack(">f", value))[0]


@dataclass
class Sent:
    kind: Optional[str]  # None for raw datagrams
    values: dict
    datagram: bytes


@dataclass
class HspoSender:
    """Sends HSPO datagrams from ``source_ip`` to the broker at ``target`` (host, port)."""

    source_ip: str
    target: Tuple[str, int]
    sent: List[Sent] = field(default_factory=list)

    def __post_init__(self) -> None:
        family = socket.AF_INET6 if ":" in self.source_ip else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((self.source_ip, 0))

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "HspoSender":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def send(self, kind: str, **values) -> bytes:
        datagram = encode(kind, **values)
        self.sock.sendto(datagram, self.target)
        self.sent.append(Sent(kind, values, datagram))
        return datagram

    def tcp(self, **values) -> bytes:
        return self.send("tcp", **values)

    def joint(self, **values) -> bytes:
        return self.send("joint", **values)

    def var(self, **values) -> bytes:
        return self.send("var", **values)

    def raw(self, datagram: bytes) -> None:
        """Sends bytes as they are (malformed datagrams on purpose)."""
        self.sock.sendto(datagram, self.target)
        self.sent.append(Sent(None, {}, bytes(datagram)))

    def joints_series(self, count: int, first_clock: int = 1000, step: int = 8000) -> List[bytes]:
        """Sends ``count`` joint packets with increasing clocks and index 0..count-1."""
        return [
            self.joint(index=i, clock=(first_clock + i * step) % 2**32, joints=[float(i)] * 9)
            for i in range(count)
        ]


def joints_of(values: Sequence[float]) -> List[float]:
    return [f32(v) for v in values]
