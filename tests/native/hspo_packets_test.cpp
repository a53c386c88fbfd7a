// HSPO packet codec: datagrams are built here byte by byte from the wire
// layouts, independently of the codec's own field tables.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "hspo/proto/packets.hpp"

using namespace tarvik::hspo::proto;

namespace {

struct Bytes {
    std::vector<uint8_t> b;
    // Appends the high byte first, so the wire is big-endian: 0xFFFE becomes FF FE.
    Bytes& u16(uint16_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u32(uint32_t v) {
        // Shifts by 24, 16, 8 and 0, most significant byte first, so 0x01020304 is written as 01
        // 02 03 04.
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
        return *this;
    }
    // Writes the float's IEEE-754 bit pattern unchanged, so negative zero and NaN payloads reach
    // the decoder exactly as given.
    Bytes& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    // Makes the 14-byte common header: version, index and clock as four bytes each, then the
    // two-byte type at offsets 12 and 13, where later tests patch the type in place.
    Bytes& header(uint32_t version, uint32_t index, uint32_t clock, uint16_t type) {
        return u32(version).u32(index).u32(clock).u16(type);
    }
    // Grows the buffer with the fill byte or truncates it when n is smaller; the nonzero default
    // keeps padding distinguishable from zeroed fields.
    Bytes& pad_to(std::size_t n, uint8_t fill = 0xAB) {
        b.resize(n, fill);
        return *this;
    }
};

// 14 header bytes, 2 for the motion group, six floats and two 32-bit words give 48 bytes; the
// clock and status are all ones to catch any sign handling.
Bytes tcp_datagram() {
    Bytes d;
    d.header(7, 0x01020304, 0xFFFFFFFF, 1).u16(0xFFFE);
    d.f32(1.5f).f32(-2.25f).f32(300.125f).f32(90.0f).f32(-0.0f).f32(1e-6f);
    d.u32(0xFFFFFFFF).u32(0x80000001);
    return d;
}

// 14 + 2 + 9 × 4 + 8 = 60 bytes, and the joints alternate sign: 0.125, -0.25, 0.375, … with joint
// 7 at 0.875 and joint 8 at -1.0.
Bytes joint_datagram() {
    Bytes d;
    d.header(3, 42, 123456789, 4).u16(2);
    for (int i = 0; i < 9; ++i) d.f32(0.125f * float(i + 1) * (i % 2 ? -1.0f : 1.0f));
    d.u32(5).u32(6);
    return d;
}

// The variables layout has no motion group: 14 header bytes plus ten floats, 0.5, 10.5, … 90.5,
// make 54 bytes.
Bytes var_datagram() {
    Bytes d;
    d.header(1, 2, 3, 16);
    for (int i = 0; i < 10; ++i) d.f32(float(i) * 10.0f + 0.5f);
    return d;
}

// Passing a length below the buffer size simulates a truncated datagram while all the bytes remain
// readable.
std::optional<HspoPacket> decode(const Bytes& d, std::size_t n) { return decode_hspo_packet(d.b.data(), n); }
std::optional<HspoPacket> decode(const Bytes& d) { return decode(d, d.b.size()); }

// Compares bit patterns, because == treats -0.0 as equal to 0.0 and never matches NaN.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

TEST(tcp_packet_decodes_field_by_field) {
    auto d = tcp_datagram();
    // Confirms the builder's arithmetic before relying on the layout.
    CHECK_EQ(d.b.size(), std::size_t{48});
    auto got = decode(d);
    CHECK(got && std::holds_alternative<TcpCartesianPositionPacket>(*got));
    // Stops here so that std::get is never reached on an empty result after the check above has
    // failed.
    if (!got) return;
    auto p = std::get<TcpCartesianPositionPacket>(*got);
    CHECK_EQ(p.version, 7u);
    CHECK_EQ(p.index, 0x01020304u);
    CHECK_EQ(p.clock, 4294967295u);
    CHECK_EQ(p.packet_type, 1);
    CHECK_EQ(p.motion_group, 0xFFFE);
    CHECK(same_bits(p.x, 1.5f));
    CHECK(same_bits(p.y, -2.25f));
    CHECK(same_bits(p.z, 300.125f));
    CHECK(same_bits(p.yaw, 90.0f));
    // Only the sign bit distinguishes -0.0 from 0.0, so this shows the decoder copies bits rather
    // than converting values.
    CHECK(same_bits(p.pitch, -0.0f));
    CHECK(same_bits(p.roll, 1e-6f));
    CHECK_EQ(p.status, 4294967295u);
    CHECK_EQ(p.io, 0x80000001u);
}

TEST(joint_packet_decodes_field_by_field) {
    auto got = decode(joint_datagram());
    CHECK(got && std::holds_alternative<JointAnglesPacket>(*got));
    if (!got) return;
    auto p = std::get<JointAnglesPacket>(*got);
    CHECK_EQ(p.version, 3u);
    CHECK_EQ(p.index, 42u);
    CHECK_EQ(p.clock, 123456789u);
    CHECK_EQ(p.packet_type, 4);
    CHECK_EQ(p.motion_group, 2);
    for (int i = 0; i < 9; ++i) CHECK(same_bits(p.joints[i], 0.125f * float(i + 1) * (i % 2 ? -1.0f : 1.0f)));
    CHECK_EQ(p.status, 5u);
    CHECK_EQ(p.io, 6u);
}

TEST(variables_packet_decodes_field_by_field) {
    auto got = decode(var_datagram());
    CHECK(got && std::holds_alternative<VariablesPacket>(*got));
    if (!got) return;
    auto p = std::get<VariablesPacket>(*got);
    CHECK_EQ(p.version, 1u);
    CHECK_EQ(p.index, 2u);
    CHECK_EQ(p.clock, 3u);
    CHECK_EQ(p.packet_type, 16);
    for (int i = 0; i < 10; ++i) CHECK(same_bits(p.data[i], float(i) * 10.0f + 0.5f));
}

TEST(float_bit_patterns_pass_unchanged) {
    // Patterns whose bits could change if a value passed through float arithmetic or conversion;
    // they must come back bit for bit.
    const uint32_t patterns[] = {0x7FC00001u, 0xFFC00000u, 0x7F800000u, 0xFF800000u, 0x00000001u, 0x80000000u};
    Bytes d;
    d.header(0, 0, 0, 16);
    // Ten words fill exactly the 54-byte variables layout, cycling the six patterns so slots 6 to
    // 9 repeat the first four.
    for (int i = 0; i < 10; ++i) d.u32(patterns[i % 6]);
    auto got = decode(d);
    CHECK(got.has_value());
    if (!got) return;
    auto p = std::get<VariablesPacket>(*got);
    for (int i = 0; i < 10; ++i) CHECK_EQ(std::bit_cast<uint32_t>(p.data[i]), patterns[i % 6]);
}

TEST(malformed_datagrams_are_rejected) {
    struct Case {
        const char* what;
        std::size_t length;
        uint16_t type;
    };
    // The lengths sit one byte below each layout (48, 60, 54) or below the header, and type 256 is
    // type 1 read with the wrong byte order, so it shows the type is read big-endian.
    const Case cases[] = {
        {"empty", 0, 1},
        {"13 bytes", 13, 1},
        {"header only, tcp", 14, 1},
        {"tcp one byte short", 47, 1},
        {"joint one byte short", 59, 4},
        {"variables one byte short", 53, 16},
        {"type 0", 100, 0},
        {"type 2", 100, 2},
        {"type 3", 100, 3},
        {"type 5", 100, 5},
        {"type 15", 100, 15},
        {"type 17", 100, 17},
        {"type 256 (little-endian 1)", 100, 256},
        {"type 65535", 100, 65535},
    };
    for (const auto& c : cases) {
        Bytes d;
        // Every case has 100 readable bytes, so only the length passed to the decoder or the type
        // can cause the rejection.
        d.header(1, 2, 3, c.type).pad_to(100);
        bool rejected = !decode(d, c.length).has_value();
        // Names the accepted case, since CHECK alone cannot tell which row failed.
        if (!rejected) std::fprintf(stderr, "  accepted: %s\n", c.what);
        CHECK(rejected);
    }
    // A null buffer of zero length must be rejected without being read.
    CHECK(!decode_hspo_packet(nullptr, 0).has_value());
}

TEST(layouts_decode_from_the_front_of_longer_datagrams) {
    // 60 bytes laid out as a joint packet, read with each of the three types.
    auto base = joint_datagram();
    // Copies the 60-byte joint datagram and overwrites only the big-endian type at offsets 12 and
    // 13.
    auto with_type = [&](uint16_t t) {
        Bytes d = base;
        d.b[12] = uint8_t(t >> 8);
        d.b[13] = uint8_t(t);
        return d;
    };
    // 60 bytes exceed the 48 the TCP layout needs, so the decoder must accept the datagram and
    // read only its front.
    auto as_tcp = decode(with_type(1));
    CHECK(as_tcp && std::holds_alternative<TcpCartesianPositionPacket>(*as_tcp));
    if (as_tcp) {
        auto p = std::get<TcpCartesianPositionPacket>(*as_tcp);
        CHECK_EQ(p.motion_group, 2);
        // Both layouts put their first float right after the motion group, at offset 16.
        CHECK(same_bits(p.x, 0.125f));
        // status and io come from bytes 40..47: joints 7 and 8 of the joint layout
        CHECK_EQ(p.status, std::bit_cast<uint32_t>(0.875f));
        CHECK_EQ(p.io, std::bit_cast<uint32_t>(-1.0f));
    }
    auto as_var = decode(with_type(16));
    CHECK(as_var && std::holds_alternative<VariablesPacket>(*as_var));
    if (as_var) {
        auto p = std::get<VariablesPacket>(*as_var);
        // bytes 14 and 15 (the motion group 0x0002) begin the first value
        uint32_t first = (uint32_t{0x0002} << 16) | (std::bit_cast<uint32_t>(0.125f) >> 16);
        CHECK_EQ(std::bit_cast<uint32_t>(p.data[0]), first);
    }
    // trailing bytes after the layout are ignored
    Bytes long_joint = base;
    // Status and io still sit at offsets 52 to 59, ahead of the 0xFF filler.
    long_joint.pad_to(100, 0xFF);
    auto j = decode(long_joint);
    CHECK(j && std::holds_alternative<JointAnglesPacket>(*j));
    if (j) {
        CHECK_EQ(std::get<JointAnglesPacket>(*j).io, 6u);
        CHECK_EQ(std::get<JointAnglesPacket>(*j).status, 5u);
    }
}

TEST(encoder_writes_the_hand_built_bytes) {
    // The decoder and encoder are checked against bytes built without the codec's field tables, so
    // a layout error shared by both cannot pass.
    for (const Bytes& d : {tcp_datagram(), joint_datagram(), var_datagram()}) {
        auto got = decode(d);
        CHECK(got.has_value());
        if (!got) continue;
        // Starts zeroed, so any byte the encoder skips shows up as a mismatch wherever the
        // hand-built byte is nonzero.
        std::vector<uint8_t> out(d.b.size(), 0);
        std::visit([&](const auto& rec) { encode_record(rec, out.data()); }, *got);
        CHECK(out == d.b);
    }
}

// The plain form never uses an exponent and drops ".0" from integral values; digits are the
// shortest that identify the float, so 0.1f prints "0.1" and 1e30f prints a 1 followed by 30 zeros
// rather than its exact binary value.
TEST(plain_float_form) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1"},
        {0.5f, "0.5"},
        {-0.0f, "-0"},
        {0.0f, "0"},
        {-2.25f, "-2.25"},
        {0.1f, "0.1"},
        {1e-6f, "0.000001"},
        {1e-7f, "0.0000001"},
        {123456.79f, "123456.79"},
        {1e16f, "10000000000000000"},
        {1e30f, "1000000000000000000000000000000"},
        {16777216.0f, "16777216"},
        {3.1415927f, "3.1415927"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        auto got = format_float_plain(c.v);
        if (got != c.text) std::fprintf(stderr, "  plain: got %s want %s\n", got.c_str(), c.text);
        CHECK_EQ(got, std::string(c.text));
    }
}

// The list form always keeps a fractional part ("1.0") and switches to an exponent without "+" or
// leading zeros below 1e-4 and from 1e16 up: 0.0001 stays plain, 0.00001 becomes "1e-5", 1e15
// stays plain and 1e16 becomes "1e16".
TEST(list_float_form) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {0.25f, "0.25"},
        {-0.25f, "-0.25"},
        {0.1f, "0.1"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-5"},
        {-0.000015f, "-1.5e-5"},
        {1.4e-45f, "1e-45"},
        {2e16f, "2e16"},
        {1e16f, "1e16"},
        {9999999.0f, "9999999.0"},
        {1e15f, "1000000000000000.0"},
        {3.4028235e38f, "3.4028235e38"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        auto got = format_float_list(c.v);
        if (got != c.text) std::fprintf(stderr, "  list: got %s want %s\n", got.c_str(), c.text);
        CHECK_EQ(got, std::string(c.text));
    }
}

TEST(packet_text_forms) {
    // Scalar floats in TCP text use the plain form, while the joint and variables arrays below use
    // the list form.
    TcpCartesianPositionPacket t;
    t.version = 1;
    t.index = 2;
    t.clock = 4294967295u;
    t.packet_type = 1;
    t.motion_group = 1;
    t.x = 1.0f;
    t.y = 0.5f;
    t.z = -0.0f;
    t.yaw = 90.0f;
    t.pitch = 1e-7f;
    t.roll = std::numeric_limits<float>::quiet_NaN();
    t.status = 4294967295u;
    t.io = 0;
    CHECK_EQ(to_text(t),
             std::string("TcpCartesianPositionPacket { version: 1, index: 2, clock: 4294967295, type: 1, "
                         "motion_group: 1, x: 1, y: 0.5, z: -0, yaw: 90, pitch: 0.0000001, roll: NaN, "
                         "status: 4294967295, io: 0 }"));

    JointAnglesPacket j;
    j.version = 3;
    j.index = 4;
    j.clock = 5;
    j.packet_type = 4;
    j.motion_group = 2;
    j.joints = {0.0f, 0.5f, -0.25f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    j.status = 6;
    j.io = 7;
    CHECK_EQ(to_text(j),
             std::string("JointAnglesPacket { version: 3, index: 4, clock: 5, type: 4, motion_group: 2, "
                         "joints: [0.0, 0.5, -0.25, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0], status: 6, io: 7 }"));

    // The expected text shows version, index and clock printing as 0 when left unset.
    VariablesPacket v;
    v.packet_type = 16;
    v.data = {1.0f, 0.00001f, 2e16f, -0.0f, 0, 0, 0, 0, 0, 0.1f};
    CHECK_EQ(to_text(v),
             std::string("VariablesPacket { version: 0, index: 0, clock: 0, type: 16, "
                         "data: [1.0, 1e-5, 2e16, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1] }"));
}

TEST(random_datagrams_decode_exactly_when_well_formed) {
    // Decoding accepts a datagram iff its type is known and it is long
    // enough, and what it decodes re-encodes to the datagram's first bytes.
    std::mt19937 rng(20261216);
    const uint16_t types[] = {1, 4, 16, 0, 2, 5, 17, 65535};
    for (int round = 0; round < 20000; ++round) {
        // Lengths from 0 to 79 cover the range below the header, the gaps between the three layout
        // sizes, and lengths beyond the longest one.
        std::size_t n = rng() % 80;
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = uint8_t(rng());
        // Three in four datagrams long enough to hold a type get one from a mix of known and
        // unknown types; random bytes alone would almost never form a known type.
        if (n >= 14 && rng() % 4 != 0) {
            uint16_t t = types[rng() % 8];
            d[12] = uint8_t(t >> 8);
            d[13] = uint8_t(t);
        }
        // Mirrors the rule independently: the type is read big-endian only when the header is
        // complete, and any unknown type needs SIZE_MAX bytes, so it is always expected to be
        // rejected.
        uint16_t t = n >= 14 ? uint16_t((d[12] << 8) | d[13]) : 0;
        std::size_t need = t == 1 ? 48 : t == 4 ? 60 : t == 16 ? 54 : SIZE_MAX;
        auto got = decode_hspo_packet(d.data(), n);
        CHECK_EQ(got.has_value(), n >= 14 && n >= need);
        if (!got) continue;
        // Only the layout's bytes are compared, since trailing bytes are ignored by the decoder; d
        // holds at least need bytes whenever decoding succeeded.
        std::vector<uint8_t> back(need);
        std::visit([&](const auto& rec) { encode_record(rec, back.data()); }, *got);
        CHECK(std::equal(back.begin(), back.end(), d.begin()));
    }
}

TEST(joints_in_each_format) {
    using tarvik::JointFormat;
    using tarvik::JointType;
    JointAnglesPacket p;
    p.joints = {0.1f, 0.5f, 0.25f, -1.0f, 2.0f, 3.0f, 0.7f, 0.8f, 0.9f};
    // Multiplies by 180 before dividing by the float pi, matching the rounding order the
    // conversion is expected to use.
    auto deg = [](float x) { return (x * 180.0f) / 3.1415927f; };
    // Three templates: six rotary axes, an empty one, and one with a linear first axis extended to
    // twelve entries.
    const tarvik::JointTemplate six(6, JointType::Rotary);
    const tarvik::JointTemplate none;
    tarvik::JointTemplate lin = six;
    lin[0] = JointType::Linear;
    lin.resize(12, JointType::Rotary);  // axes beyond the ninth are ignored

    // FanucRad: as received, whatever the template
    CHECK(joints_in(p, JointFormat::FanucRad, none) == p.joints);
    CHECK(joints_in(p, JointFormat::FanucRad, six) == p.joints);
    // AbsRad: J3 + J2 even with an empty template
    auto abs_rad = joints_in(p, JointFormat::AbsRad, none);
    CHECK(same_bits(abs_rad[2], 0.25f + 0.5f));
    CHECK(same_bits(abs_rad[0], 0.1f) && same_bits(abs_rad[3], -1.0f));
    // AbsDeg with SIX: coupled in radians, then the six rotary joints scaled
    auto abs_deg = joints_in(p, JointFormat::AbsDeg, six);
    CHECK(same_bits(abs_deg[2], deg(0.75f)));
    for (int i : {0, 1, 3, 4, 5}) CHECK(same_bits(abs_deg[i], deg(p.joints[i])));
    for (int i : {6, 7, 8}) CHECK(same_bits(abs_deg[i], p.joints[i]));
    // FanucDeg: no coupling; linear axes and axes past the ninth keep radians
    auto fanuc_deg = joints_in(p, JointFormat::FanucDeg, lin);
    CHECK(same_bits(fanuc_deg[0], 0.1f));
    CHECK(same_bits(fanuc_deg[2], deg(0.25f)));
    for (int i = 1; i < 9; ++i) CHECK(same_bits(fanuc_deg[i], deg(p.joints[i])));
    // multiply first, then divide: differs from scaling by one 180/pi constant
    CHECK(same_bits(deg(1.0f), (1.0f * 180.0f) / 3.1415927f));
}

TEST_MAIN()
