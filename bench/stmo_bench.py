"""Stream Motion latency benchmark.

A paced fake controller (its own process) sends ready status packets at a
fixed period and timestamps every command on arrival in the kernel
(SO_TIMESTAMPNS), so the figure is the time from a status packet leaving the
controller to the command that answers it arriving, independent of how fast
the controller process reads. Clients, at 8 ms and 4 ms:

  floor          C++ UDP echo: answers each status with a command at once
  python-peer    a plain-Python loop with socket and struct
  queued         StreamMotionDriver with commands queued ahead (one group)
  loop           StreamMotionDriver with a Python StmoControlLoop
  ... +busy      the same with two other Python threads burning CPU
                 (compared with the floor measured under the same load)

Each row gives the share of status packets answered beside the latency
percentiles (a client that skips packets looks fast on those it answers),
p99.9 only from 100,000 samples or more (p99 otherwise), the CPU time per
answered status for the in-process clients, and the ratio of p99 against the
floor next to both shares. Where each thread ran is printed per case.

Run: python bench/stmo_bench.py [--count-8ms N] [--count-4ms N] [--rounds R]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import pathlib
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import benchutil

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.stmo import COMMAND_HEAD, DOUBLE_TAIL, HEADER, status_packet, version_packet  # noqa: E402

PORT = 60015
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
READY = 0x05

ECHO_SRC = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
static uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
static void put32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }
int main(int argc, char** argv) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{}; a.sin_family = AF_INET; a.sin_port = htons(60015); inet_pton(AF_INET, argv[1], &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof a);
    uint8_t start[8] = {0,0,0,0,0,0,0,3}, vreq[8] = {0,0,0,6,0,0,0,3};
    send(fd, start, 8, 0); send(fd, vreq, 8, 0);
    uint8_t cmd[104] = {0}; put32(cmd, 5); put32(cmd + 4, 3); cmd[18] = 1;
    cmd[26] = 0xFF; cmd[27] = 0xFF; cmd[28] = 0x33; cmd[29] = 0x33; cmd[30] = 0x33; cmd[31] = 0x33;
    uint8_t buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 132 && be32(buf) == 0 && (buf[12] & 1)) {
            memcpy(cmd + 8, buf + 8, 4);
            send(fd, cmd, sizeof cmd, 0);
        }
    }
    return 0;
}
"""


# ------------------------------------------------------------- controller

def controller(ip: str, period: float, count: int, out) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((ip, PORT))
    out.send("listening")
    client = None
    deadline = time.monotonic() + 10
    while client is None and time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.1)
        if not r:
            continue
        data, addr = s.recvfrom(2048)
        ptype = struct.unpack_from(">I", data)[0]
        if ptype == 6:
            s.sendto(version_packet(3), addr)
            client = addr
    if client is None:
        out.send(None)
        return
    time.sleep(0.2)  # let the client settle (start() returns, loops enter)
    sent_ns: dict[int, int] = {}
    arrivals: dict[int, int] = {}
    extra = 0

    def drain():
        nonlocal extra
        while True:
            try:
                data, anc, _, _ = s.recvmsg(2048, 64, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            ptype = struct.unpack_from(">I", data)[0]
            if ptype not in (1, 5):
                continue
            seq = struct.unpack_from(">I", data, 8)[0]
            ts = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", payload[:16])
                    ts = sec * 1_000_000_000 + nsec
            if seq in arrivals or seq not in sent_ns:
                extra += 1
            else:
                arrivals[seq] = ts if ts is not None else time.time_ns()

    t0 = time.perf_counter()
    for i in range(1, count + 1):
        target = t0 + i * period
        while True:
            left = target - time.perf_counter()
            if left <= 0:
                break
            if left > 0.0006:
                time.sleep(left - 0.0005)
        data = status_packet(i, READY, time_stamp=i)
        sent_ns[i] = time.time_ns()
        s.sendto(data, client)
        drain()
    end = time.monotonic() + 0.1
    while time.monotonic() < end:
        drain()
        time.sleep(0.002)
    lat = sorted(arrivals[k] - sent_ns[k] for k in arrivals)
    out.send({"latencies_ns": lat, "answered": len(arrivals), "count": count, "extra": extra})
    s.close()


def run_case(ip: str, period: float, count: int, client_fn) -> dict:
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=controller, args=(ip, period, count, child), daemon=True)
    proc.start()
    assert parent.recv() == "listening"
    done = threading.Event()
    result = {}

    def wait_result():
        result.update(parent.recv() or {})
        done.set()

    waiter = threading.Thread(target=wait_result, daemon=True)
    waiter.start()
    c0 = benchutil.cpu_seconds()
    client_fn(ip, done)
    result["cpu"] = benchutil.cpu_seconds() - c0
    waiter.join(30)
    proc.join(5)
    return result


PLACEMENT = {}


def note_placement(name):
    """Where this process's threads ran, taken while the client runs."""
    PLACEMENT[name] = benchutil.placement(name)


# ---------------------------------------------------------------- clients

def client_floor(binary):
    def run(ip, done):
        p = subprocess.Popen([binary, ip])
        done.wait(120)
        PLACEMENT["floor"] = benchutil.placement("floor", {"C++ echo": p.pid})
        p.wait(5)
    return run


