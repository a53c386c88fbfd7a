#pragma once
// Line framing of an RMI session: every message is one compact JSON object
// followed by CR LF. Writing (`rmi_string_writer`), splitting a received text
// (`rmi_string_reader`, `VariadicString`) and the runner's incremental
// splitter, which keeps a partial line between reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvik::rmi::proto {

// The number forms of the session: 32-bit fields widened to 64 bits,
// exponents signed; NaN and infinities refused.
inline constexpr json::Style kWireStyle{false, true, true, true};
// The text form of packets (str()): two-space indent, 32-bit digits, null for
// NaN and infinities.
inline constexpr json::Style kPrettyStyle{true, false, true, false};
// The wire numbers laid out like the text form (for debug logs).
inline constexpr json::Style kPrettyWireStyle{true, true, true, false};

inline constexpr std::string_view kLineEnd = "\r\n";

// Bytes that are not UTF-8: the length of the valid prefix and of the invalid
// sequence (none when the input ends inside a sequence), with the bytes of
// that sequence.
struct Utf8Error {
    size_t valid_up_to = 0;
    std::optional<uint8_t> error_len;
    std::array<uint8_t, 4> bytes{};
    uint8_t nbytes = 0;

    // "invalid utf-8 sequence of 1 bytes from index 3",
    // "incomplete utf-8 byte sequence from index 3"
    std::string text() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);

// The compact text of `object` followed by CR LF (wire number forms, but a
// NaN is written as null: a tree built by hand is not checked).
std::string rmi_string_writer(const json::Value& object);

// {"Communication":"FRC_Connect"}
json::Value connect_json();

// The pieces of a received text: none, one line, or several.
struct VariadicString {
    enum class Kind { None, Single, Multiple };
    Kind kind = Kind::None;
    std::vector<std::string> lines;

    // "<empty>", the line, or ["a", "b"]
    std::string display() const;
    // None, Single("a"), Multiple(["a", "b"])
    std::string debug() const;
};

// Splits at every CR LF (a lone CR or LF stays in its piece), drops empty
// pieces, keeps every other byte. Throws CodecError Utf8 when the bytes are
// not UTF-8 anywhere.
VariadicString rmi_string_reader(std::string_view bytes);

// A text as a developer-facing quoted string: "a\"b\n", with \0, \t, \r, \n,
// and \u{..} for characters that cannot be printed or only combine.
std::string quoted(std::string_view text);

// Whether the text holds only white space (Unicode White_Space).
bool is_blank(std::string_view text);

// The runner's framing of the session stream: received bytes go in, complete
// lines come out in order; the text after the last CR LF waits for the rest
// of its line. Empty and blank lines are skipped.
class LineSplitter {
public:
    // A partial line may not grow beyond this many bytes.
    static constexpr size_t kMaxPartialLine = size_t(1) << 20;

    struct Line {
        std::string_view text;           // valid until the next call of append
        std::optional<Utf8Error> error;  // the line is not UTF-8 (text holds its bytes)
    };

    // Adds received bytes. False when the line still open after them holds
    // more than kMaxPartialLine bytes: the stream cannot be framed any more.
    bool append(std::string_view bytes);
    // The next complete line, or nullopt when none is left.
    std::optional<Line> next();
    // Bytes of the partial line held.
    size_t pending() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    size_t start_ = 0;  // first byte not handed out
    size_t scan_ = 0;   // where the search for the next CR LF resumes
    size_t open_from_ = 0;  // where the line not yet ended begins
};

}  // namespace tarvik::rmi::proto
