"""Log records of the ASG converters (target tarvik::hmi::proto::asg)."""
import os
import subprocess
import sys
import textwrap

from tests.fakes.snpx_asg import int_image

SCRIPT = """
from tarvik._tarvik_core import hmi
d = hmi.HmiDriver({host!r})
d.connect(2.0)
print(d.register_sysvar_asg(int, name="$I", timeout_secs=2).read(d).wait_timeout(2))
h = d.register_sysvar_asg(int, name="$J", range=(3, 2), timeout_secs=2).read(d)
try:
    h.wait_timeout(2)
except Exception as e:
    print(e)
d.disconnect()
"""


def test_debug_and_error_records(fake):
    fake.set_value("$I", int_image(12345))  # a two-register read comes back inline: 6 data bytes
    env = dict(os.environ, TARVIK_LOG="tarvik::hmi::proto::asg=debug")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT.format(host=fake.host))], env=env,
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["12345", "HMI: Malformed Response"]
    lines = out.stderr.splitlines()
    assert any(line.endswith("DEBUG tarvik::hmi::proto::asg] Unpacking payload of size 6 as full sysvar")
               for line in lines), lines
    assert any(line.endswith("ERROR tarvik::hmi::proto::asg] Malformed response: cannot partial unpack with "
                             "view_size 2 from src of size 6 and start_offset 3") for line in lines), lines