def client_python_peer(ip, done):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((ip, PORT))
    s.send(HEADER.pack(0, 3))
    s.send(HEADER.pack(6, 3))
    s.settimeout(0.2)
    head = HEADER.pack(5, 3)
    tail = DOUBLE_TAIL.pack(0xFFFF, 0x3333, 0x3333, *([0.0] * 9))
    unpack = struct.Struct(">IIIB").unpack_from
    while not done.is_set():
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        except ConnectionRefusedError:
            # The controller closed its socket at the end of the case and an
            # answer sent after that came back refused: the case is over.
            done.wait(30)
            break
        if len(data) >= 132:
            ptype, _, seq, status = unpack(data)
            if ptype == 0 and status & 1:
                s.send(head + COMMAND_HEAD.pack(seq, 0, 0, 0, 0, 1, 0, 0, 0, 0) + tail)
    note_placement("python-peer")
    s.close()


def driver_client(mode):
    def run(ip, done):
        import tarvik._tarvik_core as core
        stmo = core.stmo
        cmd = stmo.MotionCommandPacket.try_from_joints(core.JointFormat.FanucDeg, core.JointTemplate.SIX, [0.0] * 6)
        d = stmo.StreamMotionDriver(ip)
        d.connect()
        d.start(5.0)
        if mode == "queued":
            h = d.command_motion([cmd] * 100_000)
            while not done.is_set():
                try:
                    h.wait_timeout(0.05)
                except TimeoutError:
                    pass
                d.pull_states()
        else:
            with d.itl() as loop:
                while not done.is_set():
                    try:
                        loop.wait_for_status(0.05)
                    except TimeoutError:
                        continue
                    loop.send_command(cmd)
        note_placement(mode)
        d.disconnect()
    return run


def busy(client_fn, threads=2):
    def run(ip, done):
        stop = threading.Event()

        def burn():
            while not stop.is_set():
                sum(range(2000))

        ts = [threading.Thread(target=burn, daemon=True) for _ in range(threads)]
        for t in ts:
            t.start()
        try:
            client_fn(ip, done)
        finally:
            stop.set()
            for t in ts:
                t.join()
    return run


# ----------------------------------------------------------------- report

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count-8ms", type=int, default=1500)
    ap.add_argument("--count-4ms", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--ip", default="127.0.77.2")
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp())
    echo = tmp / "stmo_echo"
    (tmp / "echo.cpp").write_text(ECHO_SRC)
    subprocess.run(["g++", "-O2", "-o", str(echo), str(tmp / "echo.cpp")], check=True)

    floor = client_floor(str(echo))
    cases = [
        ("floor (C++ echo)", floor),
        ("python-peer", client_python_peer),
        ("queued", driver_client("queued")),
        ("loop", driver_client("loop")),
        # Busy Python threads slow every process's wakeups on some machines
        # (the C++ echo in its own process included), so the busy group has
        # a floor of its own.
        ("floor +busy", busy(floor)),
        ("python-peer +busy", busy(client_python_peer)),
        ("queued +busy", busy(driver_client("queued"))),
        ("loop +busy", busy(driver_client("loop"))),
    ]
    print(f"Stream Motion benchmark: {benchutil.load()}")
    print(f"{'period':>6} {'client':<20} {'n':>6} {'answered':>9} {'p50 us':>8} {'p99 us':>8} {'p99.9 us':>8} "
          f"{'max us':>8} {'CPU us/answer':>13}  p99 / floor (answered: this, floor)")
    # Cases run interleaved in rounds, so a burst of machine noise spreads
    # over all of them instead of spoiling one.
    for period, count in ((0.008, args.count_8ms), (0.004, args.count_4ms)):
        per_round = max(1, count // args.rounds)
        lat_by = {name: [] for name, _ in cases}
        answered_by = {name: 0 for name, _ in cases}
        sent_by = {name: 0 for name, _ in cases}
        cpu_by = {name: 0.0 for name, _ in cases}
        for _ in range(args.rounds):
            for name, fn in cases:
                r = run_case(args.ip, period, per_round, fn)
                lat_by[name].extend(v / 1000 for v in r.get("latencies_ns", []))
                answered_by[name] += r.get("answered", 0)
                sent_by[name] += r.get("count", per_round)
                cpu_by[name] += r.get("cpu", 0.0)
                time.sleep(0.1)
        floor = None
        for name, _ in cases:
            lat = sorted(lat_by[name])
            share = answered_by[name] / max(1, sent_by[name])
            pcts = dict(benchutil.percentiles(lat))
            if name.startswith("floor"):
                floor = (pcts["p99"], share)
            p999 = f"{pcts['p99.9']:>8.1f}" if "p99.9" in pcts else f"{'-':>8}"
            # The floor runs in its own process: its CPU is not this process's.
            # (nor are the burning threads' of a +busy case)
            cpu = "-" if name.startswith("floor") or name.endswith("+busy") else f"{cpu_by[name] / max(1, answered_by[name]) * 1e6:.1f}"
            print(f"{period * 1000:>4.0f}ms {name:<20} {len(lat):>6} {share:>8.1%} {pcts['p50']:>8.1f} "
                  f"{pcts['p99']:>8.1f} {p999} {max(lat) if lat else float('nan'):>8.1f} {cpu:>13}  "
                  f"{pcts['p99'] / floor[0]:.2f}x ({share:.1%}, {floor[1]:.1%})", flush=True)
    for name in sorted(PLACEMENT):
        print(PLACEMENT[name])
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
