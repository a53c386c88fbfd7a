"""The quickstart runs as a new user would run it: no controller given, so it
starts the fake controller itself, streams a short move and prints readable
values."""

import re

from support import run_example


def test_quickstart_runs_against_the_fake_controller():
    lines = run_example("stmo_quickstart.py")
    assert lines[0].startswith("no controller address given: using the fake controller on 127.")
    assert lines[1:5] == [
        "started: True",
        "command position (deg): J1 0.00 J2 0.00 J3 0.00 J4 0.00 J5 0.00 J6 0.00",
        "streamed 100 commands",
        # the fake reports the last command it was sent: the move's end
        "command position (deg): J1 2.00 J2 0.00 J3 0.00 J4 0.00 J5 0.00 J6 0.00",
    ]
    assert re.fullmatch(r"newest status packet #\d+: StatusBitfield\(ready_for_commands: true, command_received: "
                        r"true, sysrdy: true, in_motion: false, packet_rate: 0\)", lines[5])
    assert lines[6:] == ["connected: False"]
