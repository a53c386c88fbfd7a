// RMI line framing: the writer, the splitter of a received text with its
// display and debug texts, UTF-8 checks, and the runner's stream splitter.
#include <string>
#include <vector>

#include "check.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/framing.hpp"

using namespace tarvik;
using namespace tarvik::rmi::proto;

TEST(writer_frames_compact_objects) {
    CHECK_EQ(rmi_string_writer(connect_json()), std::string("{\"Communication\":\"FRC_Connect\"}\r\n"));
    CHECK_EQ(rmi_string_writer(connect_json()).size(), 33u);
    CHECK_EQ(rmi_string_writer(json::Value::new_object()), std::string("{}\r\n"));
    json::Value v = json::Value::new_object();
    v.add("X", json::Value::from_float(0.1f));
    v.add("N", json::Value::from_double(1e16));
    CHECK_EQ(rmi_string_writer(v), std::string("{\"X\":0.10000000149011612,\"N\":1e+16}\r\n"));
}

// Only the two-byte CR LF pair splits a text. A lone CR or LF stays inside its line, and empty
// pieces are dropped, so "a\r\n\r\nb" gives two lines while "\r\n" and "" give None. A
// whitespace-only line such as " \t" is kept by this reader, unlike the stream splitter below.
TEST(reader_splits_at_cr_lf_only) {
    struct Case {
        std::string input;
        VariadicString::Kind kind;
        std::vector<std::string> lines;
        const char* display;
        const char* debug;
    } cases[] = {
        {"a\r\n\r\nb", VariadicString::Kind::Multiple, {"a", "b"}, "[\"a\", \"b\"]", "Multiple([\"a\", \"b\"])"},
        {"\r\n", VariadicString::Kind::None, {}, "<empty>", "None"},
        {"", VariadicString::Kind::None, {}, "<empty>", "None"},
        {"abc", VariadicString::Kind::Single, {"abc"}, "abc", "Single(\"abc\")"},
        {"x\r\n", VariadicString::Kind::Single, {"x"}, "x", "Single(\"x\")"},
        {"a\rb\n", VariadicString::Kind::Single, {"a\rb\n"}, "a\rb\n", "Single(\"a\\rb\\n\")"},
        {" \t\r\n", VariadicString::Kind::Single, {" \t"}, " \t", "Single(\" \\t\")"},
        {std::string("q\"\\\0\x01\xcc\x81\xc3\xa9", 9), VariadicString::Kind::Single,
         {std::string("q\"\\\0\x01\xcc\x81\xc3\xa9", 9)}, nullptr, "Single(\"q\\\"\\\\\\0\\u{1}\\u{301}\xc3\xa9\")"},
    };
    // Each case checks the kind and the lines kept, then the display and debug texts built from
    // them.
    for (const auto& c : cases) {
        VariadicString v = rmi_string_reader(c.input);
        CHECK(v.kind == c.kind);
        CHECK(v.lines == c.lines);
        if (c.display) CHECK_EQ(v.display(), std::string(c.display));
        // Prints the actual debug text before the check, so a mismatch shows what came out.
        if (v.debug() != c.debug) std::fprintf(stderr, "  got %s\n", v.debug().c_str());
        CHECK_EQ(v.debug(), std::string(c.debug));
    }
}

