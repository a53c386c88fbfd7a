// Records described once (core/record.hpp) and their JSON forms: the writer's
// layouts and number forms, the field flags, and both readers.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/record.hpp"
#include "json/number.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

using namespace tarvik;

namespace {

// Unit has a gap between its values (0 and 2), and Port starts at 1, so a field's position in the
// list never stands in for its value.
enum class Unit : uint8_t { Milli = 0, Time = 2 };
enum class Port : uint8_t { A = 1, B = 2 };

struct Inner {
    float x = 0;
    int8_t t = 0;
};

struct Block {
    uint16_t a = 0;
    Port port = Port::A;
};

struct Sample {
    uint32_t seq = 0;
    Inner inner{};
    Unit unit = Unit::Milli;
    std::optional<uint8_t> acc;
    std::optional<Block> block;
    bool blend = false;
    std::optional<int32_t> alim;
    std::string name;
};

}  // namespace

// The tests expect the third member text to be what gets written ("mSec" for Milli); for Port,
// numeric = true makes the writer print it as a number (portType 2).
template <>
struct tarvik::core::EnumInfo<Unit> {
    static constexpr EnumMember<Unit> members[] = {{Unit::Milli, "Milli", "mSec"}, {Unit::Time, "Time", "Time"}};
};
template <>
struct tarvik::core::EnumInfo<Port> {
    static constexpr EnumMember<Port> members[] = {{Port::A, "A", "1"}, {Port::B, "B", "2"}};
    static constexpr bool numeric = true;
};
template <>
struct tarvik::core::Fields<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto list = std::tuple{field("X", &Inner::x, "x"), field("T", &Inner::t, "t")};
};
template <>
struct tarvik::core::Fields<Block> {
    static constexpr std::string_view name = "Block";
    static constexpr auto list = std::tuple{field("A", &Block::a, "a"), field("portType", &Block::port, "port")};
};
template <>
struct tarvik::core::Fields<Sample> {
    using T = Sample;
    static constexpr std::string_view name = "Sample";
    // The tests show these flags: Seq is written as null when it is zero, the flattened block puts
    // A and portType straight into the parent (or nothing when it is empty), and NoBlend is
    // written as "ON" only when it is true.
    static constexpr auto list = std::tuple{
        field("Seq", &T::seq).hidden().null_when_zero(),
        field("Inner", &T::inner, "inner"),
        field("Unit", &T::unit, "unit"),
        field("ACC", &T::acc, "acc"),
        field("", &T::block, "block").flatten(),
        field("NoBlend", &T::blend, "blend").on_flag(),
        field("ALIM", &T::alim, "alim"),
        field("Name", &T::name, "name"),
    };
};

namespace {

// Reply mixes required and optional fields of several widths, so the tree reader rules can check
// range, null and missing cases.
struct Reply {
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
    int16_t reg = 0;
    std::optional<std::string> text;
};

}  // namespace

template <>
struct tarvik::core::Fields<Reply> {
    static constexpr std::string_view name = "Reply";
    static constexpr auto list = std::tuple{field("ErrorID", &Reply::error_id), field("Group", &Reply::group),
                                            field("Reg", &Reply::reg), field("Text", &Reply::text)};
};

namespace {

template <class T>
std::string text(const T& v, json::Style style) {
    std::string out;
    // The writer appends to out in the given style, and write_value walks the record's Fields
    // list.
    json::Writer w(out, style);
    json::write_value(w, v);
    return out;
}

const json::Style kCompact{};
// The tests show kWire writes a float with its widened double digits and refuses non-finite
// values, while kPretty indents by two spaces and writes non-finite values as null.
const json::Style kWire{false, true, true, true};
const json::Style kPretty{true, false, true, false};

}  // namespace

