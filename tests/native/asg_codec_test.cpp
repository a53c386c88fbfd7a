// Register images of the ASG value kinds, checked against hand-written bytes.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "hmi/proto/asg_names.hpp"
#include "hmi/proto/asg_value.hpp"

using namespace tarvik::hmi::asg;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each image below starts as an all-zero buffer of this length. The codecs read zeros as the first
// value of each enumeration, so a zero image is also a decode case in its own right.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Encodes through the kind's numeric code. If encode_value refuses the pair, an empty vector comes
// back, so a comparison with an expected image fails instead of the test dereferencing an empty
// optional.
Bytes encode(Kind k, const AsgValue& v) {
    auto img = encode_value(static_cast<std::uint8_t>(k), v);
    if (!img) return {};
    // The image exposes its length as a size member, not a method, and only that many bytes are
    // copied out.
    return Bytes(img->data(), img->data() + img->size);
}

// Overwrites bytes of a copy of b starting at off. The caller must keep off plus the patch length
// within b.
Bytes with(Bytes b, std::size_t off, Bytes patch) {
    std::memcpy(b.data() + off, patch.data(), patch.size());
    return b;
}

// Writes the characters of s over a copy of b at off and adds no terminator. A std::string built
// from a literal stops at the first zero unless it is given an explicit length.
Bytes ascii(std::size_t off, const std::string& s, Bytes b) {
    std::memcpy(b.data() + off, s.data(), s.size());
    return b;
}

// Unpacks with wire type W and returns its error log. On success it returns "<ok>", so a CHECK_EQ
// that expects an error text shows the unexpected success.
template <class W>
std::string fail_log(const Bytes& b) {
    auto r = W::unpack(b.data(), b.size());
    return r ? std::string("<ok>") : r.error().log;
}

// The UTF-8 encoding of U+FFFD, the replacement character that the string decoder emits for bad
// input.
const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

// ------------------------------------------------------------------ scalars

