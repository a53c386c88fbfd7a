"""The quickstart runs as a new user would run it: no controller given, so it
starts the fake controller itself."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_runs_against_the_fake_controller():
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "hmi_quickstart.py")], capture_output=True,
                       text=True, timeout=60, cwd=ROOT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "connected: True" in lines
    assert "R[1] = 1234" in lines
    assert "R[2..4] = [10, -20, 30]" in lines
    assert "R[1..4] one by one = [1234, 10, -20, 30]" in lines
    assert "DO[1..3] = [True, False, True]" in lines
    assert lines[-1] == "connected: False"
    assert r.stderr == ""
