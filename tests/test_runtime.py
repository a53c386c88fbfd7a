"""ThreadConfig, JointType, JointFormat and JointTemplate as Python sees them."""

import inspect
import math

import pytest

from tarvik._tarvik_core import JointFormat, JointTemplate, JointType, ThreadConfig, rmi, stmo


# ------------------------------------------------------------ ThreadConfig

@pytest.mark.parametrize("args, kwargs", [((), {}), ((5, 2), {}), ((), {"priority": -3, "cpu_affinity": None}),
                                          ((True,), {}), ((0,), {"cpu_affinity": 2**32})])
def test_thread_config_accepts(args, kwargs):
    ThreadConfig(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"priority": "5"}, TypeError, "argument 'priority'"),
        ({"priority": 1.5}, TypeError, "argument 'priority'"),
        ({"cpu_affinity": "0"}, TypeError, "argument 'cpu_affinity'"),
        ({"priority": 2**31}, OverflowError, "out of range integral type conversion attempted"),
        ({"priority": -(2**31) - 1}, OverflowError, "out of range integral type conversion attempted"),
        ({"cpu_affinity": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"cpu_affinity": 2**64}, OverflowError, "out of range integral type conversion attempted"),
        ({"nice": 1}, TypeError, "'nice' is an invalid keyword argument for ThreadConfig()"),
    ],
)
def test_thread_config_refuses(kwargs, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        ThreadConfig(**kwargs)


def test_thread_config_surface():
    assert ThreadConfig.__doc__ == "Configuration for thread scheduling and CPU affinity."
    assert str(inspect.signature(ThreadConfig)) == "(priority=0, cpu_affinity=None)"
    with pytest.raises(AttributeError):
        ThreadConfig(5).priority
    with pytest.raises(TypeError):
        ThreadConfig(1, 2, 3)


# --------------------------------------------------------------- enums

@pytest.mark.parametrize(
    "member, value, name",
    [(JointType.Linear, 0, "Linear"), (JointType.Rotary, 1, "Rotary"), (JointFormat.AbsRad, 0, "AbsRad"),
     (JointFormat.FanucRad, 1, "FanucRad"), (JointFormat.AbsDeg, 2, "AbsDeg"), (JointFormat.FanucDeg, 3, "FanucDeg")],
)
def test_enum_members(member, value, name):
    cls = type(member)
    assert int(member) == value
    assert str(member) == name
    assert repr(member) == f"{cls.__name__}.{name}"
    assert getattr(cls, name) is member


@pytest.mark.parametrize("cls", [JointType, JointFormat])
def test_enums_have_no_constructor_and_compare_by_identity(cls):
    with pytest.raises(TypeError):
        cls()
    members = [getattr(cls, n) for n in dir(cls) if isinstance(getattr(cls, n), cls)]
    assert len({id(m) for m in members}) == len(members)
    assert cls.__eq__ is object.__eq__


def test_enum_docstrings():
    assert JointType.__doc__.startswith("An enum represnting the unit quantity for a joint")
    assert JointFormat.__doc__.splitlines()[0] == "An enum representing the format of joint data,"
    assert JointFormat.__doc__.splitlines()[2] == ""


# ------------------------------------------------------------- templates

@pytest.mark.parametrize(
    "name, text",
    [("SIX", "R, R, R, R, R, R"), ("SIX_LINEAR_TRACK", "R, R, R, R, R, R, L"), ("FOUR", "R, R, R, R"),
     ("FOUR_LINEAR_TRACK", "R, R, R, R, L"), ("FIVE", "R, R, R, R, R"), ("FIVE_LINEAR_TRACK", "R, R, R, R, R, L")],
)
def test_premade_templates(name, text):
    t = getattr(JointTemplate, name)
    assert str(t) == f"JointTemplate[{text}]"
    assert getattr(JointTemplate, name) is t


def test_template_construction():
    assert str(JointTemplate([])) == "JointTemplate[]"
    assert str(JointTemplate((JointType.Linear, JointType.Rotary))) == "JointTemplate[L, R]"
    assert str(inspect.signature(JointTemplate)) == "(axis)"
    assert JointTemplate.__doc__.startswith("A datastructure representing the units")


@pytest.mark.parametrize("axis, text", [("RRL", "Can't extract `str` to `Vec`"), (5, "argument 'axis'"),
                                        ([JointType.Rotary, 1], "argument 'axis'")])
def test_template_refuses(axis, text):
    with pytest.raises(TypeError, match=text):
        JointTemplate(axis)


# ------------------------------------------------------------ conversion

D = 180.0 / math.pi

CASES = [
    (JointFormat.AbsDeg, JointFormat.FanucDeg, JointTemplate.SIX, [0, 10, 20, 0, 0, 0], [0, 10, 30, 0, 0, 0]),
    (JointFormat.FanucDeg, JointFormat.AbsDeg, JointTemplate.SIX, [0, 10, 30, 0, 0, 0], [0, 10, 20, 0, 0, 0]),
    (JointFormat.AbsDeg, JointFormat.AbsRad, JointTemplate.FOUR_LINEAR_TRACK, [1, 0, 0, 0, 500],
     [57.29577951308232, 0, 0, 0, 500]),
    (JointFormat.AbsDeg, JointFormat.FanucRad, JointTemplate.SIX, [0, 1, 1, 0, 0, 0], [0, D, 2 * D, 0, 0, 0]),
    (JointFormat.FanucRad, JointFormat.AbsDeg, JointTemplate.SIX, [0, 90, 180, 0, 0, 0],
     [0, math.pi / 2, math.pi / 2, 0, 0, 0]),
    # Longer than the template: extra values keep their unit, coupling still applies.
    (JointFormat.AbsRad, JointFormat.FanucDeg, JointTemplate.FOUR, [0, 0, 180, 0, 7, 8], [0, 0, math.pi, 0, 7, 8]),
    (JointFormat.AbsRad, JointFormat.AbsRad, JointTemplate.SIX, [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]),
]


@pytest.mark.parametrize("target, source, template, joints, expected", CASES)
def test_convert_from(target, source, template, joints, expected):
    out = target.convert_from(source, template, joints)
    assert out == pytest.approx(expected, abs=1e-12)
    assert all(type(v) is float for v in out)


def test_convert_from_exact_value_and_round_trip():
    out = JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, JointTemplate.FOUR_LINEAR_TRACK, [1, 0, 0, 0, 500])
    assert out[0] == 57.29577951308232 and out[4] == 500.0
    back = JointFormat.FanucDeg.convert_from(JointFormat.AbsDeg, JointTemplate.SIX, [0.0, 10.0, 30.0, 0, 0, 0])
    assert back == [0.0, 10.0, 20.0, 0.0, 0.0, 0.0]


