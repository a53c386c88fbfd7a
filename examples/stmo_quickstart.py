"""Quickstart for Stream Motion: connect, start, stream a short joint move
paced by the controller, stop, disconnect.

    python examples/stmo_quickstart.py [CONTROLLER_IP [--move]]

Without an address it starts the fake controller of the test suite on a
loopback address and streams to that. A real robot moves only when --move is
given (J1 turns by 2 degrees from where it stands, within a second).
"""
import math
import sys
import time

from bundled_fake import address_or_fake
from tarvik import JointFormat, JointTemplate, stmo


def start_fake_controller(ip):
    from fakes.stmo import FakeStmoController

    return FakeStmoController(ip).__enter__()


def degrees(joints):
    return " ".join(f"J{i} {a:.2f}" for i, a in enumerate(joints[:6], 1))


def main():
    ip, fake = address_or_fake(start_fake_controller)

    driver = stmo.StreamMotionDriver(ip)
    driver.connect()
    driver.start(timeout_secs=2.0)  # the controller answers with its protocol version
    print("started:", driver.is_started())

    # The driver asks for the command position about every 128 ms.
    here = driver.wait_for_command_position(timeout_secs=1.0).joints(JointFormat.FanucDeg, JointTemplate.SIX)
    print("command position (deg):", degrees(here))

    if fake is not None or "--move" in sys.argv[2:]:
        # One command goes out per status packet the controller sends, so the
        # steps follow its interpolation period. A smooth ramp: no jump in
        # speed at either end.
        steps = 100
        moves = []
        for k in range(1, steps + 1):
            target = list(here[:6])
            target[0] += 2.0 * (1 - math.cos(math.pi * k / steps)) / 2
            moves.append(stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, target))
        handle = driver.command_motion(moves)
        handle.wait_timeout(10.0)  # set once the last command has gone out
        print(f"streamed {steps} commands")

        time.sleep(0.3)  # for a command position taken after the move
        there = driver.pull_command_positions()[-1].joints(JointFormat.FanucDeg, JointTemplate.SIX)
        print("command position (deg):", degrees(there))

    status = driver.pull_states()[-1]
    print(f"newest status packet #{status.seq}: {status.status_bits()}")

    driver.stop()
    driver.disconnect()
    print("connected:", driver.is_connected())
    if fake is not None:
        fake.close()


if __name__ == "__main__":
    main()
