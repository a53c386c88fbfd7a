"""The runner thread: reassembly of split and coalesced replies, matching by
sequence number, refusals, unknown frames, the peer closing, disconnect and
drop with requests outstanding."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from support import os_thread_names

from fakes import snpx
from tarvik import hmi

REFUSED = "HMI: Codec Error: unexpected message type 0xD1, expected one of 0xC0, 0xD4, 0x80, 0x94"


def test_split_replies_complete_only_when_whole(fake, driver):
    fake.split = 7
    fake.set_register(1, 11)
    fake.write_words(snpx.SEG_REGISTER, 1, b"\x01\x00" * 10)
    assert driver.read(hmi.Register, 1).wait_timeout(5) == 11
    assert driver.read(hmi.Register, 2, 10).wait_timeout(5) == [1] * 10


def test_coalesced_replies_complete_in_order(fake, driver):
    fake.coalesce = 3
    for i in range(1, 4):
        fake.set_register(i, i * 10)
    handles = [driver.read(hmi.Register, i) for i in range(1, 4)]
    assert [h.wait_timeout(5) for h in handles] == [10, 20, 30]


@pytest.mark.parametrize("msg_typ,records", [
    (None, ["HMI runner received response with no awaiting handle: seq 200"]),  # short reply
    (snpx.LONG_REPLY, ["HMI runner received response with no awaiting handle: seq 200"]),
    (snpx.INITIAL, []),
    (snpx.SHORT_REQUEST, []),
])
def test_reply_with_unknown_sequence_number_is_logged_and_dropped(fake, driver, capfd, msg_typ, records):
    fake.on("read", snpx.WrongSeq(200, msg_typ))
    h = driver.read(hmi.Register, 1)
    with pytest.raises(TimeoutError):
        h.wait_timeout(0.3)
    lines = capfd.readouterr().err.splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == records
    assert all("ERROR tarvik::hmi::runner]" in line for line in lines)
    assert driver.is_connected()
    assert driver.read(hmi.Register, 1).wait_timeout(2) == 0


FLOOD_SCRIPT = """
import sys, time
sys.path.insert(0, {fakes!r})
from snpx import FakeSnpx, Flood
from tarvik import hmi
fake = FakeSnpx({ip!r}).start()
fake.on("read", Flood(8.0))
d = hmi.HmiDriver({ip!r})
d.connect()
d.read(hmi.Register, 1).wait_timeout(2)
time.sleep(1.5)  # the log limiter's window has turned at least once
started = time.monotonic()
{ending}
print(time.monotonic() - started)
fake.stop()
"""


@pytest.mark.parametrize("ending", ["d.disconnect()", "del d"])
def test_a_flood_of_unsolicited_replies_holds_up_neither_the_ending_nor_the_log(loopback_ip, ending):
    # In a process of its own: the log limiter is process-wide.
    fakes = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
    script = FLOOD_SCRIPT.format(fakes=fakes, ip=loopback_ip, ending=ending)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIK_LOG")}
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr[-2000:]
    assert float(r.stdout) < 1.0
    records = [line for line in r.stderr.splitlines() if "received response with no awaiting handle" in line]
    # Some thousands of replies a second: a few records a second pass, and
    # a later one tells how many were held back.
    assert 0 < len(records) <= 4 * 5, len(records)
    assert any(re.search(r"\(\d+ similar records suppressed\)$", line) for line in records), records


def test_refusal_fails_only_the_refused_request(fake, driver):
    fake.set_register(1, 5)
    fake.on("read", snpx.Delay(0.2))
    fake.on("read", snpx.Refuse())
    kept = driver.read(hmi.Register, 1)
    refused = driver.read(hmi.Register, 2)
    with pytest.raises(Exception) as info:
        refused.wait_timeout(2)
    assert type(info.value) is Exception and str(info.value) == REFUSED
    assert kept.wait_timeout(2) == 5
    assert driver.is_connected() and not driver.has_connection_errored()
    assert driver.write(hmi.Register, 3, 33).wait_timeout(2) is None
    assert fake.register(3) == 33


def test_refusal_nothing_awaits_is_logged_and_dropped(fake, driver, capfd):
    fake.on("read", snpx.Refuse(seq=201))
    h = driver.read(hmi.Register, 1)
    with pytest.raises(TimeoutError):
        h.wait_timeout(0.3)
    assert "HMI runner received response with no awaiting handle: seq 201" in capfd.readouterr().err
    assert driver.is_connected() and driver.read(hmi.Register, 1).wait_timeout(2) == 0


def test_unknown_message_type_ends_the_runner(fake, driver, capfd):
    fake.on("read", snpx.Delay(0.3))
    fake.on("read", snpx.BadType(0x42))
    pending = driver.read(hmi.Register, 1)
    bad = driver.read(hmi.Register, 2)
    text = "HMI: Codec Error: unexpected message type 0x42, expected one of 0xC0, 0xD4, 0x80, 0x94"
    for h in (bad, pending):
        with pytest.raises(Exception) as info:
            h.wait_timeout(2)
        assert type(info.value) is Exception and str(info.value) == text
    assert not driver.is_connected()
    assert driver.has_connection_errored()
    err = capfd.readouterr().err
    assert "HMI runner terminated with error: Decoding Error: unexpected message type 0x42" in err
    # refused at once afterwards
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.read(hmi.Register, 1)
    assert "HMI runner thread is dead, connection to " + fake.host + " lost" in capfd.readouterr().err


@pytest.mark.parametrize("after_bytes", [0, 20, 50])
def test_peer_closing_fails_outstanding_requests(fake, driver, capfd, after_bytes):
    fake.on("read", snpx.Stall())
    fake.on("read", snpx.Close(after_bytes))
    waiting = driver.read(hmi.Register, 1)
    closing = driver.read(hmi.Register, 2)
    for h in (closing, waiting):
        with pytest.raises(Exception) as info:
            h.wait_timeout(2)
        assert type(info.value) is Exception and str(info.value) == "HMI: Not connected"
    err = capfd.readouterr().err
    assert "HMI TCP read returned 0, connection lost" in err
    assert "HMI runner terminated with error: Not connected" in err
    assert not driver.is_connected() and driver.has_connection_errored()


def test_a_request_behind_stalled_ones_goes_out_without_waiting_for_them(fake, driver):
    # Two replies are late; a third request, looked at but not waited for
    # (nobody serves the socket), is still written and answered first.
    fake.set_register(3, 33)
    fake.on("read", snpx.Delay(2.0), times=2)
    late = [driver.read(hmi.Register, i) for i in (1, 2)]
    fake.wait_frames(2, "read")
    third = driver.read(hmi.Register, 3)
    deadline = time.monotonic() + 1.5
    while not third.is_set() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert third.get() == 33
    assert not any(h.is_set() for h in late)
    assert [h.wait_timeout(5) for h in late] == [0, 0]


def test_a_reply_and_the_end_arriving_together_are_both_seen(fake, driver):
    # Nobody waits, so the runner reads: the reply and the peer's end come
    # in one go, and another request still awaits its reply.
    fake.set_register(2, 22)
    fake.on("read", snpx.Stall())
    fake.on("read", snpx.Close(snpx.BASE_SIZE, pause=0))
    stalled = driver.read(hmi.Register, 1)
    answered = driver.read(hmi.Register, 2)
    deadline = time.monotonic() + 5
    while driver.is_connected() and time.monotonic() < deadline:
        answered.is_set()
        time.sleep(0.005)
    assert not driver.is_connected()
    assert answered.get() == 22
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        stalled.get()


def test_disconnect_fails_outstanding_requests(fake, driver):
    fake.on("read", snpx.Stall(), times=None)
    handles = [driver.read(hmi.Register, 1), driver.read(hmi.Register, 2)]
    fake.wait_frames(2, "read")
    driver.disconnect()
    for h in handles:
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            h.wait_timeout(1)
    assert not driver.is_connected()


def test_drop_with_an_unanswered_request_ends_within_the_grace_period(fake):
    fake.on("read", snpx.Stall())
    d = hmi.HmiDriver(fake.host)
    d.connect()
    h = d.read(hmi.Register, 1)
    fake.wait_frames(1, "read")
    started = time.monotonic()
    del d
    assert time.monotonic() - started < 3.0
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        h.wait_timeout(0)


def test_drop_lets_an_answer_in_flight_arrive(fake):
    fake.on("read", snpx.Delay(0.3))
    fake.set_register(1, 9)
    d = hmi.HmiDriver(fake.host)
    d.connect()
    h = d.read(hmi.Register, 1)
    fake.wait_frames(1, "read")
    del d
    assert h.wait_timeout(0) == 9


def test_request_never_shares_a_sequence_number_with_one_awaiting_its_reply(fake, driver):
    fake.set_register(1, 111)
    fake.set_register(2, 222)
    # the first read (sequence 3) is answered late; 255 reads later the
    # sequence number 3 comes round again
    fake.on("read", snpx.Delay(1.0))
    first = driver.read(hmi.Register, 1)
    others = [driver.read(hmi.Register, 5) for _ in range(255)]
    again = driver.read(hmi.Register, 2)
    assert first.wait_timeout(5) == 111
    assert again.wait_timeout(5) == 222
    assert all(h.wait_timeout(5) == 0 for h in others)
    seq3 = [i for i, f in enumerate(fake.requests("read")) if f.seq == 3]
    assert len(seq3) == 2


def test_signals_do_not_drop_the_connection(fake, driver):
    fired = []
    old = signal.signal(signal.SIGUSR1, lambda *a: fired.append(1))
    stop = threading.Event()

    def storm():
        while not stop.is_set():
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.0005)

    t = threading.Thread(target=storm)
    t.start()
    try:
        for i in range(300):
            driver.write(hmi.Register, 1, i).wait_timeout(5)
            assert driver.read(hmi.Register, 1).wait_timeout(5) == i
    finally:
        stop.set()
        t.join()
        signal.signal(signal.SIGUSR1, old)
    assert fired and driver.is_connected()


def test_runner_thread_is_named(driver):
    assert "fanuc-hmi-runne" in os_thread_names()
