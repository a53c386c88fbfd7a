// Port result converters: bits and words from reply data, short data
// refused with MalformedResponse; HmiError texts and copies.
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "hmi/casters.hpp"

using namespace tarvik::hmi;
using namespace tarvik::hmi::proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests the bit and word result converters against replies built by two helpers. short_reply
// copies at most six bytes inline into a ShortReplyBody. long_reply carries any payload in a
// LongReplyBody and sets a matching payload_length. Each caster takes a reply, an index and a
// count and returns the values, or a MalformedResponse error when the data is too short for them.
// The last test checks each HmiError's display text and what copy() keeps.
Message short_reply(Bytes inline_data) {
    Message m;
    m.header.msg_typ = MsgTyp::ShortReply;
    ShortReplyBody b;
    for (std::size_t i = 0; i < inline_data.size() && i < 6; ++i) b.data[i] = inline_data[i];
    m.body = b;
    return m;
}

Message long_reply(Bytes payload) {
    Message m;
    m.header.msg_typ = MsgTyp::LongReply;
    m.header.payload_length = static_cast<std::uint16_t>(payload.size());
    LongReplyBody b;
    b.payload = std::move(payload);
    m.body = std::move(b);
    return m;
}

}  // namespace

TEST(bit_converters) {
    const Message r = short_reply({0xA0, 0x00});
    // 0xA0 is 1010 0000. Index 5 selects bits 5, 6, 7 and 8, giving true, false, true, false.
    auto arr = caster_bit_array(r, 5, 4);
    CHECK(arr.ok());
    CHECK((arr.value() == std::vector<bool>{true, false, true, false}));
    // Index 13 gives the same bits because only its position within a byte, 13 mod 8 = 5, matters.
    auto arr13 = caster_bit_array(r, 13, 4);
    CHECK((arr13.value() == arr.value()));
    // Bit 5 of 0xA0 is set. Bit 4, checked next, is clear.
    CHECK(caster_bit_singular(r, 13, 1).value());
    CHECK(!caster_bit_singular(r, 4, 1).value());
    // 2 bytes needed, a payload of one byte is too short
    CHECK(!caster_bit_array(long_reply({0xA0}), 5, 4).ok());
    CHECK(caster_bit_array(long_reply({0xA0}), 5, 3).ok());
    auto e = caster_bit_array(long_reply({0xA0}), 5, 4).error();
    CHECK(e.kind() == HmiError::Kind::MalformedResponse);
    CHECK_EQ(e.display(), std::string("Malformed Response"));
    // An empty payload cannot hold even a single bit.
    CHECK(!caster_bit_singular(long_reply({}), 0, 1).ok());
}

TEST(word_converters) {
    // 0xFFFF read as a signed 16-bit word is -1.
    CHECK_EQ(caster_word_singular(short_reply({0xFF, 0xFF}), 0, 1).value(), -1);
    // 0x34 0x12 reads little-endian as 0x1234. The extra byte is ignored.
    CHECK_EQ(caster_word_singular(long_reply({0x34, 0x12, 9}), 0, 1).value(), 0x1234);
    CHECK(!caster_word_singular(long_reply({0x34}), 0, 1).ok());
    // 0x0000 0x80 gives 0x8000, which is -32768.
    auto three = caster_word_array(short_reply({1, 0, 0xFE, 0xFF, 0, 0x80}), 0, 3);
    CHECK((three.value() == std::vector<std::int16_t>{1, -2, -32768}));
    // four registers answered inline: 8 bytes needed, 6 there
    CHECK(caster_word_array(short_reply({1, 2, 3, 4, 5, 6}), 0, 4).error().kind() ==
          HmiError::Kind::MalformedResponse);
    // Bytes beyond the four requested words are ignored.
    auto four = caster_word_array(long_reply({1, 0, 2, 0, 3, 0, 4, 0, 9, 9}), 0, 4);
    CHECK((four.value() == std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(error_texts_and_copies) {
    struct Case {
        HmiError e;
        const char* display;
    } cases[] = {
        {HmiError::timeout(), "Timeout"},
        {HmiError::not_connected(), "Not connected"},
        {HmiError::zero_index(), "Zero Index"},
        {HmiError::io("Connection refused (os error 111)"), "I/O Error: Connection refused (os error 111)"},
        {HmiError::decoding("boom"), "Decoding Error: boom"},
        {HmiError::encoding("bad"), "Encoding Error: bad"},
        {HmiError::serialization("x"), "Codec Error: x"},
        {HmiError::unexpected_sequence_number(7), "Unexpected Sequence Number: 7"},
        {HmiError::not_fulfilled(), "Response has not been fulfilled yet"},
        {HmiError::other("Unsupported port for read"), "Other Error: Unsupported port for read"},
    };
    for (const auto& c : cases) CHECK_EQ(c.e.display(), std::string(c.display));
    // Copying a decoding error gives a Serialization error that keeps the text.
    const HmiError d = HmiError::decoding("boom").copy();
    CHECK(d.kind() == HmiError::Kind::Serialization);
    CHECK_EQ(d.text(), std::string("boom"));
    CHECK(HmiError::encoding("bad").copy().kind() == HmiError::Kind::Serialization);
    // Copying an I/O error keeps both its kind and the platform ErrorKind.
    const HmiError io = HmiError::io("Broken pipe", tarvik::platform::ErrorKind::BrokenPipe).copy();
    CHECK(io.kind() == HmiError::Kind::Io);
    CHECK(io.io_kind() == tarvik::platform::ErrorKind::BrokenPipe);
    CHECK_EQ(io.display(), std::string("I/O Error: Broken pipe"));
}

TEST_MAIN()
