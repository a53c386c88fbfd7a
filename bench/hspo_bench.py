"""HSPO receiver benchmark.

Prints, in one run:
- the highest sustained rate (packets/s) at which every joint packet sent
  reaches Python, over steps of 3 s, for 1 and 4 sender addresses, and the
  same for a baseline: a plain-Python recvfrom loop decoding the same packets
  with struct, on a socket with the receive buffer the broker asks for;
- CPU time per packet of the broker and the Python thread, and of the loop;
- latency from sendto in a sender process to the packet object in Python
  (p50/p99; p99.9 only from 100,000 samples), for 1, 4 and 16 receivers at
  1,000 packets/s each (each receiver read by a thread of its own), and for
  the baseline; for 16 also read in turn by one thread, on both sides;
- the same latency split without Python: a native thread blocked on a plain
  socket each (the floor), and a native thread waiting on each receiver's
  channel (the library's own share; the rest is the interpreter lock and the
  packet object);
- the broker thread's CPU use while idle, and where each thread ran.

Senders are separate processes on loopback addresses 127.0.0.N, paced to a
target rate; the receiving side is this process. Run from the repository:
    python bench/hspo_bench.py
"""

from __future__ import annotations

import math
import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import benchutil
from tarvik import _tarvik_core

hspo = _tarvik_core.hspo

BROKER_IP = "127.0.0.180"
BASELINE_IP = "127.0.0.181"
NATIVE_BROKER_IP = "127.0.0.182"  # the native program's broker, beside this process's
PORT = 50999
SENDER_IPS = ["127.0.0.191", "127.0.0.192", "127.0.0.193", "127.0.0.194"]
MANY_IPS = [f"127.0.0.{200 + i}" for i in range(16)]
# Steps of at most a third above the last: coarser steps make the lossless
# rate, and so the ratio, jump by up to half between runs.
RATES = [25_000, 50_000, 75_000, 100_000, 125_000, 150_000, 175_000, 200_000, 250_000, 300_000, 350_000,
         400_000, 450_000, 500_000, 600_000, 700_000, 800_000, 1_000_000, 1_200_000, 1_600_000]
# The broker asks the kernel for this much receive buffer; the baseline is
# given the same.
BROKER_SO_RCVBUF = 4 * 1024 * 1024
STEP_SECONDS = 3.0
# Packets/s one sender process is given. A Python sender keeps up with about
# 150,000 here; a step above its limit would measure the sender, not the
# receiver, so higher rates from one address are split with room to spare.
SENDER_PROCESS_RATE = 100_000
LATENCY_SECONDS = 10.0
LATENCY_RATE = 1000  # packets per second, a controller's typical order

JOINT = struct.Struct(">IIIHH9fII")

# A sender process: waits until `start` on the shared monotonic clock, then
# sends `count` joint packets paced at `rate`; with stamp, the packet carries
# its send time (monotonic ns) in version and index, and `src` may list
# several source addresses (comma-separated), each sending at `rate`: one
# process paces them all, so the senders do not crowd the CPUs the receiving
# side needs; `host` lists one destination, or one per source address.
# Prints the seconds it took.
SENDER = textwrap.dedent(
    """
    import os, socket, struct, sys, time
    os.sched_setaffinity(0, range(os.cpu_count()))  # not the receiving side's pinned CPU
    src, host, port, rate, count, start, stamp = sys.argv[1:8]
    port, rate, count, start, stamp = int(port), float(rate), int(count), float(start), stamp == "1"
    pack = struct.Struct(">IIIHH9fII").pack
    srcs, hosts = src.split(","), host.split(",")
    socks = []
    for a, h in zip(srcs, hosts * len(srcs) if len(hosts) == 1 else hosts):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a, 0))
        s.connect((h, port))
        socks.append(s)
    s = socks[0]
    joints = [0.25] * 9
    pre = [pack(1, i, (i * 1000) & 0xFFFFFFFF, 4, 1, *joints, 0, 0) for i in range(min(count, 1 << 16))]
    time.sleep(max(0.0, start - time.monotonic() - 0.002))
    while time.monotonic() < start:
        pass
    t0 = time.monotonic()
    burst = max(1, int(rate / 20000))
    i = 0
    while i < count:
        target = t0 + i / rate
        if stamp:
            # paced like a controller: sleep, do not keep a CPU busy
            delay = target - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            for s in socks:
                ns = time.monotonic_ns()
                s.send(pack(ns >> 32, ns & 0xFFFFFFFF, (i * 1000) & 0xFFFFFFFF, 4, 1, *joints, 0, 0))
            i += 1
            continue
        while time.monotonic() < target:
            pass
        for _ in range(min(burst, count - i)):
            s.send(pre[i & 0xFFFF])
            i += 1
    print(time.monotonic() - t0)
    """
)


