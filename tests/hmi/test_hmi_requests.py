"""Port reads and writes: the request each one puts on the wire, the values
decoded from the replies, and the argument checks made before anything is
sent."""

import struct

import pytest

from fakes import snpx
from tarvik import hmi

IN_BITS, OUT_BITS = snpx.SEG_INPUT_BITS, snpx.SEG_OUTPUT_BITS
IN_WORDS, OUT_WORDS, REGS = snpx.SEG_INPUT_WORDS, snpx.SEG_OUTPUT_WORDS, snpx.SEG_REGISTER


def words(*values):
    return struct.pack(f"<{len(values)}h", *values)


# port, index, count -> segment, offset, count field; memory set up; value
READS = [
    ("DigitalInput", 10, 1, IN_BITS, 8, 8, [(IN_BITS, 10)], True),
    ("DigitalInput", 0, 1, IN_BITS, 0, 8, [(IN_BITS, 1)], False),
    ("DigitalOutput", 10, 3, OUT_BITS, 8, 8, [(OUT_BITS, 9), (OUT_BITS, 11)], [True, False, True]),
    ("DigitalOutput", 8, 2, OUT_BITS, 0, 16, [(OUT_BITS, 7)], [True, False]),
    ("RobotInput", 3, 1, IN_BITS, 5000, 8, [(IN_BITS, 5003)], True),
    ("RobotOutput", 1, 9, OUT_BITS, 5000, 16, [(OUT_BITS, 5008)], [False] * 8 + [True]),
    ("UopInput", 17, 1, IN_BITS, 6016, 8, [(IN_BITS, 6017)], True),
    ("UopOutput", 2, 2, OUT_BITS, 6000, 8, [(OUT_BITS, 6002)], [False, True]),
    ("SopInput", 1, 1, IN_BITS, 7000, 8, [(IN_BITS, 7000)], True),
    ("SopOutput", 9, 1, OUT_BITS, 7008, 8, [(OUT_BITS, 7008)], True),
    ("WeldInput", 0, 1, IN_BITS, 8000, 8, [(IN_BITS, 8000)], True),
    ("WeldOutput", 2, 1, OUT_BITS, 8000, 8, [(OUT_BITS, 8001)], True),
    ("WireStickInput", 7, 2, IN_BITS, 8400, 16, [(IN_BITS, 8408)], [False, True]),
    ("WireStickOutput", 1, 1, OUT_BITS, 8400, 8, [(OUT_BITS, 8400)], True),
    ("GroupInput", 0, 2, IN_WORDS, 0, 2, [(IN_WORDS, 0, words(7, -7))], [7, -7]),
    ("GroupOutput", 1, 4, OUT_WORDS, 0, 4, [(OUT_WORDS, 0, words(1, 2, 3, 4))], [1, 2, 3, 4]),
    ("AnalogInput", 5, 2, IN_WORDS, 1005, 2, [(IN_WORDS, 1005, words(100, 200))], [100, 200]),
    ("AnalogOutput", 5, 1, OUT_WORDS, 1004, 1, [(OUT_WORDS, 1004, b"\xff\xff")], -1),
    ("Register", 1, 1, REGS, 0, 1, [(REGS, 0, words(32767))], 32767),
    ("Register", 2, 3, REGS, 1, 3, [(REGS, 1, words(-32768, 0, 5))], [-32768, 0, 5]),
]


@pytest.mark.parametrize("port,index,count,segment,offset,count_field,memory,value", READS,
                         ids=[f"{r[0]}-{r[1]}-{r[2]}" for r in READS])
def test_read_request_and_value(fake, driver, port, index, count, segment, offset, count_field, memory, value):
    for cell in memory:
        if len(cell) == 2:
            fake.set_bit(*cell, True)
        else:
            fake.write_words(*cell)
    handle = driver.read(getattr(hmi, port), index, count)
    assert handle.wait() == value
    req = fake.requests("read")[-1]
    assert (req.segment, req.offset, req.count, req.long) == (segment, offset, count_field, False)


