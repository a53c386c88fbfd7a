"""RMI benchmarks, in groups run by name (all by default).

instructions
    A full ``FrcLinearMotion`` (configuration, position, CNT termination,
    acceleration, local condition block, coord, ALIM, ALIMREG, NoBlend):
    µs per ``str(instr)`` against ``json.dumps(d, indent=2)`` of the same
    dict, and µs per wire encode (the send path's builder: gates, numbering,
    compact JSON with CR LF) against ``json.dumps(d, separators=(",", ":"))``
    plus CR LF as bytes. The wire builder runs on the caller's thread inside
    ``RmiDriver.send``; it is timed here in a small C++ program linked with
    the project's native library (built with CMake into build/bench-native),
    so the figure is the encoder's own.

Goal: each ratio (baseline time / ours) at least 5.

    python bench/rmi_bench.py [--repeat R] [group ...]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import tarvik._tarvik_core as core

ROOT = pathlib.Path(__file__).resolve().parents[1]
rmi = core.rmi


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def per_call_us(fn, n: int) -> float:
    """One round: the time per call, in µs."""
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n * 1e6


def alternating(ours, baseline, repeat: int):
    """The medians of `repeat` rounds of each, taken in turns: the machine is
    shared, and load changes must hit both alike."""
    a, b = [], []
    for _ in range(repeat):
        a.append(ours())
        b.append(baseline())
    return median(a), median(b)


def report(name: str, ours: float, baseline: float, goal: float) -> None:
    ratio = baseline / ours
    verdict = "ok" if ratio >= goal else "BELOW GOAL"
    print(f"  {name:<34} ours {ours:8.3f} µs   json.dumps {baseline:8.3f} µs   x{ratio:5.1f}  ({verdict}, goal x{goal:g})")


# ---------------------------------------------------------------- instructions

# The motion both sides encode; the C++ program below builds the same record.
POSITION = (512.25, -103.7, 250.125, 179.9, -0.5, 90.0, 0.0, 0.0, 0.0)
CONFIG = (1, 2, 1, 1, 0, 0, -1, 0, 1)


def full_linear_motion():
    m = rmi.FrcLinearMotion(rmi.Configuration(*CONFIG), rmi.Position(*POSITION), rmi.SpeedType.MMSec, 1500,
                            rmi.TermType.CNT, 50)
    m.accel_override = 80
    m.lcb = rmi.LocalConditionBlock(rmi.LcbType.TB, 5, rmi.PortType.DOUT, 3, rmi.OnOff.ON)
    m.coord = rmi.OnOff.OFF
    m.alim = 100
    m.alim_reg = 2
    m.no_blend = True
    return m


def as_dict(sequence_id, position):
    """The same instruction as a plain dict: the text form shows the 32-bit
    digits of the position (POSITION), the wire its values widened to 64 bits
    (those a Position reads back)."""
    return {
        "Instruction": "FRC_LinearMotion", "SequenceID": sequence_id,
        "Configuration": dict(zip(["UToolNumber", "UFrameNumber", "Front", "Up", "Left", "Flip", "Turn4", "Turn5",
                                   "Turn6"], CONFIG)),
        "Position": dict(zip(["X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3"], position)),
        "SpeedType": "mmSec", "Speed": 1500, "TermType": "CNT", "TermValue": 50, "ACC": 80,
        "LCBType": "TB", "LCBValue": 5, "PortType": 1, "portNumber": 3, "portValue": "ON",
        "Coord": "OFF", "ALIM": 100, "ALIMREG": 2, "NoBlend": "ON",
    }


ENCODE_SOURCE = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rmi/proto/send.hpp"

using namespace tarvik::rmi::proto;

int main(int argc, char** argv) {
    long n = std::atol(argv[1]);
    FrcLinearMotion m{};
    m.configuration = {1, 2, 1, 1, 0, 0, -1, 0, 1};
    m.position = {512.25f, -103.7f, 250.125f, 179.9f, -0.5f, 90.0f, 0, 0, 0};
    m.speed_type = SpeedType::MMSec;
    m.speed = 1500;
    m.term_type = TermType::CNT;
    m.term_value = 50;
    m.accel_override = 80;
    m.lcb = LocalConditionBlock{LcbType::TB, 5, PortType::DOUT, 3, OnOff::ON};
    m.coord = OnOff::OFF;
    m.alim = 100;
    m.alim_reg = 2;
    m.no_blend = true;
    const SendPacket packet{Instruction{m}};
    const SoftwareOption options[] = {SoftwareOption::R921};
    GateInput gates{7, options};
    SequenceCounter counter;
    size_t sink = 0;
    // The text itself (with its CR LF), for the caller to compare, then µs
    // per encode over n.
    std::printf("%s", build_outgoing(packet, gates, counter).bytes.c_str());
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) sink += build_outgoing(packet, gates, counter).bytes.size();
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%.6f\n", std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
    return sink == 0;
}
"""


def build_encoder(tmp: str) -> str:
    """The C++ timing program, linked with the native library."""
    cmake = shutil.which("cmake")
    if not cmake:
        sys.exit("cmake is needed for the wire figure (pip install '.[test]')")
    build = ROOT / "build" / "bench-native"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), "-DTARVIK_EXTENSION=OFF", "-DTARVIK_NATIVE_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release", *generator], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--target", "tarvik_native", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    library = next(build.rglob("libtarvik_native.a"))
    src = pathlib.Path(tmp) / "encode.cpp"
    exe = pathlib.Path(tmp) / "encode"
    src.write_text(ENCODE_SOURCE)
    subprocess.run(["g++", "-O2", "-std=c++20", f"-I{ROOT / 'src'}", str(src), str(library), "-pthread", "-o",
                    str(exe)], check=True)
    return str(exe)


def bench_instructions(args) -> None:
    print("instructions: a full FrcLinearMotion")
    m = full_linear_motion()
    d = as_dict(None, POSITION)
    assert json.loads(str(m)) == d, "the two texts must hold the same object"
    n = 20000
    ours, base = alternating(lambda: per_call_us(lambda: str(m), n),
                             lambda: per_call_us(lambda: json.dumps(d, indent=2), n), args.repeat)
    report("str(instr) (pretty)", ours, base, 5)

    p = rmi.Position(*POSITION)
    wire_dict = as_dict(1, [p.x, p.y, p.z, p.w, p.p, p.r, p.ext1, p.ext2, p.ext3])
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_encoder(tmp)

        def encoder_round():
            out = subprocess.run([exe, str(10 * n)], check=True, capture_output=True).stdout.decode()
            wire_text, figure = out.split("\r\n", 1)
            assert json.loads(wire_text) == wire_dict, "the wire text must hold the same object"
            return float(figure)

        ours, base = alternating(
            encoder_round,
            lambda: per_call_us(lambda: (json.dumps(wire_dict, separators=(",", ":")) + "\r\n").encode(), n),
            args.repeat)
    report("wire encode (compact + CR LF)", ours, base, 5)


GROUPS = {"instructions": bench_instructions}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("groups", nargs="*", metavar="group", help=" ".join(GROUPS))
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    unknown = [g for g in args.groups if g not in GROUPS]
    if unknown:
        ap.error(f"unknown group {unknown[0]!r}; groups: {', '.join(GROUPS)}")
    for name in args.groups or GROUPS:
        GROUPS[name](args)


if __name__ == "__main__":
    main()
