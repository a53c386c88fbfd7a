"""RmiHandle and RmiHandleQueue: every method with its exception classes and
texts, on handles the fake controller settles (or not) on cue."""

import math
import os
import signal
import threading
import time
import types

import pytest

from fakes.rmi import Delay, Hold, Reply, Silent
from tarvik import rmi

NOT_FULFILLED = "^Response has not been fulfilled yet$"
TIMED_OUT = "^Operation timed out$"
REFUSED = r"^Fanuc returned error#: Invalid UTool Number\. \(2556930\)$"


@pytest.fixture
def send(fake, driver):
    """Sends a packet whose request meets `action` at the fake (None: the
    ordinary reply); returns its handle once the fake has the request."""
    def send(action=None, packet=None):
        if action is not None:
            fake.on(None, action)
        n = len(fake.requests)
        h = driver.send(packet if packet is not None else rmi.FrcGetStatus())
        fake.wait_requests(n + 1)
        return h
    return send


def settled(h):
    deadline = time.monotonic() + 5
    while not h.is_set():
        assert time.monotonic() < deadline
        time.sleep(0.002)
    return h


# ---- RmiHandle ----------------------------------------------------------------

def test_an_unsettled_handle(send):
    h = send(Silent())
    assert not h.is_set()
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        h.get()
    for zero in (0, 0.0, -0.0):
        t0 = time.monotonic()
        with pytest.raises(RuntimeError, match=TIMED_OUT):
            h.wait_timeout(zero)
        assert time.monotonic() - t0 < 0.05
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=TIMED_OUT):
        h.wait_timeout(0.2)
    assert 0.19 < time.monotonic() - t0 < 1.0


def test_a_settled_handle_converts_afresh_on_every_read(send):
    h = settled(send())
    first, second = h.get(), h.wait_timeout(0)
    assert type(first) is rmi.FrcGetStatusResponse
    assert first is not second and str(first) == str(second)
    assert str(h.wait()) == str(first)


def test_a_failed_handle_raises_on_every_read(send):
    h = settled(send(Reply(ErrorID=2556930)))
    for read in (h.get, h.wait, lambda: h.wait_timeout(0), lambda: h.wait_timeout(1.0)):
        with pytest.raises(RuntimeError, match=REFUSED):
            read()


def test_a_reply_during_the_wait_ends_it(send):
    h = send(Delay(0.2))
    t0 = time.monotonic()
    assert h.wait_timeout(5.0).number_utool == 10
    assert time.monotonic() - t0 < 1.0


@pytest.mark.parametrize("arg, error, text", [
    ("1", TypeError, "argument 'timeout_secs'"),
    (None, TypeError, "argument 'timeout_secs'"),
    (-1.0, ValueError, "timeout_secs must be a finite, non-negative number of seconds"),
    (math.nan, ValueError, "timeout_secs must be a finite, non-negative number of seconds"),
    (math.inf, ValueError, "timeout_secs must be a finite, non-negative number of seconds"),
    (2.0 ** 64, ValueError, "timeout_secs is too large"),
])
def test_wait_timeout_refuses_what_is_no_duration(send, arg, error, text):
    h = send(Silent())
    for wait in (h.wait_timeout, rmi.RmiHandleQueue().wait_all_timeout, rmi.RmiHandleQueue().wait_next_timeout):
        t0 = time.monotonic()
        with pytest.raises(error) as e:
            wait(arg)
        assert str(e.value).startswith(text)
        assert time.monotonic() - t0 < 0.05


def test_class_getitem():
    for cls in (rmi.RmiHandle, rmi.RmiHandleQueue):
        alias = cls[rmi.FrcGetStatusResponse]
        assert isinstance(alias, types.GenericAlias)
        assert alias.__origin__ is cls and alias.__args__ == (rmi.FrcGetStatusResponse,)
        assert cls[int] is not None


@pytest.mark.parametrize("wait", ["handle", "wait_all", "wait_next"])
def test_waits_release_the_interpreter_and_honour_ctrl_c(send, ticker, ctrl_c, wait):
    h = send(Silent())
    q = rmi.RmiHandleQueue()
    q.push(h)
    call = {"handle": h.wait, "wait_all": q.wait_all, "wait_next": q.wait_next}[wait]
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    with ticker() as t:
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            call()
    assert time.monotonic() - t0 < 2.0
    assert t.ticks > 50