def start_senders(ips, host, rate_each, count_each, stamp=False, delay=0.3):
    """Senders for `count_each` packets at `rate_each` from each address; one
    process sends about SENDER_PROCESS_RATE packets/s at most, so a higher rate
    from one address is split over several processes bound to it."""
    start = time.monotonic() + delay
    per_ip = max(1, math.ceil(rate_each / SENDER_PROCESS_RATE))
    procs = []
    for ip in ips:
        for k in range(per_ip):
            count = count_each // per_ip + (1 if k < count_each % per_ip else 0)
            procs.append(subprocess.Popen(
                [sys.executable, "-c", SENDER, ip, host, str(PORT), str(rate_each / per_ip), str(count), str(start),
                 "1" if stamp else "0"],
                stdout=subprocess.PIPE,
                text=True,
            ))
    return procs


def finish_senders(procs):
    return max(float(p.communicate()[0].strip() or "nan") for p in procs)


# ------------------------------------------------------------ throughput


def hspo_step_counting(receivers, ips, rate):
    count_each = int(rate / len(ips) * STEP_SECONDS)
    channels = [r.joint for r in receivers]
    for ch in channels:
        ch.clear()
    procs = start_senders(ips, BROKER_IP, rate / len(ips), count_each)
    expected = count_each * len(ips)
    got = 0
    deadline = time.monotonic() + 0.3 + STEP_SECONDS * 4 + 1.0
    while got < expected and time.monotonic() < deadline:
        idle = True
        for ch in channels:
            batch = ch.recv_all()
            if batch:
                idle = False
                got += len(batch)
        if idle:
            p = channels[0].wait_for(0.005)
            if p is not None:
                got += 1
    elapsed = finish_senders(procs)
    return expected, got, elapsed


def baseline_step(sock, ips, rate):
    count_each = int(rate / len(ips) * STEP_SECONDS)
    procs = start_senders(ips, BASELINE_IP, rate / len(ips), count_each)
    expected = count_each * len(ips)
    got = 0
    decoded = []
    sock.settimeout(0.5)
    deadline = time.monotonic() + 0.3 + STEP_SECONDS * 4 + 1.0
    unpack = JOINT.unpack_from
    while got < expected and time.monotonic() < deadline:
        try:
            data, addr = sock.recvfrom(2048)
        except socket.timeout:
            break
        # the same work the broker does: route by sender, check, decode
        if addr[0] in ips and len(data) >= 60 and data[12:14] == b"\x00\x04":
            decoded.append(unpack(data))
            got += 1
            if len(decoded) > 4096:
                decoded.clear()
    elapsed = finish_senders(procs)
    return expected, got, elapsed


def ladder(name, step, tries=2):
    """Raises the rate until a step loses packets in each of `tries` runs (other
    load on a shared machine can spoil a single run)."""
    best = 0.0
    for rate in RATES:
        for _ in range(tries):
            expected, got, elapsed = step(rate)
            if got == expected:
                break
        achieved = expected / elapsed if elapsed > 0 else 0.0
        lossless = got == expected
        print(f"  {name:<28} target {rate:>8,} pps  sent at {achieved:>10,.0f} pps  "
              f"received {got}/{expected}{'' if lossless else '  LOSS'}")
        if not lossless:
            break
        best = max(best, achieved)
        if achieved < rate * 0.8:
            break  # the senders cannot go faster
    return best


# ------------------------------------------------------------ CPU per packet


