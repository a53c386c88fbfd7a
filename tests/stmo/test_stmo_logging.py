"""Log records of the driver and its thread, seen through the process-wide
logger in a child process (the filter is read once, at import)."""

import os
import pathlib
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).resolve().parents[1]

SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {tests!r})
    from fakes.stmo import FakeStmoController, status_packet
    import tarvik._tarvik_core as core
    stmo = core.stmo
    with FakeStmoController({ip!r}, status_byte=0x05) as fake:
        d = stmo.StreamMotionDriver({ip!r})
        d.stop()
        d.disconnect()
        d.connect()
        d.connect()
        d.start()
        for axis in range(1, 7):
            for ttype in range(3):
                fake.set_table(axis, ttype, 100, [1.0] * 20, [1.0] * 20)
        d.fetch_movement_limits()
        fake.pause_status()
        time.sleep(0.05)
        fake.send_raw(bytes([0, 0, 0, 7, 0, 0, 0, 3]))
        fake.send_raw(b"\\x00\\x00\\x00\\x00\\x01")
        fake.send_raw(status_packet(9, 0x04) + bytes(8))
        fake.send_raw(b"")
        time.sleep(0.1)
        d.disconnect()
        try:
            d.start(0.0)
        except Exception:
            pass
        d2 = stmo.StreamMotionDriver({ip!r})
        d2.connect()
        try:
            d2.start(0.0)
        except TimeoutError:
            pass
        d2.disconnect()
""")


def test_log_records(loopback_ip):
    env = dict(os.environ, TARVIK_LOG="tarvik::stmo=info", TARVIK_LOG_STYLE="never")
    out = subprocess.run([sys.executable, "-c", SCRIPT.format(tests=str(TESTS), ip=loopback_ip)],
                         env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = [line.split("] ", 1)[1] for line in out.stderr.splitlines() if "] " in line]
    targets = {line.split("] ", 1)[1]: line.split("] ", 1)[0].split()[-1] for line in out.stderr.splitlines()
               if "] " in line}
    ip = loopback_ip
    expected = [
        f"Attempting to connect StreamMotionDriver to {ip}",
        f"StreamMotionDriver connected to {ip}",
        f"Attempting to connect StreamMotionDriver to {ip}",
        f"StreamMotionDriver started on {ip}",
        "Sent ThresholdTableRequest",
        "Received unknown packet: (8) [00, 00, 00, 07, 00, 00, 00, 03]",
        "Received packet too short: 5 bytes",
        "Received unknown packet: (5) [00, 00, 00, 00, 01]",
        "Warning: RobotStatusPacket decoded length 124 does not match data length 132",
        "Received empty packet",
        f"StreamMotionDriver disconnecting from {ip}",
        "StreamMotionContext exited",
        f"StreamMotionDriver disconnected from {ip}",
    ]
    it = iter(lines)
    for want in expected:
        assert any(line == want for line in it), (want, lines)
    # stop and disconnect of an unconnected driver log nothing
    assert lines[0] == f"Attempting to connect StreamMotionDriver to {ip}", lines
    assert lines.count(f"Attempting to connect StreamMotionDriver to {ip}") == 3
    assert lines.count("Sent ThresholdTableRequest") == 18
    assert targets["Sent ThresholdTableRequest"] == "tarvik::stmo::driver"
    assert "STMO start timed out after 0.0s waiting for version response" in lines
    # written by the thread, racing the driver's "started" record
    assert "Detected Stream Motion protocol version 3" in lines
    assert targets["Received packet too short: 5 bytes"] == "tarvik::stmo::proto"
    assert targets["Received empty packet"] == "tarvik::stmo::driver"
    assert targets["Warning: RobotStatusPacket decoded length 124 does not match data length 132"] == \
        "tarvik::stmo::proto"
