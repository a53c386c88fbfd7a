"""RMI benchmarks, in function groups.

    python bench/rmi_bench.py [--group NAME ...] [--repeat N]

commands
    µs per ``str(cmd)`` and per wire encode of a ``FrcWritePositionRegister``,
    and per decode of a ``FrcReadCartesianPosition`` reply into its record,
    each against the same work done in Python (building the dict from the
    request's values and ``json.dumps``; ``json.loads`` and building the
    record's Python objects from the dict). Goal: each at least 3x faster.

    The wire encoder and the reply decoder run on the driver's thread and have
    no Python entry point of their own: they are timed by a small native
    program linked with the extension's Python-free library (built here with
    CMake in build/bench-native), and the decode adds the measured cost of
    handing a record of that size to Python as a new object.

instructions
    µs per ``str(instr)`` and per wire encode of a full ``FrcLinearMotion``
    (configuration, position, CNT termination, acceleration, local condition
    block, Coord, ALIM, ALIMREG, NoBlend), against ``json.dumps`` of the same
    dict (indented, and compact with CR LF as bytes). The wire encode is the
    send path's builder (gates, numbering, compact JSON), run by the caller's
    thread inside ``RmiDriver.send``; it is timed natively as above. Goal:
    each at least 5x faster.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_us(fn, number, repeat):
    """The best of `repeat` runs of `number` calls, in µs per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best * 1e6


def report(rows, goal):
    width = max(len(r[0]) for r in rows)
    print(f"  {'':{width}}  {'ours µs':>9}  {'Python µs':>10}  {'ratio':>6}")
    ok = True
    for name, ours, theirs in rows:
        ratio = theirs / ours
        ok = ok and ratio >= goal
        print(f"  {name:{width}}  {ours:9.3f}  {theirs:10.3f}  {ratio:5.1f}x{'' if ratio >= goal else '  (below goal)'}")
    print(f"  goal {goal:g}x: {'met' if ok else 'NOT met'}")


# ---------------------------------------------------------------- commands

NATIVE_COMMANDS_SOURCE = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "rmi/proto/send.hpp"

using namespace tarvik::rmi::proto;
using Clock = std::chrono::steady_clock;

volatile size_t sink;

template <class F>
double best_ns(F&& f, int number, int repeat) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < number; ++i) f();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / number;
        if (ns < best) best = ns;
    }
    return best;
}