TEST(scalar_kinds_encode_to_their_images) {
    struct Case {
        Kind kind;
        AsgValue value;
        Bytes image;
    } cases[] = {
        {Kind::Integer, std::int32_t{70000}, {0x70, 0x11, 0x01, 0x00}},
        {Kind::Integer, std::int32_t{-1}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {Kind::Short, std::int16_t{-2}, {0xFE, 0xFF, 0xFF, 0xFF}},
        {Kind::Byte, std::int8_t{-2}, {0xFE, 0xFF, 0xFF, 0xFF}},
        {Kind::Short, std::int16_t{12345}, {0x39, 0x30, 0x00, 0x00}},
        {Kind::Real, 1.5f, {0x00, 0x00, 0xC0, 0x3F}},
        {Kind::Bool, true, {0x01, 0x00, 0x00, 0x00}},
        {Kind::Bool, false, {0x00, 0x00, 0x00, 0x00}},
    };
    // Every kind writes a 4-byte little-endian image. Short and Byte are sign-extended, so -2
    // fills all four bytes as FE FF FF FF. 70000 is 0x00011170, stored low byte first as 70 11 01
    // 00.
    for (auto& c : cases) CHECK(encode(c.kind, c.value) == c.image);
}

TEST(full_decode_of_scalar_kinds) {
    struct Case {
        Kind kind;
        Bytes data;
        AsgValue want;
    } cases[] = {
        {Kind::Integer, {0x70, 0x11, 0x01, 0x00}, std::int32_t{70000}},
        {Kind::Integer, {0x39, 0x30, 0x00, 0x00, 0xAA}, std::int32_t{12345}},  // extra bytes ignored
        {Kind::Short, {0x39, 0x30, 0x01, 0x00}, std::int16_t{12345}},         // upper half dropped
        {Kind::Short, {0xFE, 0xFF, 0xFF, 0xFF}, std::int16_t{-2}},
        {Kind::Byte, {0xFF, 0x01, 0x02, 0x00}, std::int8_t{-1}},
        {Kind::Bool, {0x00, 0x00, 0x01, 0x00}, true},
        {Kind::Bool, {0x00, 0x00, 0x00, 0x00}, false},
        {Kind::Real, {0x00, 0x00, 0xC0, 0x3F}, 1.5f},
    };
    // Every scalar kind consumes exactly 4 bytes, whatever the value and however long the input. A
    // fifth byte is left untouched.
    for (auto& c : cases) {
        auto r = decode_full(c.kind, c.data.data(), c.data.size());
        CHECK(r.ok());
        if (!r) continue;
        // Short and Byte keep only the low 2 or 1 bytes of the 4-byte image. 39 30 01 00 therefore
        // gives 12345, and a lone FF gives -1. Bool is true when any of its four bytes is nonzero.
        CHECK(r.value() == c.want);
        CHECK_EQ(r.get().consumed, 4u);
    }
}

TEST(short_data_names_its_type_and_length) {
    Bytes three = {1, 2, 3};
    // Integer, Short, Byte and Bool all read a 4-byte i32 first, so a 3-byte input reports i32 for
    // each of them. Real reports f32.
    for (Kind k : {Kind::Integer, Kind::Short, Kind::Byte, Kind::Bool}) {
        auto r = decode_full(k, three.data(), three.size());
        CHECK(!r.ok());
        if (!r) CHECK_EQ(r.error().log, "Malformed response: expected at least 4 bytes for i32, got 3 bytes");
    }
    auto r = decode_full(Kind::Real, three.data(), three.size());
    CHECK(!r.ok());
    if (!r) CHECK_EQ(r.error().log, "Malformed response: expected at least 4 bytes for f32, got 3 bytes");

    // The wire types used inside records have their own widths: i16 and u16 need 2 bytes and bool
    // needs 1. Each error names the type and the bytes actually present, including 0.
    Bytes one = {1}, none;
    CHECK_EQ(fail_log<I16Wire>(one), "Malformed response: expected at least 2 bytes for i16, got 1 bytes");
    CHECK_EQ(fail_log<U16Wire>(one), "Malformed response: expected at least 2 bytes for u16, got 1 bytes");
    CHECK_EQ(fail_log<BoolWire>(none), "Malformed response: expected at least 1 byte for bool, got 0 bytes");
}

// encode_value gives no image when the value's alternative does not match the kind behind the
// code. Matching width is not enough: an int32_t is not accepted where code 1 expects its own
// type.
TEST(encode_refuses_a_value_of_another_kind) {
    CHECK(!encode_value(3, AsgValue{std::string("x")}).has_value());
    CHECK(!encode_value(1, AsgValue{std::int32_t{1}}).has_value());  // Integer is not Short
    CHECK(!encode_value(9, AsgValue{std::int32_t{1}}).has_value());
}

// ------------------------------------------------------------------ text

TEST(string_image_cut_and_zero_filled) {
    // A String image is always 80 bytes. Shorter text is zero-filled to the end.
    auto abc = encode(Kind::String, std::string("abc"));
    CHECK(abc == ascii(0, "abc", zeros(80)));

    std::string eighty(80, 'x');
    auto full = encode(Kind::String, eighty);
    // Exactly 80 bytes of text fill the image with no room for a terminator. A decoder must rely
    // on the fixed length, not on a zero.
    CHECK(full == Bytes(80, 'x'));  // no terminating zero

    // Text beyond 80 bytes is dropped without an error.
    auto cut = encode(Kind::String, eighty + "y");
    CHECK(cut == Bytes(80, 'x'));

    // A two-byte character straddling byte 80 keeps only its first byte ...
    std::string straddle = std::string(79, 'a') + "\xC3\xA9";
    // The cut is made at byte 80 even inside a multi-byte character. Here 79 bytes of 'a' plus the
    // 2-byte é leave only the lead byte C3 at index 79.
    auto img = encode(Kind::String, straddle);
    CHECK_EQ(img.size(), 80u);
    CHECK_EQ(img[79], 0xC3);
    // ... which decodes as U+FFFD.
    auto r = StringWire::unpack(img.data(), img.size());
    CHECK(r.ok());
    if (r) CHECK_EQ(r.value(), std::string(79, 'a') + kFFFD);
}

// The decoder reads the whole 80-byte field, always reports 80 bytes consumed, and turns the bytes
// up to the first zero into UTF-8. Each invalid sequence is replaced with U+FFFD.
TEST(string_decode_stops_at_the_first_zero) {
    struct Case {
        Bytes data;
        std::string want;
    } cases[] = {
        {zeros(80), ""},
        {Bytes(80, 'z'), std::string(80, 'z')},
        {ascii(0, "AB\0CD", zeros(80)), "AB"},
        {ascii(0, "h\xC3\xA9!", zeros(80)), "h\xC3\xA9!"},
        {ascii(0, "a\xFF" "b", zeros(80)), "a" + kFFFD + "b"},
        {ascii(0, "\xE2\x82", zeros(80)), kFFFD},               // one replacement for a cut sequence
        {ascii(0, "\xE0\x80x", zeros(80)), kFFFD + kFFFD + "x"},  // overlong lead is its own subpart
        {ascii(0, "\xED\xA0\x80", zeros(80)), kFFFD + kFFFD + kFFFD},  // surrogate
        {ascii(0, "\xF0\x9F\x98\x80", zeros(80)), "\xF0\x9F\x98\x80"},
    };
    for (auto& c : cases) {
        auto r = StringWire::unpack(c.data.data(), c.data.size());
        CHECK(r.ok());
        if (!r) continue;
        CHECK_EQ(r.value(), c.want);
        // Consumed counts the fixed field width, not the length of the text before the zero.
        CHECK_EQ(r.get().consumed, 80u);
    }
    // Fewer than 80 bytes is an error even when a zero ends the text early.
    CHECK_EQ(fail_log<StringWire>(zeros(79)),
             "Malformed response: expected at least 80 bytes for String, got 79 bytes");
}

// ------------------------------------------------------------------ partial decode

TEST(partial_decode_places_the_view_in_a_zeroed_image) {
    // A partial unpack copies a view of view_size bytes into an otherwise zeroed image at
    // start_offset, then decodes the whole image.
    Bytes b = {0x34, 0x12};
    auto r = I32Wire::partial_unpack(b.data(), b.size(), 2, 2);
    CHECK(r.ok());
    if (r) {
        // The bytes 34 12 land at offsets 2 and 3, making the image 00 00 34 12. Read
        // little-endian, that is 0x12340000, which is 305397760.
        CHECK_EQ(r.value(), 305397760);
        // Consumed is the view size, not the image size.
        CHECK_EQ(r.get().consumed, 2u);
    }
    // start + view equal to the image size fits; one past does not.
    Bytes four = {1, 2, 3, 4};
    // The bounds check is start plus view against the image size: 0 + 4 fits, 1 + 4 does not.
    CHECK(I32Wire::partial_unpack(four.data(), 4, 0, 4).ok());
    auto past = I32Wire::partial_unpack(four.data(), 4, 1, 4);
    CHECK(!past.ok());
    if (!past)
        CHECK_EQ(past.error().log,
                 "Malformed response: cannot partial unpack with view_size 4 from src of size 4 and start_offset 1");
    // The view may also not be longer than the source buffer: a 4-byte view from 2 source bytes
    // fails with the sizes named in the error.
    auto big_view = I32Wire::partial_unpack(four.data(), 2, 0, 4);
    CHECK(!big_view.ok());
    if (!big_view)
        CHECK_EQ(big_view.error().log,
                 "Malformed response: cannot partial unpack with view_size 4 from src of size 2 and start_offset 0");
    // A huge start offset must not wrap around the range check.
    CHECK(!I32Wire::partial_unpack(four.data(), 4, SIZE_MAX, 2).ok());
}

TEST(ranged_decode_per_kind) {
    Bytes two = {0x01, 0x00};
    // The bytes 01 00 at offset 2 make the image 00 00 01 00, which is 0x00010000, or 65536.
    auto i = decode_ranged(Kind::Integer, two.data(), 2, 2, 2);
    CHECK(i.ok());
    if (i) CHECK(i.value() == AsgValue{std::int32_t{65536}});

    // A ranged bool lands in the same 4-byte image that it is written with.
    Bytes on = {0x00, 0x01};
    // The view fills bytes 2 and 3 of the 4-byte image. 00 01 puts a nonzero byte at index 3, so
    // the result is true, and all zeros give false.
    auto b = decode_ranged(Kind::Bool, on.data(), 2, 2, 2);
    CHECK(b.ok());
    if (b) CHECK(b.value() == AsgValue{true});
    Bytes off = {0x00, 0x00};
    auto f = decode_ranged(Kind::Bool, off.data(), 2, 2, 2);
    CHECK(f.ok());
    if (f) CHECK(f.value() == AsgValue{false});
    // Start 3 plus view 2 reaches byte 5 of a 4-byte image, so the decode is refused.
    CHECK(!decode_ranged(Kind::Bool, on.data(), 2, 3, 2).ok());

    Bytes text = {'H', 'I', 0, 0};
    // The 4 bytes go to offsets 10 to 13 of the 80-byte field. Byte 0 stays zero, so the decoded
    // text ends before the view.
    auto s = decode_ranged(Kind::String, text.data(), 4, 10, 4);
    CHECK(s.ok());
    if (s) CHECK(s.value() == AsgValue{std::string()});  // the view sits after a zero byte
    auto s0 = decode_ranged(Kind::String, text.data(), 4, 0, 4);
    if (s0) CHECK(s0.value() == AsgValue{std::string("HI")});
}

// ------------------------------------------------------------------ position

namespace {
// Every field gets a distinct, mostly nonzero value so that the offset checks below can tell
// fields apart, and the codes pick the second value of each enumeration.
PositionData sample_position() {
    PositionData p;
    p.cartesian = {1.5f, -2.0f, 3.25f, 0.1f, 100.0f, -0.0f, 7, 8, 9, FlipState::Flipped, LeftRight::Left,
                   UpDown::Up, FrontBack::Front, -1, 2, -3, true};
    p.joint = {1, 2, 3, 4, 5, 6, 7, 8, 9.5f, true};
    p.frame = {3, -4, {1, 2, 3}};
    return p;
}
// A Position image is 100 bytes. The cartesian floats come first, then four 2-byte codes at 36,
// three 2-byte turn counts at 44 and validity at 50, then nine joint floats from 52 and validity
// at 88, and finally five 2-byte frame fields at 90.
Bytes position_image(const PositionData& p) { return encode(Kind::Position, p); }
}  // namespace

TEST(position_image_offsets) {
    auto img = position_image(sample_position());
    CHECK_EQ(img.size(), 100u);
    // 1.5f is 0x3FC00000, stored little-endian.
    CHECK((Bytes(img.begin(), img.begin() + 4) == Bytes{0x00, 0x00, 0xC0, 0x3F}));    // x 1.5
    CHECK((Bytes(img.begin() + 36, img.begin() + 44) == Bytes{1, 0, 1, 0, 1, 0, 1, 0}));
    // The turn counts -1, 2 and -3 are little-endian i16 values: FF FF, 02 00 and FD FF.
    CHECK((Bytes(img.begin() + 44, img.begin() + 50) == Bytes{0xFF, 0xFF, 2, 0, 0xFD, 0xFF}));
    // A true cartesian validity encodes as the pair 0, 1 at offsets 50 and 51, and the joint
    // validity does the same at 88 and 89.
    CHECK_EQ(img[50], 0);
    CHECK_EQ(img[51], 1);
    // 9.5f is 0x41180000, the ninth joint float ending at 88.
    CHECK((Bytes(img.begin() + 84, img.begin() + 88) == Bytes{0x00, 0x00, 0x18, 0x41}));  // j9 9.5
    CHECK_EQ(img[88], 0);
    CHECK_EQ(img[89], 1);
    // uf 3 and ut -4 are followed by the three reserved values, each 2 bytes little-endian.
    CHECK((Bytes(img.begin() + 90, img.end()) == Bytes{3, 0, 0xFC, 0xFF, 1, 0, 2, 0, 3, 0}));
}

TEST(position_round_trip_and_zero_image) {
    auto p = sample_position();
    auto img = position_image(p);
    auto r = PositionWire::unpack(img.data(), img.size());
    CHECK(r.ok());
    // The round trip compares the text forms of the two records, which cover every field.
    if (r) CHECK_EQ(text_of(r.value()), text_of(p));

    auto z = zeros(100);
    auto rz = PositionWire::unpack(z.data(), z.size());
    CHECK(rz.ok());
    if (rz) {
        CHECK_EQ(rz.get().consumed, 100u);
        // A zero image is valid. Every code reads as its first enumerator and both validity flags
        // read false.
        CHECK_EQ(text_of(rz.value()),
                 "PositionData { cartesian: CartesianData { x: 0, y: 0, z: 0, w: 0, p: 0, r: 0, e1: 0, e2: 0, e3: 0, "
                 "flip: Unflipped, lr: Right, ud: Down, fb: Back, turn4: 0, turn5: 0, turn6: 0, is_valid: false }, "
                 "joint: JointData { j1: 0, j2: 0, j3: 0, j4: 0, j5: 0, j6: 0, j7: 0, j8: 0, j9: 0, is_valid: false "
                 "}, frame: FrameData { uf: 0, ut: 0, reserved: [0, 0, 0] } }");
    }
    // 120 bytes decode the first 100.
    auto long_img = img;
    // Bytes past the 100-byte record are ignored, and consumed stays 100.
    long_img.resize(120, 0xEE);
    auto rl = PositionWire::unpack(long_img.data(), long_img.size());
    CHECK(rl.ok());
    if (rl) CHECK_EQ(rl.get().consumed, 100u);
}

TEST(position_spare_bytes_and_validity) {
    // Nonzero bytes FF 02 at offsets 50 and 51 still read as valid. Re-encoding does not copy them
    // back but writes the fixed pair 0, 1.
    auto img = with(zeros(100), 50, {0xFF, 0x02});
    auto r = PositionWire::unpack(img.data(), img.size());
    CHECK(r.ok());
    if (!r) return;
    CHECK(r.value().cartesian.is_valid);
    auto back = position_image(r.value());
    CHECK_EQ(back[50], 0);
    CHECK_EQ(back[51], 1);
}

TEST(position_refuses_bad_codes_without_a_record) {
    // The four cartesian codes accept only 0 and 1 as little-endian u16 values. 2 and 256 are
    // refused at each code offset.
    for (Bytes code : {Bytes{2, 0}, Bytes{1, 1}}) {
        for (std::size_t off : {36u, 38u, 40u, 42u}) {
            auto img = with(zeros(100), off, code);
            auto r = PositionWire::unpack(img.data(), img.size());
            CHECK(!r.ok());
            // A refused code yields an error with an empty log, unlike the length errors, which
            // carry text.
            if (!r) CHECK(r.error().log.empty());
        }
    }
}

// A truncated record fails at the first field that does not fit. Length 37 cuts the code at 36 to
// 1 byte, 45 cuts the turn at 44, 88 leaves nothing for the joint validity, and 99 cuts the last
// reserved u16.
TEST(position_short_data_names_the_first_missing_field) {
    struct Case {
        std::size_t len;
        std::string log;
    } cases[] = {
        {99, "Malformed response: expected at least 2 bytes for u16, got 1 bytes"},
        {88, "Malformed response: expected at least 1 byte for bool, got 0 bytes"},
        {50, "Malformed response: expected at least 1 byte for bool, got 0 bytes"},
        {20, "Malformed response: expected at least 4 bytes for f32, got 0 bytes"},
        {37, "Malformed response: expected at least 2 bytes for u16, got 1 bytes"},
        {45, "Malformed response: expected at least 2 bytes for i16, got 1 bytes"},
    };
    for (auto& c : cases) CHECK_EQ(fail_log<PositionWire>(zeros(c.len)), c.log);
}

TEST(position_ranged_decode) {
    Bytes frame = {3, 0, 4, 0, 1, 0, 2, 0, 3, 0};
    // A 10-byte view at offset 90 covers exactly the frame fields. Everything before it decodes
    // from zeros.
    auto r = PositionWire::partial_unpack(frame.data(), frame.size(), 90, 10);
    CHECK(r.ok());
    if (r) {
        CHECK_EQ(r.value().frame.uf, 3);
        CHECK_EQ(r.value().frame.reserved[2], 3);
        CHECK_EQ(r.value().cartesian.x, 0.0f);
        CHECK_EQ(r.get().consumed, 10u);
    }
    // 95 plus 6 runs one byte past the 100-byte record.
    auto bad = PositionWire::partial_unpack(frame.data(), frame.size(), 95, 6);
    CHECK(!bad.ok());
}

// ------------------------------------------------------------------ alarm

TEST(alarm_image_round_trip) {
    AlarmData a;
    a.id = -1;
    a.number = 7;
    a.cause_id = 3;
    a.cause_cnt = 1;
    a.severity = AlarmSeverity::None;
    a.time = {2024, 5, 6, 7, 8, 9};
    a.msg = "SRVO-001 Operator panel E-stop";
    a.cause_msg = "";
    a.severity_msg = "PAUSE.G";
    // An Alarm image is 200 bytes: four i16 fields, the severity code at 8, six time fields from
    // 10, msg at 22, cause_msg at 102 (80 bytes each) and severity_msg at 182 (18 bytes).
    auto img = encode(Kind::Alarm, a);
    CHECK_EQ(img.size(), 200u);
    // Severity None is written as 128 (80 00), and the year 2024 as E8 07.
    CHECK((Bytes(img.begin(), img.begin() + 12) == Bytes{0xFF, 0xFF, 7, 0, 3, 0, 1, 0, 128, 0, 0xE8, 0x07}));
    CHECK_EQ(img[22], 'S');
    CHECK_EQ(img[182], 'P');
    auto r = AlarmWire::unpack(img.data(), img.size());
    CHECK(r.ok());
    if (r) CHECK_EQ(text_of(r.value()), text_of(a));
    CHECK_EQ(text_of(a),
             "AlarmData { id: -1, number: 7, cause_id: 3, cause_cnt: 1, severity: None, time: TimeData { year: 2024, "
             "month: 5, day: 6, hour: 7, minute: 8, second: 9 }, msg: SRVO-001 Operator panel E-stop, cause_msg: , "
             "severity_msg: PAUSE.G }");
}

TEST(alarm_zero_image_and_texts) {
    auto z = zeros(250);
    auto r = AlarmWire::unpack(z.data(), z.size());
    CHECK(r.ok());
    if (r) {
        // A zero severity code reads as Warning, and consumed stays 200 even with 250 bytes of
        // input.
        CHECK(r.value().severity == AlarmSeverity::Warning);
        CHECK_EQ(r.get().consumed, 200u);
        CHECK(r.value().msg.empty());
    }
    auto full = with(zeros(200), 22, Bytes(80, 'M'));
    // The explicit length 5 copies the zero and "CD" into cause_msg. The decoder still stops at
    // the zero.
    auto ab = ascii(102, std::string("AB\0CD", 5), full);
    auto r2 = AlarmWire::unpack(ab.data(), ab.size());
    CHECK(r2.ok());
    if (r2) {
        // A full 80-byte msg with no zero is taken whole and does not run into cause_msg.
        CHECK_EQ(r2.value().msg, std::string(80, 'M'));
        CHECK_EQ(r2.value().cause_msg, "AB");
    }

    AlarmData a;
    a.msg = std::string(100, 'q');
    // 17 's' plus the 2-byte é is 19 bytes. The 18-byte field keeps only the lead byte of é, which
    // decodes as U+FFFD.
    a.severity_msg = std::string(17, 's') + "\xC3\xA9";
    auto img = encode(Kind::Alarm, a);
    auto r3 = AlarmWire::unpack(img.data(), img.size());
    CHECK(r3.ok());
    if (r3) {
        CHECK_EQ(r3.value().msg, std::string(80, 'q'));
        CHECK_EQ(r3.value().severity_msg, std::string(17, 's') + kFFFD);
    }
}

TEST(alarm_failures) {
    // Severity codes 1 and 129 are refused with an empty log.
    for (std::uint8_t code : {1, 129}) {
        auto img = with(zeros(200), 8, {code, 0});
        auto r = AlarmWire::unpack(img.data(), img.size());
        CHECK(!r.ok());
        if (!r) CHECK(r.error().log.empty());
    }
    // Each length lands inside a different field. 199 leaves 17 of the 18 severity_msg bytes, 15
    // cuts the time field at 14, 8 leaves nothing for the severity code, and 101 leaves 79 bytes
    // of msg.
    CHECK_EQ(fail_log<AlarmWire>(zeros(199)),
             "Malformed response: cannot partial unpack with view_size 18 from src of size 17 and start_offset 0");
    CHECK_EQ(fail_log<AlarmWire>(zeros(15)), "Malformed response: expected at least 2 bytes for i16, got 1 bytes");
    CHECK_EQ(fail_log<AlarmWire>(zeros(8)), "Malformed response: expected at least 2 bytes for i16, got 0 bytes");
    CHECK_EQ(fail_log<AlarmWire>(zeros(101)),
             "Malformed response: expected at least 80 bytes for String, got 79 bytes");
    // The severity code is read before a short time field is seen.
    auto bad_then_short = with(zeros(12), 8, {1, 0});
    // The 12-byte input holds a bad code at 8 and is too short for the time fields. The code error
    // wins because it is read first.
    auto r = AlarmWire::unpack(bad_then_short.data(), bad_then_short.size());
    CHECK(!r.ok());
    if (!r) CHECK(r.error().log.empty());
}

TEST(alarm_ranged_decode) {
    Bytes hello = ascii(0, "HELLO", zeros(80));
    // An 80-byte view at offset 22 fills msg exactly. The rest of the record, including the
    // severity, decodes from zeros.
    auto r = AlarmWire::partial_unpack(hello.data(), hello.size(), 22, 80);
    CHECK(r.ok());
    if (r) {
        CHECK_EQ(r.value().msg, "HELLO");
        CHECK(r.value().severity == AlarmSeverity::Warning);
        CHECK_EQ(r.get().consumed, 80u);
    }
    auto twenty = zeros(20);
    // 190 plus 20 passes the 200-byte record, while 180 plus 20 ends exactly at it.
    CHECK(!AlarmWire::partial_unpack(twenty.data(), 20, 190, 20).ok());
    CHECK(AlarmWire::partial_unpack(twenty.data(), 20, 180, 20).ok());
    auto thirty = zeros(30);
    auto r2 = AlarmWire::partial_unpack(thirty.data(), 30, 0, 40);
    CHECK(!r2.ok());
    if (!r2)
        CHECK_EQ(r2.error().log,
                 "Malformed response: cannot partial unpack with view_size 40 from src of size 30 and start_offset 0");
}

// ------------------------------------------------------------------ program status

TEST(program_image_round_trip) {
    // A Program image is 36 bytes: a 16-byte name, the line number as i16 at 16, the state code at
    // 18 (2 for Running) and a 16-byte parent name at 20. The parent name is cut to its first 16
    // characters.
    ProgramStatus p{"MAIN", -1, ProgramState::Running, "PARENT_PROGRAM_LONGNAME"};
    auto img = encode(Kind::Program, p);
    CHECK_EQ(img.size(), 36u);
    auto want = ascii(0, "MAIN", zeros(36));
    want = with(want, 16, {0xFF, 0xFF, 2, 0});
    want = ascii(20, "PARENT_PROGRAM_L", want);
    CHECK(img == want);
    auto r = ProgramWire::unpack(img.data(), img.size());
    CHECK(r.ok());
    if (r)
        CHECK_EQ(text_of(r.value()),
                 "ProgramStatus { name: MAIN, line_number: -1, state: Running, parent_name: PARENT_PROGRAM_L }");
}

TEST(program_decode_cases) {
    auto z = zeros(50);
    auto r = ProgramWire::unpack(z.data(), z.size());
    CHECK(r.ok());
    if (r) {
        // A zero state code reads as Aborted, and only 36 bytes are consumed from 50.
        CHECK(r.value().state == ProgramState::Aborted);
        CHECK_EQ(r.get().consumed, 36u);
    }
    // A name that fills all 16 bytes has no terminator and is taken whole.
    auto sixteen = ascii(0, std::string(16, 'N'), zeros(36));
    auto r2 = ProgramWire::unpack(sixteen.data(), sixteen.size());
    if (r2) CHECK_EQ(r2.value().name, std::string(16, 'N'));
    // State code 3 is refused with an empty log.
    auto bad = with(zeros(36), 18, {3, 0});
    auto r3 = ProgramWire::unpack(bad.data(), bad.size());
    CHECK(!r3.ok());
    if (!r3) CHECK(r3.error().log.empty());

    struct Case {
        std::size_t len;
        std::string log;
    } cases[] = {
        {15, "Malformed response: cannot partial unpack with view_size 16 from src of size 15 and start_offset 0"},
        {17, "Malformed response: expected at least 2 bytes for i16, got 1 bytes"},
        {19, "Malformed response: expected at least 2 bytes for u16, got 1 bytes"},
        {35, "Malformed response: cannot partial unpack with view_size 16 from src of size 15 and start_offset 0"},
    };
    for (auto& c : cases) CHECK_EQ(fail_log<ProgramWire>(zeros(c.len)), c.log);

    Bytes view = {0x0A, 0x00, 0x02, 0x00};
    // A 4-byte view at offset 16 covers the line number and the state: 0A 00 is 10, and 02 00 is
    // Running.
    auto r4 = ProgramWire::partial_unpack(view.data(), 4, 16, 4);
    CHECK(r4.ok());
    if (r4) {
        CHECK_EQ(r4.value().line_number, 10);
        CHECK(r4.value().state == ProgramState::Running);
        CHECK_EQ(r4.get().consumed, 4u);
    }
    auto eight = zeros(8);
    // 30 plus 8 runs past the 36-byte record.
    CHECK(!ProgramWire::partial_unpack(eight.data(), 8, 30, 8).ok());
}

// ------------------------------------------------------------------ text forms, names

TEST(float_text_form) {
    // format_f32 writes the shortest digits that read back to the same float, in positional
    // notation without an exponent. 0.1f gives "0.1", and 1e20f and 1e-7f are spelled out in full.
    // Negative zero keeps its sign.
    struct Case {
        float v;
        const char* want;
    } cases[] = {{0.0f, "0"},     {-0.0f, "-0"},      {1.5f, "1.5"},     {100.0f, "100"},
                 {0.1f, "0.1"},   {NAN, "NaN"},       {INFINITY, "inf"}, {-INFINITY, "-inf"},
                 {1e20f, "100000000000000000000"}, {1e-7f, "0.0000001"}};
    for (auto& c : cases) CHECK_EQ(format_f32(c.v), std::string(c.want));
}

TEST(variable_names) {
    // A name is the prefix and index in brackets. A group adds "G<n>:" before the index, and a
    // Range appends "@start.length".
    CHECK_EQ(register_name("R", 5, std::nullopt), "R[5]");
    CHECK_EQ(register_name("SR", 3, Range{1, 6}), "SR[3]@1.6");
    CHECK_EQ(position_register_name(3, 2, std::nullopt), "PR[G2:3]");
    CHECK_EQ(current_position_name(-1, std::nullopt, std::nullopt), "POS[-1]");
    CHECK_EQ(current_position_name(0, 1, Range{2, 4}), "POS[G1:0]@2.4");
    // History alarms carry an E before the index, and the flag passed to signal_name adds an S.
    CHECK_EQ(alarm_name(AlarmSource::History, 1, std::nullopt), "ALM[E1]");
    CHECK_EQ(alarm_name(AlarmSource::Active, 1, std::nullopt), "ALM[1]");
    CHECK_EQ(program_name(ProgramStatusKind::MacroCaller, 1, std::nullopt), "PRG[M1]");
    CHECK_EQ(program_name(ProgramStatusKind::MacroOrKarel, 2, Range{0, 8}), "PRG[MK2]@0.8");
    CHECK_EQ(signal_name(kIntIoSignals[0].code, 5, false), "GI[5]");
    CHECK_EQ(signal_name(kBoolIoSignals[1].code, 10, true), "DO[S10]");
    CHECK_EQ(signal_name(kBoolIoSignals[10].code, 2, false), "WSI[2]");
    // A system variable name keeps its path as given, and only the Range suffix is added.
    CHECK_EQ(sysvar_name("$MCR.$GENOVERRIDE", Range{2, 2}), "$MCR.$GENOVERRIDE@2.2");
}

TEST_MAIN()