def cpu_per_packet(receiver, base_sock, rate=100_000):
    """CPU time per packet at a rate both sides sustain: the broker thread and
    the Python thread taking packets, against the plain-Python loop's thread."""
    tid = broker_tid()
    b0, p0 = thread_cpu_seconds(tid), time.thread_time()
    expected, got, _ = hspo_step_counting([receiver], SENDER_IPS[:1], rate)
    broker_us = (thread_cpu_seconds(tid) - b0) / max(got, 1) * 1e6
    python_us = (time.thread_time() - p0) / max(got, 1) * 1e6
    p0 = time.thread_time()
    expected_b, got_b, _ = baseline_step(base_sock, SENDER_IPS[:1], rate)
    baseline_us = (time.thread_time() - p0) / max(got_b, 1) * 1e6
    return broker_us, python_us, baseline_us, (got, expected, got_b, expected_b)


# ---------------------------------------------------------------- latency


def latency_hspo(receivers, ips, seconds):
    """Each receiver read by a thread of its own; its sender stamps packets
    at LATENCY_RATE. Returns all samples (us)."""
    count = int(LATENCY_RATE * seconds)
    for r in receivers:
        r.joint.clear()
    out = [[] for _ in receivers]

    def consume(i):
        ch, samples = receivers[i].joint, out[i]
        deadline = time.monotonic() + 0.3 + seconds + 2.0
        while len(samples) < count and time.monotonic() < deadline:
            p = ch.wait_for(0.5)
            now = time.monotonic_ns()
            if p is not None:
                samples.append((now - ((p.version << 32) | p.index)) / 1000.0)

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(len(receivers))]
    for t in threads:
        t.start()
    procs = start_senders([",".join(ips)], BROKER_IP, LATENCY_RATE, count, stamp=True)
    time.sleep(0.3 + seconds / 2)
    where = benchutil.placement(f"{len(receivers)} receivers")
    for t in threads:
        t.join()
    finish_senders(procs)
    return sorted(v for samples in out for v in samples), where


def baseline_sockets(n, timeout):
    """n plain sockets on their own addresses, with the broker's receive
    buffer: the baseline's side of the latency figures."""
    hosts = [f"127.0.1.{10 + i}" for i in range(n)]
    socks = []
    for h in hosts:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BROKER_SO_RCVBUF)
        s.bind((h, PORT))
        s.settimeout(timeout)
        socks.append(s)
    return hosts, socks


def latency_baseline(n, seconds):
    """The plain-Python loop on equal terms: n sockets with the broker's
    receive buffer, each read by a thread of its own, one sender each."""
    count = int(LATENCY_RATE * seconds)
    hosts, socks = baseline_sockets(n, timeout=1.0)
    out = [[] for _ in range(n)]

    def consume(i):
        sock, samples, unpack = socks[i], out[i], JOINT.unpack_from
        while len(samples) < count:
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                break
            now = time.monotonic_ns()
            fields = unpack(data)
            samples.append((now - ((fields[0] << 32) | fields[1])) / 1000.0)

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    # one sender process for all, as for the receivers
    procs = start_senders([",".join(MANY_IPS[:n])], ",".join(hosts), LATENCY_RATE, count, stamp=True)
    for t in threads:
        t.join()
    finish_senders(procs)
    for sock in socks:
        sock.close()
    return sorted(v for samples in out for v in samples)


def latency_in_turn(take_all, n, seconds, hosts_for_senders, srcs):
    """One thread reads the n sources in turn (a cell's control loop taking
    each robot's packet of the cycle): `take_all()` yields (i, stamp or None)
    per source once round. Returns the sorted samples (us)."""
    count = int(LATENCY_RATE * seconds)
    out = [[] for _ in range(n)]

    def consume():
        deadline = time.monotonic() + 0.3 + seconds + 2.0
        while min(len(s) for s in out) < count and time.monotonic() < deadline:
            for i, now, stamp in take_all():
                if stamp is not None:
                    out[i].append((now - stamp) / 1000.0)

    t = threading.Thread(target=consume)
    t.start()
    procs = start_senders([",".join(srcs)], hosts_for_senders, LATENCY_RATE, count, stamp=True)
    t.join()
    finish_senders(procs)
    return sorted(v for samples in out for v in samples)


