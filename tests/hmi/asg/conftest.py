"""A connected HmiDriver in front of the fake controller with ASG support."""
import pytest

from tarvik._tarvik_core import hmi
from tests.fakes.snpx_asg import FakeSnpxAsg


@pytest.fixture
def fake(loopback_ip):
    f = FakeSnpxAsg(loopback_ip).start()
    try:
        yield f
    finally:
        f.stop()
    f.assert_clean()


@pytest.fixture
def driver(fake):
    d = hmi.HmiDriver(fake.host)
    d.connect(2.0)
    yield d
    if d.is_connected():
        d.disconnect()


@pytest.fixture
def read(driver):
    """Reads an interface through the driver and waits for the value."""
    return lambda iface: iface.read(driver).wait_timeout(2.0)


@pytest.fixture
def write(driver):
    return lambda iface, value: iface.write(driver, value).wait_timeout(2.0)
