"""The quickstart runs as a new user would run it: no controller given, so it
starts the fake controller itself, and prints readable values."""

from support import run_example


def test_quickstart_runs_against_the_fake_controller():
    lines = run_example("rmi_quickstart.py")
    assert lines[0].startswith("no controller address given: using the fake controller on 127.")
    assert lines[1].startswith("connected: RMI 7.0, session port ")
    assert lines[2:] == [
        "servo ready: 1 | TP mode: 1 | tools: 10 | frames: 9",
        "statuses read together: 3",
        "joint angles (deg): J1 10.50 J2 -20.25 J3 30.00 J4 0.00 J5 -90.00 J6 180.00",
        "position (mm, deg): X 512.250 Y -103.500 Z 250.125 W 179.500 P -0.500 R 90.000 | UTool 1 UFrame 2",
        "DI[81]: ON",
        "DO[2] set ON",
        "motion acknowledged in order: joint move #1, linear move #2, wait #3",
        "disconnected, controller said ErrorID 0 | connected: False",
    ]
