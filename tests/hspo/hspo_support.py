"""Constants and helpers shared by the HSPO tests."""

from __future__ import annotations

import time

# The port the broker listens on; the loopback address is unique per test.
BROKER_PORT = 50555

# Source addresses of the fake controllers (distinct from the broker's).
CONTROLLER_A = "127.0.0.201"
CONTROLLER_B = "127.0.0.202"
STRANGER = "127.0.0.203"

NOT_INITIALIZED = "HSPO server not initialized. Please initialize the server before creating a driver."


def wait_until(predicate, timeout: float = 2.0, interval: float = 0.002) -> bool:
    """Polls until predicate() is true; returns whether it became true."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return bool(predicate())
        time.sleep(interval)
