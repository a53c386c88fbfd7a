"""The RMI driver's and runner's log records, as a user sees them on standard
error with TARVIK_LOG set: levels, targets and texts, in order."""

import os
import re
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORD = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG) (tarvik(?:::\w+)*)\] (.*)$")

SCRIPT = """
import sys, time
sys.path.insert(0, {tests!r})
from fakes.rmi import FakeRmi, Raw, Reply, line
from tarvik import rmi

def attempt(f):
    try:
        f()
    except Exception:
        pass

ip = {ip!r}
fake = FakeRmi(ip).start()
d = rmi.RmiDriver(rmi.RmiDriverConfig(ip))
d.connect()
attempt(d.connect)
d.send(rmi.FrcGetStatus()).wait_timeout(2)
fake.send(line({{"Command": "FRC_Abort", "ErrorID": 0}}) * 2)
time.sleep(0.1)
fake.on("FRC_GetStatus", Raw(b"\\xff\\r\\n"))
attempt(d.send(rmi.FrcGetStatus()).wait)
fake.on("FRC_GetStatus", Reply(ErrorID=2556930))
attempt(d.send(rmi.FrcGetStatus()).wait)
fake.on("FRC_GetStatus", Raw(line({{"Communication": "FRC_SystemFault", "SequenceID": 0}})))
attempt(d.send(rmi.FrcGetStatus()).wait)
d.disconnect()
d.connect()
fake.close_session()
while d.is_connected():
    time.sleep(0.01)
attempt(d.disconnect)
fake.stop()
for options in ({{"connect_error_id": 2556954}}, {{"major": 6}}):
    fake = FakeRmi(ip, **options).start()
    attempt(d.connect)
    fake.stop()
"""


