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
    handing such a reply to Python as a settled handle's ``get()`` does (the
    reply, read once from the test suite's fake controller, copied into a
    ``ResponsePacket`` object and turned into a
    ``FrcReadCartesianPositionResponse`` by ``from_response_packet``).

instructions
    µs per ``str(instr)`` and per wire encode of a full ``FrcLinearMotion``
    (configuration, position, CNT termination, acceleration, local condition
    block, Coord, ALIM, ALIMREG, NoBlend), against ``json.dumps`` of the same
    dict (indented, and compact with CR LF as bytes). The wire encode is the
    send path's builder (gates, numbering, compact JSON), run by the caller's
    thread inside ``RmiDriver.send``; it is timed natively as above. Goal:
    each at least 5x faster.

session
    µs to encode a communication packet (FRC_Disconnect) to its wire text and
    to decode a reply line (FRC_Connect's), against ``json.dumps`` and
    ``json.loads`` of the same dict (the native halves timed as above). Then,
    against a fast fake controller (a small C++ server compiled here, in its
    own process), round trips per second of ``send(FrcGetStatus()).wait()``
    at ``buffer_cnt`` 1 and of a window of 8 handles at ``buffer_cnt`` 8,
    side by side with a plain-Python client (json + socket) doing the same
    exchange: sequentially, with a sliding window of 8 (after each read it
    writes as many requests as replies came, in one write) and in batches of
    8 (8 requests in one write, then all 8 replies before the next batch:
    stop and wait); each way of the driver is set against the plain client's
    same way. Also the CPU time of this process and of the calling thread
    alone per round trip for both; the CPUs the threads ran on; and the
    resident memory after 10,000 and after 1,000,000 round trips. Goals:
    sequential no slower than the plain client, the sliding window at least
    3x the plain client's, memory flat (within a few MB).

streaming
    Instructions per second streamed with ``buffer_cnt`` 8 to the fast fake
    controller of the session group (which acknowledges each instruction with
    its SequenceID): the full ``FrcLinearMotion`` of the instructions group
    sent through ``RmiDriver.send`` with a sliding window of 8 handles (and
    in batches of 8), each acknowledgement waited for, against a plain-Python
    client doing the same both ways (the motion's dict numbered,
    ``json.dumps``; each acknowledgement read, decoded and checked). Goal:
    the sliding window at least 3x the plain client's.
"""
import argparse
import collections
import contextlib
import json
import os
import pathlib
import random
import socket
import subprocess
import sys
import tempfile
import time

import benchutil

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

# What every native bench program starts with: the send path, a sink the
# optimiser cannot drop, and the best-of-repeats timer.
NATIVE_PRELUDE = r"""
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

"""

NATIVE_COMMANDS_SOURCE = NATIVE_PRELUDE + r"""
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
        auto judged = judge_reply(decode_reply(line, "FRC_ReadCartesianPosition"), "FRC_ReadCartesianPosition");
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


def cartesian_reply_handover_us(number, repeat):
    """µs per get() of a handle settled with a FRC_ReadCartesianPosition
    reply: what a caller pays, past the runner's decode, to receive the
    reply as its Python object."""
    from tarvik import rmi

    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.rmi import FakeRmi

    fake = FakeRmi(f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}").start()
    try:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=2.0))
        driver.connect()
        handle = driver.send(rmi.FrcReadCartesianPosition())
        if type(handle.wait_timeout(2.0)) is not rmi.FrcReadCartesianPositionResponse:
            raise SystemExit("the fake controller's reply did not decode")
        us = best_us(handle.get, number, repeat)
        driver.disconnect()
        return us
    finally:
        fake.stop()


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

    exe = benchutil.native_program("rmi_commands_bench", NATIVE_COMMANDS_SOURCE)
    out = subprocess.run([str(exe), "200000", str(repeat), REPLY], check=True, capture_output=True, text=True)
    encode_ns, decode_ns = (float(x) for x in out.stdout.split())
    handover = cartesian_reply_handover_us(number, repeat)

    print("commands (FrcWritePositionRegister, FrcReadCartesianPosition reply)")
    report([
        ("str(cmd)", ours_str, py_str),
        ("wire encode", encode_ns / 1000, py_wire),
        ("reply decode", decode_ns / 1000 + handover, py_reply),
    ], goal=3)
    print(f"  (native encode {encode_ns:.0f} ns, native decode {decode_ns:.0f} ns + {handover * 1000:.0f} ns to a "
          "Python object)")


