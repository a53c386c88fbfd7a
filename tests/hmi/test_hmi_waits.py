"""Who reads a reply: a waiting caller serves the connection's socket itself
while nobody else does, the runner reads whatever nobody waits for, and a
caller whose reply another waiter read is still woken."""

import collections
import threading
import time

import pytest

from fakes import snpx
from tarvik import hmi


def test_a_reply_nobody_waits_for_is_read_by_the_runner(fake, driver):
    fake.set_register(3, 33)
    h = driver.read(hmi.Register, 3)
    deadline = time.monotonic() + 5
    while not h.is_set() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert h.get() == 33


def _look(h, how):
    if how == "is_set":
        return h.is_set()
    try:
        h.get() if how == "get" else h.wait_timeout(0)
        return True
    except TimeoutError:
        return False
    except Exception as e:
        if "not been fulfilled" not in str(e):
            raise
        return False


@pytest.mark.parametrize("how", ["is_set", "get", "wait_timeout(0)"])
@pytest.mark.parametrize("served_first", [False, True])
def test_a_pipeline_only_looked_at_is_read_by_the_runner(fake, driver, how, served_first):
    # Requests in flight behind one another go out through the runner, which
    # must hear their replies although nobody waits for them. With
    # `served_first` a caller serves the socket for the first (slow) reply,
    # gives up, and gives the socket back with the others outstanding.
    for i in range(1, 17):
        fake.set_register(i, 1000 + i)
    if served_first:
        fake.on("read", snpx.Delay(0.3))
    handles = [driver.read(hmi.Register, i) for i in range(1, 17)]
    if served_first:
        with pytest.raises(TimeoutError):
            handles[0].wait_timeout(0.05)
    deadline = time.monotonic() + 5
    while not all(_look(h, how) for h in handles) and time.monotonic() < deadline:
        time.sleep(0.005)
    assert [h.get() for h in handles] == [1000 + i for i in range(1, 17)]


@pytest.mark.parametrize("window", [1, 4])
@pytest.mark.parametrize("delay", [0, 0.02])
def test_threads_waiting_at_once_each_get_their_own_reply(fake, driver, delay, window):
    # Only one thread serves the socket at a time: the others' replies are
    # read for them (by the serving thread or the runner) and must wake them.
    # With a window, each thread sends ahead while the others wait or serve.
    if delay:
        fake.on("read", snpx.Delay(delay), times=None)
    for i in range(1, 9):
        fake.set_register(i, 100 + i)
    errors = []

    def reader(i):
        try:
            inflight = collections.deque(driver.read(hmi.Register, i) for _ in range(window))
            for _ in range(20 if delay else 200):
                assert inflight.popleft().wait_timeout(5) == 100 + i
                inflight.append(driver.read(hmi.Register, i))
            assert [h.wait_timeout(5) for h in inflight] == [100 + i] * window
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_a_waited_and_an_unwaited_request_both_complete(fake, driver):
    # The unwaited one is in flight while the caller serves the socket for
    # the other: the caller reads both replies.
    fake.set_register(1, 11)
    fake.set_register(2, 22)
    fake.on("read", snpx.Delay(0.05))
    slow = driver.read(hmi.Register, 1)
    fast = driver.read(hmi.Register, 2)
    assert fast.wait_timeout(5) == 22
    assert slow.wait_timeout(5) == 11


@pytest.mark.parametrize("then", ["waits", "looks", "leaves it"])
@pytest.mark.parametrize("behind", ["another thread's wait", "an unanswered read"])
def test_a_read_sent_ahead_goes_out_however_its_caller_goes_on(fake, driver, then, behind):
    # With another thread in a wait, or behind a read still unanswered, a
    # read is left for its caller's own wait to send (with the interpreter
    # lock released, in one write with whatever else was sent ahead). A
    # caller that does not wait must see it sent all the same, and promptly:
    # well within the runner's own periodic look (about 0.1 s), in every round.
    fake.on("read", snpx.Stall())
    if behind == "an unanswered read":
        other = driver
        stalled = driver.read(hmi.Register, 1)
        waiter = threading.Thread(target=lambda: None)
    else:
        other = hmi.HmiDriver(fake.host)  # nobody serves `driver`'s socket meanwhile
        other.connect(timeout_secs=2.0)
        stalled = other.read(hmi.Register, 1)
        waiter = threading.Thread(target=lambda: pytest.raises(Exception, stalled.wait_timeout, 5))
    waiter.start()
    try:
        fake.wait_frames(1, "read")
        time.sleep(0.05)  # the other thread is in its wait by now
        for i in range(2, 7):
            fake.set_register(i, 10 * i)
            h = driver.read(hmi.Register, i)
            if then == "waits":
                assert h.wait_timeout(5) == 10 * i
            elif then == "looks":
                deadline = time.monotonic() + 5
                while not h.is_set() and time.monotonic() < deadline:
                    time.sleep(0.001)
                assert h.get() == 10 * i
            else:
                fake.wait_frames(i, "read", timeout=0.06)
                assert h.wait_timeout(5) == 10 * i
    finally:
        other.disconnect()  # ends the stalled wait
        waiter.join(10)


@pytest.mark.parametrize("window", [2, 8, 64])
def test_a_sliding_window_gets_every_reply_in_order(fake, driver, window):
    # Wait for the oldest, issue the next: requests go out in batches from
    # the caller's waits, across the wrap of the sequence numbers.
    for i in range(1, 17):
        fake.set_register(i, 500 + i)
    inflight = collections.deque((i, driver.read(hmi.Register, i % 16 + 1)) for i in range(window))
    for n in range(window, 600):
        i, h = inflight.popleft()
        assert h.wait_timeout(5) == 500 + i % 16 + 1
        inflight.append((n, driver.read(hmi.Register, n % 16 + 1)))
    assert [h.wait_timeout(5) for _, h in inflight] == [500 + i % 16 + 1 for i, _ in inflight]
    assert [f.seq for f in fake.requests("read")] == [(3 + n) % 256 for n in range(600)]


def test_disconnect_from_another_thread_ends_a_served_wait(fake, driver):
    fake.on("read", snpx.Stall())
    h = driver.read(hmi.Register, 1)
    outcome = []

    def wait():
        try:
            h.wait_timeout(10)
        except Exception as e:
            outcome.append(str(e))

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.2)  # the waiter is serving the socket by now
    started = time.monotonic()
    driver.disconnect()
    t.join(5)
    assert not t.is_alive() and time.monotonic() - started < 5
    assert outcome == ["HMI: Not connected"]