# ---- RmiHandleQueue ---------------------------------------------------------------

@pytest.fixture
def abort_response(driver):
    """An FrcAbortResponse object, as a controller's reply gives one."""
    return driver.send(rmi.FrcAbort()).wait_timeout(2.0)


def test_an_empty_queue(abort_response):
    q = rmi.RmiHandleQueue()
    assert q.all_set()
    t0 = time.monotonic()
    assert q.wait_all_timeout(1.0) == [] and q.wait_all() == []
    assert time.monotonic() - t0 < 0.05
    assert q.handles() == [] and q.responses() == []
    assert q.raise_errors() is None
    for wait in (lambda: q.wait_next_timeout(1.0), q.wait_next):
        with pytest.raises(RuntimeError, match=NOT_FULFILLED):
            wait()
    with pytest.raises(ValueError, match="^Cannot convert packet to Python object without a known type$"):
        q.packet_into_py(abort_response.into_response_packet())
    with pytest.raises(TypeError, match="^argument 'packet': 'int' object is not an instance of 'ResponsePacket'$"):
        q.packet_into_py(5)


def test_push_keeps_one_response_class(send):
    q = rmi.RmiHandleQueue()
    motion = rmi.FrcLinearMotion(rmi.Configuration(), rmi.Position(), rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    q.push(send(packet=motion))
    text = "^Mismatched response handle types: expected FrcLinearMotionResponse, got FrcGetStatusResponse$"
    with pytest.raises(TypeError, match=text):
        q.push(send())
    q.clear()
    assert q.handles() == []
    with pytest.raises(TypeError, match=text):
        q.push(send())
    with pytest.raises(TypeError, match="^argument 'handle': 'int' object is not an instance of 'RmiHandle'$"):
        q.push(5)


def test_a_queue_of_settled_failed_and_waiting_handles(fake, send):
    ok, failed, waiting = settled(send()), settled(send(Reply(ErrorID=2556930))), send(Hold())
    q = rmi.RmiHandleQueue()
    for h in (ok, failed, waiting):
        q.push(h)
    assert not q.all_set()
    assert [str(r) for r in q.responses()] == [str(ok.get())]
    with pytest.raises(RuntimeError, match=REFUSED):
        q.raise_errors()
    # The first error comes before the unsettled handle: no waiting.
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=REFUSED):
        q.wait_all_timeout(5.0)
    assert time.monotonic() - t0 < 0.5
    handles = q.handles()
    assert [type(h) for h in handles] == [rmi.RmiHandle] * 3
    assert [h.is_set() for h in handles] == [True, True, False]
    q.prune()
    assert [h.is_set() for h in q.handles()] == [False]
    # Released once the caller waits: a reply settled before wait_next
    # leaves it nothing to wait for.
    threading.Timer(0.05, fake.release).start()
    assert q.wait_next_timeout(2.0).number_utool == 10
    assert handles[2].is_set() and waiting.is_set()  # the copies share the cell
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        q.wait_next()


def test_raise_errors_stops_at_the_first_unsettled_handle(fake, send):
    # Queue order need not be send order.
    failed, waiting = settled(send(Reply(ErrorID=2556930))), send(Hold())
    q = rmi.RmiHandleQueue()
    q.push(waiting)
    q.push(failed)
    assert q.raise_errors() is None
    fake.release()
    settled(waiting)
    with pytest.raises(RuntimeError, match=REFUSED):
        q.raise_errors()


def test_wait_next_waits_for_the_oldest_unsettled_handle(fake, send):
    first = settled(send())
    second, third = send(Hold()), send(Hold())
    q = rmi.RmiHandleQueue()
    for h in (first, second, third):
        q.push(h)
    with pytest.raises(RuntimeError, match=TIMED_OUT):
        q.wait_next_timeout(0.05)
    threading.Timer(0.1, fake.release).start()
    assert q.wait_next_timeout(2.0).number_utool == 10
    assert second.is_set()
    assert len(q.wait_all_timeout(2.0)) == 3


