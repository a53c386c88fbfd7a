"""The runner thread as the fake controller sees it: at most buffer_cnt
packets unanswered, replies matched first in first out and judged, whatever
the controller sends (split, in bursts, garbage, bytes that are not UTF-8,
notices), and every ending of the session settling every handle."""

import threading
import time

import pytest

from fakes.rmi import Delay, Hold, Raw, Reply, Silent, Split, line
from support import os_thread_gone, os_thread_names
from tarvik import rmi

GONE = "Fanuc appears to be disconnected"


def connected(fake, **config):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, **config))
    d.connect()
    return d


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


@pytest.mark.parametrize("buffer_cnt", [1, 3, 8])
def test_at_most_buffer_cnt_packets_are_unanswered(make_fake, buffer_cnt):
    fake = make_fake(buffer_cnt=buffer_cnt)
    fake.on(None, Hold(), times=None)
    d = connected(fake, buffer_cnt=buffer_cnt)
    handles = [d.send(rmi.FrcWaitTime(0.1)) for _ in range(2 * buffer_cnt + 1)]
    for batch in (buffer_cnt, 2 * buffer_cnt, 2 * buffer_cnt + 1):
        fake.wait_requests(batch)
        time.sleep(0.05)
        assert len(fake.requests) == batch  # the next packet waits for a free place
        fake.release()
    # First in, first out: each handle got the acknowledgement of its own packet.
    assert [h.wait_timeout(2.0).sequence_id for h in handles] == list(range(1, 2 * buffer_cnt + 2))
    assert fake.max_outstanding == buffer_cnt
    d.disconnect()


@pytest.mark.parametrize("action", [Split(3), Split(10, 1, 1, 30), Delay(0.1)], ids=["split3", "split4", "late"])
def test_replies_in_pieces_or_late_settle_their_handle(fake, driver, action):
    fake.on("FRC_GetStatus", action)
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_uframe == 9


def test_a_burst_of_replies_settles_the_handles_in_order(fake, driver):
    fake.on(None, Hold(), times=None)
    handles = [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(5)]
    fake.wait_requests(5)
    fake.release()
    assert [h.wait_timeout(2.0).sequence_id for h in handles] == [1, 2, 3, 4, 5]


def test_blank_lines_change_nothing(fake, driver):
    fake.on("FRC_GetStatus", Raw(b"\r\n   \r\n\t\r\n" + line({"Command": "FRC_GetStatus", "ErrorID": 0,
                                                               "ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0,
                                                               "ProgramStatus": 0, "SingleStepMode": 0,
                                                               "NumberUTool": 1, "NumberUFrame": 2})))
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_uframe == 2


def test_a_line_nothing_awaits_is_dropped(fake, driver):
    driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)
    fake.send(line({"Command": "FRC_Abort", "ErrorID": 0}) * 2)
    time.sleep(0.05)
    # The next reply goes to the next packet.
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(2.0).number_utool == 10
    assert driver.is_connected()


ABORT_OK = line({"Command": "FRC_Abort", "ErrorID": 0})
SYSTEM_FAULT = line({"Communication": "FRC_SystemFault", "SequenceID": 3})
TERMINATE = line({"Communication": "FRC_Terminate"})
STATUS = line({"Command": "FRC_GetStatus", "ErrorID": 0, "ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0,
               "ProgramStatus": 0, "SingleStepMode": 0, "NumberUTool": 1, "NumberUFrame": 2})