# ---------------------------------------------------------------- instructions

NATIVE_INSTRUCTIONS_SOURCE = NATIVE_PRELUDE + r"""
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
    m = full_motion(rmi)
    pretty_dict = motion_dict(None, MOTION_POSITION)
    assert json.loads(str(m)) == pretty_dict, "both texts must hold the same object"
    p = m.position
    wire_dict = motion_dict(1, [p.x, p.y, p.z, p.w, p.p, p.r, p.ext1, p.ext2, p.ext3])

    ours_str = best_us(lambda: str(m), number, repeat)
    py_str = best_us(lambda: json.dumps(pretty_dict, indent=2), number, repeat)
    py_wire = best_us(lambda: (json.dumps(wire_dict, separators=(",", ":")) + "\r\n").encode(), number, repeat)

    exe = benchutil.native_program("rmi_instructions_bench", NATIVE_INSTRUCTIONS_SOURCE)
    out = subprocess.run([str(exe), "200000", str(repeat)], check=True, capture_output=True).stdout.decode()
    wire_text, encode_ns = out.split("\r\n", 1)
    assert json.loads(wire_text) == wire_dict, "both wire texts must hold the same object"
    encode_ns = float(encode_ns)

    print(f"instructions (a full FrcLinearMotion, {len(wire_text) + 2} bytes on the wire)")
    report([
        ("str(instr)", ours_str, py_str),
        ("wire encode", encode_ns / 1000, py_wire),
    ], goal=5)


# ---------------------------------------------------------------- session

NATIVE_SESSION_SOURCE = NATIVE_PRELUDE + r"""
int main(int argc, char** argv) {
    int number = std::atoi(argv[1]);
    int repeat = std::atoi(argv[2]);
    std::string line = argv[3];
    SequenceCounter counter;
    GateInput gates{7, {}};
    std::printf("%s", build_outgoing(SendPacket{Communication{FrcDisconnect{}}}, gates, counter).bytes.c_str());
    double encode = best_ns([&] {
        sink = build_outgoing(SendPacket{Communication{FrcDisconnect{}}}, gates, counter).bytes.size();
    }, number, repeat);
    double decode = best_ns([&] {
        auto judged = judge_reply(decode_reply(line, "FRC_Connect"), "FRC_Connect");
        const auto& r = std::get<FrcConnectResponse>(std::get<CommunicationResponse>(std::get<ResponsePacket>(judged)));
        sink = r.port_number;
    }, number, repeat);
    std::printf("%.1f %.1f\n", encode, decode);
    return 0;
}
"""

CONNECT_REPLY = '{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":0}'

# Answers the handshake with a session port and every line of the session
# with the reply of its packet, in order; all replies to one read go out in
# one write. One thread per connection, blocking calls: it sleeps while the
# client works.
SERVER_SOURCE = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

static const char* STATUS =
    "{\"Command\":\"FRC_GetStatus\",\"ErrorID\":0,\"ServoReady\":1,\"TPMode\":1,\"RMIMotionStatus\":0,"
    "\"ProgramStatus\":0,\"SingleStepMode\":0,\"NumberUTool\":10,\"NumberUFrame\":9}\r\n";
static int session_port;

static int listener(const char* ip, int port) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(ls, (sockaddr*)&a, sizeof a) || listen(ls, 16)) { perror("bind"); exit(1); }
    return ls;
}

static bool send_all(int fd, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += w;
    }
    return true;
}

// {"Instruction":"NAME","ErrorID":0,"SequenceID":N} for an instruction line.
static std::string ack(std::string_view line) {
    size_t name = line.find(':') + 2;
    size_t seq = line.find("\"SequenceID\":") + 13;
    std::string_view number = line.substr(seq, line.find_first_of(",}", seq) - seq);
    std::string out = "{\"Instruction\":\"";
    out.append(line.substr(name, line.find('"', name) - name));
    out += "\",\"ErrorID\":0,\"SequenceID\":";
    out.append(number);
    out += "}\r\n";
    return out;
}

static void serve(int fd, bool handshake) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in, out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
        out.clear();
        size_t pos = 0, end;
        while ((end = in.find("\r\n", pos)) != std::string::npos) {
            std::string_view line(in.data() + pos, end - pos);
            if (handshake) {
                out += "{\"Communication\":\"FRC_Connect\",\"ErrorID\":0,\"PortNumber\":" + std::to_string(session_port) +
                       ",\"MajorVersion\":7,\"MinorVersion\":0}\r\n";
            } else if (line.rfind("{\"Instruction\":", 0) == 0) {
                out += ack(line);
            } else if (line.find("FRC_GetStatus") != std::string_view::npos) {
                out += STATUS;
            } else if (line.find("FRC_Disconnect") != std::string_view::npos) {
                out += "{\"Communication\":\"FRC_Disconnect\",\"ErrorID\":0}\r\n";
            } else {
                out += "{\"Command\":\"FRC_Abort\",\"ErrorID\":0}\r\n";
            }
            pos = end + 2;
        }
        in.erase(0, pos);
        if (!send_all(fd, out)) break;
    }
    close(fd);
}

int main(int argc, char** argv) {
    int hs = listener(argv[1], 16001);
    int ss = listener(argv[1], 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(ss, (sockaddr*)&a, &len);
    session_port = ntohs(a.sin_port);
    std::thread([ss] {
        for (;;) {
            int c = accept(ss, nullptr, nullptr);
            if (c < 0) return;
            std::thread(serve, c, false).detach();
        }
    }).detach();
    printf("ready %d\n", session_port);
    fflush(stdout);
    for (;;) {
        int c = accept(hs, nullptr, nullptr);
        if (c < 0) return 0;
        std::thread(serve, c, true).detach();
    }
}
"""

