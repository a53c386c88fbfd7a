"""The quickstart reads a position register and a string register from the
fake controller and prints them readably."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_prints_position_and_string_registers():
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "hmi_quickstart.py")], capture_output=True,
                       text=True, timeout=60, cwd=ROOT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert ("PR[1] cartesian = CartesianData { x: 550, y: -120.5, z: 300.25, w: 180, p: 0, r: 90, e1: 0, e2: 0, "
            "e3: 0, flip: Unflipped, lr: Right, ud: Down, fb: Back, turn4: 0, turn5: 0, turn6: 0, is_valid: true }"
            ) in lines
    assert ("PR[1] joints    = JointData { j1: 10, j2: 20, j3: -30, j4: 0, j5: 45, j6: 90, j7: 0, j8: 0, j9: 0, "
            "is_valid: true }") in lines
    assert "SR[1] = 'hello from tarvik'" in lines
    assert r.stderr == ""
