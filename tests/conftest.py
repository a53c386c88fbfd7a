"""Shared fixtures: every test gets loopback addresses of its own, so fake
controllers can serve the fixed controller ports without colliding, even when
several test runs share the machine."""

import itertools
import os
import signal

import pytest

from support import Ticker

# The second octet comes from the process id, the last two from a counter:
# distinct within a run and, in practice, across concurrent runs.
_octet2 = 16 + os.getpid() % 224
_counter = itertools.count()


def next_loopback_ip() -> str:
    n = next(_counter)
    return f"127.{_octet2}.{(n // 250) % 250}.{n % 250 + 2}"


@pytest.fixture
def loopback_ip() -> str:
    """A loopback address (127.x.y.z) that no other test uses."""
    return next_loopback_ip()


@pytest.fixture
def loopback_ips():
    """A factory of further distinct loopback addresses for one test."""
    return next_loopback_ip


@pytest.fixture
def ticker():
    """Factory of Ticker context managers."""
    return Ticker


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt in the main thread, as in an
    interactive program, also when the suite was started with SIGINT ignored
    (a shell's background job)."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)