def test_wait_all_has_one_deadline(send):
    q = rmi.RmiHandleQueue()
    for _ in range(3):
        q.push(send(Silent()))
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=TIMED_OUT):
        q.wait_all_timeout(0.3)
    assert 0.28 < time.monotonic() - t0 < 0.6


def test_wait_all_returns_the_replies_in_order(send):
    q = rmi.RmiHandleQueue()
    for _ in range(4):
        q.push(send(packet=rmi.FrcWaitTime(0.25)))
    assert [r.sequence_id for r in q.wait_all()] == [1, 2, 3, 4]
    assert q.all_set()
    assert [r.sequence_id for r in q.responses()] == [1, 2, 3, 4]


class Picky:
    """A response class that refuses every reply."""

    __name__ = "Picky"

    @staticmethod
    def from_response_packet(packet):
        raise ValueError("not for me")


def request_answered_by(cls):
    """A request that sends FRC_GetStatus and names `cls` for its reply."""
    class Request:
        def into_send_packet(self):
            return rmi.FrcGetStatus().into_send_packet()

        @staticmethod
        def counterpart_typeinfo():
            return cls
    return Request()


@pytest.mark.parametrize("cls, text", [
    (Picky, "not for me"),
    # One of our own classes, but not the reply's.
    (rmi.FrcAbortResponse, "Packet type mismatch"),
])
def test_a_reply_its_class_refuses(send, cls, text):
    h = settled(send(packet=request_answered_by(cls)))
    for take in (h.get, h.wait, lambda: h.wait_timeout(1.0)):
        with pytest.raises(ValueError, match=f"^{text}$"):
            take()
    q = rmi.RmiHandleQueue()
    q.push(h)
    assert q.responses() == []  # left out, as it does for errors
    # wait_all raises it: a shorter list would not say which reply is missing.
    with pytest.raises(ValueError, match=f"^{text}$"):
        q.wait_all_timeout(1.0)


def test_packet_into_py_uses_the_queues_class(send, abort_response):
    q = rmi.RmiHandleQueue()
    q.push(send(packet=rmi.FrcAbort()))
    obj = q.packet_into_py(abort_response.into_response_packet())
    assert type(obj) is rmi.FrcAbortResponse and obj.error_id == 0


# ---- Python code run under a call on the queue --------------------------------

QUEUE_IN_USE = "^RmiHandleQueue cannot be re-initialised while a call on it is running$"


def name_of(packet):
    """from_response_packet of a class of the test's: the reply's name."""
    return packet._0.packet_name


def test_push_cannot_have_its_queue_reinitialised(send):
    q = rmi.RmiHandleQueue()

    class Named(type):
        @property
        def __name__(cls):  # read by push to compare the classes
            q.__init__()
            return "Named"

    cls = Named("Named", (), {"from_response_packet": staticmethod(name_of)})
    q.push(settled(send(packet=request_answered_by(cls))))
    with pytest.raises(RuntimeError, match=QUEUE_IN_USE):
        q.push(send(packet=request_answered_by(cls)))
    assert len(q.handles()) == 1
    assert q.wait_all() == ["FRC_GetStatus"]


# What each conversion returns, from a queue of two replies (wait_next: of
# one unsettled handle).
CONVERSIONS = {
    "wait_all": (lambda q, reply: q.wait_all(), 2),
    "wait_next": (lambda q, reply: [q.wait_next()], 1),
    "responses": (lambda q, reply: q.responses(), 2),
    "packet_into_py": (lambda q, reply: [q.packet_into_py(reply.into_response_packet())], 1),
}


@pytest.mark.parametrize("change", ["clear", "prune", "__init__"])
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
def test_a_conversion_may_change_the_queue_it_runs_for(send, change, conversion):
    q = rmi.RmiHandleQueue()

    class Changing:
        @staticmethod
        def from_response_packet(packet):
            getattr(q, change)()
            return name_of(packet)

    convert, count = CONVERSIONS[conversion]
    request = request_answered_by(Changing)
    reply = settled(send()).get()
    if conversion == "wait_next":
        q.push(send(Delay(0.1), packet=request))
    else:
        for _ in range(2):
            q.push(settled(send(packet=request)))
    assert convert(q, reply) == ["FRC_GetStatus"] * count
    assert q.handles() == [] and q.all_set()