STATUS_REQUEST = {"Command": "FRC_GetStatus"}


def status_request(_):
    # Encoded afresh for every request, as the driver encodes every packet.
    return (json.dumps(STATUS_REQUEST, separators=(",", ":")) + "\r\n").encode()


def check_status(reply, _):
    if reply["Command"] != "FRC_GetStatus" or reply["ErrorID"] != 0:
        raise RuntimeError(reply)


class PlainClient:
    """The plain-Python baseline: json and a blocking socket, the same
    handshake and the same exchange as the driver."""

    def __init__(self, ip):
        with socket.create_connection((ip, 16001)) as h:
            h.sendall(b'{"Communication":"FRC_Connect"}\r\n')
            port = json.loads(h.makefile("rb").readline())["PortNumber"]
        self.sock = socket.create_connection((ip, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rest = b""

    def exchange(self, total, window, request, check, sliding=True):
        """Sends `total` requests, at most `window` unanswered, and reads and
        checks every reply: `request(n)` gives the n-th request's bytes,
        `check(reply, n)` judges its decoded reply. Sliding: after each read,
        as many requests as replies came go out, in one write. Otherwise in
        batches (stop and wait): `window` requests in one write, then all
        their replies before the next batch."""
        sock, loads = self.sock, json.loads
        sent = done = 0
        while done < total:
            if sliding or sent == done:
                n = min(window - (sent - done), total - sent)
                if n:
                    sock.sendall(b"".join(request(k) for k in range(sent + 1, sent + n + 1)))
                    sent += n
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            *lines, self.rest = (self.rest + chunk).split(b"\r\n")
            for line in lines:
                done += 1
                check(loads(line), done)

    def statuses(self, total, window=1, sliding=True):
        self.exchange(total, window, status_request, check_status, sliding)

    def close(self):
        self.sock.close()


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def thread_cpus():
    """The CPU each thread of this process last ran on, by thread name."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/self/task/{tid}/stat") as f:
                cpu = int(f.read().rsplit(")", 1)[1].split()[36])
        except OSError:
            continue
        out.setdefault(name, []).append(cpu)
    return out


@contextlib.contextmanager
def fast_fake_controller():
    """The C++ fake controller on a random loopback address: (ip, pid)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, server_exe = os.path.join(tmp, "server.cpp"), os.path.join(tmp, "server")
        with open(src, "w") as f:
            f.write(SERVER_SOURCE)
        subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-pthread", src, "-o", server_exe],
                       check=True)
        ip = f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"
        server = subprocess.Popen([server_exe, ip], stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().startswith("ready")
            yield ip, server.pid
        finally:
            server.terminate()
            server.wait(5)


def session_group(repeat):
    from tarvik import rmi

    number = 20000
    disconnect = {"Communication": "FRC_Disconnect"}
    py_encode = best_us(lambda: (json.dumps(disconnect, separators=(",", ":")) + "\r\n").encode(), number, repeat)

    def py_decode_connect():
        d = json.loads(CONNECT_REPLY)
        if d["Communication"] != "FRC_Connect" or d["ErrorID"] != 0:
            raise ValueError(d)
        return d["PortNumber"]

    py_decode = best_us(py_decode_connect, number, repeat)
    exe = benchutil.native_program("rmi_session_bench", NATIVE_SESSION_SOURCE)
    out = subprocess.run([str(exe), "200000", str(repeat), CONNECT_REPLY], check=True, capture_output=True).stdout
    wire_text, times = out.decode().split("\r\n", 1)
    assert json.loads(wire_text) == disconnect
    encode_ns, decode_ns = (float(x) for x in times.split())
    print("session: communication packets")
    report([("wire encode (FRC_Disconnect)", encode_ns / 1000, py_encode),
            ("reply decode (FRC_Connect)", decode_ns / 1000, py_decode)], goal=1)

    with fast_fake_controller() as (ip, server_pid):
        session_round_trips(rmi, ip, repeat, server_pid)


def session_round_trips(rmi, ip, repeat, server_pid):
    n_seq, n_pipe = 5000, 40000
    plain = PlainClient(ip)
    drivers = {}
    for cnt in (1, 8):
        drivers[cnt] = rmi.RmiDriver(rmi.RmiDriverConfig(ip, buffer_cnt=cnt))
        drivers[cnt].connect()
    plain.statuses(1000)
    for _ in range(1000):
        drivers[1].send(rmi.FrcGetStatus()).wait()

    def ours_sequential():
        d = drivers[1]
        status = rmi.FrcGetStatus()
        for _ in range(n_seq):
            d.send(status).wait()

    def ours_pipelined(total=n_pipe, d=None):
        d = d or drivers[8]
        status = rmi.FrcGetStatus()
        inflight = collections.deque()
        for _ in range(total):
            if len(inflight) == 8:
                inflight.popleft().wait()
            inflight.append(d.send(status))
        while inflight:
            inflight.popleft().wait()

    def ours_batches():
        d = drivers[8]
        status = rmi.FrcGetStatus()
        send = d.send
        for _ in range(n_pipe // 8):
            for h in [send(status) for _ in range(8)]:
                h.wait()

    def measure(fn, n):
        wall0, cpu0, own0 = time.perf_counter(), time.process_time(), time.thread_time()
        fn()
        wall, cpu, own = time.perf_counter() - wall0, time.process_time() - cpu0, time.thread_time() - own0
        return n / wall, cpu / n * 1e6, own / n * 1e6

    # Taken in turns, several rounds, medians: the machine is shared.
    ways = {
        "plain_seq": (lambda: plain.statuses(n_seq), n_seq),
        "ours_seq": (ours_sequential, n_seq),
        "plain_pipe": (lambda: plain.statuses(n_pipe, 8), n_pipe),
        "ours_pipe": (ours_pipelined, n_pipe),
        "plain_batch": (lambda: plain.statuses(n_pipe, 8, sliding=False), n_pipe),
        "ours_batch": (ours_batches, n_pipe),
    }
    runs = {k: [] for k in ways}
    for _ in range(repeat):
        for key, (fn, n) in ways.items():
            runs[key].append(measure(fn, n))
    med = {k: tuple(median([m[i] for m in v]) for i in range(3)) for k, v in runs.items()}

    print(f"session: round trips of FrcGetStatus against a C++ fake controller, median of {repeat} rounds; "
          f"{benchutil.load()}")
    print("  (CPU: this process; caller: the calling thread alone, the Python side of each trip)")
    print(f"  {'':44} {'trips/s':>9} {'CPU µs/trip':>12} {'caller µs/trip':>15}")
    rows = [("sequential, tarvik (buffer_cnt 1)", "ours_seq"), ("sequential, plain Python", "plain_seq"),
            ("window 8, tarvik (buffer_cnt 8), sliding", "ours_pipe"),
            ("window 8, plain Python, sliding", "plain_pipe"),
            ("window 8, tarvik (buffer_cnt 8), batches of 8", "ours_batch"),
            ("window 8, plain Python, batches of 8", "plain_batch")]
    for label, key in rows:
        print(f"  {label:44} {med[key][0]:9.0f} {med[key][1]:12.1f} {med[key][2]:15.1f}")
    seq_ratio = med["ours_seq"][0] / med["plain_seq"][0]
    pipe_ratio = med["ours_pipe"][0] / med["plain_pipe"][0]
    batch_ratio = med["ours_batch"][0] / med["plain_batch"][0]
    print(f"  sequential tarvik / plain = {seq_ratio:.2f} (goal >= 1: {'met' if seq_ratio >= 1 else 'NOT met'})")
    print(f"  pipelined  tarvik / plain = {pipe_ratio:.2f}, both sliding "
          f"(goal >= 3: {'met' if pipe_ratio >= 3 else 'NOT met'})")
    print(f"  batches of 8 tarvik / plain = {batch_ratio:.2f}")
    cpus = thread_cpus()
    print(f"  CPUs allowed: {sorted(os.sched_getaffinity(0))}; last CPU of this process's threads: "
          + ", ".join(f"{name} {sorted(c)}" for name, c in sorted(cpus.items())))
    try:
        with open(f"/proc/{server_pid}/stat") as f:
            print(f"  fake controller process last on CPU {int(f.read().rsplit(')', 1)[1].split()[36])}")
    except OSError:
        pass

    # Memory: one driver, a million round trips.
    d = drivers[8]
    ours_pipelined(10000, d)
    base = rss_mb()
    ours_pipelined(990000, d)
    grown = rss_mb() - base
    print(f"  resident memory after 10,000 round trips {base:.1f} MB, after 1,000,000 {base + grown:.1f} MB "
          f"({grown:+.1f} MB; goal within a few MB: {'met' if abs(grown) < 4 else 'NOT met'})")
    for drv in drivers.values():
        drv.disconnect()
    plain.close()


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


# ---------------------------------------------------------------- streaming

def full_motion(rmi):
    """The full FrcLinearMotion of the instructions group."""
    m = rmi.FrcLinearMotion(rmi.Configuration(*MOTION_CONFIG), rmi.Position(*MOTION_POSITION), rmi.SpeedType.MMSec,
                            1500, rmi.TermType.CNT, 50)
    m.accel_override = 80
    m.lcb = rmi.LocalConditionBlock(rmi.LcbType.TB, 5, rmi.PortType.DOUT, 3, rmi.OnOff.ON)
    m.coord = rmi.OnOff.OFF
    m.alim = 100
    m.alim_reg = 2
    m.no_blend = True
    return m


def plain_stream(client, total, window, template, sliding=True):
    """The plain-Python client streaming: the instructions numbered 1, 2, ...
    with at most `window` unanswered, each acknowledgement checked."""
    dumps = json.dumps

    def instruction(seq):
        d = dict(template)
        d["SequenceID"] = seq
        return (dumps(d, separators=(",", ":")) + "\r\n").encode()

    def check(ack, seq):
        if ack["Instruction"] != "FRC_LinearMotion" or ack["ErrorID"] != 0 or ack["SequenceID"] != seq:
            raise RuntimeError(ack)

    client.exchange(total, window, instruction, check, sliding)


def streaming_group(repeat):
    from tarvik import rmi

    n = 20000
    with fast_fake_controller() as (ip, _):
        m = full_motion(rmi)
        p = m.position
        template = motion_dict(None, [p.x, p.y, p.z, p.w, p.p, p.r, p.ext1, p.ext2, p.ext3])
        d = rmi.RmiDriver(rmi.RmiDriverConfig(ip, software_options=[rmi.SoftwareOptions.R921], buffer_cnt=8))
        d.connect()
        plain = PlainClient(ip)

        def ours():
            send = d.send
            inflight = collections.deque()
            for _ in range(n):
                if len(inflight) == 8:
                    inflight.popleft().wait()
                inflight.append(send(m))
            last = None
            while inflight:
                last = inflight.popleft().wait()
            return last

        def ours_batches():
            send = d.send
            for _ in range(n // 8):
                for h in [send(m) for _ in range(8)]:
                    h.wait()

        # Every acknowledgement is the motion's, numbered in order.
        assert ours().sequence_id == n
        plain_stream(plain, 1000, 8, template)
        runs = {"ours": ours, "plain": lambda: plain_stream(plain, n, 8, template),
                "ours_batches": ours_batches, "plain_batches": lambda: plain_stream(plain, n, 8, template, False)}
        rates = {k: [] for k in runs}
        # Taken in turns, medians: the machine is shared.
        for _ in range(repeat):
            for key, fn in runs.items():
                t0 = time.perf_counter()
                fn()
                rates[key].append(n / (time.perf_counter() - t0))
        d.disconnect()
        plain.close()
    med = {k: median(v) for k, v in rates.items()}
    print(f"streaming: full FrcLinearMotion, buffer_cnt 8, against a C++ fake controller, median of {repeat} rounds; "
          f"{benchutil.load()}")
    print(f"  tarvik (RmiDriver.send, sliding window of 8)        {med['ours']:9.0f} instructions/s")
    print(f"  plain Python (json + socket, sliding window of 8)   {med['plain']:9.0f} instructions/s")
    print(f"  tarvik (RmiDriver.send, batches of 8)               {med['ours_batches']:9.0f} instructions/s")
    print(f"  plain Python (json + socket, batches of 8)          {med['plain_batches']:9.0f} instructions/s")
    ratio = med["ours"] / med["plain"]
    print(f"  tarvik / plain = {ratio:.2f}, both sliding (goal >= 3: {'met' if ratio >= 3 else 'NOT met'})")
    print(f"  batches of 8 tarvik / plain = {med['ours_batches'] / med['plain_batches']:.2f}")


# ---------------------------------------------------------------- main

GROUPS = {"commands": commands_group, "instructions": instructions_group, "session": session_group,
          "streaming": streaming_group}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--group", action="append", choices=sorted(GROUPS), help="run only these groups")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    for name in args.group or GROUPS:
        GROUPS[name](args.repeat)


if __name__ == "__main__":
    main()