# port, index, value -> segment, offset, count, data bytes, long form
WRITES = [
    ("DigitalOutput", 3, [True, False, True], OUT_BITS, 2, 3, b"\x14", False),
    ("DigitalOutput", 1, [True] * 41, OUT_BITS, 0, 41, b"\xff" * 5 + b"\x01", False),
    ("DigitalOutput", 8, [True] * 42, OUT_BITS, 7, 42, b"\x80" + b"\xff" * 5 + b"\x01", True),
    ("DigitalOutput", 1, [], OUT_BITS, 0, 0, b"", False),
    ("WeldOutput", 1, True, OUT_BITS, 8000, 1, b"\x01", False),
    ("SopOutput", 2, (False, True), OUT_BITS, 7001, 2, b"\x04", False),
    ("GroupOutput", 1, [1, 2, 3], OUT_WORDS, 0, 3, words(1, 2, 3), False),
    ("GroupOutput", 1, [1, 2, 3, 4], OUT_WORDS, 0, 4, words(1, 2, 3, 4), True),
    ("AnalogOutput", 5, -1, OUT_WORDS, 1004, 1, b"\xff\xff", False),
    ("Register", 3, True, REGS, 2, 1, words(1), False),
    ("Register", 1, range(3), REGS, 0, 3, words(0, 1, 2), False),
    ("Command", 0, "CLRALM", snpx.SEG_TEXT, 0, 6, b"CLRALM", False),
    ("Command", 0, ["AB", "CD"], snpx.SEG_TEXT, 0, 5, b"AB\rCD", False),
    ("Command", 2, "SETASG 1 2 R[5] 0", snpx.SEG_TEXT, 2, 17, b"SETASG 1 2 R[5] 0", True),
]


@pytest.mark.parametrize("port,index,value,segment,offset,count,data,long", WRITES,
                         ids=[f"{w[0]}-{w[1]}-{i}" for i, w in enumerate(WRITES)])
def test_write_request(fake, driver, port, index, value, segment, offset, count, data, long):
    assert driver.write(getattr(hmi, port), index, value).wait() is None
    req = fake.requests("write")[-1]
    assert (req.segment, req.offset, req.count, req.data, req.long) == (segment, offset, count, data, long)


def test_written_values_read_back(driver):
    driver.write(hmi.DigitalOutput, 20, [True, True, False, True]).wait()
    assert driver.read(hmi.DigitalOutput, 19, 6).wait() == [False, True, True, False, True, False]
    driver.write(hmi.Register, 10, [-5, 12345]).wait()
    assert driver.read(hmi.Register, 10, 2).wait() == [-5, 12345]


@pytest.mark.parametrize("port,index,offset,segment", [
    ("DigitalInput", 1, 1, IN_BITS),
    ("SopInput", 1, 7000, IN_BITS),
    ("WeldInput", 0, 8000, IN_BITS),
    ("AnalogInput", 5, 1005, IN_WORDS),
])
def test_write_unsafe_reaches_inputs(fake, driver, port, index, offset, segment):
    value = 9 if segment == IN_WORDS else True
    assert driver.write_unsafe(getattr(hmi, port), index, value).wait() is None
    req = fake.requests("write")[-1]
    assert (req.segment, req.offset, req.count) == (segment, offset, 1)


def next_seq(fake, driver):
    driver.read(hmi.Register, 1).wait()
    return fake.requests("read")[-1].seq


