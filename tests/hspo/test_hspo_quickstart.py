"""The quickstart runs as a new user would run it: no controller given, so it
starts the fake sender itself, and prints the packets it hears."""

import re

from support import run_example


def test_quickstart_runs_against_the_fake_sender():
    lines = run_example("hspo_quickstart.py")
    assert lines[0].startswith("no controller address given: using the fake sender on 127.")
    assert re.fullmatch(r"broker listening on 127\.\d+\.\d+\.\d+:6000", lines[1])
    # every packet from the first, in order, the joints in degrees
    assert lines[2:7] == [f"joint packet {k}, clock {8000 * k} us, degrees: {10 + k:.2f} 20.00 5.00 0.00 -90.00 0.00"
                          for k in range(1, 6)]
    # the position packets sent meanwhile, all of them (the k-th has X 500 + k)
    m = re.fullmatch(r"(\d+) position packets buffered, the newest: "
                     r"X (\d+)\.00 Y -12\.50 Z 300\.00 yaw 180\.00 pitch 0\.00 roll 90\.00", lines[7])
    assert m and int(m[1]) >= 4 and int(m[2]) == 500 + int(m[1])
    assert lines[8:] == ["connected: True"]
