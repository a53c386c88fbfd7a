"""Generated writes and reads through the fake controller's memory: every
value lands at the controller address the port numbering gives, and reads
return it (bit packing from any bit position, inline and payload forms)."""

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fakes import snpx
from tarvik import hmi

# port, segment, base, numbered from 1
BIT_PORTS = [("DigitalOutput", snpx.SEG_OUTPUT_BITS, 0, True), ("RobotOutput", snpx.SEG_OUTPUT_BITS, 5000, True),
             ("UopInput", snpx.SEG_INPUT_BITS, 6000, False), ("SopInput", snpx.SEG_INPUT_BITS, 7000, True),
             ("WireStickInput", snpx.SEG_INPUT_BITS, 8400, False)]
WORD_PORTS = [("Register", snpx.SEG_REGISTER, 0, True), ("AnalogOutput", snpx.SEG_OUTPUT_WORDS, 1000, True),
              ("GroupInput", snpx.SEG_INPUT_WORDS, 0, False)]

settings_ = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@settings_
@given(port=st.sampled_from(BIT_PORTS), index=st.integers(1, 300),
       values=st.lists(st.booleans(), min_size=1, max_size=70))
def test_bits_land_where_the_port_says(fake, driver, port, index, values):
    name, segment, base, one_based = port
    driver.write_unsafe(getattr(hmi, name), index, values).wait_timeout(5)
    first = base + index - (1 if one_based else 0)
    assert [fake.bit(segment, first + k) for k in range(len(values))] == values
    got = driver.read(getattr(hmi, name), index, len(values)).wait_timeout(5)
    assert got == (values if len(values) > 1 else values[0])


@settings_
@given(port=st.sampled_from(WORD_PORTS), index=st.integers(1, 500),
       values=st.lists(st.integers(-32768, 32767), min_size=1, max_size=40))
def test_words_land_where_the_port_says(fake, driver, port, index, values):
    name, segment, base, one_based = port
    driver.write_unsafe(getattr(hmi, name), index, values).wait_timeout(5)
    first = base + index - (1 if one_based else 0)
    stored = fake.read_words(segment, first, len(values))
    assert [int.from_bytes(stored[2 * k:2 * k + 2], "little", signed=True) for k in range(len(values))] == values
    got = driver.read(getattr(hmi, name), index, len(values)).wait_timeout(5)
    assert got == (values if len(values) > 1 else values[0])