def test_two_joint_list_is_scaled_but_not_coupled():
    two = JointTemplate([JointType.Rotary, JointType.Rotary])
    assert JointFormat.FanucDeg.convert_from(JointFormat.AbsRad, two, (math.pi, math.pi)) == pytest.approx([180, 180])


# Every call that converts joints with a template, to FANUC degrees.
TEMPLATE_USES = {
    "JointFormat.convert_from": lambda t, joints: JointFormat.FanucDeg.convert_from(JointFormat.AbsRad, t, joints),
    "MotionCommandPacket.try_from_joints":
        lambda t, joints: str(stmo.MotionCommandPacket.try_from_joints(JointFormat.AbsRad, t, joints)),
    "JointAngles": lambda t, joints: rmi.JointAngles(JointFormat.AbsRad, t, *joints).as_array(),
}


@pytest.mark.parametrize("use", list(TEMPLATE_USES))
def test_a_template_changed_by_a_joints_conversion_is_used_as_given(use):
    template = JointTemplate([JointType.Rotary] * 6)

    class Changing:
        def __float__(self):
            template.__init__([JointType.Linear] * 3)
            return 1.0

    convert = TEMPLATE_USES[use]
    assert convert(template, [Changing()] * 6) == convert(JointTemplate.SIX, [1.0] * 6)


def test_convert_from_accepts_any_iterable_and_leaves_input_alone():
    joints = [0, 10, 20, 0, 0, 0]
    JointFormat.AbsDeg.convert_from(JointFormat.FanucDeg, JointTemplate.SIX, iter(joints))
    assert joints == [0, 10, 20, 0, 0, 0]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((JointFormat.FanucRad, JointTemplate.SIX, [1, 2, 3]), ValueError, "joints list must have at least 6 elements"),
        ((1, JointTemplate.SIX, [0] * 6), TypeError, "argument 'format'"),
        ((JointFormat.AbsRad, "SIX", [0] * 6), TypeError, "argument 'template'"),
        ((JointFormat.AbsRad, JointTemplate.SIX, 5), TypeError, "argument 'joints'"),
        ((JointFormat.AbsRad, JointTemplate.SIX, ["a"] * 6), TypeError, "argument 'joints'"),
    ],
)
def test_convert_from_refuses(args, exc, text):
    with pytest.raises(exc, match=text):
        JointFormat.AbsRad.convert_from(*args)


def test_convert_from_signature():
    assert str(inspect.signature(JointFormat.convert_from)) == "(self, /, format, template, joints)"
    assert str(inspect.signature(JointFormat.AbsRad.convert_from)) == "(format, template, joints)"
