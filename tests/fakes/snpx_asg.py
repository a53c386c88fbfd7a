"""The fake SNPX controller with ASG assignments, written from the register
images.

On top of `FakeSnpx` it understands the text commands "SETASG start size name
multiply" (strictly: the form, the numbers, a run inside registers 1-65535
that overlaps no other assignment) and "CLRASG" (drops every assignment). Each
assigned run is mapped onto named variables: the registers of element k of a
run read and write the image of the k-th variable from the name ("R[5]" with
three elements covers R[5], R[6], R[7]; "ALM[E1]" covers ALM[E1], ALM[E2] ...).
A range "@s.l" makes each element 2*l bytes that stand at image offset s (0
when s is 0 or 1). Registers outside every run behave as plain registers.

Tests preset variable images with `set_value(name, image)` (the helpers below
build images from the layouts), read them back with `value(name)`, and look at
`assignments` for what SETASG established.
"""
from __future__ import annotations

import math
import re
import struct
from dataclasses import dataclass
from typing import Optional

try:
    from .snpx import SEG_REGISTER, FakeSnpx, Frame
except ImportError:  # imported as a top-level module, tests/fakes on sys.path
    from snpx import SEG_REGISTER, FakeSnpx, Frame

SETASG = re.compile(r"SETASG (\d+) (\d+) (\S+) (-?\d+(?:\.\d+)?|NaN|inf|-inf)")

# Image bytes of one element, by the name's letters.
IMAGE_BYTES = {"R": 4, "SR": 80, "PR": 100, "POS": 100, "ALM": 200, "PRG": 36}
SIGNALS = ("GI", "GO", "AI", "AO", "DI", "DO", "RI", "RO", "UI", "UO", "SI", "SO", "WI", "WO", "WSI", "WSO")
INDEXED = re.compile(r"^([A-Z]+)\[((?:G\d+:)?[A-Z]*)(-?\d+)\]$")


@dataclass
class Assignment:
    start: int  # first register, from 1
    size: int  # registers
    name: str  # as sent, range suffix included
    multiply: str
    base: str  # the name without its range suffix
    range: Optional[tuple[int, int]]

    @property
    def end(self) -> int:  # one past the last register
        return self.start + self.size


def split_range(name: str) -> tuple[str, Optional[tuple[int, int]]]:
    m = re.match(r"^(.*)@(\d+)\.(\d+)$", name)
    if not m:
        return name, None
    return m.group(1), (int(m.group(2)), int(m.group(3)))


