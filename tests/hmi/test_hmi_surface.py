"""The hmi submodule's surface: registration order, the data ports, text
signatures; and the log records of a connection's life (in a subprocess, as
the log filter is read at import)."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from tarvik import _tarvik_core as core
from tarvik import hmi

PORTS = ["DigitalInput", "DigitalOutput", "RobotInput", "RobotOutput", "UopInput", "UopOutput", "SopInput",
         "SopOutput", "WeldInput", "WeldOutput", "WireStickInput", "WireStickOutput", "GroupInput", "GroupOutput",
         "AnalogInput", "AnalogOutput", "Register", "Command"]


def test_registration_order():
    assert hmi is core.hmi and hmi.__name__ == "hmi"
    assert hmi.__all__[:4] == ["HmiDriver", "_DataPortVariants", "DataPort", "HmiHandle"]
    assert hmi.__all__[-18:] == PORTS
    for name in hmi.__all__:
        assert hasattr(hmi, name)


def test_data_port_variants():
    v = hmi._DataPortVariants
    for i, name in enumerate(PORTS):
        member = getattr(v, name)
        assert int(member) == i
        assert repr(member) == f"_DataPortVariants.{name}"
        assert getattr(v, name) is member
    with pytest.raises(TypeError):
        v()


def test_data_port_constants():
    for name in PORTS:
        port = getattr(hmi, name)
        assert type(port) is hmi.DataPort
        assert not hasattr(port, "kind") and not hasattr(port, "readable")
    with pytest.raises(TypeError):
        hmi.DataPort()


def test_driver_class_surface():
    assert hmi.HmiDriver.__doc__.startswith("The main driver struct for interfacing with a FANUC robot via SNPX HMI.")
    assert str(inspect.signature(hmi.HmiDriver)) == "(addr)"
    sigs = {
        "connect": "($self, timeout_secs=..., thread_config=None)",
        "disconnect": "($self)",
        "is_connected": "($self)",
        "has_connection_errored": "($self)",
        "write": "($self, port, index, value)",
        "write_unsafe": "($self, port, index, value)",
        "read": "($self, port, index, count=1)",
        "clear_alarms": "($self)",
    }
    for name, sig in sigs.items():
        assert getattr(hmi.HmiDriver, name).__text_signature__ == sig, name
    for name, sig in {"get": "($self)", "wait": "($self)", "is_set": "($self)",
                      "wait_timeout": "($self, timeout_secs)"}.items():
        assert getattr(hmi.HmiHandle, name).__text_signature__ == sig, name
    assert str(inspect.signature(hmi.HmiDriver.read)) == "(self, /, port, index, count=1)"


SCRIPT = """
import sys
sys.path.insert(0, {fakes!r})
from snpx import FakeSnpx, Stall
from tarvik import hmi
fake = FakeSnpx({ip!r}).start()
d = hmi.HmiDriver({ip!r})
for refused in (0, 1e-10):
    try:
        d.connect(timeout_secs=refused)
    except Exception:
        pass
d.connect()
d.connect()  # already connected
d.write(hmi.Register, 1, [1, 2, 3, 4]).wait()
fake.on("read", Stall(), times=None)
a, b = d.read(hmi.Register, 1), d.read(hmi.Register, 2)
fake.wait_frames(2, "read")
d.disconnect()
fake.stop()
fake.assert_clean()
"""


def run_logged(ip, log_filter):
    fakes = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
    env = dict(os.environ, TARVIK_LOG=log_filter, TARVIK_LOG_STYLE="never")
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT.format(fakes=fakes, ip=ip))],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    return r.stderr


def test_lifecycle_log_records(loopback_ip):
    records = [line.split("Z ", 1)[1] for line in run_logged(loopback_ip, "tarvik::hmi=debug").splitlines()]
    # The runner's record may come before or after "disconnected": it is
    # written while the runner ends.
    runner = [r for r in records if "tarvik::hmi::runner]" in r]
    assert runner == ["WARN  tarvik::hmi::runner] HMI runner failing 2 pending requests: Not connected"]
    assert [r for r in records if r not in runner] == [
        # a zero time-out is refused before the record, one that rounds to 0 ns after it
        f"INFO  tarvik::hmi] Attempting to connect HmiDriver to {loopback_ip}",
        f"INFO  tarvik::hmi] Attempting to connect HmiDriver to {loopback_ip}",
        f"INFO  tarvik::hmi] HmiDriver connected to {loopback_ip}",
        f"INFO  tarvik::hmi] Attempting to connect HmiDriver to {loopback_ip}",  # already connected
        "DEBUG tarvik::hmi::proto::wire] Extended write payload size: 8 bytes",
        f"INFO  tarvik::hmi] HmiDriver disconnecting from {loopback_ip}",
        f"INFO  tarvik::hmi] HmiDriver disconnected from {loopback_ip}",
    ]


def test_no_records_below_error_by_default(loopback_ip):
    assert run_logged(loopback_ip, "") == ""
