// The strict reader: typed records straight from text (with the positioned
// messages), the tree parser, and the writers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

using namespace tarvik;

namespace {

// Optional Inner records inside a fixed array of two let the reader tests cover null slots, nested
// arrays and length errors.
struct Inner {
    std::array<float, 3> t{};
};
struct Outer {
    uint32_t n = 0;
    std::array<std::optional<Inner>, 2> slots{};
};

// The narrow i8 and u16 fields make the integer range checks fail near small limits such as 128
// and 65536.
struct Small {
    int8_t i = 0;
    uint16_t u = 0;
};

}  // namespace

// The name given here is the one the messages show, as in "expected struct Small".
template <>
struct tarvik::json::Record<Small> {
    static constexpr std::string_view name = "Small";
    static constexpr auto fields = std::tuple{json::field("i", &Small::i), json::field("u", &Small::u)};
};
template <>
struct tarvik::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::tuple{json::field("t", &Inner::t)};
};
template <>
struct tarvik::json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::tuple{json::field("n", &Outer::n), json::field("slots", &Outer::slots)};
};

namespace {

// On success it returns the literal "no error", so tables can compare a message in every case.
std::string read_error(const std::string& text) {
    try {
        json::from_json<Outer>(text);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "no error";
}

std::string parse_error(const std::string& text) {
    try {
        json::parse(text);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(record_reads_object_and_array_forms) {
    // In object form the keys may come in any order, and an unknown key ("extra") is skipped
    // together with the nested values inside it.
    Outer a = json::from_json<Outer>(R"({"slots": [null, {"t": [1, -2, 3.5]}], "extra": {"x": [1, {"y": null}]}, "n": 7})");
    CHECK_EQ(a.n, 7u);
    CHECK(!a.slots[0]);
    CHECK(a.slots[1] && a.slots[1]->t[1] == -2.0f && a.slots[1]->t[2] == 3.5f);
    // In array form the fields go by position, and a nested record may use array form too ([[1, 2,
    // 3]] is an Inner). Whitespace around the document is allowed.
    Outer b = json::from_json<Outer>(" \t\r\n[7, [[[1, 2, 3]], null]] \n");
    CHECK_EQ(b.n, 7u);
    CHECK(b.slots[0] && b.slots[0]->t[2] == 3.0f);
    // The writer always uses object form in field order, and whole floats keep a ".0" (1 becomes
    // 1.0).
    CHECK_EQ(json::to_json(a), std::string(R"({"n":7,"slots":[null,{"t":[1.0,-2.0,3.5]}]})"));
}

// The column is where the reader stopped: just after the token, or 0 on empty input. A missing
// field is reported at the closing brace, as in column 8 of {"n": 1}. 1e2 and -0 count as floating
// point, not as integers.
TEST(record_reader_messages_name_what_was_expected_and_where) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        {"{\"n\": 1}", "missing field `slots` at line 1 column 8"},
        {"{\"slots\": [null, null]}", "missing field `n` at line 1 column 23"},
        {"{\"n\": 1, \"n\": 2}", "duplicate field `n` at line 1 column 12"},
        {"{\"n\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        {"{\"n\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        {"{\"n\": 1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
        {"{\"n\": 1e2}", "invalid type: floating point `100.0`, expected u32 at line 1 column 9"},
        {"{\"n\": -0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
        {"{\"n\": \"a\"}", "invalid type: string \"a\", expected u32 at line 1 column 9"},
        {"{\"n\": [1]}", "invalid type: sequence, expected u32 at line 1 column 6"},
        {"{\"n\": 1, \"slots\": [null]}", "invalid length 1, expected an array of length 2 at line 1 column 24"},
        {"{\"n\": 1, \"slots\": [null, null, null]}", "trailing characters at line 1 column 32"},
        {"{\"n\": 1, \"slots\": [null, null,]}", "trailing comma at line 1 column 31"},
        {"{\"n\": 1, \"slots\": [{\"t\": [1, 2, null]}, null]}",
         "invalid type: null, expected f32 at line 1 column 36"},
        {"{\"n\": 1, \"slots\": [5, null]}", "invalid type: integer `5`, expected struct Inner at line 1 column 20"},
        {"{\"n\": 1, \"slots\": {}}", "invalid type: map, expected an array of length 2 at line 1 column 18"},
        {"[1]", "invalid length 1, expected struct Outer with 2 elements at line 1 column 3"},
        {"[1, [null, null], 3]", "trailing characters at line 1 column 19"},
        {"{\"n\": 1, \"slots\": [null, null]} x", "trailing characters at line 1 column 33"},
        {"{\n  \"n\": 1\n}", "missing field `slots` at line 3 column 1"},
        {"{\"n\" 1}", "expected `:` at line 1 column 6"},
        {"{\"n\": 1 \"slots\": []}", "expected `,` or `}` at line 1 column 9"},
        {"{\"n\": 1,}", "trailing comma at line 1 column 9"},
        {"{n: 1}", "key must be a string at line 1 column 2"},
        {"{\"n\": 01}", "invalid number at line 1 column 8"},
        {"{\"n\": 1, \"x\": tru}", "expected ident at line 1 column 18"},
        {"{\"n\": 1, \"x\": [1 2]}", "expected `,` or `]` at line 1 column 18"},
        {"{\"n\": 1, \"slots\": [nul", "EOF while parsing a value at line 1 column 22"},
        {"{\"n\": 1, \"x\": \"ab", "EOF while parsing a string at line 1 column 17"},
        {"{\"n\": 1, \"x\": 1e999}", "number out of range at line 1 column 19"},
    };
    for (const auto& c : cases) {
        std::string got = read_error(c.text);
        // The input, the message got and the message wanted are printed, so a mismatch can be
        // found among the many cases.
        if (got != c.message) std::fprintf(stderr, "  input %s\n    got  %s\n    want %s\n", c.text, got.c_str(), c.message);
        CHECK_EQ(got, std::string(c.message));
    }
}

TEST(tree_keeps_order_duplicates_and_number_kinds) {
    json::Value v = json::parse(R"({"b": 1, "a": -2, "b": 2.5, "s": "x\u00e9\ud83d\ude00\n", "l": [true, false, null, -0]})");
    CHECK(v.kind == json::Value::Kind::Object);
    CHECK_EQ(v.object.size(), 5u);
    CHECK_EQ(v.object[0].first, std::string("b"));
    // A number without sign or fraction parses as UInt, a negative integer as Int, and anything
    // with a fraction or -0 as Float.
    CHECK(v.object[0].second.kind == json::Value::Kind::UInt);
    CHECK(v.object[1].second.kind == json::Value::Kind::Int && v.object[1].second.sint == -2);
    CHECK(v.object[2].second.kind == json::Value::Kind::Float && v.object[2].second.number == 2.5);
    CHECK_EQ(v.find("b")->uint, 1u);
    CHECK_EQ(v.find("s")->string, std::string("x\xc3\xa9\xf0\x9f\x98\x80\n"));
    CHECK(v.find("l")->array[3].kind == json::Value::Kind::Float);
    // 2^64-1 still fits UInt, 2^64 falls back to Float, and -2^63 fits Int.
    CHECK(json::parse("18446744073709551615").kind == json::Value::Kind::UInt);
    CHECK(json::parse("18446744073709551616").kind == json::Value::Kind::Float);
    CHECK(json::parse("-9223372036854775808").kind == json::Value::Kind::Int);
}

// Unlike the record reader, the tree parser's end-of-text messages name the open container, either
// a list or an object.
TEST(tree_parser_rejects_what_is_not_json) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"@", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"-", "invalid number at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e", "invalid number at line 1 column 3"},
    };
    for (const auto& c : cases) {
        std::string got = parse_error(c.text);
        if (got != c.message) std::fprintf(stderr, "  input %s\n    got  %s\n    want %s\n", c.text, got.c_str(), c.message);
        CHECK_EQ(got, std::string(c.message));
    }
    // 200 opening brackets with nothing after them hit the depth limit before the end of the text,
    // so the message must start with the recursion error and not with EOF.
    std::string deep(200, '[');
    CHECK(parse_error(deep).find("recursion limit exceeded") == 0);
}

TEST(writers_compact_and_pretty) {
    json::Value v = json::Value::new_object();
    v.add("Instruction", json::Value::from_string("FRC_Call"));
    v.add("SequenceID", json::Value::from_uint(1));
    json::Value& pos = v.add("Pos", json::Value::new_object());
    pos.add("X", json::Value::from_float(0.1f));
    pos.add("Y", json::Value::from_float(std::numeric_limits<float>::infinity()));
    v.add("L", json::Value::new_array());
    v.add("N", json::Value::from_int(-3));
    std::string compact;
    json::write_compact(compact, v);
    // Infinity is written as null in the compact form, and 0.1f prints with its float digits.
    CHECK_EQ(compact, std::string(R"({"Instruction":"FRC_Call","SequenceID":1,"Pos":{"X":0.1,"Y":null},"L":[],"N":-3})"));
    std::string wide;
    // With the style flag set, a float is written with the digits of its widened double value, so
    // 0.1f becomes 0.10000000149011612.
    json::write_compact(wide, v, {true});
    CHECK(wide.find("\"X\":0.10000000149011612") != std::string::npos);
    std::string pretty;
    json::write_pretty(pretty, v);
    CHECK_EQ(pretty, std::string("{\n  \"Instruction\": \"FRC_Call\",\n  \"SequenceID\": 1,\n  \"Pos\": {\n    \"X\": 0.1,\n"
                                 "    \"Y\": null\n  },\n  \"L\": [],\n  \"N\": -3\n}"));
    std::string s;
    json::write_string(s, "a\"\\\n\x01");
    CHECK_EQ(s, std::string("\"a\\\"\\\\\\n\\u0001\""));
}


// Mutated documents: the reader either reads them or fails with its own
// error, never anything else, and never reads past the text.
TEST(mutated_documents_fail_cleanly) {
    const std::string base =
        R"({"n": 12, "slots": [null, {"t": [1.5, -2e3, 3]}], "x": {"a": ["s\"\\u00e9", true, false, null]}})";
    // The alphabet has structural characters, number and literal letters, a raw control byte and a
    // UTF-8 lead byte without its follower.
    const char alphabet[] = "{}[],:\"\\ -+.eE0123456789ntrufals\x01\xc3";
    // The fixed seed makes every run make the same mutations; shifting out the low 8 bits drops
    // the bits with the shortest cycles.
    uint32_t state = 99;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int read_ok = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = base;
        int edits = 1 + next() % 4;
        for (int e = 0; e < edits; ++e) {
            // pos may equal the size, so an insert can append at the end, while case 0 only erases
            // when pos is inside the text.
            size_t pos = next() % (text.size() + 1);
            switch (next() % 3) {
                case 0: if (pos < text.size()) text.erase(pos, 1); break;
                case 1: text.insert(pos, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
                default: text = text.substr(0, pos); break;
            }
        }
        // Only json::Error is caught, so any other exception escapes and ends the run. Each caught
        // error must carry a line number of at least 1.
        try {
            json::from_json<Outer>(text);
            ++read_ok;
        } catch (const json::Error& err) {
            CHECK(err.line() >= 1);
        }
        try {
            json::parse(text);
        } catch (const json::Error&) {
        }
    }
    // Some mutations must still read, for example edits inside the ignored "x" value; this shows
    // the loop covers success as well as failure.
    CHECK(read_ok > 0);
}