int main(int argc, char** argv) {
    int number = argc > 1 ? std::atoi(argv[1]) : 100000;
    int repeat = argc > 2 ? std::atoi(argv[2]) : 7;
    FrcWritePositionRegister req{7, Configuration{1, 2, 1, 1, 0, 0, -1, 0, 1},
                                 Position{500.25f, -12.5f, 300, 180, -90, 0.5f, 0, 0, 0}, 1};
    SequenceCounter counter;
    GateInput gates{7, {}};
    double encode = best_ns([&] {
        Outgoing out = build_outgoing(SendPacket{Command{req}}, gates, counter);
        sink = out.bytes.size();
    }, number, repeat);
    std::string line = argv[3];
    double decode = best_ns([&] {
        auto judged = judge_reply(decode_reply(line), "FRC_ReadCartesianPosition");
        const auto& packet = std::get<ResponsePacket>(judged);
        FrcReadCartesianPositionResponse r = std::get<FrcReadCartesianPositionResponse>(std::get<CommandResponse>(packet));
        sink = r.time_tag;
    }, number, repeat);
    std::printf("%.1f %.1f\n", encode, decode);
    return 0;
}
"""

REPLY = ('{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":26420,'
         '"Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,'
         '"Turn6":0},"Position":{"X":500.25,"Y":-12.5,"Z":300.0,"W":180.0,"P":-90.0,"R":0.5,"Ext1":0.0,"Ext2":0.0,'
         '"Ext3":0.0},"Group":1}')


def _tool(name):
    for directory in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = pathlib.Path(directory) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return shutil.which(name)


def native_program(name, source_text):
    """Builds a native timing program linked with the Python-free library."""
    build = ROOT / "build" / "bench-native"
    exe = build / name
    cmake = _tool("cmake")
    if cmake is None:
        raise SystemExit("CMake is needed for the native part: pip install '.[test]'")
    if not (build / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DTARVIK_EXTENSION=OFF",
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        if _tool("ninja"):
            configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--target", "tarvik_native", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    source = build / f"{name}.cpp"
    source.write_text(source_text)
    library = build / "libtarvik_native.a"
    subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(source),
                    str(library), "-pthread", "-o", str(exe)], check=True)
    return exe


class PyConfiguration:
    __slots__ = ("u_tool_number", "u_frame_number", "front", "up", "left", "flip", "turn4", "turn5", "turn6")

    def __init__(self, *values):
        for name, value in zip(self.__slots__, values):
            setattr(self, name, value)


class PyPosition:
    __slots__ = ("x", "y", "z", "w", "p", "r", "ext1", "ext2", "ext3")

    def __init__(self, *values):
        for name, value in zip(self.__slots__, values):
            setattr(self, name, value)


class PyCartesianReply:
    __slots__ = ("error_id", "time_tag", "config", "pos", "group")

    def __init__(self, error_id, time_tag, config, pos, group):
        self.error_id, self.time_tag, self.config, self.pos, self.group = error_id, time_tag, config, pos, group


CONFIG_KEYS = ("UToolNumber", "UFrameNumber", "Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6")
POSITION_KEYS = ("X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3")


def py_request_dict(register_number, config, pos, group):
    """The request object as the Python equivalent builds it from its values."""
    d = {"Command": "FRC_WritePositionRegister", "RegisterNumber": register_number,
         "Configuration": {k: getattr(config, a) for k, a in zip(CONFIG_KEYS, PyConfiguration.__slots__)},
         "Position": {k: getattr(pos, a) for k, a in zip(POSITION_KEYS, PyPosition.__slots__)}}
    if group is not None:
        d["Group"] = group
    return d


def py_decode(line):
    d = json.loads(line)
    if d["Command"] != "FRC_ReadCartesianPosition" or d["ErrorID"] != 0:
        raise ValueError(line)
    c, p = d["Configuration"], d["Position"]
    return PyCartesianReply(d["ErrorID"], d["TimeTag"], PyConfiguration(*(c[k] for k in CONFIG_KEYS)),
                            PyPosition(*(p[k] for k in POSITION_KEYS)), d.get("Group"))


def commands_group(repeat):
    from tarvik import rmi

    number = 20000
    config = rmi.Configuration(1, 2, 1, 1, 0, 0, -1, 0, 1)
    position = rmi.Position(500.25, -12.5, 300, 180, -90, 0.5)
    req = rmi.FrcWritePositionRegister(7, config, position, 1)
    py_config = PyConfiguration(1, 2, 1, 1, 0, 0, -1, 0, 1)
    py_pos = PyPosition(500.25, -12.5, 300.0, 180.0, -90.0, 0.5, 0.0, 0.0, 0.0)

    ours_str = best_us(lambda: str(req), number, repeat)
    py_str = best_us(lambda: json.dumps(py_request_dict(7, py_config, py_pos, 1), indent=2), number, repeat)
    py_wire = best_us(lambda: (json.dumps(py_request_dict(7, py_config, py_pos, 1), separators=(",", ":"))
                               + "\r\n").encode(), number, repeat)
    py_reply = best_us(lambda: py_decode(REPLY), number, repeat)

    exe = native_program("rmi_commands_bench", NATIVE_COMMANDS_SOURCE)
    out = subprocess.run([str(exe), "200000", str(repeat), REPLY], check=True, capture_output=True, text=True)
    encode_ns, decode_ns = (float(x) for x in out.stdout.split())
    # Handing the decoded record to Python: a new object holding a copy of a
    # record of the same size (a request of the Command union's variant).
    variant = rmi.Command.FrcWritePositionRegister(req)
    handover = best_us(lambda: variant._0, number, repeat)

    print("commands (FrcWritePositionRegister, FrcReadCartesianPosition reply)")
    report([
        ("str(cmd)", ours_str, py_str),
        ("wire encode", encode_ns / 1000, py_wire),
        ("reply decode", decode_ns / 1000 + handover, py_reply),
    ], goal=3)
    print(f"  (native encode {encode_ns:.0f} ns, native decode {decode_ns:.0f} ns + {handover * 1000:.0f} ns to a "
          "Python object)")


# ---------------------------------------------------------------- instructions

NATIVE_INSTRUCTIONS_SOURCE = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rmi/proto/send.hpp"

using namespace tarvik::rmi::proto;
using Clock = std::chrono::steady_clock;

volatile size_t sink;

int main(int argc, char** argv) {
    int number = argc > 1 ? std::atoi(argv[1]) : 100000;
    int repeat = argc > 2 ? std::atoi(argv[2]) : 7;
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
    const SoftwareOption options[] = {SoftwareOption::R921};
    GateInput gates{7, options};
    SequenceCounter counter;
    // The text itself (with its CR LF) for the caller to compare, then the
    // best ns per encode.
    std::printf("%s", build_outgoing(SendPacket{Instruction{m}}, gates, counter).bytes.c_str());
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < number; ++i) sink = build_outgoing(SendPacket{Instruction{m}}, gates, counter).bytes.size();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / number;
        if (ns < best) best = ns;
    }
    std::printf("%.1f\n", best);
    return 0;
}
"""