class FakeSnpxAsg(FakeSnpx):
    def __init__(self, host: str = "127.0.0.2", port: int = 60008):
        super().__init__(host, port)
        self.assignments: list[Assignment] = []
        self.setasg: list[str] = []  # every SETASG text, in order
        self.values: dict[str, bytearray] = {}

    # ---- variables ---------------------------------------------------------
    def set_value(self, name: str, image: bytes) -> None:
        with self._lock:
            self.values[name] = bytearray(image)

    def value(self, name: str) -> bytes:
        with self._lock:
            return bytes(self.values.get(name, b""))

    def element_name(self, base: str, k: int) -> str:
        if k == 0:
            return base
        m = INDEXED.match(base)
        if m:
            return f"{m.group(1)}[{m.group(2)}{int(m.group(3)) + k}]"
        return f"{base}#{k}"

    def element_bytes(self, a: Assignment) -> int:
        if a.range is not None:
            return 2 * a.range[1]
        m = INDEXED.match(a.base)
        if m and m.group(1) in IMAGE_BYTES:
            return IMAGE_BYTES[m.group(1)]
        if m and m.group(1) in SIGNALS:
            return 4
        if a.base in self.values:
            return max(2, len(self.values[a.base]) + len(self.values[a.base]) % 2)
        return 2 * a.size

    def _locate(self, register: int) -> Optional[tuple[bytearray, int]]:
        """The variable bytes and byte offset behind the low byte of a
        register (from 1), or None outside every run."""
        for a in self.assignments:
            if a.start <= register < a.end:
                e = self.element_bytes(a)
                rel = 2 * (register - a.start)
                k, within = divmod(rel, e) if e else (0, rel)
                name = self.element_name(a.base, k)
                image = self.values.setdefault(name, bytearray())
                view = a.range[0] if a.range is not None and a.range[0] >= 2 else 0
                return image, view + within
        return None

    # ---- register space, run by run -----------------------------------------
    def read_words(self, segment: int, offset: int, count: int) -> bytes:
        if segment != SEG_REGISTER:
            return super().read_words(segment, offset, count)
        out = bytearray()
        with self._lock:
            for i in range(count):
                reg = offset + i + 1
                loc = self._locate(reg)
                if loc is None:
                    out += super().read_words(segment, offset + i, 1)
                    continue
                image, at = loc
                out += bytes(image[at: at + 2]).ljust(2, b"\0")
        return bytes(out)

    def write_words(self, segment: int, offset: int, data: bytes) -> None:
        if segment != SEG_REGISTER:
            return super().write_words(segment, offset, data)
        with self._lock:
            for i in range(len(data) // 2):
                reg = offset + i + 1
                loc = self._locate(reg)
                if loc is None:
                    super().write_words(segment, offset + i, data[2 * i: 2 * i + 2])
                    continue
                image, at = loc
                if len(image) < at + 2:
                    image.extend(bytes(at + 2 - len(image)))
                image[at: at + 2] = data[2 * i: 2 * i + 2]

    # ---- text commands -----------------------------------------------------
    def handle_text(self, frame: Frame) -> bytes:
        text = frame.text
        with self._cond:
            self.texts.append(text)
            if text == "CLRASG":
                self.assignments.clear()
            elif text.startswith("SETASG"):
                self.setasg.append(text)
                problem = self._assign(text)
                if problem:
                    self.violations.append(f"{text!r}: {problem}")
            self._cond.notify_all()
        return b""

    def _assign(self, text: str) -> Optional[str]:
        m = SETASG.fullmatch(text)
        if not m:
            return "not a SETASG command"
        start, size, name, multiply = int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)
        if multiply not in ("0", "1"):
            return f"multiply {multiply}"
        if start < 1 or size < 1 or start + size - 1 > 65535:
            return f"run {start}+{size} outside registers 1-65535"
        for a in self.assignments:
            if start < a.end and a.start < start + size:
                return f"run {start}+{size} overlaps {a.name} at {a.start}+{a.size}"
        base, rng = split_range(name)
        self.assignments.append(Assignment(start, size, name, multiply, base, rng))
        return None


# ---- images, from the register layouts ----------------------------------------
def int_image(v: int) -> bytes:
    return struct.pack("<i", v)


def real_image(v: float) -> bytes:
    return struct.pack("<f", v)


def text_field(s: str | bytes, n: int) -> bytes:
    b = s.encode() if isinstance(s, str) else s
    return b[:n].ljust(n, b"\0")


def string_image(s: str | bytes) -> bytes:
    return text_field(s, 80)


def position_image(xyzwpr=(0.0,) * 6, ext=(0.0,) * 3, config=(0, 0, 0, 0), turns=(0, 0, 0), cart_valid=True,
                   joints=(0.0,) * 9, joint_valid=True, uf=0, ut=0, reserved=(0, 0, 0)) -> bytes:
    img = struct.pack("<9f", *xyzwpr, *ext)
    img += struct.pack("<4H3h", *config, *turns)
    img += bytes([0, 1 if cart_valid else 0])
    img += struct.pack("<9f", *joints)
    img += bytes([0, 1 if joint_valid else 0])
    img += struct.pack("<hh3H", uf, ut, *reserved)
    assert len(img) == 100
    return img


def alarm_image(id=0, number=0, cause_id=0, cause_cnt=0, severity=0, time=(0,) * 6, msg="", cause_msg="",
                severity_msg="") -> bytes:
    img = struct.pack("<4hH6h", id, number, cause_id, cause_cnt, severity, *time)
    img += text_field(msg, 80) + text_field(cause_msg, 80) + text_field(severity_msg, 18)
    assert len(img) == 200
    return img


def program_image(name="", line=0, state=0, parent="") -> bytes:
    img = text_field(name, 16) + struct.pack("<hH", line, state) + text_field(parent, 16)
    assert len(img) == 36
    return img


def f32(v: float) -> float:
    """The value as a 32-bit float reads back."""
    return struct.unpack("<f", struct.pack("<f", v))[0] if math.isfinite(v) else v
