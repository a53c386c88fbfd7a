"""SNPX HMI client benchmark.

Measures, against one fast fake controller (a small C++ server compiled here,
run in its own process so it is never the bottleneck):

1. sequential round trip of ``read(Register, 1, 1).wait()``, against a
   plain-Python blocking socket client doing the same 56-byte exchange and
   against a C++ loopback ping-pong of 56-byte frames (the floor; once
   sleeping in recv, once busy-polling as the driver's runner does while
   traffic flows);
2. pipelined throughput with many handles outstanding, against the
   plain-Python client keeping as many requests in flight.

    python bench/hmi_bench.py [--rounds N] [--window W]
"""
import argparse
import collections
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

from tarvik import hmi

SERVER_SOURCE = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

static void put16(unsigned char* p, unsigned v) { p[0] = v & 0xFF; p[1] = (v >> 8) & 0xFF; }

// Answers every frame: the init frame with the acknowledgement, reads with
// zero data (inline or payload), everything else with a short reply.
static void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<unsigned char> in, out;
    unsigned char buf[65536];
    bool first = true;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
        size_t pos = 0;
        out.clear();
        while (in.size() - pos >= 42) {
            const unsigned char* f = in.data() + pos;
            size_t len = 56 + (f[4] | (f[5] << 8));
            if (in.size() - pos < len) break;
            unsigned char r[56] = {0};
            if (first) {
                r[0] = 1; r[8] = 1;
                out.insert(out.end(), r, r + 56);
                first = false;
            } else {
                unsigned seq = f[2] | (f[3] << 8);
                bool is_short = f[31] == 0xC0;
                unsigned service = is_short ? f[42] : f[50];
                unsigned segment = is_short ? f[43] : f[51];
                unsigned count = is_short ? (f[46] | (f[47] << 8)) : (f[54] | (f[55] << 8));
                size_t data = 0;
                if (service == 0x04) data = (segment == 0x46 || segment == 0x48) ? count / 8 : 2 * count;
                r[0] = 3; put16(r + 2, seq); r[30] = seq & 0xFF;
                r[36] = 0x10; r[37] = 0x0E; r[40] = 1; r[41] = 1;
                if (data > 6) {
                    put16(r + 4, data); r[31] = 0x94; r[48] = 1; r[49] = 1;
                    out.insert(out.end(), r, r + 56);
                    out.insert(out.end(), data, 0);
                } else {
                    r[31] = 0xD4;
                    out.insert(out.end(), r, r + 56);
                }
            }
            pos += len;
        }
        in.erase(in.begin(), in.begin() + pos);
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) { close(fd); return; }
            sent += w;
        }
    }
    close(fd);
}

static sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "server")) {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(argv[2], atoi(argv[3]));
        if (bind(ls, (sockaddr*)&a, sizeof a) || listen(ls, 16)) { perror("bind"); return 1; }
        printf("ready\n");
        fflush(stdout);
        for (;;) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0) return 0;
            std::thread(serve, c).detach();
        }
    }
    if (argc >= 4 && (!strcmp(argv[1], "pingpong") || !strcmp(argv[1], "pingpong-spin"))) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address(argv[2], atoi(argv[3]));
        if (connect(fd, (sockaddr*)&a, sizeof a)) { perror("connect"); return 1; }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The spinning variant polls a non-blocking socket instead of
        // sleeping in recv, as the driver's runner does while traffic flows.
        int recv_flags = strcmp(argv[1], "pingpong-spin") ? 0 : MSG_DONTWAIT;
        unsigned char frame[56] = {0}, reply[56];
        auto exchange = [&] {
            send(fd, frame, 56, 0);
            size_t got = 0;
            while (got < 56) {
                ssize_t n = recv(fd, reply + got, 56 - got, recv_flags);
                if (n < 0 && errno == EAGAIN) continue;
                if (n <= 0) exit(1);
                got += n;
            }
        };
        exchange();  // the init frame
        frame[0] = 2; frame[9] = 2; frame[17] = 2; frame[31] = 0xC0; frame[36] = 0x10; frame[37] = 0x0E;
        frame[40] = 1; frame[41] = 1; frame[42] = 0x04; frame[43] = 0x08; frame[46] = 1;
        for (int i = 0; i < 1000; ++i) exchange();
        // One connection for the whole run: each line on stdin asks for a
        // round of that many exchanges and gets the mean in microseconds.
        long rounds;
        while (scanf("%ld", &rounds) == 1 && rounds > 0) {
            std::vector<double> each(rounds);
            for (long i = 0; i < rounds; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                exchange();
                each[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            }
            std::sort(each.begin(), each.end());
            double sum = 0;
            for (double v : each) sum += v;
            printf("%.3f %.3f\n", sum / rounds, each[rounds / 2]);
            fflush(stdout);
        }
        return 0;
    }
    fprintf(stderr, "usage: server IP PORT | pingpong[-spin] IP PORT\n");
    return 2;
}
"""

HEADER = struct.Struct("<HHHHIIIIH3sBBBIIBB")


def read_request(seq: int) -> bytes:
    header = HEADER.pack(2, seq, 0, 0, 0x200, 0, 0x200, 0, 0, b"\0\0\0", 0, seq, 0xC0, 0, 3600, 1, 1)
    return header + struct.pack("<BBHH", 0x04, 0x08, 0, 1) + bytes(8)


class PlainClient:
    """The plain-Python baseline: a blocking socket, one frame at a time."""

    def __init__(self, ip: str):
        self.sock = socket.create_connection((ip, 60008))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.frames = [read_request(s) for s in range(256)]
        self.sock.sendall(bytes(56))
        self._recv_frame()

    def _recv_frame(self) -> bytes:
        head = self.sock.recv(56, socket.MSG_WAITALL)
        n = head[4] | (head[5] << 8)
        body = self.sock.recv(n, socket.MSG_WAITALL) if n else b""
        return head + body

    def read_register(self, seq: int) -> int:
        self.sock.sendall(self.frames[seq & 0xFF])
        reply = self._recv_frame()
        assert reply[2] == seq & 0xFF
        return struct.unpack_from("<h", reply, 44)[0]

    def pipelined(self, total: int, window: int) -> None:
        sent = received = 0
        while received < total:
            while sent < total and sent - received < window:
                self.sock.sendall(self.frames[sent & 0xFF])
                sent += 1
            reply = self._recv_frame()
            assert reply[2] == received & 0xFF
            struct.unpack_from("<h", reply, 44)
            received += 1

    def close(self):
        self.sock.close()


def timed(fn, n: int) -> float:
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) / n


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=20000)
    ap.add_argument("--window", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "server.cpp")
        exe = os.path.join(tmp, "server")
        with open(src, "w") as f:
            f.write(SERVER_SOURCE)
        subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", src, "-o", exe], check=True)
        ip = f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"
        server = subprocess.Popen([exe, "server", ip, "60008"], stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().strip() == "ready"
            run(args, exe, ip)
        finally:
            server.terminate()
            server.wait(5)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run(args, exe: str, ip: str) -> None:
    # The machine is shared: the clients take turns in several rounds and
    # each figure is the median of its rounds, so that load changes hit all
    # of them alike.
    rounds = args.repeat
    n = max(1, args.rounds // rounds)

    pingpongs = {mode: subprocess.Popen([exe, mode, ip, "60008"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True) for mode in ("pingpong", "pingpong-spin")}

    def pingpong(mode):
        proc = pingpongs[mode]
        proc.stdin.write(f"{n}\n")
        proc.stdin.flush()
        mean, med = proc.stdout.readline().split()
        return float(mean), float(med)

    def per_call(fn):
        each = []
        clock = time.perf_counter
        for i in range(n):
            t0 = clock()
            fn(i)
            each.append(clock() - t0)
        each.sort()
        return sum(each) / n * 1e6, each[n // 2] * 1e6

    plain = PlainClient(ip)
    driver = hmi.HmiDriver(ip)
    driver.connect(timeout_secs=2.0)
    reg = hmi.Register
    for i in range(1000):
        plain.read_register(i)
        driver.read(reg, 1, 1).wait()

    total, window = 2 * n, args.window

    def ours_pipelined():
        # A sliding window like the plain client's: keep `window` handles
        # outstanding, wait for the oldest, issue the next.
        inflight = collections.deque()
        read = driver.read
        for _ in range(total):
            if len(inflight) == window:
                inflight.popleft().wait()
            inflight.append(read(reg, 1, 1))
        while inflight:
            inflight.popleft().wait()

    seq = {"ours": [], "plain": [], "floor": [], "spin": []}
    pipe = {"ours": [], "plain": []}
    for _ in range(rounds):
        seq["floor"].append(pingpong("pingpong"))
        seq["spin"].append(pingpong("pingpong-spin"))
        seq["plain"].append(per_call(plain.read_register))
        seq["ours"].append(per_call(lambda i: driver.read(reg, 1, 1).wait()))
        pipe["plain"].append(1.0 / timed(lambda: plain.pipelined(total, window), total))
        pipe["ours"].append(1.0 / timed(ours_pipelined, total))
    driver.disconnect()
    plain.close()
    for proc in pingpongs.values():
        proc.stdin.close()
        proc.wait(5)

    names = {"ours": "tarvik HmiDriver", "plain": "plain Python socket", "floor": "C++ ping-pong, blocking recv",
             "spin": "C++ ping-pong, busy-polling recv"}
    stats = {k: (median([m for m, _ in v]), median([p for _, p in v])) for k, v in seq.items()}
    print(f"sequential round trip, read(Register, 1, 1).wait(): {rounds} rounds of {n}, "
          f"median over rounds of the mean and of the median call (us)")
    print(f"  {'':34} {'mean':>8} {'median':>8}   tarvik / this (mean, median)")
    for k in ("ours", "plain", "floor", "spin"):
        mean, med = stats[k]
        ratio = "" if k == "ours" else f"   {stats['ours'][0] / mean:.2f}, {stats['ours'][1] / med:.2f}"
        print(f"  {names[k]:34} {mean:8.1f} {med:8.1f}{ratio}")
    ours_rate, plain_rate = median(pipe["ours"]), median(pipe["plain"])
    print(f"pipelined throughput, {total} reads per round, {window} in flight: median of {rounds} rounds")
    print(f"  tarvik HmiDriver      {ours_rate:10.0f} reads/s")
    print(f"  plain Python socket   {plain_rate:10.0f} reads/s   (tarvik / plain = {ours_rate / plain_rate:.2f})")


if __name__ == "__main__":
    sys.exit(main())