TEST(number_forms_with_signed_exponents) {
    struct Case {
        double value;
        const char* text;
    } f64[] = {
        {1.0, "1.0"},          {0.5, "0.5"},   {0.0001, "0.0001"}, {0.00001, "0.00001"},  {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1.5e-7, "1.5e-7"},
        {static_cast<double>(0.1f), "0.10000000149011612"}, {100.0, "100.0"}, {-123.25, "-123.25"},
    };
    for (const auto& c : f64) {
        std::string out;
        // The true argument adds a plus sign to positive exponents. A double switches to an
        // exponent at 1e16 and at 1e-6.
        json::append_json_number(out, c.value, true);
        if (out != c.text) std::fprintf(stderr, "  %.17g: got %s want %s\n", c.value, out.c_str(), c.text);
        CHECK_EQ(out, std::string(c.text));
    }
    struct CaseF {
        float value;
        const char* text;
    } f32[] = {
        {0.1f, "0.1"}, {1e15f, "1e+15"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"}, {300.25f, "300.25"}, {-0.0f, "-0.0"},
    };
    for (const auto& c : f32) {
        std::string out;
        json::append_json_number(out, c.value, true);
        CHECK_EQ(out, std::string(c.text));
    }
    // Widened on the wire: the 64-bit digits of the same value.
    CHECK_EQ(json::json_number(static_cast<double>(1e15f)), std::string("999999986991104.0"));
    CHECK_EQ(json::json_number(static_cast<double>(0.000001f)), std::string("9.999999974752427e-7"));
    CHECK_EQ(json::json_number(static_cast<double>(1e-7f)), std::string("1.0000000116860974e-7"));
}

TEST(strings_escape_quotes_backslashes_and_controls_only) {
    std::string out;
    // The length 16 is passed explicitly. The literal "\\t" is a backslash and a t, which stay as
    // they are, while the real tab becomes \t; UTF-8 bytes pass through unchanged.
    json::write_string(out, std::string_view("q\"b\\t\tc\x01 \x1f\b\f\n\r\xc3\xa9", 16));
    CHECK_EQ(out, std::string("\"q\\\"b\\\\t\\tc\\u0001 \\u001f\\b\\f\\n\\r\xc3\xa9\""));
}

// The writer scans eight bytes at a time: an escaped byte at any place of a
// text of any length, among bytes next to the escaped ranges, gives what a
// byte-by-byte escaper gives.
TEST(strings_escape_at_every_place) {
    auto reference = [](std::string_view s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            static const char hex[] = "0123456789abcdef";
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
        }
        return out + "\"";
    };
    const unsigned char escaped[] = {'"', '\\', 0x00, 0x01, 0x1f, '\n'};
    // Each plain byte sits next to an escaped range: 0x20 just above the controls, 0x21 and 0x23
    // around the quote, 0x5b and 0x5d around the backslash, then 0x7f and high bytes.
    const unsigned char plain[] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f, 0x80, 0xa2, 0xdc, 0xff};
    int mismatches = 0;
    // Lengths 0 to 20 put the escaped byte at every place in the first, second and partial third
    // 8-byte words.
    for (size_t len = 0; len <= 20; ++len) {
        for (unsigned char fill : plain) {
            std::string text(len, static_cast<char>(fill));
            std::string out;
            json::write_string(out, text);
            mismatches += out != reference(text);
            for (size_t at = 0; at < len; ++at) {
                for (unsigned char e : escaped) {
                    std::string t = text;
                    t[at] = static_cast<char>(e);
                    out.clear();
                    json::write_string(out, t);
                    mismatches += out != reference(t);
                }
            }
        }
    }
    CHECK_EQ(mismatches, 0);
}