// The index counts from the start of the whole input, not from the current line, so a lead byte
// cut off after two CR LF lines reports index 6. A sequence broken by a non-continuation byte
// reports how many bytes it had consumed (2 or 3), and a bad lead byte reports 1.
TEST(utf8_failures_name_the_prefix_and_the_sequence) {
    struct Case {
        std::string input;
        const char* text;
    } cases[] = {
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xffx\r\n", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\r\nb\r\n\xc3", "incomplete utf-8 byte sequence from index 6"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // beyond U+10FFFF
        {"0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 16"},
    };
    for (const auto& c : cases) {
        // Stays "no error" only if the reader returns without throwing, and then the comparison
        // below fails.
        std::string got = "no error";
        try {
            rmi_string_reader(c.input);
        } catch (const CodecError& e) {
            // Every throw here must be of the UTF-8 kind, not another codec kind.
            CHECK(e.kind() == CodecError::Kind::Utf8);
            // RmiError adds the "Failed to parse RMI string: " prefix to the codec text.
            got = rmi::RmiError::from_codec(e).text();
        }
        CHECK_EQ(got, "Failed to parse RMI string: " + std::string(c.text));
    }
    // Valid two-, three- and four-byte sequences mixed with ASCII must raise no failure from
    // check_utf8.
    CHECK(!check_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
}

namespace {

// Calls next() until it yields nothing, keeping good lines in order and, when asked, the texts of
// lines that failed their UTF-8 check. Data without a CR LF stays buffered for the next append.
std::vector<std::string> drain(LineSplitter& s, std::vector<std::string>* errors = nullptr) {
    std::vector<std::string> out;
    while (auto line = s.next()) {
        if (line->error) {
            if (errors) errors->push_back(line->error->text());
        } else {
            out.emplace_back(line->text);
        }
    }
    return out;
}

}  // namespace

TEST(stream_splitter_keeps_partial_lines) {
    LineSplitter s;
    // After the first append, the first object is complete and the second is only partly there.
    CHECK(s.append("{\"a\":1}\r\n{\"b\""));
    CHECK((drain(s) == std::vector<std::string>{"{\"a\":1}"}));
    // The second object's CR arrives alone, and a CR without its LF must not end a line.
    CHECK(s.append(":2}\r"));  // the CR waits for its LF
    CHECK(drain(s).empty());
    CHECK(s.append("\n\r\n  \t\r\n\xe3\x80\x80\r\nx\ry\r\n"));  // empty and blank lines are skipped
    // The LF completes the second object. Of the rest only "x\ry" survives, and its inner lone CR
    // is kept.
    CHECK((drain(s) == std::vector<std::string>{"{\"b\":2}", "x\ry"}));
    // Every CR LF has been consumed, so nothing is left buffered.
    CHECK_EQ(s.pending(), 0u);
}

TEST(stream_splitter_checks_utf8_per_line) {
    LineSplitter s;
    s.append("ok\r\nbad\xff\r\nfine\r\n");
    std::vector<std::string> errors;
    CHECK((drain(s, &errors) == std::vector<std::string>{"ok", "fine"}));
    // Index 3 is relative to the line "bad\xff", not to its stream offset of 7; the bad line is
    // dropped and the lines around it still arrive.
    CHECK((errors == std::vector<std::string>{"invalid utf-8 sequence of 1 bytes from index 3"}));
}

TEST(stream_splitter_caps_a_partial_line) {
    LineSplitter s;
    std::string chunk(8192, 'x');
    size_t appended = 0;
    bool ok = true;
    // Chunks of 8192 bytes never end a line, and draining each time leaves only the cap able to
    // stop growth. The bound on appended ends the loop one chunk past the cap, even if append
    // never refuses.
    while (ok && appended <= LineSplitter::kMaxPartialLine + chunk.size()) {
        ok = s.append(chunk);
        appended += chunk.size();
        drain(s);
    }
    // append must have returned false once the partial line crossed kMaxPartialLine.
    CHECK(!ok);
    CHECK(appended > LineSplitter::kMaxPartialLine);
    // A long stream of complete lines never trips the cap.
    LineSplitter t;
    // Each append ends in CR LF and drain empties it, so the unterminated part never grows however
    // much data passes in total.
    std::string line(1000, 'y');
    line += "\r\n";
    for (int i = 0; i < 3000; ++i) {
        CHECK(t.append(line));
        CHECK_EQ(drain(t).size(), 1u);
    }
}

TEST_MAIN()
