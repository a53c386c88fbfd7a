// SNPX frame codec: byte-exact encoding, decoding, value sets, refusals.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "hmi/proto/wire.hpp"

using namespace tarvik::hmi::proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A buffer of n zero bytes, used as the base for every expected frame.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Little-endian 16-bit store with no bounds check; put16(b, 0, 0x1234) gives b[0] = 0x34 and b[1]
// = 0x12.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
// Little-endian 32-bit store; 0x200 becomes the bytes 00 02 00 00 at at..at+3.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// A reply frame as a controller would send it.
Bytes reply_frame(std::uint8_t typ, std::uint8_t seq, const Bytes& payload = {}) {
    // Fields sit where the decoder reads them: packet type word at 0, sequence at 2 and again as a
    // byte at 30, payload length at 4, operation words at 8 and 16, message type at 31, and any
    // payload after byte 56.
    Bytes b = zeros(56);
    put16(b, 0, 3);
    put16(b, 2, seq);
    put16(b, 4, static_cast<std::uint16_t>(payload.size()));
    put32(b, 8, 0x200);
    put32(b, 16, 0x200);
    // Only the low byte of the sequence fits here.
    b[30] = seq;
    b[31] = typ;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace

TEST(init_frame_is_56_zero_bytes) {
    CHECK_EQ(encode(init_frame()), zeros(56));
}

TEST(setup_frame_bytes) {
    // Operation words 0x100 at offsets 8 and 16 show up as the set bytes 9 and 17.
    Bytes want = zeros(56);
    want[0] = 8;
    want[2] = 1;
    want[9] = 1;   // 0x100 little-endian
    want[17] = 1;
    want[30] = 1;
    want[31] = 0xC0;
    want[36] = 0x10;
    want[37] = 0x0E;
    want[40] = 1;
    want[41] = 1;
    want[42] = 0x4F;
    want[43] = 0x01;
    CHECK_EQ(encode(setup_frame()), want);
}

// Text fitting in the six inline bytes 48..53 gives a 56-byte frame of type 0xC0. Longer text
// gives type 0x80 with the text as payload after byte 56. Parts are joined with 0x0D, so "AB","CD"
// counts 5 bytes and is padded with a zero. "ABCDEFG" at 7 bytes overflows the inline field,
// giving 56 + 7 = 63.
TEST(text_write_short_and_long_forms) {
    struct Case {
        std::vector<std::string> parts;
        std::size_t frame_len;
        std::uint8_t msg_typ;
        std::uint16_t count;
        Bytes data;  // inline bytes (48..53) or payload (56..)
    };
    const Case cases[] = {
        {{"CLRASG"}, 56, 0xC0, 6, {'C', 'L', 'R', 'A', 'S', 'G'}},
        {{"AB", "CD"}, 56, 0xC0, 5, {'A', 'B', 0x0D, 'C', 'D', 0}},
        {{}, 56, 0xC0, 0, {0, 0, 0, 0, 0, 0}},
        {{"ABCDEFG"}, 63, 0x80, 7, {'A', 'B', 'C', 'D', 'E', 'F', 'G'}},
        {{"SETASG 1 2 R[5] 0"}, 56 + 17, 0x80, 17,
         {'S', 'E', 'T', 'A', 'S', 'G', ' ', '1', ' ', '2', ' ', 'R', '[', '5', ']', ' ', '0'}},
    };
    for (const auto& c : cases) {
        // Sequence 7 must appear both in the word at 2 and in the byte at 30.
        const Bytes f = encode(new_write_req(7, 0, c.parts));
        CHECK_EQ(f.size(), c.frame_len);
        CHECK_EQ(f[0], 2);
        CHECK_EQ(f[2], 7);
        CHECK_EQ(f[3], 0);
        CHECK_EQ(f[30], 7);
        CHECK_EQ(f[31], c.msg_typ);
        CHECK_EQ(f[9], 1);   // op 1 = Write
        CHECK_EQ(f[17], 1);  // op 2 = Write
        CHECK_EQ(f[36], 0x10);
        CHECK_EQ(f[37], 0x0E);
        CHECK_EQ(f[40], 1);
        CHECK_EQ(f[41], 1);
        // Short form: the byte pair 0x07 0x38 sits at 42..43, the count at 46..47, and bytes
        // 54..55 stay zero.
        if (c.msg_typ == 0xC0) {
            CHECK_EQ(f[4], 0);
            CHECK_EQ(f[42], 0x07);
            CHECK_EQ(f[43], 0x38);
            CHECK_EQ(f[46] | (f[47] << 8), c.count);
            CHECK_EQ(Bytes(f.begin() + 48, f.begin() + 54), c.data);
            CHECK_EQ(f[54] | f[55], 0);
        } else {
            CHECK_EQ(f[4] | (f[5] << 8), c.count);
            CHECK_EQ(Bytes(f.begin() + 42, f.begin() + 48), zeros(6));
            CHECK_EQ(f[48], 1);
            CHECK_EQ(f[49], 1);
            CHECK_EQ(f[50], 0x07);
            CHECK_EQ(f[51], 0x38);
            CHECK_EQ(f[54] | (f[55] << 8), c.count);
            CHECK_EQ(Bytes(f.begin() + 56, f.end()), c.data);
        }
    }
}

// The byte at 42 holds the service code 0x04, which maps to Read below. The byte at 43 holds 0x08,
// the RegisterWords selector. The count 3 goes to 46, and the start offset 0 leaves the rest zero.
TEST(read_request_bytes) {
    Message m = make_read_request(SegmentSelector::RegisterWords, 0, 3);
    set_sequence(m, 0x2A);
    const Bytes f = encode(m);
    Bytes want = zeros(56);
    want[0] = 2;
    want[2] = 0x2A;
    // Read frames carry operation words 0x200 where setup and text writes carry 0x100.
    want[9] = 2;   // 0x200
    want[17] = 2;
    want[30] = 0x2A;
    want[31] = 0xC0;
    want[36] = 0x10;
    want[37] = 0x0E;
    want[40] = 1;
    want[41] = 1;
    want[42] = 0x04;
    want[43] = 0x08;
    want[46] = 3;
    CHECK_EQ(f, want);
}

// For each form, frame_length must predict the encoded size and decoding must reproduce an equal
// Message.
TEST(round_trip_every_form) {
    Message a = make_read_request(SegmentSelector::InputBits, 8000, 16);
    set_sequence(a, 200);
    const Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
    Message b = make_write_request(SegmentSelector::OutputWords, 1004, 4, payload);
    set_sequence(b, 9);
    // The casts give the braced list the element type const Message*, so the addresses of the four
    // messages can be iterated.
    for (const Message* m : {static_cast<const Message*>(&a), static_cast<const Message*>(&b), &setup_frame(), &init_frame()}) {
        const Bytes f = encode(*m);
        CHECK_EQ(frame_length(f), f.size());
        const DecodeResult r = decode(f);
        CHECK(r.ok);
        CHECK(r.message == *m);
    }
}

// In a 0xD4 short reply, data() is the six bytes 44..49, status byte_1 is byte 50, and word_2 is
// bytes 54..55 little-endian.
TEST(decode_replies_and_data) {
    Bytes s = reply_frame(0xD4, 5);
    s[44] = 0xFF;
    s[45] = 0xFF;
    s[50] = 0xAB;
    put16(s, 54, 0x1234);
    DecodeResult r = decode(s);
    CHECK(r.ok);
    CHECK(r.message.is_reply_form());
    CHECK_EQ(r.message.sequence_key(), 5);
    CHECK_EQ(r.message.data().size(), 6u);
    CHECK_EQ(r.message.data()[0], 0xFF);
    const auto& sr = std::get<ShortReplyBody>(r.message.body);
    CHECK_EQ(sr.status.byte_1, 0xAB);
    CHECK_EQ(sr.status.word_2, 0x1234);

    const Bytes payload{9, 8, 7, 6, 5, 4, 3, 2, 1};
    // A 0x94 long reply takes its data from the payload after byte 56.
    r = decode(reply_frame(0x94, 6, payload));
    CHECK(r.ok);
    CHECK(std::holds_alternative<LongReplyBody>(r.message.body));
    CHECK_EQ(Bytes(r.message.data().begin(), r.message.data().end()), payload);
}

// Packet type 5 decodes as Other and operation word 0x300 as Unknown, while 0x100 is Write.
TEST(value_sets_fall_back_to_catch_all) {
    Bytes f = reply_frame(0xD4, 1);
    put16(f, 0, 5);
    put32(f, 8, 0x300);
    put32(f, 16, 0x100);
    const DecodeResult r = decode(f);
    CHECK(r.ok);
    CHECK(r.message.header.packet_type == PacketType::Other);
    CHECK(r.message.header.operation_type_1 == OperationType::Unknown);
    CHECK(r.message.header.operation_type_2 == OperationType::Write);
    // 0x10 is kept as its own raw value although it has no name here, while 0x02 and 0x57 fall to
    // Unknown.
    struct { std::uint8_t raw; SegmentSelector want; } segs[] = {
        {0x08, SegmentSelector::RegisterWords}, {0x10, static_cast<SegmentSelector>(0x10)},
        {0x02, SegmentSelector::Unknown}, {0x57, SegmentSelector::Unknown}};
    for (auto s : segs) CHECK(segment_from_raw(s.raw) == s.want);
    // Service codes behave the same way: 0x25 is kept as its raw value, while 0x02 and 0x26 map to
    // Unknown.
    struct { std::uint8_t raw; ServiceRequestCode want; } svcs[] = {
        {0x04, ServiceRequestCode::Read}, {0x25, static_cast<ServiceRequestCode>(0x25)},
        {0x02, ServiceRequestCode::Unknown}, {0x26, ServiceRequestCode::Unknown}};
    for (auto s : svcs) CHECK(service_from_raw(s.raw) == s.want);
}

// Packet type 1 with operation word 1 is the Initial form, whose body bytes 42..55 are not read,
// so the 0xEE filler still decodes to an empty ShortBody.
TEST(initial_type_ignores_body_bytes) {
    Bytes f = zeros(56);
    put16(f, 0, 1);
    put32(f, 8, 1);
    for (std::size_t i = 42; i < 56; ++i) f[i] = 0xEE;
    const DecodeResult r = decode(f);
    CHECK(r.ok);
    CHECK(std::get<ShortBody>(r.message.body) == ShortBody{});
    CHECK(is_init_ack(r.message));
}

TEST(init_ack_requires_every_other_field_zero) {
    Bytes ack = zeros(56);
    put16(ack, 0, 1);
    put32(ack, 8, 1);
    CHECK(is_init_ack(decode(ack).message));
    // Each entry changes a single byte of a valid ack, including message type 0xC0 at 31. That
    // frame must then either fail to decode or no longer count as an init ack.
    struct { std::size_t at; std::uint8_t v; } faults[] = {{0, 2}, {2, 1}, {8, 0}, {16, 1}, {30, 1},
                                                          {36, 0x10}, {40, 1}, {41, 1}, {33, 1}, {31, 0xC0}};
    for (auto fault : faults) {
        Bytes f = ack;
        f[fault.at] = fault.v;
        const DecodeResult r = decode(f);
        CHECK(!r.ok || !is_init_ack(r.message));
    }
}

// A 0xD1 refusal keeps its sequence key but carries no data and is not a reply form.
TEST(refusal_frame_decodes_with_its_sequence_number) {
    Bytes f = reply_frame(0xD1, 0x33);
    f[50] = 0x05;
    const DecodeResult r = decode(f);
    CHECK(r.ok);
    CHECK(r.message.is_refusal());
    CHECK(!r.message.is_reply_form());
    CHECK_EQ(r.message.sequence_key(), 0x33);
    CHECK(r.message.data().empty());
}

// The failing type byte is reported in found. The error text lists the four accepted types.
TEST(unknown_message_types_fail_with_their_code) {
    for (std::uint8_t typ : {std::uint8_t{0x42}, std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
        const DecodeResult r = decode(reply_frame(typ, 1));
        CHECK(!r.ok);
        CHECK(r.error.kind == DecodeError::Kind::UnexpectedType);
        CHECK_EQ(r.error.found, typ);
    }
    const DecodeResult r = decode(reply_frame(0x42, 1));
    CHECK_EQ(r.error.text(), std::string("unexpected message type 0x42, expected one of 0xC0, 0xD4, 0x80, 0x94"));
}

// One full frame is 56 + 10 = 66 bytes, but frame_length returns 0 until 42 bytes are present. The
// missing count is taken against the first length not yet met. Sixty bytes fall 6 short of 66, and
// 50 bytes fall 6 short of the 56-byte header.
TEST(truncated_frames_report_missing_bytes) {
    const Bytes full = reply_frame(0x94, 1, Bytes(10, 7));
    CHECK_EQ(frame_length(full), 66u);
    CHECK_EQ(frame_length(Bytes(full.begin(), full.begin() + 41)), 0u);
    CHECK_EQ(frame_length(Bytes(full.begin(), full.begin() + 42)), 66u);
    DecodeResult r = decode(Bytes(full.begin(), full.begin() + 60));
    CHECK(!r.ok);
    CHECK(r.error.kind == DecodeError::Kind::UnexpectedEnd);
    CHECK_EQ(r.error.missing, 6u);
    r = decode(Bytes(full.begin(), full.begin() + 50));
    CHECK(!r.ok);
    CHECK_EQ(r.error.missing, 6u);
}

// A short form ignores the 3 bytes announced at 4..5, so data() is still the six inline bytes.
TEST(short_form_ignores_announced_payload) {
    Bytes f = reply_frame(0xD4, 4, Bytes{1, 2, 3});
    const DecodeResult r = decode(f);
    CHECK(r.ok);
    CHECK_EQ(r.message.data().size(), 6u);
}

// Random frames: decoding never reads out of bounds, and every frame that
// decodes encodes back to one that decodes to the same message. Runs under
// the sanitizers in a sanitizer build.
TEST(random_frames_round_trip_or_fail_cleanly) {
    // A fixed seed makes any failing frame come back on every run.
    std::mt19937 rng(12345);
    const std::uint8_t types[] = {0x00, 0x80, 0x94, 0xC0, 0xD1, 0xD4, 0x42, 0xFF};
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint8_t typ = types[rng() % 8];
        const bool long_form = typ == 0x80 || typ == 0x94;
        // Only the long forms get random payloads, 0..39 bytes.
        Bytes f(56 + (long_form ? rng() % 40 : 0));
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        f[31] = typ;
        // The length field matches the real payload, so an untruncated long frame is complete.
        put16(f, 4, static_cast<std::uint16_t>(f.size() - 56));
        const bool truncated = rng() % 4 == 0;
        // About one frame in four is cut to fewer bytes than it had.
        if (truncated) f.resize(rng() % f.size());
        const DecodeResult r = decode(f);
        if (!r.ok) continue;
        ++decoded;
        if (truncated) {
            CHECK(f[31] == 0x00);  // only the Initial form needs no body
            continue;
        }
        CHECK_EQ(frame_length(f), f.size());
        // Codes outside their value sets decode to the catch-all, so compare
        // messages: what was decoded encodes to a frame that decodes alike.
        const Bytes again = encode(r.message);
        CHECK_EQ(again.size(), f.size());
        const DecodeResult r2 = decode(again);
        CHECK(r2.ok && r2.message == r.message);
    }
    // More than a quarter of frames must decode, so the round-trip checks actually run.
    CHECK(decoded > 5000);
}

TEST_MAIN()
