// Stream Motion datagrams: byte tables for every packet we send, decoding of
// every packet the controller sends, the decoder's warnings and the text forms.
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "stmo/proto/packets.hpp"

using namespace tarvik::stmo::proto;

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a buffer of kSendBufferLen and keeps only the bytes written. An empty result means
// encode_into refused, so comparing with an expected table also catches a refusal.
Bytes encode(const TxPacket& p, uint32_t version) {
    uint8_t buf[kSendBufferLen];
    auto n = encode_into(p, version, buf, sizeof buf);
    return n ? Bytes(buf, buf + *n) : Bytes{};
}

// Appends v most significant byte first, the order every field in these datagrams uses.
void be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void be16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Appends the float's bit pattern in the same byte order.
void bef(Bytes& b, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    be32(b, u);
}
// Reads a big-endian word. rd64 joins two of them, high word first, and rdf and rdd reinterpret
// those bits as single and double.
uint32_t rd32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint64_t rd64(const Bytes& b, size_t at) { return uint64_t(rd32(b, at)) << 32 | rd32(b, at + 4); }
float rdf(const Bytes& b, size_t at) {
    uint32_t u = rd32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
double rdd(const Bytes& b, size_t at) {
    uint64_t u = rd64(b, at);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// Fields get distinct values, with the I/O words running 0x1122 to 0x99AA, so a field written at
// the wrong offset or width shows as a wrong byte in the layout checks.
MotionCommandPacket sample_command(bool joint_format) {
    MotionCommandPacket p;
    p.seq = 0x01020304;
    p.last_command = true;
    p.read_io_type = 2;
    p.read_io_index = 0x1122;
    p.read_io_mask = 0x3344;
    p.joint_format = joint_format;
    p.write_io_type = 9;
    p.write_io_index = 0x5566;
    p.write_io_mask = 0x7788;
    p.write_io_value = 0x99AA;
    for (int i = 0; i < 9; ++i) p.joints[i] = 0.1 * (i + 1);
    return p;
}

// Builds a type 0, version 3 status: 12 header bytes (type, version, seq), then status,
// read_io_type 8, index 7, mask, value and timestamp in 12 bytes, then 27 floats 0.5, 1.5 ...
// 26.5, for 132 bytes in all. total pads with 0xEE or truncates, to make long and short packets.
Bytes status_bytes(uint32_t seq, uint8_t status, size_t total = 132) {
    Bytes b;
    be32(b, 0);
    be32(b, 3);
    be32(b, seq);
    b.push_back(status);
    b.push_back(8);
    be16(b, 7);
    be16(b, 0xFF00);
    be16(b, 0x00F0);
    be32(b, 123456);
    for (int i = 0; i < 27; ++i) bef(b, float(i) + 0.5f);
    b.resize(total, 0xEE);
    return b;
}

}  // namespace

TEST(header_only_packets) {
    // The first word is the packet type and the second is the version as given: Start is type 0,
    // Stop 2, threshold request 3 (with axis and type words after), command-position request 4 and
    // version request 6.
    struct Case {
        TxPacket packet;
        uint32_t version;
        Bytes bytes;
    } cases[] = {
        {Start{}, 3, {0, 0, 0, 0, 0, 0, 0, 3}},
        {VersionRequest{}, 3, {0, 0, 0, 6, 0, 0, 0, 3}},
        {Stop{}, 0, {0, 0, 0, 2, 0, 0, 0, 0}},
        {Stop{}, 2, {0, 0, 0, 2, 0, 0, 0, 2}},
        {CommandPositionRequest{}, 3, {0, 0, 0, 4, 0, 0, 0, 3}},
        {ThresholdTableRequest{7, 2}, 3, {0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 2}},
    };
    for (const auto& c : cases) CHECK(encode(c.packet, c.version) == c.bytes);
}

TEST(joint_command_takes_the_double_form_from_version_two) {
    // With joint_format set and version 2 or 3, the command is type 5 and 104 bytes: a 12-byte
    // header, 20 bytes of flags and I/O fields, then nine big-endian doubles from offset 32.
    for (uint32_t version : {2u, 3u}) {
        Bytes b = encode(sample_command(true), version);
        CHECK_EQ(b.size(), 104u);
        CHECK_EQ(rd32(b, 0), 5u);
        CHECK_EQ(rd32(b, 4), version);
        CHECK_EQ(rd32(b, 8), 0x01020304u);
        Bytes mid(b.begin() + 12, b.begin() + 32);
        // In byte order: last_command 1, read_io_type 2, read index and mask, joint_format 1,
        // write_io_type 9, write index, mask and value, then three reserved 16-bit words 0xFFFF,
        // 0x3333, 0x3333.
        CHECK(mid == (Bytes{1, 2, 0x11, 0x22, 0x33, 0x44, 1, 9, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                            0xFF, 0xFF, 0x33, 0x33, 0x33, 0x33}));
        for (int i = 0; i < 9; ++i) CHECK_EQ(rdd(b, 32 + 8 * i), 0.1 * (i + 1));
    }
}

TEST(joint_command_before_version_two_and_pose_command_take_the_single_form) {
    struct Case {
        bool joint_format;
        uint32_t version;
    } cases[] = {{true, 0}, {true, 1}, {false, 0}, {false, 3}};
    // Pose commands at any version, and joint commands before version 2, use type 1 and 64 bytes.
    // The fields match the double form up to offset 26, then one reserved 0xFFFF word at 26 and
    // nine floats from offset 28.
    for (const auto& c : cases) {
        Bytes b = encode(sample_command(c.joint_format), c.version);
        CHECK_EQ(b.size(), 64u);
        CHECK_EQ(rd32(b, 0), 1u);
        CHECK_EQ(rd32(b, 4), c.version);
        CHECK_EQ(b[18], c.joint_format ? 1 : 0);
        CHECK_EQ(b[26], 0xFF);
        CHECK_EQ(b[27], 0xFF);
        for (int i = 0; i < 9; ++i) CHECK_EQ(rdf(b, 28 + 4 * i), float(0.1 * (i + 1)));
    }
    MotionCommandPacket p = sample_command(true);
    // The double 0.1 goes on the wire as the float nearest to it.
    p.joints[0] = 0.1;
    CHECK_EQ(rd32(encode(p, 0), 28), 0x3DCCCCCDu);  // nearest single
}

TEST(encoding_refuses_a_short_buffer) {
    // The double-form command needs exactly 104 bytes and a header-only packet needs 8; one byte
    // less is refused with no count.
    uint8_t buf[104];
    CHECK(!encode_into(sample_command(true), 3, buf, 103));
    CHECK(encode_into(sample_command(true), 3, buf, 104) == 104u);
    CHECK(!encode_into(Start{}, 3, buf, 7));
}

TEST(commands_round_trip_through_their_decoder) {
    // Each pair is joint_format and version, covering the double form, the single joint form and
    // the single pose form.
    for (auto [jf, version] : {std::pair{true, 3u}, std::pair{true, 0u}, std::pair{false, 3u}}) {
        Bytes b = encode(sample_command(jf), version);
        auto back = decode_command(b.data(), b.size());
        CHECK(back.has_value());
        CHECK_EQ(back->seq, 0x01020304u);
        CHECK_EQ(back->joint_format, jf);
        CHECK_EQ(back->write_io_value, 0x99AA);
        // Joints come back exact only in the double form (joint_format with version above 1); the
        // single form gives the value rounded through float.
        CHECK_EQ(back->joints[8], version > 1 && jf ? 0.9 : double(float(0.9)));
    }
    // A type 5 header without its body is refused rather than read past its end.
    Bytes junk = {0, 0, 0, 5, 0, 0, 0, 3};
    CHECK(!decode_command(junk.data(), junk.size()));
}

TEST(status_packet_decodes_field_by_field) {
    Bytes b = status_bytes(42, 0x47);
    Decoded d = decode(b.data(), b.size());
    CHECK(d.issue == DecodeIssue::None);
    // std::get throws if the decoder produced another alternative, so this also checks the packet
    // kind.
    const auto& s = std::get<RobotStatusPacket>(*d.packet);
    CHECK_EQ(s.seq, 42u);
    CHECK_EQ(s.status, 0x47);
    CHECK_EQ(s.read_io_type, 8);
    CHECK_EQ(s.read_io_index, 7);
    CHECK_EQ(s.read_io_mask, 0xFF00);
    CHECK_EQ(s.read_io_value, 0x00F0);
    CHECK_EQ(s.time_stamp, 123456u);
    // Floats follow the timestamp in order: pose takes the first nine (0.5..8.5), joints the next
    // nine from 9.5, and motor_current the last nine, ending at 26.5.
    CHECK_EQ(s.pose[0], 0.5f);
    CHECK_EQ(s.pose[8], 8.5f);
    CHECK_EQ(s.joints[0], 9.5f);
    CHECK_EQ(s.motor_current[8], 26.5f);
}

TEST(command_position_and_threshold_responses_decode) {
    // Type 4 response: header, timestamp, 9 position floats and 9 joint floats, 84 bytes in all.
    // joints[8] is the eighteenth float, -17.
    Bytes c;
    be32(c, 4);
    be32(c, 3);
    be32(c, 777);
    for (int i = 0; i < 18; ++i) bef(c, float(-i));
    Decoded d = decode(c.data(), c.size());
    const auto& p = std::get<CommandPositionResponsePacket>(*d.packet);
    CHECK_EQ(p.timestamp, 777u);
    CHECK_EQ(p.position[1], -1.0f);
    CHECK_EQ(p.joints[8], -17.0f);

    // Type 3 response: header, axis, type, vmax and a reserved word, then 20 no_payload and 20
    // max_payload floats, 184 bytes in all.
    Bytes t;
    be32(t, 3);
    be32(t, 3);
    be32(t, 4);
    be32(t, 2);
    be32(t, 1500);
    be32(t, 0xDEADBEEF);
    for (int i = 0; i < 40; ++i) bef(t, float(i));
    d = decode(t.data(), t.size());
    const auto& r = std::get<ThresholdTableResponsePacket>(*d.packet);
    CHECK(r.axis == 4 && r.type == 2 && r.vmax == 1500 && r.reserved == 0xDEADBEEF);
    CHECK(r.no_payload[19] == 19.0f && r.max_payload[0] == 20.0f && r.max_payload[19] == 39.0f);

    // Longer than their fields: used, with the warning naming the record;
    // one byte short of their fields: dropped as unknown.
    struct Case {
        Bytes bytes;
        const char* warning;
    };
    Bytes c_long = c, t_long = t;
    c_long.resize(c.size() + 4, 0xEE);
    t_long.resize(t.size() + 4, 0xEE);
    // Warning lengths leave out the 8-byte type and version header. The 84-byte position packet
    // padded to 88 reads as 76 decoded against 80, and the 184-byte threshold packet padded to 188
    // reads as 176 against 180.
    for (const Case& k : {Case{c_long, "Warning: CommandPositionResponsePacket decoded length 76 does not match data length 80"},
                          Case{t_long, "Warning: ThresholdTableResponsePacket decoded length 176 does not match data length 180"}}) {
        d = decode(k.bytes.data(), k.bytes.size());
        CHECK(d.issue == DecodeIssue::LongerThanBody && d.packet);
        auto w = describe_issue(d, k.bytes.data(), k.bytes.size());
        CHECK_EQ(w.size(), 1u);
        CHECK_EQ(w[0].text, std::string(k.warning));
        // Length warnings go under the proto target, while the empty-datagram warning below goes
        // under driver.
        CHECK_EQ(std::string(w[0].target), std::string("tarvik::stmo::proto"));
    }
    for (const Bytes* full : {&c, &t}) {
        Bytes cut(full->begin(), full->end() - 1);
        d = decode(cut.data(), cut.size());
        CHECK(d.issue == DecodeIssue::Unknown && !d.packet);
        auto w = describe_issue(d, cut.data(), cut.size());
        // The dump gives the byte count in parentheses, then each byte as two upper-case hex
        // digits.
        CHECK(w[0].text.rfind("Received unknown packet: (" + std::to_string(cut.size()) + ") [00, 00, 00, 0", 0) == 0);
    }
}

TEST(decoder_outcomes_and_warnings) {
    // Inputs: five bytes is shorter than the header; types 7 and 9 have no record; types 1 and 2
    // are types this side sends; there is a 20-byte type 6 version response, and a status padded
    // to 140 and another cut to 100.
    Bytes five = {0, 0, 0, 0, 1};
    Bytes type7 = {0, 0, 0, 7, 0, 0, 0, 3};
    Bytes type9 = {0, 0, 0, 9, 0xAB, 0xCD, 0x0E, 0xF0};
    Bytes type1 = {0, 0, 0, 1, 0, 0, 0, 3};
    Bytes type2(64, 0);
    type2[3] = 2;
    Bytes version20(20, 0xAB);
    version20[0] = version20[1] = version20[2] = 0;
    version20[3] = 6;
    version20[4] = version20[5] = version20[6] = 0;
    version20[7] = 2;
    Bytes long_status = status_bytes(1, 1, 140);
    Bytes short_status = status_bytes(1, 1, 100);

    Decoded d = decode(nullptr, 0);
    CHECK(d.issue == DecodeIssue::Empty && !d.packet);
    auto w = describe_issue(d, nullptr, 0);
    CHECK(w.size() == 1 && w[0].text == "Received empty packet" && std::string(w[0].target) == "tarvik::stmo::driver");

    d = decode(five.data(), five.size());
    CHECK(d.issue == DecodeIssue::TooShort && !d.packet);
    w = describe_issue(d, five.data(), five.size());
    // A datagram shorter than the 8-byte header gets two warnings: the too-short note and the
    // dump.
    CHECK_EQ(w.size(), 2u);
    CHECK_EQ(w[0].text, std::string("Received packet too short: 5 bytes"));
    CHECK_EQ(std::string(w[0].target), std::string("tarvik::stmo::proto"));
    CHECK_EQ(w[1].text, std::string("Received unknown packet: (5) [00, 00, 00, 00, 01]"));

    // A sent-side type, an unknown type or a status under 132 bytes all decode to Unknown with no
    // packet.
    for (const Bytes* b : {&type7, &type1, &type2, &short_status}) {
        d = decode(b->data(), b->size());
        CHECK(d.issue == DecodeIssue::Unknown && !d.packet);
    }
    d = decode(type7.data(), type7.size());
    w = describe_issue(d, type7.data(), type7.size());
    CHECK_EQ(w[0].text, std::string("Received unknown packet: (8) [00, 00, 00, 07, 00, 00, 00, 03]"));
    d = decode(type9.data(), type9.size());
    w = describe_issue(d, type9.data(), type9.size());
    CHECK_EQ(w[0].text, std::string("Received unknown packet: (8) [00, 00, 00, 09, AB, CD, 0E, F0]"));
    d = decode(short_status.data(), short_status.size());
    w = describe_issue(d, short_status.data(), short_status.size());
    CHECK(w[0].text.rfind("Received unknown packet: (100) [00, 00, 00, 00, 00, 00, 00, 03, ", 0) == 0);

    d = decode(version20.data(), version20.size());
    // A version response longer than its 8 bytes is taken without a LongerThanBody issue, unlike
    // the other replies.
    CHECK(d.issue == DecodeIssue::None);
    CHECK_EQ(std::get<VersionResponse>(*d.packet).version, 2u);

    d = decode(long_status.data(), long_status.size());
    CHECK(d.issue == DecodeIssue::LongerThanBody && d.packet);
    w = describe_issue(d, long_status.data(), long_status.size());
    // 140 bytes against the 132 a status needs, both counted after the 8-byte header: 124 and 132.
    CHECK_EQ(w[0].text, std::string("Warning: RobotStatusPacket decoded length 124 does not match data length 132"));
}

TEST(text_forms) {
    // 0x47 reads as the three flags set and packet rate 4. The 0x11 status further down reads as
    // ready only, with rate 1.
    CHECK_EQ(StatusBitfield::from_byte(0x47).text(),
             std::string("StatusBitfield(ready_for_commands: true, command_received: true, sysrdy: true, "
                         "in_motion: false, packet_rate: 4)"));
    PoseData pose;
    for (int i = 0; i < 6; ++i) pose[i] = float(i + 1);
    // PoseData prints six Cartesian values and three extra axes, with whole floats shown without
    // the .0 that the command's joints get.
    CHECK_EQ(pose.text(), std::string("PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }"));
    MotionCommandPacket m = MotionCommandPacket::from_joints({1, 2, 3, 4, 5, 6, 0, 0, 0});
    m.read_io_type = 1;
    // from_joints gives a joint-format command, which prints under the double form's name.
    // read_io_type 1 shows as DI and 0 as None.
    CHECK_EQ(m.text(), std::string("MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: DI, "
                                   "read_io_index: 0, read_io_mask: 0, joint_format: true, write_io_type: None, "
                                   "write_io_index: 0, write_io_mask: 0, write_io_value: 0, joints: [1.0, 2.0, 3.0, "
                                   "4.0, 5.0, 6.0, 0.0, 0.0, 0.0] }"));
    MotionCommandPacket fp = MotionCommandPacket::from_pose(pose);
    // from_pose clears joint_format and fills the three reserved words seen in the double layout.
    CHECK(!fp.joint_format && fp.joints[5] == 6.0 && fp.reserved == (std::array<uint16_t, 3>{0xFFFF, 0x3333, 0x3333}));
    Bytes b = status_bytes(9, 0x11);
    Decoded d = decode(b.data(), b.size());
    std::string s = std::get<RobotStatusPacket>(*d.packet).text();
    // The status text is named RobotStatePacket and writes its I/O words in decimal: mask 0xFF00
    // as 65280, value 0xF0 as 240.
    CHECK(s.rfind("RobotStatePacket ( seq: 9, status: StatusBitfield(ready_for_commands: true, command_received: "
                  "false, sysrdy: false, in_motion: false, packet_rate: 1), read_io_type: 8, read_io_index: 7, "
                  "read_io_mask: 65280, read_io_value: 240, time_stamp: 123456, pose: PoseData { x: 0.5, ",
                  0) == 0);
    CHECK(s.find(", joints: [9.5, 10.5, ") != std::string::npos);
    CHECK(s.substr(s.size() - 9) == ", 26.5] )");
    // io_type_name gives an empty view for codes it has no name for, both inside the named range
    // (3) and beyond it (200).
    CHECK_EQ(io_type_name(27), std::string_view("WSO"));
    CHECK_EQ(io_type_name(0), std::string_view("None"));
    CHECK_EQ(io_type_name(3), std::string_view(""));
    CHECK_EQ(io_type_name(200), std::string_view(""));
}


// Random datagrams: the decoder never reads out of bounds and agrees with
// its own length rules; encoded commands always decode back.
TEST(random_datagrams_and_round_trips) {
    // A fixed-seed linear congruential generator gives the same datagrams on every run; the shift
    // drops its weak low bits.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int i = 0; i < 20000; ++i) {
        // Lengths 0..259 cover empty input, cut headers and every body size. About half of those
        // with 4 bytes or more get a type word 0..7, so known types are reached often.
        size_t n = next() % 260;
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = uint8_t(next());
        if (n >= 4 && next() % 2) {
            d[0] = d[1] = d[2] = 0;
            d[3] = uint8_t(next() % 8);
        }
        Decoded r = decode(d.data(), d.size());
        if (r.packet) {
            uint32_t t = d[3];
            // Minimum lengths are status 132, position response 84, threshold response 184,
            // otherwise 8. A decoded packet must be at least that long, and it is flagged
            // LongerThanBody exactly when longer, except for type 6.
            size_t need = t == 0 ? 132 : t == 4 ? 84 : t == 3 ? 184 : 8;
            CHECK(n >= need);
            CHECK((r.issue == DecodeIssue::LongerThanBody) == (t != 6 && n > need));
        } else {
            CHECK(r.issue != DecodeIssue::None);
        }
        // Builds the warnings for every outcome too, running the hex dump over arbitrary lengths.
        describe_issue(r, d.data(), d.size());
    }
    for (int i = 0; i < 2000; ++i) {
        MotionCommandPacket p;
        p.seq = next();
        p.last_command = next() % 2;
        p.joint_format = next() % 2;
        p.read_io_index = uint16_t(next());
        p.write_io_value = uint16_t(next());
        // Dividing a random 32-bit integer by 7 gives values with fractions that a float mostly
        // cannot hold exactly, so the double and single forms differ.
        for (auto& j : p.joints) j = double(int32_t(next())) / 7.0;
        uint32_t version = next() % 4;
        Bytes b = encode(p, version);
        auto back = decode_command(b.data(), b.size());
        CHECK(back.has_value());
        CHECK(back->seq == p.seq && back->joint_format == p.joint_format && back->write_io_value == p.write_io_value);
        for (size_t k = 0; k < 9; ++k)
            CHECK_EQ(back->joints[k], uses_double_form(p, version) ? p.joints[k] : double(float(p.joints[k])));
    }
}

TEST_MAIN()
