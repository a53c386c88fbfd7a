"""RmiDriver's send path, disconnect and full reset, as the fake controller
sees them."""

import gc
import json
import math
import os
import signal
import threading
import time

import pytest

from fakes.rmi import Hold, Reply, Silent
from tarvik import rmi

GONE = "Fanuc appears to be disconnected"


def alim_motion():
    """A motion refused without the R921 option."""
    m = rmi.FrcLinearMotion(rmi.Configuration(), rmi.Position(), rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    m.alim = 5
    return m


def sequence_ids(fake):
    return [r.obj["SequenceID"] for r in fake.requests if "Instruction" in r.obj]


def test_instructions_are_numbered_from_one_and_commands_are_not(fake, driver):
    for packet in (rmi.FrcWaitTime(0.5), rmi.FrcGetStatus(), rmi.FrcWaitTime(0.5), rmi.FrcAbort(),
                   rmi.FrcWaitTime(0.5)):
        driver.send(packet).wait_timeout(2.0)
    assert sequence_ids(fake) == [1, 2, 3]
    assert [r.raw for r in fake.requests if "Command" in r.obj] == [b'{"Command":"FRC_GetStatus"}',
                                                                   b'{"Command":"FRC_Abort"}']


@pytest.mark.parametrize("refused, error, text", [
    (alim_motion, RuntimeError, "Rmi feature gate validation error: ALIM: Missing software option 'R921'"),
    (lambda: rmi.FrcWaitTime(math.nan), RuntimeError, "Rmi JSON error: "),
])
def test_a_refused_instruction_spends_no_sequence_id(fake, driver, refused, error, text):
    # Controllers answer a skipped number with "Invalid sequence ID number.".
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0).sequence_id == 1
    with pytest.raises(error) as e:
        driver.send(refused())
    assert str(e.value).startswith(text), str(e.value)
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0).sequence_id == 2
    assert sequence_ids(fake) == [1, 2]


def test_a_nan_goes_nowhere(fake, driver):
    with pytest.raises(RuntimeError) as e:
        driver.send(rmi.FrcWaitTime(math.nan))
    assert "Time" in str(e.value) and "not a finite number" in str(e.value)
    driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)
    assert fake.names() == ["FRC_GetStatus"]


def test_a_reconnect_numbers_from_one_again(fake, driver):
    driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0)
    driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0)
    driver.disconnect()
    driver.connect()
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(2.0).sequence_id == 1


def test_the_wire_text_of_a_packet(fake, driver):
    pos = rmi.Position(x=0.1, y=-2.5, z=1e-7)
    driver.send(rmi.FrcWritePositionRegister(3, rmi.Configuration(), pos, 1)).wait_timeout(2.0)
    raw = fake.requests[-1].raw
    assert raw.startswith(b'{"Command":"FRC_WritePositionRegister","RegisterNumber":3,')
    assert b'"X":0.10000000149011612,"Y":-2.5,' in raw
    assert json.loads(raw)["Position"]["Z"] == pytest.approx(1e-7)


def test_a_communication_packet_through_send(fake, driver):
    fake.replies["FRC_Connect"] = lambda req: {"Communication": "FRC_Connect", "ErrorID": 0, "PortNumber": 1,
                                                "MajorVersion": 7, "MinorVersion": 1}
    reply = driver.send(rmi.FrcConnect()).wait_timeout(2.0)
    assert type(reply) is rmi.FrcConnectResponse and reply.minor_version == 1
    assert fake.requests[-1].raw == b'{"Communication":"FRC_Connect"}'


class NotAPacket:
    def into_send_packet(self):
        return 5

    @staticmethod
    def counterpart_typeinfo():
        return rmi.FrcGetStatusResponse


class NoClass:
    def into_send_packet(self):
        return rmi.FrcGetStatus().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return "FrcGetStatusResponse"


