"""Fixtures of the RMI tests: a fake RMI controller on a loopback address of
the test's own, and a driver connected to it."""

import pytest

from fakes.rmi import FakeRmi
from tarvik import rmi


@pytest.fixture
def make_fake(loopback_ip):
    """Factory of started fake controllers (all on the test's address)."""
    started = []

    def make(**options):
        fake = FakeRmi(loopback_ip, **options).start()
        started.append(fake)
        return fake

    yield make
    for fake in started:
        fake.stop()
    for fake in started:
        fake.assert_clean()


@pytest.fixture
def fake(make_fake):
    return make_fake()


@pytest.fixture
def config(fake):
    return rmi.RmiDriverConfig(fake.host, timeout_secs=2.0)


@pytest.fixture
def driver(config):
    d = rmi.RmiDriver(config)
    d.connect()
    yield d
    if d.version() is not None:
        try:
            d.disconnect()
        except OSError:
            pass  # the session had ended