@pytest.mark.parametrize("answer, error, text", [
    # Another packet's reply.
    (ABORT_OK, RuntimeError, "Packet type does not match expected type"),
    # The controller's notices take the oldest packet's place.
    (SYSTEM_FAULT, RuntimeError, "Rmi system fault or terminate received"),
    (TERMINATE, RuntimeError, "Rmi system fault or terminate received"),
    (b"garbage\r\n", RuntimeError, "Rmi JSON error: expected value at line 1 column 1"),
    (b'{"Command":"FRC_GetStatus"}\r\n', RuntimeError,
     "Rmi JSON error: data did not match any variant of untagged enum ResponsePacket"),
    # Not UTF-8: it fails the packet it answers instead of vanishing (which
    # would shift every later reply onto the wrong packet).
    (b"\xff\xfe" + STATUS, UnicodeDecodeError, "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 0"),
    (STATUS[:20] + b"\xe2\x82" + STATUS[20:], UnicodeDecodeError,
     "Failed to parse RMI string: invalid utf-8 sequence of 2 bytes from index 20"),
], ids=["mismatch", "system-fault", "terminate", "garbage", "no-reply", "not-utf8", "cut-utf8"])
def test_a_reply_that_fails_its_packet_leaves_the_next_one_alone(fake, driver, answer, error, text):
    fake.on("FRC_GetStatus", Raw(answer))
    first = driver.send(rmi.FrcGetStatus())
    second = driver.send(rmi.FrcGetStatus())
    with pytest.raises(error) as e:
        first.wait_timeout(2.0)
    assert type(e.value) is error
    assert (e.value.reason if error is UnicodeDecodeError else str(e.value)) == text
    assert first.is_set()
    assert second.wait_timeout(2.0).number_utool == 10
    assert driver.is_connected()


def test_a_notice_while_two_packets_are_in_flight_fails_the_older(fake, driver):
    fake.on(None, Hold(), times=2)
    older, newer = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcAbort())
    fake.wait_requests(2)
    fake.send(SYSTEM_FAULT)
    with pytest.raises(RuntimeError, match="^Rmi system fault or terminate received$"):
        older.wait_timeout(2.0)
    fake.send(ABORT_OK)
    assert newer.wait_timeout(2.0).error_id == 0


def test_an_acknowledgement_of_another_instruction_fails_its_packet(fake, driver):
    fake.on("FRC_WaitTime", Reply(SequenceID=7))
    with pytest.raises(RuntimeError) as e:
        driver.send(rmi.FrcWaitTime(1.0)).wait_timeout(2.0)
    assert str(e.value) == (
        "Rmi packet structure error: reply SequenceID 7 does not answer the instruction with SequenceID 1")
    assert driver.send(rmi.FrcWaitTime(1.0)).wait_timeout(2.0).sequence_id == 2


# The controller's error IDs and their texts, through the fake.
PROTOCOL_TEXTS = [
    "Internal System Error.", "Invalid UTool Number.", "Invalid UFrame Number.", "Invalid Position Register.",
    "Invalid Speed Override.", "Cannot Execute TP program.", "Controller Servo is Off.", "Cannot Execute TP program.",
    "RMI is Not Running.", "TP Program is Not Paused.", "Cannot Resume TP Program.", "Cannot Reset Controller.",
    "Invalid RMI Command.", "RMI Command Fail.", "Invalid Controller State.", "Please Cycle Power.",
    "Invalid Payload Schedule.", "Invalid Motion Option.", "Invalid Vision Register.", "Invalid RMI Instruction.",
    "Invalid Value.", "Invalid Text String.", "Invalid Position Data.", "RMI is In HOLD State.",
    "Remote Device Disconnected.", "Robot is Already Connected.", "Wait for Command Done.",
    "Wait for Instruction Done.", "Invalid sequence ID number.", "Invalid Speed Type.", "Invalid Speed Value.",
    "Invalid Term Type.", "Invalid Term Value.", "Invalid LCB Port Type.", "Invalid ACC Value.",
    "Invalid Destination Position.", "Invalid VIA Position.", "Invalid Port Number.", "Invalid Group Number.",
    "Invalid Group Mask.", "Joint motion with COORD.", "Incremental motn with COORD.", "Robot in Single Step Mode.",
    "Invalid Position Data Type.", "Ready for ASCII Packet.", "ASCII Conversion Failed.",
    "Invalid ASCII Instruction.", "Invalid Number of Groups.", "Invalid Instruction packet.",
    "Invalid ASCII String packet.", "Invalid ASCII string size.", "Invalid Application Tool.",
    "Invalid Call Program Name.",
]
ERROR_CASES = [(2556929 + i, f"{text} ({2556929 + i})") for i, text in enumerate(PROTOCOL_TEXTS)] + [
    (2556928, "Unrecognized FANUC Error ID (0)"), (2556982, "Unrecognized FANUC Error ID (0)"),
    (1, "Unrecognized FANUC Error ID (0)"), (4294967295, "Unrecognized FANUC Error ID (0)"),
]