// Strings and keys are scanned eight bytes at a time: a byte that ends the
// plain run (quote, backslash, control character) must be found at every
// offset within a word, among bytes that look alike to the word test
// (0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, bytes of 0x80 and above).
TEST(strings_and_keys_found_at_every_offset) {
    // The fillers are single bytes next to the stop bytes' ranges, plus 2-, 3- and 4-byte UTF-8
    // characters, so the high bytes come at different offsets.
    const std::string filler[] = {"a", " ", "!", "#", "[", "]", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // Lengths 0 to 25 cover an empty run, partial words and more than three 8-byte words.
    for (size_t n = 0; n < 26; ++n) {
        std::string plain;
        // A multi-byte filler can push the run past n, so the length is at least n, not exactly n.
        for (size_t i = 0; plain.size() < n; ++i) plain += filler[i % std::size(filler)];
        // Stop bytes at each byte offset (kept between characters).
        for (size_t k = 0; k <= plain.size(); ++k) {
            // An offset that falls on a UTF-8 continuation byte (10xxxxxx) is skipped, so the
            // inserted bytes never split a character.
            if (k < plain.size() && (static_cast<unsigned char>(plain[k]) & 0xC0) == 0x80) continue;
            const std::string head = plain.substr(0, k), tail = plain.substr(k);
            // An escaped quote and backslash read as themselves, in values and in keys.
            const std::string escaped = head + "\\\"\\\\" + tail;
            const std::string decoded = head + "\"\\" + tail;
            // The same escaped text is used as both a key and a value, followed by a second, plain
            // key, so the key scanner and the value scanner are each checked.
            json::Value v = json::parse("{\"" + escaped + "\":\"" + escaped + "\",\"" + plain + "\":1}");
            CHECK_EQ(v.object.size(), 2u);
            CHECK_EQ(v.object[0].first, decoded);
            CHECK_EQ(v.object[0].second.string, decoded);
            CHECK_EQ(v.object[1].first, plain);
            // A raw control character is refused where it stands.
            for (char control : {'\x00', '\x1f', '\t'}) {
                const std::string text = "\"" + head + control + tail + "\"";
                const std::string got = parse_error(text);
                CHECK(got.find("control character") == 0);
                // The column is k + 2 because the opening quote is column 1 and the head takes k
                // bytes; columns count bytes, even inside multi-byte characters.
                CHECK(got.find("column " + std::to_string(k + 2)) != std::string::npos);
            }
        }
    }
}

// Integers are read in one pass when plain; everything else must keep the
// general reader's outcome and message.
TEST(integers_plain_and_otherwise) {
    struct Case {
        const char* text;
        // outcome is either the two values read, as "i u", or the exact message expected.
        const char* outcome;  // "i u" or the error
    } cases[] = {
        {R"({"i":0,"u":0})", "0 0"},
        {R"({"i":-128,"u":65535})", "-128 65535"},
        {R"({"i":127,"u":7})", "127 7"},
        {R"({"i":128,"u":0})", "invalid value: integer `128`, expected i8 at line 1 column 8"},
        {R"({"i":-129,"u":0})", "invalid value: integer `-129`, expected i8 at line 1 column 9"},
        {R"({"i":1,"u":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 16"},
        {R"({"i":1,"u":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 13"},
        {R"({"i":-0,"u":0})", "invalid type: floating point `-0.0`, expected i8 at line 1 column 7"},
        {R"({"i":1,"u":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 13"},
        {R"({"i":01,"u":0})", "invalid number at line 1 column 7"},
        {R"({"i":1.0,"u":0})", "invalid type: floating point `1.0`, expected i8 at line 1 column 8"},
        {R"({"i":1e0,"u":0})", "invalid type: floating point `1.0`, expected i8 at line 1 column 8"},
        {R"({"i":1,"u":1E1})", "invalid type: floating point `10.0`, expected u16 at line 1 column 14"},
        {R"({"i":1,"u":000000000000000000001})", "invalid number at line 1 column 13"},
        {R"({"i":-,"u":0})", "invalid number at line 1 column 7"},
        {R"({"i":1,"u":99999999999999999999})",
         "invalid type: floating point `1e20`, expected u16 at line 1 column 31"},
        {R"({"i":-999999999999999999,"u":0})",
         "invalid value: integer `-999999999999999999`, expected i8 at line 1 column 24"},
        {R"({"i": 5 ,"u": 6 })", "5 6"},
        {R"({"i":12,"u":6553})", "12 6553"},
        {R"({"i":00,"u":0})", "invalid number at line 1 column 7"},
        {R"([5,65535])", "5 65535"},
        {R"([5,06])", "invalid number at line 1 column 5"},
        {R"([5,6)", "EOF while parsing a list at line 1 column 4"},
        {R"({"i":5,"u":6)", "EOF while parsing an object at line 1 column 12"},
        {R"({"i":5})", "missing field `u` at line 1 column 7"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            Small s = json::from_json<Small>(c.text);
            got = std::to_string(s.i) + " " + std::to_string(s.u);
        } catch (const json::Error& e) {
            got = e.what();
        }
        if (got != c.outcome) std::fprintf(stderr, "  input %s\n    got  %s\n    want %s\n", c.text, got.c_str(), c.outcome);
        CHECK_EQ(got, std::string(c.outcome));
    }
}

TEST_MAIN()
