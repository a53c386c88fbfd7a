// Port descriptors and request planning: (port, index, count) -> segment,
// offset, count field; write data packing and the 16-bit range refusals.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "hmi/proto/ports.hpp"

using namespace tarvik::hmi::proto;
using K = PortKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests port descriptors and the planners that turn a port, an index and values into request
// frames. Frame reads fields from an encoded message. Byte 31 gives the message type. For type
// 0xC0, the service, segment, offset and count sit at bytes 42–47 with six inline data bytes at
// 48–53. Any other type has them at 50–55 with the data after the 56-byte header. Each table test
// compares the plan's error first and checks the encoded frame only when both the expected and the
// actual error are None.
struct Frame {
    Bytes b;
    std::uint8_t msg_typ() const { return b[31]; }
    std::uint16_t payload_length() const { return b[4] | (b[5] << 8); }
    std::uint8_t segment() const { return msg_typ() == 0xC0 ? b[43] : b[51]; }
    std::uint8_t service() const { return msg_typ() == 0xC0 ? b[42] : b[50]; }
    std::uint16_t offset() const { return msg_typ() == 0xC0 ? (b[44] | (b[45] << 8)) : (b[52] | (b[53] << 8)); }
    std::uint16_t count() const { return msg_typ() == 0xC0 ? (b[46] | (b[47] << 8)) : (b[54] | (b[55] << 8)); }
    Bytes data() const {
        return msg_typ() == 0xC0 ? Bytes(b.begin() + 48, b.begin() + 54) : Bytes(b.begin() + 56, b.end());
    }
};

}  // namespace

TEST(descriptor_flags_follow_the_constants) {
    for (const auto& d : all_ports()) {
        // Besides Command and Register, every port is readable, and its enum value's parity
        // decides whether it is writable (odd) or an input (even).
        const int k = static_cast<int>(d.kind);
        // port(kind) must return the very descriptor stored in all_ports, not a copy.
        CHECK_EQ(&port(d.kind), &d);
        if (d.kind == K::Command) {
            CHECK(!d.readable && d.writable);
        } else if (d.kind == K::Register) {
            CHECK(d.readable && d.writable && !d.input);
        } else {
            CHECK(d.readable);
            CHECK_EQ(d.writable, k % 2 == 1);
            CHECK_EQ(d.input, k % 2 == 0);
        }
    }
}