TEST(writer_layouts) {
    std::string out;
    json::Writer w(out, kPretty);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.uint(1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("b");
    w.begin_object();
    w.key("c");
    w.sint(-2);
    w.end_object();
    w.end_object();
    // In the pretty layout, empty containers stay inline as {} and [], and each nesting level adds
    // two spaces.
    CHECK_EQ(out, std::string("{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": -2\n  }\n}"));
    // Keys: plain and short, needing escapes, longer than a short key.
    const std::string long_key(70, 'k');
    for (bool pretty : {false, true}) {
        std::string keys;
        json::Writer k(keys, pretty ? kPretty : kCompact);
        k.begin_object();
        // The empty key and the key that needs escapes are written in both styles as well as the
        // long key.
        k.key("");
        k.uint(0);
        k.key("q\"\n");
        k.uint(1);
        k.key(long_key);
        k.uint(2);
        k.end_object();
        // sep and nl build one expected string for both styles: pretty adds a space after the
        // colon and a newline plus two spaces before each member.
        const std::string sep = pretty ? "\": " : "\":";
        const std::string nl = pretty ? "\n  " : "";
        CHECK_EQ(keys, "{" + nl + "\"" + sep + "0," + nl + "\"q\\\"\\n" + sep + "1," + nl + "\"" + long_key + sep +
                           "2" + (pretty ? "\n" : "") + "}");
    }
    std::string empty;
    json::Writer e(empty, kCompact);
    e.begin_object();
    e.end_object();
    CHECK_EQ(empty, std::string("{}"));
}

TEST(fields_write_by_their_flags) {
    Sample s;
    s.inner = {0.1f, -3};
    s.name = "a\"b";
    // Unset: no ACC, no block keys, no NoBlend, no ALIM; Seq 0 as null.
    CHECK_EQ(text(s, kCompact),
             std::string(R"({"Seq":null,"Inner":{"X":0.1,"T":-3},"Unit":"mSec","Name":"a\"b"})"));
    s.seq = 7;
    s.unit = Unit::Time;
    s.acc = 0;
    s.block = Block{5, Port::B};
    s.blend = true;
    s.alim = -5;
    CHECK_EQ(text(s, kWire),
             std::string(R"({"Seq":7,"Inner":{"X":0.10000000149011612,"T":-3},"Unit":"Time","ACC":0,"A":5,)"
                         R"("portType":2,"NoBlend":"ON","ALIM":-5,"Name":"a\"b"})"));
    CHECK_EQ(text(s, kPretty), std::string("{\n  \"Seq\": 7,\n  \"Inner\": {\n    \"X\": 0.1,\n    \"T\": -3\n  },\n"
                                           "  \"Unit\": \"Time\",\n  \"ACC\": 0,\n  \"A\": 5,\n  \"portType\": 2,\n"
                                           "  \"NoBlend\": \"ON\",\n  \"ALIM\": -5,\n  \"Name\": \"a\\\"b\"\n}"));
    std::string keys;
    // for_each_written_key lists the keys the writer would write for this value, flattened keys
    // included, in the same order.
    json::for_each_written_key(s, [&](std::string_view k) { keys += std::string(k) + ","; });
    CHECK_EQ(keys, std::string("Seq,Inner,Unit,ACC,A,portType,NoBlend,ALIM,Name,"));
}

TEST(non_finite_numbers_null_in_text_refused_on_the_wire) {
    Sample s;
    s.inner.x = std::numeric_limits<float>::quiet_NaN();
    CHECK(text(s, kPretty).find("\"X\": null") != std::string::npos);
    std::string out;
    json::Writer w(out, kWire);
    json::write_value(w, s);
    // Under kWire the writer does not throw on NaN; it marks itself failed and keeps the key, and
    // first_non_finite finds the same key without writing anything.
    CHECK(w.failed());
    CHECK_EQ(w.failed_key(), std::string_view("X"));
    CHECK(json::first_non_finite(s) == std::optional<std::string_view>("X"));
    s.inner.x = 1;
    CHECK(!json::first_non_finite(s));
}

TEST(tree_reader_rules) {
    struct Case {
        const char* doc;
        bool ok;
    } cases[] = {
        {R"({"Reg": -5, "ErrorID": 70000, "x": [1, {"y": null}]})", true},  // any order, unknown skipped
        {R"({"ErrorID": 0, "Reg": 1, "Group": null})", true},              // optional null
        {R"({"ErrorID": 0, "Reg": 1, "Group": 255, "Text": "t"})", true},
        {R"({"ErrorID": 0, "Reg": 1, "Group": 256})", false},               // width
        {R"({"ErrorID": -1, "Reg": 1})", false},
        {R"({"ErrorID": 0.0, "Reg": 1})", false},                           // whole number written as a float
        {R"({"ErrorID": 1e3, "Reg": 1})", false},
        {R"({"ErrorID": null, "Reg": 1})", false},                          // only optional fields take null
        {R"({"ErrorID": 0, "Reg": 32768})", false},
        {R"({"ErrorID": 0, "Reg": -32769})", false},
        {R"({"ErrorID": 0})", false},                                       // required field missing
        {R"({"ErrorID": 0, "ErrorID": 0, "Reg": 1})", false},               // duplicate
        {R"({"ErrorID": 0, "Reg": 1, "Text": 5})", false},
        {R"([0, 1, 3, "t"])", true},                                        // array: the fields in order
        {R"([0, null, 3])", false},                                         // a member record: all of them
        {R"(5)", false},
    };
    for (const auto& c : cases) {
        Reply r;
        // read_tree only reports success or failure; unlike from_json below, it gives no message.
        bool ok = json::read_tree(json::parse(c.doc), r);
        if (ok != c.ok) std::fprintf(stderr, "  %s: got %d\n", c.doc, ok);
        CHECK_EQ(ok, c.ok);
    }
    // A packet's elements after its tag: trailing optional fields may be left out.
    struct Elements {
        const char* doc;
        bool ok;
    } elements[] = {
        {R"([0])", false},  // required Reg missing
        {R"([0, null, 3])", true},
        {R"([0, 1, 3, "t", 9])", false},  // too long
    };
    for (const auto& c : elements) {
        Reply r;
        json::Value doc = json::parse(c.doc);
        CHECK_EQ(json::read_elements<Reply>(doc.array, r), c.ok);
    }
    Reply r;
    CHECK(json::read_tree(json::parse(R"({"Reg": -5, "Text": "x", "ErrorID": 70000, "Group": 3})"), r));
    CHECK(r.error_id == 70000 && r.reg == -5 && r.group == 3 && r.text == std::optional<std::string>("x"));
    // A float field takes any number, narrowed (beyond the range: infinity).
    Inner in;
    // A float field accepts an integer, and a value beyond the float range, such as 1e39, becomes
    // infinity rather than failing.
    CHECK(json::read_tree(json::parse(R"({"X": 3, "T": -128})"), in) && in.x == 3.0f && in.t == -128);
    CHECK(json::read_tree(json::parse(R"([1e39, 127])"), in) && std::isinf(in.x));
    CHECK(!json::read_tree(json::parse(R"([1, 2, 3])"), in));  // member records: exactly their fields
    CHECK(!json::read_tree(json::parse(R"({"X": true, "T": 1})"), in));
}

// The text reader reports the width in its type names (i16, u8), and the column where reading
// stopped, as in the other reader tests.
TEST(text_reader_widths_and_positions) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"ErrorID": 0, "Reg": 40000})", "invalid value: integer `40000`, expected i16 at line 1 column 27"},
        {R"({"ErrorID": 0, "Reg": -1, "Group": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 37"},
        {R"({"ErrorID": 0, "Reg": 1, "Text": 1})", "invalid type: integer `1`, expected a string at line 1 column 34"},
        {R"({"Reg": 1})", "missing field `ErrorID` at line 1 column 10"},
        {R"([1])", "invalid length 1, expected struct Reply with 4 elements at line 1 column 3"},
    };
    for (const auto& c : cases) {
        std::string got = "no error";
        try {
            json::from_json<Reply>(c.text);
        } catch (const json::Error& e) {
            got = e.what();
        }
        if (got != c.message) std::fprintf(stderr, "  %s\n    got  %s\n    want %s\n", c.text, got.c_str(), c.message);
        CHECK_EQ(got, std::string(c.message));
    }
    // from_json also accepts a shorter array when only trailing optional fields are left out: Text
    // is missing and Group is null.
    Reply r = json::from_json<Reply>(R"([7, null, -3])");
    CHECK(r.error_id == 7 && !r.group && r.reg == -3 && !r.text);
}

TEST(depth_limit_is_127_levels) {
    // 127 nested arrays parse, but 128 fail; the error's column is 128, the position of the
    // opening bracket that goes past the limit.
    std::string ok(127, '['), deep(128, '[');
    ok += std::string(127, ']');
    deep += std::string(128, ']');
    json::parse(ok);
    std::string error;
    try {
        json::parse(deep);
    } catch (const json::Error& e) {
        error = e.what();
    }
    CHECK(error.rfind("recursion limit exceeded at line 1 column 128", 0) == 0);
}

TEST_MAIN()