@pytest.mark.parametrize("packet, error, text", [
    (1, AttributeError, "'int' object has no attribute 'into_send_packet'"),
    (NotAPacket(), TypeError, "argument 'packet': 'int' object is not an instance of 'SendPacket'"),
    (NoClass(), TypeError, "'str' object cannot be converted to 'PyType'"),
])
def test_send_refuses_what_is_no_request(fake, driver, packet, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        driver.send(packet)
    driver.send(rmi.FrcAbort()).wait_timeout(2.0)
    assert fake.names() == ["FRC_Abort"]


def test_a_response_object_cannot_be_sent(fake, driver):
    reply = driver.send(rmi.FrcAbort()).wait_timeout(2.0)
    with pytest.raises(AttributeError):
        driver.send(reply)
    assert fake.names() == ["FRC_Abort"]


def test_send_before_connect_logs_nothing(fake, capfd):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        d.send(rmi.FrcGetStatus())
    assert capfd.readouterr().err == ""


def test_a_dead_runner_is_reported(fake, driver, capfd):
    fake.close_session()
    deadline = time.monotonic() + 5
    while driver.is_connected() and time.monotonic() < deadline:
        time.sleep(0.01)
    capfd.readouterr()
    assert not driver.is_connected()
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        driver.send(rmi.FrcGetStatus())
    dead = f"RMI runner thread is dead, connection to {fake.host} lost"
    assert [l.endswith(dead) for l in capfd.readouterr().err.splitlines()] == [True, True]


# ---- disconnect -------------------------------------------------------------

def test_disconnect_returns_the_settled_disconnect_handle(fake, driver):
    h = driver.disconnect()
    assert h.is_set()
    reply = h.get()
    assert type(reply) is rmi.FrcDisconnectResponse and reply.error_id == 0
    assert fake.requests[-1].raw == b'{"Communication":"FRC_Disconnect"}'
    assert (driver.is_connected(), driver.version(), driver.has_connection_errored()) == (False, None, False)
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        driver.disconnect()
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        driver.send(rmi.FrcGetStatus())


def test_disconnect_goes_ahead_of_packets_not_yet_written(make_fake):
    fake = make_fake(buffer_cnt=2)
    fake.on(None, Hold(), times=2)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, buffer_cnt=2))
    d.connect()
    in_flight = [d.send(rmi.FrcWaitTime(0.5)) for _ in range(2)]
    queued = [d.send(rmi.FrcGetStatus()) for _ in range(3)]
    fake.wait_requests(2)
    # A place frees up when the first reply comes.
    threading.Timer(0.2, fake.release).start()
    h = d.disconnect()
    assert h.get().error_id == 0
    assert fake.names() == ["FRC_WaitTime", "FRC_WaitTime", "FRC_Disconnect"]
    assert [x.wait_timeout(1.0).sequence_id for x in in_flight] == [1, 2]
    for x in queued:
        with pytest.raises(ConnectionError, match=f"^{GONE}$"):
            x.wait_timeout(1.0)


@pytest.mark.parametrize("silent", ["everything", "disconnect"])
def test_disconnect_is_bounded_by_the_time_out(make_fake, silent):
    # With buffer_cnt packets unanswered FRC_Disconnect finds no place; an
    # unanswered FRC_Disconnect has no reply to wait for.
    fake = make_fake(buffer_cnt=2)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, buffer_cnt=2, timeout_secs=0.3))
    d.connect()
    if silent == "everything":
        fake.on(None, Silent(), times=None)
        handles = [d.send(rmi.FrcGetStatus()) for _ in range(2)]
        fake.wait_requests(2)
    else:
        fake.on("FRC_Disconnect", Silent())
        handles = []
    t0 = time.monotonic()
    h = d.disconnect()
    assert 0.25 < time.monotonic() - t0 < 1.5
    for x in handles + [h]:
        with pytest.raises(ConnectionError, match=f"^{GONE}$"):
            x.get()
    assert ("FRC_Disconnect" in fake.names()) == (silent == "disconnect")
    assert d.version() is None


# ---- Python code run under a call -------------------------------------------

IN_USE = "RmiDriver cannot be re-initialised while a call on it is running"


def reinitialising(driver, method):
    """A request whose `method` tries to re-initialise `driver`; it notes what
    that raised and goes on."""
    raised = []

    def attempt():
        try:
            driver.__init__(rmi.RmiDriverConfig("127.0.0.1"))
        except RuntimeError as e:
            raised.append(str(e))

    class Request:
        def into_send_packet(self):
            if method == "into_send_packet":
                attempt()
            return rmi.FrcGetStatus().into_send_packet()

        @staticmethod
        def counterpart_typeinfo():
            if method == "counterpart_typeinfo":
                attempt()
            return rmi.FrcGetStatusResponse
    return Request(), raised