# The argument checks: class, text, and that nothing was sent (no sequence
# number taken).
ARG_ERRORS = [
    ("read", ("Command", 1), PermissionError, "Port is not readable"),
    ("read", ("Register", 0, 0), ValueError, "Count must be positive"),
    ("read", ("Register", 70000, 0), ValueError, "Count must be positive"),
    ("read", ("Register", 70000), ValueError, "out of range integral type conversion attempted"),
    ("read", ("Register", 1, 65536), ValueError, "out of range integral type conversion attempted"),
    ("read", ("Register", 0), Exception, "HMI: Zero Index"),
    ("read", ("SopInput", 0), Exception, "HMI: Zero Index"),
    ("read", ("Register", -1), OverflowError, None),
    ("read", ("Register", 1.5), TypeError, "index"),
    ("read", ("Register", 1, "2"), TypeError, "count"),
    # offsets that would wrap their 16-bit field
    ("read", ("AnalogInput", 64536), ValueError, "out of range integral type conversion attempted"),
    ("read", ("DigitalInput", 1, 65535), ValueError, "out of range integral type conversion attempted"),
    ("write", ("DigitalInput", 1, True), PermissionError, "Port is not writable"),
    ("write", ("GroupInput", 1, 1), PermissionError, "Port is not writable"),
    ("write", ("DigitalOutput", 1, 1), TypeError, "Expected type bool"),
    ("write", ("DigitalOutput", 1, "x"), TypeError, "Expected type bool"),
    ("write", ("DigitalOutput", 1, (True, 1)), TypeError, "Expected sequence of type bool"),
    ("write", ("Register", 1, 1.0), TypeError, "Expected type int"),
    ("write", ("Command", 0, 5), TypeError, "Expected type str"),
    ("write", ("Command", 0, ["a", 1]), TypeError, "Expected sequence of type str"),
    ("write", ("GroupOutput", 1, 40000), OverflowError, "out of range integral type conversion attempted"),
    ("write", ("Register", 1, [1, -32769]), OverflowError, "out of range integral type conversion attempted"),
    ("write", ("Register", 0, 1), Exception, "HMI: Zero Index"),
    ("write", ("Register", 65536, 1), ValueError, "out of range integral type conversion attempted"),
    ("write", ("WireStickOutput", 57200, True), ValueError, "out of range integral type conversion attempted"),
    ("write", ("Register", 1, [0] * 32768), ValueError, "out of range integral type conversion attempted"),
    ("write", ("Command", 0, ["x" * 65000, "y" * 535]), ValueError,
     "out of range integral type conversion attempted"),
    ("write_unsafe", ("SopInput", 0, True), Exception, "HMI: Zero Index"),
    ("write_unsafe", ("AnalogInput", 64537, 1), ValueError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("method,args,exc,text", ARG_ERRORS,
                         ids=[f"{e[0]}-{e[1][0]}-{i}" for i, e in enumerate(ARG_ERRORS)])
def test_argument_errors_send_nothing(fake, driver, method, args, exc, text):
    before = next_seq(fake, driver)
    frames = len(fake.frames)
    call = getattr(driver, method)
    with pytest.raises(exc) as info:
        call(getattr(hmi, args[0]), *args[1:])
    assert type(info.value) is exc
    if text is not None:
        assert text in str(info.value)
        if exc is not TypeError:
            assert str(info.value) == text
    assert len(fake.frames) == frames
    assert next_seq(fake, driver) == (before + 1) % 256


@pytest.mark.parametrize("port", [1, "Register", hmi._DataPortVariants.Register, None])
def test_port_must_be_a_data_port(driver, port):
    with pytest.raises(TypeError, match="port"):
        driver.read(port, 1)
    with pytest.raises(TypeError, match="port"):
        driver.write(port, 1, 1)


def test_keyword_arguments(fake, driver):
    fake.set_register(4, 44)
    assert driver.read(port=hmi.Register, index=4, count=1).wait() == 44
    driver.write(port=hmi.Register, index=4, value=45).wait()
    assert fake.register(4) == 45


def test_sequence_numbers_wrap(fake, driver):
    # the handshake used 0, 1 and 2
    for _ in range(300):
        driver.read(hmi.Register, 1).wait()
    seqs = [f.seq for f in fake.requests("read")]
    assert seqs[:3] == [3, 4, 5]
    assert seqs[252:255] == [255, 0, 1]


# Every port written at index 1 with write_unsafe: segment and offset.
EVERY_PORT = [
    ("DigitalInput", IN_BITS, 1), ("DigitalOutput", OUT_BITS, 0), ("RobotInput", IN_BITS, 5001),
    ("RobotOutput", OUT_BITS, 5000), ("UopInput", IN_BITS, 6001), ("UopOutput", OUT_BITS, 6000),
    ("SopInput", IN_BITS, 7000), ("SopOutput", OUT_BITS, 7000), ("WeldInput", IN_BITS, 8001),
    ("WeldOutput", OUT_BITS, 8000), ("WireStickInput", IN_BITS, 8401), ("WireStickOutput", OUT_BITS, 8400),
    ("GroupInput", IN_WORDS, 1), ("GroupOutput", OUT_WORDS, 0), ("AnalogInput", IN_WORDS, 1001),
    ("AnalogOutput", OUT_WORDS, 1000), ("Register", REGS, 0), ("Command", snpx.SEG_TEXT, 1),
]


@pytest.mark.parametrize("port,segment,offset", EVERY_PORT, ids=[p[0] for p in EVERY_PORT])
def test_write_unsafe_every_port(fake, driver, port, segment, offset):
    value = {IN_WORDS: -3, OUT_WORDS: -3, REGS: -3, snpx.SEG_TEXT: "X"}.get(segment, True)
    assert driver.write_unsafe(getattr(hmi, port), 1, value).wait() is None
    req = fake.requests("write")[-1]
    data = {bool: b"\x01" if offset % 8 == 0 else bytes([1 << (offset % 8)]), int: b"\xfd\xff", str: b"X"}[type(value)]
    assert (req.segment, req.offset, req.count, req.data) == (segment, offset, 1, data)
