"""Fixtures of the Stream Motion tests: a strict fake controller per test on a
loopback address of its own, and drivers connected to it."""

import pytest

from fakes.stmo import FakeStmoController

from stmo_support import READY, joint_command, stmo  # noqa: F401  (re-exported for the fixtures)


@pytest.fixture
def make_fake(loopback_ip):
    made = []

    def make(ip=None, **kw):
        kw.setdefault("status_byte", READY)
        fake = FakeStmoController(ip or loopback_ip, **kw).__enter__()
        made.append(fake)
        return fake

    yield make
    for fake in made:
        fake.close()
    for fake in made:
        assert fake.errors == [], fake.errors


@pytest.fixture
def fake(make_fake):
    return make_fake()


@pytest.fixture
def make_driver():
    made = []

    def make(fake, start=True, thread_config=None, **kw):
        d = stmo.StreamMotionDriver(fake.ip, **kw)
        d.connect(thread_config=thread_config)
        if start:
            d.start()
        made.append(d)
        return d

    yield make
    for d in made:
        d.disconnect()


@pytest.fixture
def driver(fake, make_driver):
    return make_driver(fake)
