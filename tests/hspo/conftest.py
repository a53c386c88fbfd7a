"""Fixtures for the HSPO tests: a broker on the test's own loopback address and
fake controllers sending to it from addresses of their own."""

from __future__ import annotations

import pytest

from fakes.hspo import HspoSender
from hspo_support import BROKER_PORT, CONTROLLER_A


@pytest.fixture
def tarvik_core():
    from tarvik import _tarvik_core

    return _tarvik_core


@pytest.fixture
def hspo(tarvik_core):
    """The hspo submodule, with no broker before and after the test."""
    mod = tarvik_core.hspo
    mod.destroy_broker()
    yield mod
    mod.destroy_broker()


@pytest.fixture
def broker(hspo, loopback_ip):
    """A running broker; yields its (host, port)."""
    hspo.initialize_broker(f"{loopback_ip}:{BROKER_PORT}")
    yield (loopback_ip, BROKER_PORT)
    hspo.destroy_broker()


@pytest.fixture
def controller(broker):
    """Factory of fake controllers sending to the broker from a given address."""
    made = []

    def make(source_ip: str = CONTROLLER_A, target=None) -> HspoSender:
        sender = HspoSender(source_ip, target or broker)
        made.append(sender)
        return sender

    yield make
    for sender in made:
        sender.close()
