"""Fixtures of the HMI tests: a fake SNPX controller on a loopback address of
the test's own, and a driver connected to it."""

import pytest

from fakes.snpx import FakeSnpx
from tarvik import hmi


@pytest.fixture
def fake(loopback_ip):
    controller = FakeSnpx(loopback_ip).start()
    yield controller
    controller.stop()
    controller.assert_clean()


@pytest.fixture
def driver(fake):
    d = hmi.HmiDriver(fake.host)
    d.connect(timeout_secs=2.0)
    yield d
    if d.is_connected():
        d.disconnect()