# The request decides how the reply is read: FRC_GetStatus's error reply
# leaves out the status fields, FRC_SetOverRide's and FRC_ReadError's records
# hold a 16-bit ErrorID (FRC_ReadError's error reply also leaves out its
# texts), an instruction's acknowledgement carries its SequenceID.
REQUESTS = {
    "status": (rmi.FrcGetStatus, lambda id: {"Command": "FRC_GetStatus", "ErrorID": id}),
    "override": (lambda: rmi.FrcSetOverRide(50), lambda id: {"Command": "FRC_SetOverRide", "ErrorID": id}),
    "read_error": (rmi.FrcReadError, lambda id: {"Command": "FRC_ReadError", "ErrorID": id}),
    "abort": (rmi.FrcAbort, lambda id: {"Command": "FRC_Abort", "ErrorID": id}),
}


@pytest.mark.parametrize("request_kind, error_id, text", [("status", i, t) for i, t in ERROR_CASES] + [
    (kind, i, t) for kind in ("override", "read_error", "abort") for i, t in ERROR_CASES[::13] + ERROR_CASES[-2:]])
def test_controller_error_ids_arrive_with_their_texts(fake, driver, request_kind, error_id, text):
    make, reply = REQUESTS[request_kind]
    fake.on(None, Raw(line(reply(error_id))))
    handle = driver.send(make())
    for _ in range(2):  # every read raises the same
        with pytest.raises(RuntimeError) as e:
            handle.wait_timeout(2.0)
        assert str(e.value) == "Fanuc returned error#: " + text


def test_an_instructions_error_reply(fake, driver):
    fake.on("FRC_WaitTime", Reply(ErrorID=2556957))
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Invalid sequence ID number. \(2556957\)$"):
        driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0)


# ---- endings --------------------------------------------------------------

def assert_ended(d):
    assert not d.is_connected()
    assert d.has_connection_errored()
    t0 = time.monotonic()
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        d.send(rmi.FrcGetStatus())
    assert time.monotonic() - t0 < 0.1


@pytest.mark.parametrize("ending", ["close", "close-mid-line", "endless-line"])
def test_every_ending_settles_every_handle(fake, ending):
    d = connected(fake, buffer_cnt=2)
    fake.on(None, Silent(), times=None)
    handles = [d.send(rmi.FrcGetStatus()) for _ in range(5)]  # 2 in flight, 3 queued
    fake.wait_requests(2)
    if ending == "close":
        fake.close_session()
    elif ending == "close-mid-line":
        fake.send(STATUS[:25])
        fake.close_session()
    else:
        # A line that never ends: the runner stops buffering it at 1 MiB.
        fake.send(b"{" + b" " * (1 << 20) + b" ")
    for h in handles:
        with pytest.raises(ConnectionError, match=f"^{GONE}$"):
            h.wait_timeout(5.0)
    assert_ended(d)
    # The runner's channel is closed: a disconnect finds it so.
    with pytest.raises(OSError, match="^sending on a closed channel$"):
        d.disconnect()
    assert d.version() is None
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        d.disconnect()


def test_packets_sent_while_the_session_ends_are_settled(fake):
    # Whatever reaches the runner's channel around its end is settled too;
    # later sends are refused at once.
    d = connected(fake)
    fake.on(None, Silent(), times=None)
    threading.Timer(0.05, fake.close_session).start()
    handles = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            handles.append(d.send(rmi.FrcGetStatus()))
        except OSError:  # ConnectionError, or the closed channel when the send races the end
            break
    assert handles
    for h in handles:
        with pytest.raises(ConnectionError):
            h.wait_timeout(5.0)


def test_dropping_a_connected_driver_stops_its_runner(fake):
    d = connected(fake)
    fake.on(None, Silent(), times=None)
    handles = [d.send(rmi.FrcGetStatus()) for _ in range(10)]
    fake.wait_requests(8)
    t0 = time.monotonic()
    del d
    assert time.monotonic() - t0 < 1.0
    for h in handles:
        with pytest.raises(ConnectionError):
            h.wait_timeout(1.0)
    assert os_thread_gone("fanuc-rmi-runne")
    assert "FRC_Disconnect" not in fake.names()