TEST(read_plans) {
    // first is the 0-based position of the first item asked for. count_field is the value written
    // into the frame.
    struct Case {
        K kind;
        std::uint64_t index, count;
        PlanError err;
        std::uint8_t segment;
        std::uint16_t offset, count_field, first;
    };
    // Bit ports read whole bytes. The offset is the port base plus first rounded down to a
    // multiple of 8, and count_field spans the bits through the last one asked for. DigitalOutput
    // 8 count 2 asks for bits 7 and 8, so the offset is 0 and the count is 16. UopInput 17 gives
    // 6000 + 16 = 6016. Indices are 0-based on most input ports and 1-based on outputs, SopInput
    // and Register.
    const Case cases[] = {
        {K::DigitalInput, 10, 1, PlanError::None, 0x48, 8, 8, 10},
        {K::DigitalInput, 0, 1, PlanError::None, 0x48, 0, 8, 0},
        {K::DigitalOutput, 10, 3, PlanError::None, 0x46, 8, 8, 9},
        {K::DigitalOutput, 8, 2, PlanError::None, 0x46, 0, 16, 7},
        {K::DigitalOutput, 0, 1, PlanError::ZeroIndex, 0, 0, 0, 0},
        {K::RobotInput, 3, 1, PlanError::None, 0x48, 5000, 8, 3},
        {K::RobotOutput, 1, 9, PlanError::None, 0x46, 5000, 16, 0},
        {K::UopInput, 17, 1, PlanError::None, 0x48, 6016, 8, 17},
        {K::UopOutput, 1, 1, PlanError::None, 0x46, 6000, 8, 0},
        {K::SopInput, 1, 1, PlanError::None, 0x48, 7000, 8, 0},
        {K::SopInput, 0, 1, PlanError::ZeroIndex, 0, 0, 0, 0},
        {K::SopOutput, 9, 1, PlanError::None, 0x46, 7008, 8, 8},
        {K::WeldInput, 0, 1, PlanError::None, 0x48, 8000, 8, 0},
        {K::WeldOutput, 2, 1, PlanError::None, 0x46, 8000, 8, 1},
        {K::WireStickInput, 0, 1, PlanError::None, 0x48, 8400, 8, 0},
        {K::WireStickOutput, 1, 1, PlanError::None, 0x46, 8400, 8, 0},
        {K::GroupInput, 0, 2, PlanError::None, 0x0C, 0, 2, 0},
        {K::GroupOutput, 1, 1, PlanError::None, 0x0A, 0, 1, 0},
        {K::GroupOutput, 0, 1, PlanError::ZeroIndex, 0, 0, 0, 0},
        {K::AnalogInput, 5, 2, PlanError::None, 0x0C, 1005, 2, 5},
        {K::AnalogOutput, 5, 1, PlanError::None, 0x0A, 1004, 1, 4},
        {K::Register, 1, 1, PlanError::None, 0x08, 0, 1, 0},
        {K::Register, 7, 1, PlanError::None, 0x08, 6, 1, 6},
        // checks in order: zero count, 16-bit range, zero index
        {K::Register, 0, 0, PlanError::ZeroCount, 0, 0, 0, 0},
        {K::Register, 70000, 0, PlanError::ZeroCount, 0, 0, 0, 0},
        {K::Register, 70000, 1, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::Register, 0, 65536, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::Register, 65536, 1, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::Register, 65536, 2, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::Register, 65535, 1, PlanError::None, 0x08, 65534, 1, 65534},
        // offsets and counts that would wrap their 16-bit fields
        {K::AnalogInput, 64536, 1, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::AnalogInput, 64535, 1, PlanError::None, 0x0C, 65535, 1, 64535},
        {K::WireStickOutput, 57200, 1, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::DigitalInput, 1, 65535, PlanError::OutOfRange, 0, 0, 0, 0},
        {K::DigitalInput, 0, 65528, PlanError::None, 0x48, 0, 65528, 0},
    };
    // Overflow examples: AnalogInput 64536 needs offset 1000 + 64536 = 65536. WireStickOutput
    // 57200 needs 8400 + 57199 = 65599. DigitalInput 1 count 65535 needs bits up to 65535, a count
    // of 65536.
    for (const auto& c : cases) {
        const ReadPlan p = plan_read(c.kind, c.index, c.count);
        CHECK(p.error == c.err);
        // The plan's other fields mean nothing on an error, so they are compared only when no
        // error is expected or found.
        if (p.error != PlanError::None || c.err != PlanError::None) continue;
        CHECK_EQ(static_cast<int>(p.segment), c.segment);
        CHECK_EQ(p.offset, c.offset);
        CHECK_EQ(p.count_field, c.count_field);
        CHECK_EQ(p.first, c.first);
        CHECK_EQ(p.count, c.count);
        // Every valid plan encodes to a bare 56-byte request with service 0x04.
        Message m = make_read_request(p.segment, p.offset, p.count_field);
        const Frame f{encode(m)};
        CHECK_EQ(f.b.size(), 56u);
        CHECK_EQ(f.service(), 0x04);
        CHECK_EQ(f.segment(), c.segment);
        CHECK_EQ(f.offset(), c.offset);
        CHECK_EQ(f.count(), c.count_field);
        // Byte 9 holds 2 in every read frame, compared with 1 in the bit writes below.
        CHECK_EQ(f.b[9], 2);
    }
}

