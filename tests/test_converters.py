"""The shared argument converters, as every driver's bindings use them:
hostile input gives the exception a Python user expects, never the panic
exception (which `except Exception` does not catch)."""

import collections.abc

import pytest

from tarvik import JointFormat, JointTemplate, JointType, hmi, hspo, stmo

LONE_SURROGATE = "127.0.0.1\ud800"


class LyingSequence(collections.abc.Sequence):
    """Claims `length` items but holds two."""

    def __init__(self, item, length):
        self.item, self.length = item, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if 0 <= i < 2:
            return self.item
        raise IndexError(i)


def _constraint():
    return stmo.AxisMotionConstraint([1.0] * 20, [1.0] * 20)


def _command():
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)


ADDRESS_TAKERS = {
    "HmiDriver": lambda a: hmi.HmiDriver(a),
    "StreamMotionDriver": lambda a: stmo.StreamMotionDriver(a),
    "HspoReceiver": lambda a: hspo.HspoReceiver(a),
    "initialize_broker": lambda a: hspo.initialize_broker(a + ":0"),
}


@pytest.mark.parametrize("taker", list(ADDRESS_TAKERS))
def test_address_with_a_lone_surrogate(taker):
    with pytest.raises(UnicodeEncodeError):
        ADDRESS_TAKERS[taker](LONE_SURROGATE)


SEQUENCE_TAKERS = {
    "JointTemplate": lambda seq: JointTemplate(seq(JointType.Rotary)),
    "AxisMotionConstraint": lambda seq: stmo.AxisMotionConstraint(seq(1.0), [1.0] * 20),
    "JointMovementLimits": lambda seq: stmo.JointMovementLimits(
        1, seq(stmo.JointMovementLimit(_constraint(), _constraint(), _constraint()))),
    "command_motion": lambda seq: stmo.StreamMotionDriver("127.0.0.1").command_motion(seq(_command())),
}


@pytest.mark.parametrize("taker", list(SEQUENCE_TAKERS))
@pytest.mark.parametrize("length, exc", [(2**62, MemoryError), (2**40, IndexError)])
def test_sequence_whose_length_lies(taker, length, exc):
    # A length no list could hold fails as list() does; a possible one is
    # never allocated up front: the sequence's own IndexError ends the read.
    with pytest.raises(exc):
        SEQUENCE_TAKERS[taker](lambda item: LyingSequence(item, length))