@pytest.mark.parametrize("ending", ["drop", "disconnect"])
def test_a_flood_from_the_controller_holds_up_no_ending(fake, ending):
    d = connected(fake, timeout_secs=0.5)
    stop = threading.Event()
    notice = line({"Command": "FRC_Abort", "ErrorID": 0}) * 2000

    def flood():
        while not stop.is_set():
            try:
                fake.send(notice, answers=0)
            except (OSError, AssertionError):
                return

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    if ending == "drop":
        del d
    else:
        d.disconnect()
    elapsed = time.monotonic() - t0
    stop.set()
    t.join(5)
    assert elapsed < 1.5


def test_an_idle_runner_sleeps(driver):
    # No periodic wake-up: an idle session's runner is not switched in at all.
    import os

    def name(tid):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                return f.read().strip()
        except OSError:
            return None  # a thread that ended meanwhile

    tids = [t for t in os.listdir("/proc/self/task") if name(t) == "fanuc-rmi-runne"]
    assert len(tids) == 1

    def switches():
        for entry in open(f"/proc/self/task/{tids[0]}/status"):
            if entry.startswith("voluntary_ctxt_switches:"):
                return int(entry.split()[1])

    # connect() returns before the runner has seen its session socket
    # connected: those first turns are not what is measured.
    time.sleep(0.1)
    before = switches()
    time.sleep(0.5)
    assert switches() - before == 0


# ---- a waiting caller serving the socket itself ----------------------------

@pytest.mark.parametrize("ending", ["close", "close-mid-line", "endless-line", "drop"])
def test_a_caller_waiting_on_its_only_packet_sees_every_ending(fake, ending):
    # The caller reads the socket itself while it waits: what it meets goes
    # to the runner, which ends the session and settles the handle.
    held = [connected(fake, buffer_cnt=1)]  # the only reference, dropped by "drop"
    fake.on(None, Silent(), times=None)
    h = held[0].send(rmi.FrcGetStatus())
    fake.wait_requests(1)
    end = {
        "close": fake.close_session,
        "close-mid-line": lambda: (fake.send(STATUS[:25]), fake.close_session()),
        "endless-line": lambda: fake.send(b"{" + b" " * (1 << 20) + b" "),
        "drop": held.clear,
    }[ending]
    threading.Timer(0.1, end).start()
    t0 = time.monotonic()
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        h.wait_timeout(5.0)
    assert time.monotonic() - t0 < 2.0
    if held:
        assert_ended(held[0])
    else:
        assert os_thread_gone("fanuc-rmi-runne")


def test_a_packet_sent_ahead_goes_out_without_a_wait(fake, driver):
    # Two packets whose replies come in one segment while the caller waits
    # for the first; a third, sent ahead and never waited for, must still
    # go out and be answered.
    fake.on(None, Hold(), times=2)

    def release_both():
        fake.wait_requests(2)
        time.sleep(0.05)
        fake.release()

    releaser = threading.Thread(target=release_both)
    releaser.start()
    first, second = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcGetStatus())
    assert first.wait_timeout(5.0).number_utool == 10
    releaser.join()
    wait_for(second.is_set)
    third = driver.send(rmi.FrcGetStatus())
    wait_for(third.is_set)
    assert third.get().number_utool == 10


@pytest.mark.parametrize("buffer_cnt, window", [(1, 1), (8, 1), (3, 4), (8, 4)])
def test_callers_on_several_threads_each_get_their_own_replies(fake, buffer_cnt, window):
    # Round trips from four threads, each waiting for its oldest packet once
    # `window` are out: packets written at once by a caller or queued for
    # the runner; replies read by a waiting caller or by the runner; all
    # matched first in, first out.
    d = connected(fake, buffer_cnt=buffer_cnt)
    errors = []

    def check(kind, handle):
        reply = handle.wait_timeout(5.0)
        if kind:
            assert reply.number_utool == 10
        else:
            assert isinstance(reply, rmi.FrcAbortResponse)

    def worker(k):
        try:
            out = []
            for i in range(200):
                kind = (i + k) % 2
                out.append((kind, d.send(rmi.FrcGetStatus() if kind else rmi.FrcAbort())))
                if len(out) == window:
                    check(*out.pop(0))
            for pending in out:
                check(*pending)
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    assert fake.max_outstanding <= buffer_cnt
    assert d.is_connected()
    d.disconnect()