TEST(register_array_plan) {
    // Register arrays are 1-based, so index 1 gives offset 0.
    ReadPlan p = plan_register_array(1, 3);
    CHECK(p.error == PlanError::None);
    CHECK_EQ(p.offset, 0);
    CHECK_EQ(p.count_field, 3);
    CHECK(plan_register_array(0, 1).error == PlanError::ZeroIndex);
    CHECK(plan_register_array(1, 65536).error == PlanError::OutOfRange);
    // Unlike plan_read, a count of 0 does not win over the range check: index 65536 is refused. A
    // valid index with count 0 is accepted.
    CHECK(plan_register_array(65536, 0).error == PlanError::OutOfRange);
    CHECK(plan_register_array(5, 0).error == PlanError::None);
}

TEST(bit_writes) {
    struct Case {
        K kind;
        std::uint64_t index;
        std::vector<bool> values;
        PlanError err;
        std::uint8_t segment, msg_typ;
        std::uint16_t offset, count;
        Bytes data;
    };
    // Writes use the bit position itself as the offset, and count is the number of values.
    // DigitalOutput 3 writes bits 2..4, so true, false, true gives 0x04 | 0x10 = 0x14. Bits 7..48
    // for 42 values need 7 bytes, more than six inline bytes hold, so that write uses type 0x80.
    const Case cases[] = {
        {K::DigitalOutput, 3, {true, false, true}, PlanError::None, 0x46, 0xC0, 2, 3, {0x14, 0, 0, 0, 0, 0}},
        {K::WeldInput, 0, {true}, PlanError::None, 0x48, 0xC0, 8000, 1, {1, 0, 0, 0, 0, 0}},
        {K::SopInput, 0, {true}, PlanError::ZeroIndex, 0, 0, 0, 0, {}},
        {K::SopInput, 1, {true}, PlanError::None, 0x48, 0xC0, 7000, 1, {1, 0, 0, 0, 0, 0}},
        {K::DigitalInput, 1, {true}, PlanError::None, 0x48, 0xC0, 1, 1, {2, 0, 0, 0, 0, 0}},
        {K::DigitalOutput, 1, std::vector<bool>(41, true), PlanError::None, 0x46, 0xC0, 0, 41,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {K::DigitalOutput, 8, std::vector<bool>(42, true), PlanError::None, 0x46, 0x80, 7, 42,
         {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {K::DigitalOutput, 1, {}, PlanError::None, 0x46, 0xC0, 0, 0, {0, 0, 0, 0, 0, 0}},
        {K::WireStickOutput, 57200, {true}, PlanError::OutOfRange, 0, 0, 0, 0, {}},
        {K::DigitalOutput, 65536, {true}, PlanError::OutOfRange, 0, 0, 0, 0, {}},
        {K::DigitalOutput, 0, {true}, PlanError::ZeroIndex, 0, 0, 0, 0, {}},
        {K::DigitalOutput, 1, std::vector<bool>(65536, false), PlanError::OutOfRange, 0, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // std::vector<bool> has no contiguous bool storage, so the values are copied into bytes
        // that are passed as a bool span.
        std::vector<std::uint8_t> raw(c.values.begin(), c.values.end());
        const bool* vals = reinterpret_cast<const bool*>(raw.data());
        const WritePlan p = plan_write_bits(c.kind, c.index, {vals, raw.size()});
        CHECK(p.error == c.err);
        if (p.error != PlanError::None || c.err != PlanError::None) continue;
        const Frame f{encode(p.message)};
        CHECK_EQ(f.msg_typ(), c.msg_typ);
        CHECK_EQ(f.service(), 0x07);
        CHECK_EQ(f.segment(), c.segment);
        CHECK_EQ(f.offset(), c.offset);
        CHECK_EQ(f.count(), c.count);
        CHECK_EQ(f.data(), c.data);
        // Only the 0x80 form carries a payload length, equal to the data size. Inline frames
        // report 0.
        CHECK_EQ(f.payload_length(), c.msg_typ == 0x80 ? c.data.size() : 0u);
        CHECK_EQ(f.b[9], 1);
    }
}

TEST(word_writes) {
    struct Case {
        K kind;
        std::uint64_t index;
        std::vector<std::int16_t> values;
        PlanError err;
        std::uint8_t segment, msg_typ;
        std::uint16_t offset;
        Bytes data;
    };
    // Three words fill the six inline bytes. Four need 8 bytes and move to type 0x80. AnalogOutput
    // 64537 needs offset 1000 + 64536 = 65536. 32768 words are 65536 bytes.
    const Case cases[] = {
        {K::GroupOutput, 1, {1, 2, 3}, PlanError::None, 0x0A, 0xC0, 0, {1, 0, 2, 0, 3, 0}},
        {K::GroupOutput, 1, {1, 2, 3, 4}, PlanError::None, 0x0A, 0x80, 0, {1, 0, 2, 0, 3, 0, 4, 0}},
        {K::Register, 2, {-1}, PlanError::None, 0x08, 0xC0, 1, {0xFF, 0xFF, 0, 0, 0, 0}},
        {K::Register, 1, {-32768, 32767}, PlanError::None, 0x08, 0xC0, 0, {0x00, 0x80, 0xFF, 0x7F, 0, 0}},
        {K::AnalogInput, 5, {7}, PlanError::None, 0x0C, 0xC0, 1005, {7, 0, 0, 0, 0, 0}},
        {K::AnalogOutput, 5, {7}, PlanError::None, 0x0A, 0xC0, 1004, {7, 0, 0, 0, 0, 0}},
        {K::Register, 0, {1}, PlanError::ZeroIndex, 0, 0, 0, {}},
        {K::AnalogOutput, 64537, {1}, PlanError::OutOfRange, 0, 0, 0, {}},
        {K::Register, 1, std::vector<std::int16_t>(32768, 0), PlanError::OutOfRange, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const WritePlan p = plan_write_words(c.kind, c.index, c.values);
        CHECK(p.error == c.err);
        if (p.error != PlanError::None || c.err != PlanError::None) continue;
        const Frame f{encode(p.message)};
        CHECK_EQ(f.msg_typ(), c.msg_typ);
        CHECK_EQ(f.segment(), c.segment);
        CHECK_EQ(f.offset(), c.offset);
        CHECK_EQ(f.count(), c.values.size());
        CHECK_EQ(f.data(), c.data);
    }
}

TEST(text_writes) {
    // The strings are joined with 0x0D and the count is 2 + 1 + 2 = 5. The sixth inline byte is
    // zero padding.
    const std::vector<std::string> two{"AB", "CD"};
    WritePlan p = plan_write_text(K::Command, 0, two);
    CHECK(p.error == PlanError::None);
    Frame f{encode(p.message)};
    CHECK_EQ(f.segment(), 0x38);
    CHECK_EQ(f.count(), 5);
    CHECK_EQ(f.data(), (Bytes{'A', 'B', 0x0D, 'C', 'D', 0}));
    p = plan_write_text(K::Command, 4, std::vector<std::string>{"CLRALM"});
    f = Frame{encode(p.message)};
    CHECK_EQ(f.offset(), 4);
    const std::vector<std::string> big{std::string(65535, 'x')};
    CHECK(plan_write_text(K::Command, 0, big).error == PlanError::None);
    // 65000 + 1 separator + 535 = 65536 characters, one more than fits.
    const std::vector<std::string> too_big{std::string(65000, 'x'), std::string(535, 'y')};
    CHECK(plan_write_text(K::Command, 0, too_big).error == PlanError::OutOfRange);
}

TEST(pack_bits_uses_the_bit_position_in_its_byte) {
    const bool v[] = {true, true};
    // The first value takes the bit at position mod 8, so 7 and 15 both give 0x80, and the second
    // value carries into the next byte.
    CHECK_EQ(pack_bits(7, v), (Bytes{0x80, 0x01}));
    CHECK_EQ(pack_bits(15, v), (Bytes{0x80, 0x01}));
    CHECK_EQ(pack_bits(0, v), (Bytes{0x03}));
    // An empty span still produces one zero byte.
    CHECK_EQ(pack_bits(3, {}), (Bytes{0x00}));
}

TEST_MAIN()