def latency_hspo_in_turn(receivers, ips, seconds):
    channels = [r.joint for r in receivers]
    for ch in channels:
        ch.clear()

    def take_all():
        for i, ch in enumerate(channels):
            p = ch.wait_for(0.5)
            now = time.monotonic_ns()
            yield i, now, None if p is None else (p.version << 32) | p.index

    return latency_in_turn(take_all, len(channels), seconds, BROKER_IP, ips)


def latency_baseline_in_turn(n, seconds):
    hosts, socks = baseline_sockets(n, timeout=0.5)
    unpack = JOINT.unpack_from

    def take_all():
        for i, sock in enumerate(socks):
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                yield i, 0, None
                continue
            now = time.monotonic_ns()
            fields = unpack(data)
            yield i, now, (fields[0] << 32) | fields[1]

    try:
        return latency_in_turn(take_all, n, seconds, ",".join(hosts), MANY_IPS[:n])
    finally:
        for sock in socks:
            sock.close()


# ------------------------------------------------------- the native split
#
# The same latency taken without Python on the receiving side, to tell what
# the library costs from what the interpreter lock costs: a small C++ program
# linked with the Python-free library. "broker" mode: the broker, one
# receiver per address, and a thread per receiver waiting on its joint
# channel exactly as wait_for does (slices of 50 ms, the same wait assist);
# the sample is taken when the wait returns. "raw" mode: one plain socket
# per address with the broker's receive buffer, a thread per socket blocked
# in recv: the floor for a datagram reaching a waiting thread. The sample is
# the same as in Python: CLOCK_MONOTONIC now minus the stamp in the packet.

NATIVE_LATENCY_SOURCE = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hspo/driver.hpp"

using namespace tarvik;
using namespace tarvik::hspo;
using Steady = std::chrono::steady_clock;

static uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

