"""SNPX HMI client benchmark, against a plain-Python client on equal terms.

One fast fake controller (a small C++ server compiled here, in its own
process) answers both clients. Figures, each with the CPU time per read of
this whole process (caller and network threads) and where each thread ran:

1. sequential round trip of ``read(Register, 1, 1).wait()`` against a
   plain-Python blocking client doing the same 56-byte exchange (and a C++
   client as the floor), unpinned and with everything pinned to one CPU;
2. CPU per read at 1 kHz, and the CPU use of an idle connected driver;
3. pipelined throughput at 8 and 64 requests in flight, against a plain
   client that batches its writes and reads at the same window (and the
   same loop in C++ as the floor, and the driver's loop with its calls
   replaced by C built-ins as the ceiling of any driver called that way);
4. one driver on one thread against eight drivers on eight threads.

Sustained rates are measured over steps of --seconds (at least 3 s);
percentiles come from --samples round trips (p99.9 only from 100,000).

    python bench/hmi_bench.py [--samples N] [--seconds S]
"""
import argparse
import collections
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import benchutil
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
#include <ctime>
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
    if (argc >= 5 && !strcmp(argv[1], "pingpong")) {
        // The floor: a C++ client sleeping in recv, one 56-byte exchange at a time.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address(argv[2], atoi(argv[3]));
        if (connect(fd, (sockaddr*)&a, sizeof a)) { perror("connect"); return 1; }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char frame[56] = {0}, reply[56];
        auto exchange = [&] {
            send(fd, frame, 56, 0);
            size_t got = 0;
            while (got < 56) {
                ssize_t n = recv(fd, reply + got, 56 - got, 0);
                if (n <= 0) exit(1);
                got += n;
            }
        };
        exchange();  // the init frame
        frame[0] = 2; frame[9] = 2; frame[17] = 2; frame[31] = 0xC0; frame[36] = 0x10; frame[37] = 0x0E;
        frame[40] = 1; frame[41] = 1; frame[42] = 0x04; frame[43] = 0x08; frame[46] = 1;
        for (int i = 0; i < 1000; ++i) exchange();
        long rounds = atol(argv[4]);
        std::vector<double> each(rounds);
        for (long i = 0; i < rounds; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            exchange();
            each[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        for (double v : each) printf("%.3f\n", v);
        return 0;
    }
    if (argc >= 6 && !strcmp(argv[1], "pipeline")) {
        // The floor of the pipelined figures: the plain client's loop in C++.
        // `window` requests in flight; every receive takes whatever replies
        // are there, and one send carries as many new requests.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address(argv[2], atoi(argv[3]));
        if (connect(fd, (sockaddr*)&a, sizeof a)) { perror("connect"); return 1; }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const long window = atol(argv[4]);
        const double seconds = atof(argv[5]);
        unsigned char frame[56] = {0};
        static unsigned char in[65536];
        send(fd, frame, 56, 0);
        if (recv(fd, in, 56, MSG_WAITALL) != 56) return 1;
        frame[0] = 2; frame[9] = 2; frame[17] = 2; frame[31] = 0xC0; frame[36] = 0x10; frame[37] = 0x0E;
        frame[40] = 1; frame[41] = 1; frame[42] = 0x04; frame[43] = 0x08; frame[46] = 1;
        std::vector<unsigned char> out;
        auto send_frames = [&](long k, long first) {
            out.clear();
            for (long i = 0; i < k; ++i) {
                frame[2] = (first + i) & 0xFF;
                frame[30] = (first + i) & 0xFF;
                out.insert(out.end(), frame, frame + 56);
            }
            size_t done = 0;
            while (done < out.size()) {
                ssize_t w = send(fd, out.data() + done, out.size() - done, 0);
                if (w <= 0) exit(1);
                done += w;
            }
        };
        clock_t c0 = clock();
        auto t0 = std::chrono::steady_clock::now();
        const auto deadline = t0 + std::chrono::duration<double>(seconds);
        send_frames(window, 0);
        long sent = window, received = 0;
        size_t have = 0;
        bool sending = true;
        while (received < sent) {
            ssize_t n = recv(fd, in + have, sizeof in - have, 0);
            if (n <= 0) return 1;
            have += n;
            size_t off = 0;
            long k = 0;
            while (have - off >= 56) {
                size_t len = 56 + (in[off + 4] | (in[off + 5] << 8));
                if (have - off < len) break;
                if (in[off + 2] != ((received + k) & 0xFF)) return 3;
                off += len;
                ++k;
            }
            memmove(in, in + off, have - off);
            have -= off;
            received += k;
            if (sending && std::chrono::steady_clock::now() >= deadline) sending = false;
            if (sending && k) {
                send_frames(k, sent);
                sent += k;
            }
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = double(clock() - c0) / CLOCKS_PER_SEC;
        printf("%.1f %.3f\n", received / elapsed, cpu / received * 1e6);
        return 0;
    }
    fprintf(stderr, "usage: server IP PORT | pingpong IP PORT COUNT | pipeline IP PORT WINDOW SECONDS\n");
    return 2;
}
"""

HEADER = struct.Struct("<HHHHIIIIH3sBBBIIBB")
PORT = 60008


def read_request(seq: int) -> bytes:
    header = HEADER.pack(2, seq, 0, 0, 0x200, 0, 0x200, 0, 0, b"\0\0\0", 0, seq, 0xC0, 0, 3600, 1, 1)
    return header + struct.pack("<BBHH", 0x04, 0x08, 0, 1) + bytes(8)


FRAMES = [read_request(s) for s in range(256)]


class PlainClient:
    """The plain-Python baseline: a blocking socket with the same options."""

    def __init__(self, ip: str):
        self.sock = socket.create_connection((ip, PORT))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(bytes(56))
        self._recv_frame()

    def _recv_frame(self) -> bytes:
        head = self.sock.recv(56, socket.MSG_WAITALL)
        n = head[4] | (head[5] << 8)
        body = self.sock.recv(n, socket.MSG_WAITALL) if n else b""
        return head + body

    def read_register(self, seq: int) -> int:
        self.sock.sendall(FRAMES[seq & 0xFF])
        reply = self._recv_frame()
        assert reply[2] == seq & 0xFF
        return struct.unpack_from("<h", reply, 44)[0]

    def pipelined(self, seconds: float, window: int) -> int:
        """Keeps `window` requests in flight: every read takes whatever
        replies are there, and one write sends as many new requests."""
        sock, unpack = self.sock, struct.Struct("<h").unpack_from
        buf = bytearray()
        sock.sendall(b"".join(FRAMES[i & 0xFF] for i in range(window)))
        sent, received = window, 0
        deadline = time.perf_counter() + seconds
        sending = True
        while received < sent:
            buf += sock.recv(65536)
            off, k = 0, 0
            while len(buf) - off >= 56:
                size = 56 + (buf[off + 4] | (buf[off + 5] << 8))
                if len(buf) - off < size:
                    break
                assert buf[off + 2] == (received + k) & 0xFF
                unpack(buf, off + 44)
                off += size
                k += 1
            del buf[:off]
            received += k
            if sending and time.perf_counter() >= deadline:
                sending = False
            if sending and k:
                sock.sendall(b"".join(FRAMES[(sent + j) & 0xFF] for j in range(k)))
                sent += k
        return received

    def close(self):
        self.sock.close()


class Driver:
    """The driver under the same calls."""

    def __init__(self, ip: str):
        self.driver = hmi.HmiDriver(ip)
        self.driver.connect(timeout_secs=2.0)

    def read_register(self, seq: int) -> int:
        return self.driver.read(hmi.Register, 1, 1).wait()

    def pipelined(self, seconds: float, window: int) -> int:
        # A sliding window: wait for the oldest, issue the next.
        read, reg = self.driver.read, hmi.Register
        inflight = collections.deque(read(reg, 1, 1) for _ in range(window))
        pop, push = inflight.popleft, inflight.append
        deadline = time.perf_counter() + seconds
        n = 0
        while True:
            for _ in range(256):
                pop().wait()
                push(read(reg, 1, 1))
            n += 256
            if time.perf_counter() >= deadline:
                break
        while inflight:
            pop().wait()
            n += 1
        return n

    def close(self):
        self.driver.disconnect()


def sequential(client, samples: int) -> dict:
    each = [0.0] * samples
    clock, read = time.perf_counter, client.read_register
    for i in range(1000):
        read(i)
    c0 = benchutil.cpu_seconds()
    for i in range(samples):
        t0 = clock()
        read(i)
        each[i] = clock() - t0
    cpu = benchutil.cpu_seconds() - c0
    each.sort()
    return {"mean": sum(each) / samples * 1e6, "pcts": benchutil.percentiles([v * 1e6 for v in each]),
            "cpu": cpu / samples * 1e6, "n": samples}


def at_rate(client, seconds: float, rate: float = 1000.0) -> dict:
    period, clock = 1.0 / rate, time.perf_counter
    total = int(seconds * rate)
    c0 = benchutil.cpu_seconds()
    t0 = clock()
    next_at = t0
    for i in range(total):
        client.read_register(i)
        next_at += period
        delay = next_at - clock()
        if delay > 0:
            time.sleep(delay)
    return {"cpu": (benchutil.cpu_seconds() - c0) / total * 1e6, "rate": total / (clock() - t0)}


def pipelined(client, seconds: float, window: int) -> dict:
    c0 = benchutil.cpu_seconds()
    t0 = time.perf_counter()
    n = client.pipelined(seconds, window)
    elapsed = time.perf_counter() - t0
    return {"rate": n / elapsed, "cpu": (benchutil.cpu_seconds() - c0) / n * 1e6}


def threaded(make, nthreads: int, seconds: float) -> dict:
    clients = [make() for _ in range(nthreads)]
    counts = [0] * nthreads
    stop = threading.Event()
    barrier = threading.Barrier(nthreads + 1)

    def work(i):
        read = clients[i].read_register
        for k in range(200):
            read(k)
        barrier.wait()
        n = 0
        while not stop.is_set():
            for _ in range(64):
                read(n)
                n += 1
        counts[i] = n

    threads = [threading.Thread(target=work, args=(i,), name=f"reader-{i}") for i in range(nthreads)]
    for t in threads:
        t.start()
    barrier.wait()
    c0, t0 = benchutil.cpu_seconds(), time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed, cpu = time.perf_counter() - t0, benchutil.cpu_seconds() - c0
    for c in clients:
        c.close()
    n = sum(counts)
    return {"rate": n / elapsed, "cpu": cpu / n * 1e6}


def line(name: str, r: dict, ref: dict | None = None, key: str = "mean") -> str:
    text = f"  {name:30}"
    if "mean" in r:
        text += f" mean {r['mean']:7.1f} us  " + " ".join(f"{k} {v:7.1f}" for k, v in r["pcts"])
    if "rate" in r and "mean" not in r:
        text += f" {r['rate']:11.0f} reads/s"
    if "cpu" in r:
        text += f"   CPU {r['cpu']:6.1f} us/read"
    return text


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}x"


def compile_server(tmp: str) -> str:
    src = os.path.join(tmp, "server.cpp")
    exe = os.path.join(tmp, "server")
    with open(src, "w") as f:
        f.write(SERVER_SOURCE)
    subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", src, "-o", exe], check=True)
    return exe


def start_server(exe: str, ip: str, cpu: int | None = None) -> subprocess.Popen:
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    server = subprocess.Popen([exe, "server", ip, str(PORT)], stdout=subprocess.PIPE, text=True, preexec_fn=pin)
    assert server.stdout.readline().strip() == "ready"
    return server


def random_ip() -> str:
    return f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"


def floor(exe: str, ip: str, samples: int, cpu: int | None = None) -> dict:
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    out = subprocess.run([exe, "pingpong", ip, str(PORT), str(samples)], capture_output=True, text=True,
                         check=True, preexec_fn=pin).stdout.split()
    each = sorted(float(v) for v in out)
    return {"mean": sum(each) / len(each), "pcts": benchutil.percentiles(each)}


def pipeline_floor(exe: str, ip: str, seconds: float, window: int) -> dict:
    out = subprocess.run([exe, "pipeline", ip, str(PORT), str(window), str(seconds)], capture_output=True,
                         text=True, check=True).stdout.split()
    return {"rate": float(out[0]), "cpu": float(out[1])}


def pipeline_ceiling(seconds: float, window: int) -> dict:
    """The driver's sliding-window loop with both calls replaced by C
    built-ins that do nothing useful (a three-argument call that makes an
    object, a method call without arguments): the rate no driver called
    this way can pass, whatever it does inside."""
    read, reg = range, 1
    inflight = collections.deque(read(reg, 1, 1) for _ in range(window))
    pop, push = inflight.popleft, inflight.append
    c0 = benchutil.cpu_seconds()
    t0 = time.perf_counter()
    deadline = t0 + seconds
    n = 0
    while True:
        for _ in range(256):
            pop().__len__()
            push(read(reg, 1, 1))
        n += 256
        if time.perf_counter() >= deadline:
            break
    elapsed = time.perf_counter() - t0
    return {"rate": n / elapsed, "cpu": (benchutil.cpu_seconds() - c0) / n * 1e6}


def pinned_child(args) -> None:
    """Run with this process and the server on one CPU: sequential only."""
    out = {"plain": sequential(PlainClient(args.ip), args.samples)}
    d = Driver(args.ip)
    out["ours"] = sequential(d, args.samples)
    out["placement"] = benchutil.placement("pinned", {"server": args.server_pid})
    d.close()
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=100_000, help="round trips per sequential figure")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each sustained step")
    ap.add_argument("--child", choices=["pinned"], help=argparse.SUPPRESS)
    ap.add_argument("--ip", help=argparse.SUPPRESS)
    ap.add_argument("--server-pid", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "pinned":
        return pinned_child(args)

    with tempfile.TemporaryDirectory() as tmp:
        exe = compile_server(tmp)
        ip = random_ip()
        server = start_server(exe, ip)
        try:
            run(args, exe, ip, server)
        finally:
            server.terminate()
            server.wait(5)


def run(args, exe: str, ip: str, server: subprocess.Popen) -> None:
    secs, samples = args.seconds, args.samples
    print(f"HMI benchmark: {benchutil.load()}; steps of {secs:g} s; {samples} round trips per latency figure")
    procs = {"server": server.pid}

    # 1. sequential, unpinned
    plain, ours = PlainClient(ip), Driver(ip)
    seq = {"plain": sequential(plain, samples), "ours": sequential(ours, samples), "floor": floor(exe, ip, samples)}
    print("sequential round trip, read(Register, 1, 1).wait(), unpinned:")
    print(line("tarvik HmiDriver", seq["ours"]))
    print(line("plain Python socket", seq["plain"]))
    print(line("C++ client (floor)", seq["floor"]))
    print(f"  tarvik / plain: time {ratio(seq['ours']['mean'], seq['plain']['mean'])} (mean), "
          f"{ratio(dict(seq['ours']['pcts'])['p50'], dict(seq['plain']['pcts'])['p50'])} (p50); "
          f"CPU {ratio(seq['ours']['cpu'], seq['plain']['cpu'])}")
    print(benchutil.placement("sequential", procs))

    # 2. 1 kHz and idle
    rate = {"plain": at_rate(plain, secs), "ours": at_rate(ours, secs)}
    print(f"one read every millisecond for {secs:g} s:")
    print(f"  tarvik HmiDriver               CPU {rate['ours']['cpu']:6.1f} us/read ({rate['ours']['rate']:.0f}/s)")
    print(f"  plain Python socket            CPU {rate['plain']['cpu']:6.1f} us/read ({rate['plain']['rate']:.0f}/s)")
    print(f"  tarvik / plain: CPU {ratio(rate['ours']['cpu'], rate['plain']['cpu'])}")
    c0 = benchutil.cpu_seconds()
    time.sleep(secs)
    idle = (benchutil.cpu_seconds() - c0) / secs * 100
    print(f"idle connected driver, {secs:g} s: {idle:.2f} % of one CPU (the whole process)")
    print(benchutil.placement("1 kHz and idle", procs))

    # 3. pipelined
    print(f"pipelined, {secs:g} s per step; the plain client batches writes and reads at the same window:")
    for window in (8, 64):
        p = {"plain": pipelined(plain, secs, window), "ours": pipelined(ours, secs, window),
             "floor": pipeline_floor(exe, ip, secs, window), "ceiling": pipeline_ceiling(secs, window)}
        print(f"  window {window}:")
        print(line("  tarvik HmiDriver", p["ours"]))
        print(line("  plain Python, batched", p["plain"]))
        print(line("  C++ client, batched (floor)", p["floor"]))
        print(line("  the loop alone, no I/O", p["ceiling"]))
        print(f"    tarvik / plain: rate {ratio(p['ours']['rate'], p['plain']['rate'])}, "
              f"CPU per read {ratio(p['ours']['cpu'], p['plain']['cpu'])}; "
              f"floor / plain: rate {ratio(p['floor']['rate'], p['plain']['rate'])}")
    print(benchutil.placement("pipelined", procs))
    plain.close()
    ours.close()

    # 4. threads
    print(f"sequential reads on N threads, one client each, {secs:g} s:")
    t = {}
    for name, make in (("ours", lambda: Driver(ip)), ("plain", lambda: PlainClient(ip))):
        for n in (1, 8):
            t[name, n] = threaded(make, n, secs)
    print(line("tarvik, 1 driver, 1 thread", t["ours", 1]))
    print(line("tarvik, 8 drivers, 8 threads", t["ours", 8]))
    print(line("plain, 1 socket, 1 thread", t["plain", 1]))
    print(line("plain, 8 sockets, 8 threads", t["plain", 8]))
    print(f"  8 threads / 1: tarvik {ratio(t['ours', 8]['rate'], t['ours', 1]['rate'])}, "
          f"plain {ratio(t['plain', 8]['rate'], t['plain', 1]['rate'])}; "
          f"tarvik / plain at 8: {ratio(t['ours', 8]['rate'], t['plain', 8]['rate'])}")

    # 5. pinned: this process (so its runner threads) and the server on one CPU
    cpu = max(os.sched_getaffinity(0))
    pip = random_ip()
    pserver = start_server(exe, pip, cpu)
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "pinned", "--ip", pip,
                              "--server-pid", str(pserver.pid), "--samples", str(samples)],
                             capture_output=True, text=True, check=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, {cpu})).stdout
        pinned = json.loads(out.strip().splitlines()[-1])
        pinned["floor"] = floor(exe, pip, samples, cpu)
    finally:
        pserver.terminate()
        pserver.wait(5)
    print(f"sequential round trip, everything pinned to CPU {cpu}:")
    for k, name in (("ours", "tarvik HmiDriver"), ("plain", "plain Python socket"), ("floor", "C++ client (floor)")):
        r = pinned[k]
        r["pcts"] = [tuple(x) for x in r["pcts"]]
        print(line(name, r))
    print(f"  tarvik / plain: time {ratio(pinned['ours']['mean'], pinned['plain']['mean'])} (mean), "
          f"{ratio(dict(pinned['ours']['pcts'])['p50'], dict(pinned['plain']['pcts'])['p50'])} (p50); "
          f"CPU {ratio(pinned['ours']['cpu'], pinned['plain']['cpu'])}")
    print(pinned["placement"])
    print(f"after: {benchutil.load()}")


if __name__ == "__main__":
    sys.exit(main())
