"""Fixtures for the HSPO tests: a broker on the test's own loopback address and
fake controllers sending to it from addresses of their own."""

from __future__ import annotations

import time

import pytest

from fakes.hspo import HspoSender

# The port the broker listens on; the loopback address is unique per test.
BROKER_PORT = 50555

# Source addresses of the fake controllers (distinct from the broker's).
CONTROLLER_A = "127.0.0.201"
CONTROLLER_B = "127.0.0.202"
STRANGER = "127.0.0.203"


@pytest.fixture
def hspo():
    from tarvik import _tarvik_core

    mod = _tarvik_core.hspo
    mod.destroy_broker()
    yield mod
    mod.destroy_broker()


@pytest.fixture
def broker(hspo, loopback_ip):
    """A running broker; yields its (host, port)."""
    address = (loopback_ip, BROKER_PORT)
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    yield address
    hspo.destroy_broker()


@pytest.fixture
def controller(broker):
    """Factory of fake controllers sending to the broker from a given address."""
    made = []

    def make(source_ip: str = CONTROLLER_A) -> HspoSender:
        sender = HspoSender(source_ip, broker)
        made.append(sender)
        return sender

    yield make
    for sender in made:
        sender.close()


def wait_until(predicate, timeout: float = 2.0, interval: float = 0.002) -> bool:
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return bool(predicate())
        time.sleep(interval)