def records(ip, script=SCRIPT, level="debug"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIK_LOG")}
    env["TARVIK_LOG"] = f"tarvik::rmi={level}"
    code = textwrap.dedent(script.format(tests=TESTS, ip=ip))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    out = []
    for text in proc.stderr.splitlines():
        m = RECORD.match(text)
        if m:
            out.append([m.group(1).strip(), m.group(2), m.group(3)])
        else:
            assert out, f"stray output: {text!r}"
            out[-1][2] += "\n" + text[4:]  # a record of several lines, indented
    return [tuple(r) for r in out]


def test_the_log_records_of_a_session(loopback_ip):
    got = records(loopback_ip)
    ip = loopback_ip
    drv, hdl = "tarvik::rmi::driver", "tarvik::rmi::rmi_handle"
    status_reply = ('{"Command": "FRC_GetStatus", "ErrorID": 0, "ServoReady": 1, "TPMode": 1, '
                    '"RMIMotionStatus": 0, "ProgramStatus": 0, "SingleStepMode": 0, "NumberUTool": 10, '
                    '"NumberUFrame": 9}')
    expected = [
        ("INFO", drv, f"Attempting to connect RmiDriver to {ip}"),
        ("DEBUG", drv, "Connect response: {\"Communication\": \"FRC_Connect\", \"ErrorID\": 0, \"PortNumber\": "),
        ("INFO", drv, f"RmiDriver connected to {ip}"),
        ("INFO", drv, f"Attempting to connect RmiDriver to {ip}"),
        ("WARN", drv, f"RmiDriver::connect called but already connected to {ip}"),
        ("DEBUG", drv, 'Sending packet to runner: {\n  "Command": "FRC_GetStatus"\n}'),
        ("DEBUG", drv, "RMI Runner received response:\n" + status_reply),
        ("DEBUG", drv, 'RMI Runner received response:\n{"Command": "FRC_Abort", "ErrorID": 0}'),
        # One record for the lines of one read that nothing awaits.
        ("WARN", drv, 'No response handle to match incoming response: {"Command": "FRC_Abort", "ErrorID": 0}'),
        ("DEBUG", drv, 'RMI Runner received response:\n{"Command": "FRC_Abort", "ErrorID": 0}'),
        ("DEBUG", drv, 'Sending packet to runner: {\n  "Command": "FRC_GetStatus"\n}'),
        ("WARN", drv, "Failed to read RMI response: Failed to parse RMI string: invalid utf-8 sequence of 1 bytes "
                      "from index 0"),
        ("DEBUG", drv, 'Sending packet to runner: {\n  "Command": "FRC_GetStatus"\n}'),
        ("DEBUG", drv, 'RMI Runner received response:\n{"Command": "FRC_GetStatus", "ErrorID": 2556930, '),
        ("ERROR", hdl, "RMI response error for FRC_GetStatus: Invalid UTool Number. (2556930)"),
        ("DEBUG", drv, 'Sending packet to runner: {\n  "Command": "FRC_GetStatus"\n}'),
        ("DEBUG", drv, 'RMI Runner received response:\n{"Communication": "FRC_SystemFault", "SequenceID": 0}'),
        ("ERROR", hdl, "RMI received system fault/terminate: FRC_SystemFault"),
        ("INFO", drv, f"RmiDriver disconnecting from {ip}"),
        ("INFO", drv, "Disconnect sent, terminating runner"),
        ("DEBUG", drv, 'RMI Runner received response:\n{"Communication": "FRC_Disconnect", "ErrorID": 0}'),
        ("INFO", drv, "RMI Runner thread terminating"),
        ("INFO", drv, f"RmiDriver disconnected from {ip}"),
        ("INFO", drv, f"Attempting to connect RmiDriver to {ip}"),
        ("DEBUG", drv, "Connect response: "),
        ("INFO", drv, f"RmiDriver connected to {ip}"),
        ("ERROR", drv, "RMI TCP stream read returned 0 bytes, connection lost"),
        ("ERROR", drv, "RMI runner terminated with error: Fanuc appears to be disconnected"),
        ("ERROR", drv, f"RMI runner thread is dead, connection to {ip} lost"),
        ("INFO", drv, f"RmiDriver disconnecting from {ip}"),
        ("INFO", drv, f"Attempting to connect RmiDriver to {ip}"),
        ("DEBUG", drv, "Connect response: "),
        ("ERROR", drv, "RMI connect rejected by robot: Robot is Already Connected. (2556954)"),
        ("INFO", drv, f"Attempting to connect RmiDriver to {ip}"),
        ("DEBUG", drv, "Connect response: "),
        ("ERROR", drv, "RMI version mismatch: robot v6.0 < expected v7"),
    ]
    assert [(lvl, tgt) for lvl, tgt, _ in got] == [(lvl, tgt) for lvl, tgt, _ in expected], got
    for (_, _, text), (_, _, want) in zip(got, expected):
        assert text.startswith(want), (text, want)


TOUCH_UP_SCRIPT = """
import sys, time
sys.path.insert(0, {tests!r})
from fakes.rmi import FakeRmi, TouchUp, touch_up_notice
from tarvik import rmi

ip = {ip!r}
fake = FakeRmi(ip).start()
d = rmi.RmiDriver(rmi.RmiDriverConfig(ip))
d.connect()
fake.on("FRC_GetStatus", TouchUp(3))
d.send(rmi.FrcGetStatus()).wait_timeout(2)
fake.send(touch_up_notice(4, "Joint"), answers=0)
time.sleep(0.1)
d.disconnect()
fake.stop()
"""


def test_a_touch_up_notice_is_told_at_info_level(loopback_ip):
    # Neither while a packet is outstanding nor while none is is it a
    # reply gone astray.
    got = records(loopback_ip, TOUCH_UP_SCRIPT, level="info")
    drv = "tarvik::rmi::driver"
    notices = [(lvl, tgt, text) for lvl, tgt, text in got if "touch-up" in text]
    assert [(lvl, tgt) for lvl, tgt, _ in notices] == [("INFO", drv)] * 2, got
    assert notices[0][2].startswith('RMI received a touch-up notice, which answers no packet: {"Command": "TouchUp", '
                                    '"PositionID": 3, "Representation": "Cartesian"')
    assert '"PositionID": 4, "Representation": "Joint"' in notices[1][2]
    assert [r for r in got if r[0] in ("WARN", "ERROR")] == []