static uint32_t be32(const uint8_t* b) { return (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; }

// argv: mode listen-ip port count seconds rcvbuf addresses...
int main(int argc, char** argv) {
    std::string mode = argv[1];
    const char* listen_ip = argv[2];
    uint16_t port = uint16_t(std::atoi(argv[3]));
    std::size_t count = std::strtoul(argv[4], nullptr, 10);
    auto deadline = Steady::now() + std::chrono::milliseconds(long(std::atof(argv[5]) * 1000));
    int rcvbuf = std::atoi(argv[6]);
    std::vector<std::string> addrs(argv + 7, argv + argc);
    std::vector<std::vector<double>> out(addrs.size());
    std::vector<std::thread> threads;
    std::vector<Receiver> receivers;
    std::vector<int> socks;
    if (mode == "broker") {
        initialize_broker(*platform::SocketAddr::parse(listen_ip, port), std::nullopt, Waiter::plain());
        for (auto& a : addrs)
            receivers.push_back(register_receiver(*IpAddr::parse(a), 1 << 16, Duration{1, 0}, Waiter::plain()));
    } else {
        for (auto& a : addrs) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            timeval tv{0, 50000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                std::perror("bind");
                return 1;
            }
            socks.push_back(fd);
        }
    }
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        threads.emplace_back([&, i] {
            auto& samples = out[i];
            samples.reserve(count);
            while (samples.size() < count && Steady::now() < deadline) {
                uint64_t sent = 0;
                if (mode == "broker") {
                    auto& end = receivers[i].joint;
                    JointChannel::Waiter w(end.channel());
                    std::optional<proto::JointAnglesPacket> p;
                    auto until = std::min(deadline, Steady::now() + std::chrono::milliseconds(50));
                    if (w.wait_until(until, p, end.assist()) != JointChannel::Wait::Packet) continue;
                    sent = (uint64_t(p->version) << 32) | p->index;
                } else {
                    uint8_t buf[2048];
                    if (::recv(socks[i], buf, sizeof buf, 0) < 8) continue;
                    sent = (uint64_t(be32(buf)) << 32) | be32(buf + 4);
                }
                samples.push_back(double(mono_ns() - sent) / 1000.0);
            }
        });
    }
    std::printf("READY\n");
    std::fflush(stdout);
    for (auto& t : threads) t.join();
    for (auto& s : out)
        for (double v : s) std::printf("%.3f\n", v);
    if (mode == "broker") {
        receivers.clear();
        destroy_broker(true, Waiter::plain());
    }
    return 0;
}
"""


def latency_native(exe, mode, n, seconds):
    """Runs the native program in `mode` for n addresses at LATENCY_RATE each
    (the same sender as the Python figures). Returns the sorted samples (us)."""
    count = int(LATENCY_RATE * seconds)
    srcs = MANY_IPS[:n]
    if mode == "broker":
        listen, addrs, hosts = NATIVE_BROKER_IP, srcs, NATIVE_BROKER_IP
    else:
        addrs = [f"127.0.1.{10 + i}" for i in range(n)]
        listen, hosts = addrs[0], ",".join(addrs)
    prog = subprocess.Popen([str(exe), mode, listen, str(PORT), str(count), str(seconds + 3.0),
                             str(BROKER_SO_RCVBUF), *addrs], stdout=subprocess.PIPE, text=True)
    if prog.stdout.readline().strip() != "READY":
        prog.kill()
        prog.wait()
        return []
    procs = start_senders([",".join(srcs)], hosts, LATENCY_RATE, count, stamp=True)
    finish_senders(procs)
    text, _ = prog.communicate()
    return sorted(float(v) for v in text.split())


# --------------------------------------------------------------- idle CPU


def broker_tid():
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            if f.read().strip() == "hspo_server":
                return tid
    return None


def thread_cpu_seconds(tid):
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9  # time on a CPU, ns


def idle_cpu(seconds=3.0):
    tid = broker_tid()
    c0, t0 = thread_cpu_seconds(tid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (thread_cpu_seconds(tid) - c0) / (time.monotonic() - t0)


# ------------------------------------------------------------------- main


def main():
    print(f"HSPO receiver benchmark (python {sys.version.split()[0]}; {benchutil.load()})")
    hspo.destroy_broker()
    hspo.initialize_broker(f"{BROKER_IP}:{PORT}")

    print("idle broker, no receivers (poll time-out 256 ms):")
    idle_default = idle_cpu()
    print(f"  broker thread CPU: {idle_default:.4f} % of one core")

    receivers = [hspo.HspoReceiver(ip, packet_buffer_size=1 << 16, connection_timeout_secs=1.0) for ip in SENDER_IPS]

    big_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    big_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BROKER_SO_RCVBUF)
    big_sock.bind((BASELINE_IP, PORT))

    print(f"sustained lossless rate, steps of {STEP_SECONDS:g} s (baseline with the broker's receive buffer):")
    one = ladder("tarvik, 1 sender IP", lambda r: hspo_step_counting(receivers[:1], SENDER_IPS[:1], r))
    four = ladder("tarvik, 4 sender IPs", lambda r: hspo_step_counting(receivers, SENDER_IPS, r))
    big_one = ladder("python recvfrom, 1 IP", lambda r: baseline_step(big_sock, SENDER_IPS[:1], r))
    big_four = ladder("python recvfrom, 4 IPs", lambda r: baseline_step(big_sock, SENDER_IPS, r))
    print(benchutil.placement("throughput"))

    broker_us, python_us, baseline_us, counts = cpu_per_packet(receivers[0], big_sock)

    print(f"latency sendto -> packet in Python, {LATENCY_RATE} packets/s per receiver, {LATENCY_SECONDS:g} s:")
    lat = {}
    wheres = []
    for n in (1, 4, 16):
        rs = receivers[:n] if n <= len(receivers) else \
            [hspo.HspoReceiver(ip, packet_buffer_size=1 << 16, connection_timeout_secs=1.0) for ip in MANY_IPS]
        ips = SENDER_IPS[:n] if n <= len(receivers) else MANY_IPS
        lat[n], where = latency_hspo(rs, ips, LATENCY_SECONDS)
        wheres.append(where)
        print(f"  tarvik, {n:2} receivers: {benchutil.format_percentiles(lat[n])}")
        if n == 16:
            lat_turn = latency_hspo_in_turn(rs, ips, LATENCY_SECONDS)
            print(f"  tarvik, {n:2} receivers read in turn by one thread: {benchutil.format_percentiles(lat_turn)}")
        del rs
    lat_base = {}
    for n in (1, 4, 16):
        lat_base[n] = latency_baseline(n, LATENCY_SECONDS)
        print(f"  python recvfrom, {n:2} sockets on {n:2} threads: {benchutil.format_percentiles(lat_base[n])}")
    lat_base_turn = latency_baseline_in_turn(16, LATENCY_SECONDS)
    print(f"  python recvfrom, 16 sockets read in turn by one thread: {benchutil.format_percentiles(lat_base_turn)}")
    print("latency split without Python on the receiving side (a native program, same senders):")
    exe = benchutil.native_program("hspo_latency_bench", NATIVE_LATENCY_SOURCE, required=False)
    split = {}
    for n in (1, 16):
        for mode in ("raw", "broker"):
            split[mode, n] = latency_native(exe, mode, n, LATENCY_SECONDS) if exe else []
        print(f"  {n:2} plain sockets, a native thread blocked in recv on each: "
              f"{benchutil.format_percentiles(split['raw', n])}")
        print(f"  {n:2} receivers, a native thread waiting on each channel:    "
              f"{benchutil.format_percentiles(split['broker', n])}")
    for where in wheres:
        print(where)

    del receivers
    slow = hspo.HspoReceiver("127.0.0.250")  # default 16 ms time-out: the broker wakes every 16 ms
    time.sleep(0.1)
    idle_16 = idle_cpu()
    del slow
    hspo.destroy_broker()
    big_sock.close()

    # The same latency with the broker and the consuming thread on one CPU
    # (ThreadConfig.cpu_affinity): the packet then needs no second CPU to wake.
    cpu = max(os.sched_getaffinity(0))
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    hspo.initialize_broker(f"{BROKER_IP}:{PORT}", thread_config=_tarvik_core.ThreadConfig(cpu_affinity=cpu))
    pinned_receiver = hspo.HspoReceiver(SENDER_IPS[0], connection_timeout_secs=1.0)
    pinned, pinned_where = latency_hspo([pinned_receiver], SENDER_IPS[:1], LATENCY_SECONDS)
    del pinned_receiver
    hspo.destroy_broker()
    os.sched_setaffinity(0, saved)

    ratio = lambda a, b: f"{a / b:.1f}x" if b else "nan"
    print()
    print("RESULTS")
    print(f"  lossless rate, 1 sender IP : tarvik {one:>10,.0f} pps | python, same buffer {big_one:>10,.0f} pps "
          f"| ratio {ratio(one, big_one)}")
    print(f"  lossless rate, 4 sender IPs: tarvik {four:>10,.0f} pps | python, same buffer {big_four:>10,.0f} pps "
          f"| ratio {ratio(four, big_four)}")
    print(f"  CPU per packet at 100,000 pps: broker thread {broker_us:.2f} us + Python taking packets "
          f"{python_us:.2f} us = {broker_us + python_us:.2f} us | plain-Python loop {baseline_us:.2f} us "
          f"(received {counts[0]}/{counts[1]} and {counts[2]}/{counts[3]})")
    for n in (1, 4, 16):
        print(f"  latency, {n:2} receivers at {LATENCY_RATE}/s each: tarvik {benchutil.format_percentiles(lat[n])}")
        print(f"  {'':30} python {benchutil.format_percentiles(lat_base[n])}")
    print(f"  latency, 16 read in turn by one thread:  tarvik {benchutil.format_percentiles(lat_turn)}")
    print(f"  {'':30} python {benchutil.format_percentiles(lat_base_turn)}")
    for n in (1, 16):
        print(f"  split, {n:2} at {LATENCY_RATE}/s each: native recv (floor) "
              f"{benchutil.format_percentiles(split['raw', n])} | broker -> native waiter "
              f"{benchutil.format_percentiles(split['broker', n])} | -> Python object "
              f"{benchutil.format_percentiles(lat[n])}")
    print(f"  latency tarvik, broker and consumer on CPU {cpu}: {benchutil.format_percentiles(pinned)}")
    print(pinned_where)
    print(f"  broker idle CPU : {idle_default:.4f} % of one core (no receiver, 256 ms poll), "
          f"{idle_16:.4f} % (one receiver, 16 ms poll)")
    print(f"after: {benchutil.load()}")


if __name__ == "__main__":
    main()