# The motion both sides encode; the native program builds the same record.
MOTION_POSITION = (512.25, -103.7, 250.125, 179.9, -0.5, 90.0, 0.0, 0.0, 0.0)
MOTION_CONFIG = (1, 2, 1, 1, 0, 0, -1, 0, 1)


def motion_dict(sequence_id, position):
    """The motion as a dict: the text form shows the 32-bit digits of its
    position (MOTION_POSITION), the wire the values widened to 64 bits."""
    return {
        "Instruction": "FRC_LinearMotion", "SequenceID": sequence_id,
        "Configuration": dict(zip(CONFIG_KEYS, MOTION_CONFIG)), "Position": dict(zip(POSITION_KEYS, position)),
        "SpeedType": "mmSec", "Speed": 1500, "TermType": "CNT", "TermValue": 50, "ACC": 80,
        "LCBType": "TB", "LCBValue": 5, "PortType": 1, "portNumber": 3, "portValue": "ON",
        "Coord": "OFF", "ALIM": 100, "ALIMREG": 2, "NoBlend": "ON",
    }


def instructions_group(repeat):
    from tarvik import rmi

    number = 20000
    m = rmi.FrcLinearMotion(rmi.Configuration(*MOTION_CONFIG), rmi.Position(*MOTION_POSITION), rmi.SpeedType.MMSec,
                            1500, rmi.TermType.CNT, 50)
    m.accel_override = 80
    m.lcb = rmi.LocalConditionBlock(rmi.LcbType.TB, 5, rmi.PortType.DOUT, 3, rmi.OnOff.ON)
    m.coord = rmi.OnOff.OFF
    m.alim = 100
    m.alim_reg = 2
    m.no_blend = True
    pretty_dict = motion_dict(None, MOTION_POSITION)
    assert json.loads(str(m)) == pretty_dict, "both texts must hold the same object"
    p = m.position
    wire_dict = motion_dict(1, [p.x, p.y, p.z, p.w, p.p, p.r, p.ext1, p.ext2, p.ext3])

    ours_str = best_us(lambda: str(m), number, repeat)
    py_str = best_us(lambda: json.dumps(pretty_dict, indent=2), number, repeat)
    py_wire = best_us(lambda: (json.dumps(wire_dict, separators=(",", ":")) + "\r\n").encode(), number, repeat)

    exe = native_program("rmi_instructions_bench", NATIVE_INSTRUCTIONS_SOURCE)
    out = subprocess.run([str(exe), "200000", str(repeat)], check=True, capture_output=True).stdout.decode()
    wire_text, encode_ns = out.split("\r\n", 1)
    assert json.loads(wire_text) == wire_dict, "both wire texts must hold the same object"
    encode_ns = float(encode_ns)

    print(f"instructions (a full FrcLinearMotion, {len(wire_text) + 2} bytes on the wire)")
    report([
        ("str(instr)", ours_str, py_str),
        ("wire encode", encode_ns / 1000, py_wire),
    ], goal=5)


# ---------------------------------------------------------------- main

GROUPS = {"commands": commands_group, "instructions": instructions_group}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--group", action="append", choices=sorted(GROUPS), help="run only these groups")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    for name in args.group or GROUPS:
        GROUPS[name](args.repeat)


if __name__ == "__main__":
    main()