@pytest.mark.parametrize("method", ["into_send_packet", "counterpart_typeinfo"])
def test_a_packet_cannot_reinit_the_driver_sending_it(fake, driver, method):
    packet, raised = reinitialising(driver, method)
    reply = driver.send(packet).wait_timeout(2.0)
    assert raised == [IN_USE]
    assert type(reply) is rmi.FrcGetStatusResponse
    assert fake.names() == ["FRC_GetStatus"] and driver.is_connected()


def test_a_packet_that_drops_its_class_is_sent_as_it_came(fake, driver):
    class Other:
        pass

    def packet():
        # A class of its own, which nothing refers to once its instance
        # has another.
        class Request:
            def into_send_packet(self):
                self.__class__ = Other
                gc.collect()
                return rmi.FrcGetStatus().into_send_packet()

            @staticmethod
            def counterpart_typeinfo():
                return rmi.FrcGetStatusResponse
        return Request()

    assert type(driver.send(packet()).wait_timeout(2.0)) is rmi.FrcGetStatusResponse


@pytest.mark.parametrize("call, silent", [("disconnect", "FRC_Disconnect"), ("send_full_reset", "FRC_Reset")])
def test_a_driver_waiting_in_a_call_refuses_reinitialisation(make_fake, call, silent):
    fake = make_fake()
    config = rmi.RmiDriverConfig(fake.host, timeout_secs=0.5)
    d = rmi.RmiDriver(config)
    d.connect()
    fake.on(silent, Silent())
    waiting = threading.Thread(target=getattr(d, call))
    waiting.start()
    try:
        fake.wait_requests(1)
        with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
            d.__init__(config)
    finally:
        waiting.join()
    d.__init__(config)  # no call runs any more: a new, unconnected driver
    assert d.version() is None


# ---- full reset -------------------------------------------------------------

def test_full_reset_sends_reset_abort_reset(fake, driver):
    fake.on("FRC_Reset", Reply(ErrorID=2556940))  # a refusal of the first is not raised
    h = driver.send_full_reset()
    reply = h.wait_timeout(2.0)
    assert type(reply) is rmi.FrcResetResponse
    assert fake.names() == ["FRC_Reset", "FRC_Abort", "FRC_Reset"]


def test_full_reset_waits_are_bounded(make_fake):
    fake = make_fake()
    fake.on("FRC_Reset", Silent())
    fake.on("FRC_Abort", Silent())
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=0.3))
    d.connect()
    t0 = time.monotonic()
    h = d.send_full_reset()
    assert 0.55 < time.monotonic() - t0 < 2.0
    fake.wait_requests(3)
    assert fake.names() == ["FRC_Reset", "FRC_Abort", "FRC_Reset"]
    assert type(h) is rmi.RmiHandle
    d.disconnect()


def test_full_reset_needs_a_connection(fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(ConnectionError, match=f"^{GONE}$"):
        d.send_full_reset()


# ---- threads and signals ----------------------------------------------------

@pytest.mark.parametrize("call", ["disconnect", "send_full_reset"])
def test_driver_waits_release_the_interpreter_and_honour_ctrl_c(make_fake, ticker, ctrl_c, call):
    fake = make_fake()
    fake.on("FRC_Disconnect" if call == "disconnect" else "FRC_Reset", Silent())
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=30.0))
    d.connect()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    with ticker() as t:
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            getattr(d, call)()
    assert time.monotonic() - t0 < 2.0
    assert t.ticks > 50
    # An interrupted disconnect has still ended the session; an interrupted
    # reset leaves it as it was.
    assert d.is_connected() == (call == "send_full_reset")
    assert fake.names()[-1] == ("FRC_Disconnect" if call == "disconnect" else "FRC_Reset")


def test_sends_from_several_threads_keep_numbers_in_order(fake, driver):
    errors = []

    def worker():
        try:
            for _ in range(50):
                driver.send(rmi.FrcWaitTime(0.1)).wait_timeout(5.0)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert sequence_ids(fake) == list(range(1, 201))


def test_signals_during_waits_break_nothing(fake):
    # A signal handler runs between the slices of every wait; the waits and
    # the runner go on.
    hits = []
    old = signal.signal(signal.SIGALRM, lambda *a: hits.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
        d.connect()
        for _ in range(200):
            d.send(rmi.FrcGetStatus()).wait_timeout(2.0)
        d.send_full_reset().wait_timeout(2.0)
        d.disconnect()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, old)
    assert hits
