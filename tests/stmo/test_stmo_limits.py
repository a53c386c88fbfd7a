"""Joint movement limits: constructors, calculate, JSON form and text forms."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from stmo_support import stmo

NO = [10.0 * (i + 1) for i in range(20)]
MAX = [5.0 * (i + 1) for i in range(20)]


def constraint():
    return stmo.AxisMotionConstraint(NO, MAX)


def limit():
    c = constraint()
    return stmo.JointMovementLimit(c, c, c)


@pytest.mark.parametrize("args,result", [
    ((25, 1, 100, 2), 37.5), ((25, 0, 100, 2), 50.0), ((3, 0, 100, 2), 10.0), ((100, 0, 100, 2), 200.0),
    ((120, 0, 100, 2), 240.0), ((50, 5, 100, 2), 50.0), ((50, 1, 0, 2), 7.5), ((50, 1, 100, 0), 100.0),
    ((35, 0, 100, 2), 70.0), ((50, -1, 100, 2), 100.0), ((50, 0, -5, 2), 10.0),
])
def test_calculate_worked_values(args, result):
    assert constraint().calculate(*args) == pytest.approx(result)
    assert limit().calculate(*args) == pytest.approx((result,) * 3)


def test_constructors_and_their_errors():
    c = constraint()
    assert c.no_payload == NO and c.max_payload == MAX
    with pytest.raises(OSError, match="^no_payload must have exactly 20 elements$"):
        stmo.AxisMotionConstraint(NO[:19], MAX)
    with pytest.raises(OSError, match="^max_payload must have exactly 20 elements$"):
        stmo.AxisMotionConstraint(NO, MAX + [1.0])
    with pytest.raises(TypeError, match="argument 'no_payload'"):
        stmo.AxisMotionConstraint("abc", MAX)
    with pytest.raises(TypeError, match="argument 'acceleration'"):
        stmo.JointMovementLimit(c, 5, c)
    with pytest.raises(ValueError, match="^joints must have at least 6 elements$"):
        stmo.JointMovementLimits(1, [limit()] * 5)
    with pytest.raises(ValueError, match="^joints must have at most 9 elements$"):
        stmo.JointMovementLimits(1, [limit()] * 10)
    with pytest.raises(OverflowError):
        stmo.JointMovementLimits(2**32, [limit()] * 6)
    with pytest.raises(TypeError, match="argument 'vmax'"):
        stmo.JointMovementLimits(1.5, [limit()] * 6)
    # read-only copies
    lim = limit()
    v = lim.velocity
    assert v is not lim.velocity
    with pytest.raises(AttributeError):
        lim.velocity = c
    with pytest.raises(AttributeError, match="property has no deleter"):
        del lim.jerk


def test_json_round_trip_keeps_nine_slots():
    limits = stmo.JointMovementLimits(1000, [limit()] * 6)
    assert len(limits.joints) == 6
    text = limits.as_json()
    assert text.startswith('{"vmax":1000,"joints":[{"velocity":{"no_payload":[10.0,20.0,')
    assert text.endswith(",null,null,null]}")
    back = stmo.JointMovementLimits.from_json(text)
    assert back.vmax == 1000 and back.as_json() == text
    assert back.joints[5].jerk.max_payload == MAX


def test_from_json_with_null_slots_and_extra_keys():
    text = stmo.JointMovementLimits(7, [limit()] * 9).as_json()
    # slots 0 and 2 emptied
    head, rest = text.split('"joints":[', 1)
    slots = rest[:-2]
    one = slots[: slots.index("}},{") + 2]
    body = ",".join(["null", one, "null"] + [one] * 6)
    back = stmo.JointMovementLimits.from_json(' {"extra": [1, {"a": null}], ' + head[1:] + '"joints":[' + body + "]}\n")
    assert back.vmax == 7 and len(back.joints) == 7


@pytest.mark.parametrize("text,message", [
    ('{"joints": [null,null,null,null,null,null,null,null,null]}', "missing field `vmax` at line 1 column 58"),
    ('{"vmax": 1, "joints": [null,null,null,null,null,null,null,null]}',
     "invalid length 8, expected an array of length 9 at line 1 column 63"),
    ('{"vmax": 1, "vmax": 2}', "duplicate field `vmax` at line 1 column 18"),
    ("[1]", "invalid length 1, expected struct JointMovementLimits with 2 elements at line 1 column 3"),
    ('{"vmax": -1}', "invalid value: integer `-1`, expected u32 at line 1 column 11"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("null", "invalid type: null, expected struct JointMovementLimits at line 1 column 4"),
])
def test_from_json_errors(text, message):
    with pytest.raises(OSError) as info:
        stmo.JointMovementLimits.from_json(text)
    assert str(info.value) == "Deserialization error: " + message


def test_non_finite_values_are_written_as_null_and_refused():
    table = list(NO)
    table[3] = math.nan
    c = stmo.AxisMotionConstraint(table, MAX)
    text = stmo.JointMovementLimits(1, [stmo.JointMovementLimit(c, c, c)] * 6).as_json()
    assert "30.0,null,50.0" in text
    with pytest.raises(OSError, match="^Deserialization error: invalid type: null, expected f32 at line 1 column"):
        stmo.JointMovementLimits.from_json(text)


def test_text_forms():
    c = stmo.AxisMotionConstraint([1e-5] + NO[1:], MAX)
    t = str(c)
    assert t.startswith("AxisMotionConstraint(no_payload: [1e-5, 20.0, 30.0, ")
    assert t.endswith(", 95.0, 100.0])")
    lim = stmo.JointMovementLimit(c, c, c)
    assert str(lim) == f"JointMovementLimit(velocity: {t}, acceleration: {t}, jerk: {t})"
    s = str(stmo.JointMovementLimits(3, [lim] * 6))
    assert s.startswith("JointMovementLimits(vmax: 3, joints: [JointMovementLimit { velocity: "
                        "AxisMotionConstraint { no_payload: [1e-5, 20.0,")
    assert s.count("JointMovementLimit { ") == 6 and s.endswith("100.0] } }])")


finite32 = st.floats(width=32, allow_nan=False, allow_infinity=False)


@settings(max_examples=200, deadline=None)
@given(st.lists(finite32, min_size=20, max_size=20), st.lists(finite32, min_size=20, max_size=20),
       st.integers(0, 2**32 - 1), st.integers(6, 9))
def test_json_round_trip_of_any_finite_tables(no, mx, vmax, n):
    c = stmo.AxisMotionConstraint(no, mx)
    limits = stmo.JointMovementLimits(vmax, [stmo.JointMovementLimit(c, c, c)] * n)
    back = stmo.JointMovementLimits.from_json(limits.as_json())
    assert back.vmax == vmax and len(back.joints) == n
    assert back.joints[-1].velocity.no_payload == c.no_payload
    assert back.joints[0].jerk.max_payload == c.max_payload
