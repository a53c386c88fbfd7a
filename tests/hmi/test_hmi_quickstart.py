"""The quickstart runs as a new user would run it: no controller given, so it
starts the fake controller itself, and prints readable values."""

from support import run_example


def test_quickstart_runs_against_the_fake_controller():
    lines = run_example("hmi_quickstart.py")
    for expected in [
        "connected: True",
        "R[1] = 1234",
        "R[2..4] = [10, -20, 30]",
        "R[1..4] one by one = [1234, 10, -20, 30]",
        "DO[1..3] = [True, False, True]",
        # a position register and a string register through ASG
        "PR[1] cartesian = CartesianData { x: 550, y: -120.5, z: 300.25, w: 180, p: 0, r: 90, e1: 0, e2: 0, "
        "e3: 0, flip: Unflipped, lr: Right, ud: Down, fb: Back, turn4: 0, turn5: 0, turn6: 0, is_valid: true }",
        "PR[1] joints    = JointData { j1: 10, j2: 20, j3: -30, j4: 0, j5: 45, j6: 90, j7: 0, j8: 0, j9: 0, "
        "is_valid: true }",
        "SR[1] = 'hello from tarvik'",
    ]:
        assert expected in lines
    assert lines[-1] == "connected: False"
