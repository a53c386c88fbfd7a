"""Names the Stream Motion tests share (kept out of conftest.py, whose module
name is not unique across the test directories)."""

import time

from fakes.stmo import STATUS_READY, STATUS_SYSRDY

import tarvik._tarvik_core as core

stmo = core.stmo

# Ready and SYSRDY, without "command received": no hold packets unless a test asks.
READY = STATUS_READY | STATUS_SYSRDY


def joint_command(*joints, fmt=None, template=None):
    values = list(joints) + [0.0] * (6 - len(joints))
    return stmo.MotionCommandPacket.try_from_joints(fmt or core.JointFormat.FanucDeg,
                                                    template or core.JointTemplate.SIX, values)


def wait_until(pred, timeout=2.0):
    """Polls `pred` until it holds or `timeout` passes; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.005)
    return pred()
