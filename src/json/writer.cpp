/*
 * Serialises JSON by appending straight to a caller's string. Each value method either follows a
 * key or calls before_value, which places the comma and, in pretty style, the newline and indent.
 * open and close keep one bit per depth in nonempty_ that records whether that container already
 * has an entry. Strings go through write_string, which first measures, eight bytes at a time, the
 * leading run that needs no escapes. Calls must nest: each key is followed by exactly one value,
 * and each begin by its end.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/number.hpp"

namespace tarvik::json {

namespace {

// Whether any of the eight bytes of `w` is a control character, '"' or '\\'
// (exact as a whole, though not per byte).
inline bool any_to_escape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    // XOR with the repeated quote or backslash turns a matching byte into zero, so the zero-byte
    // test below can find it.
    uint64_t quote = w ^ (ones * '"');
    uint64_t backslash = w ^ (ones * '\\');
    // A byte below 0x20 borrows when 0x20 is subtracted and so gains a high bit it lacked. Masking
    // with ~w drops bytes whose own high bit was already set, so UTF-8 bytes never count.
    uint64_t below = (w - ones * 0x20) & ~w;
    uint64_t is_quote = (quote - ones) & ~quote;
    uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((below | is_quote | is_backslash) & highs) != 0;
}

// The length of the prefix of `s` that is written as it is.
size_t plain_prefix(std::string_view s) {
    size_t i = 0;
    // Whole words come first. The loop stops at the first word holding a byte to escape and leaves
    // i at that word's start for the byte loop below.
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (any_to_escape(w)) break;
    }
    // A short rest is reached only when every whole word was clean, because a break always leaves
    // at least eight bytes. For example, a clean 11-byte string is settled by one word plus this
    // padded 3-byte rest.
    if (size_t rest = s.size() - i; rest > 0 && rest < 8) {
        // The short rest, padded with letters.
        unsigned char bytes[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
        for (size_t k = 0; k < rest; ++k) bytes[k] = static_cast<unsigned char>(s[i + k]);
        uint64_t w;
        std::memcpy(&w, bytes, 8);
        if (!any_to_escape(w)) return s.size();
    }
    // Finds the exact byte inside the flagged word or rest.
    for (; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    return i;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    size_t plain = plain_prefix(s);
    if (plain == s.size()) {
        // Keys and most values: nothing to escape.
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    out.push_back('"');
    size_t plain_from = 0;
    auto flush = [&](size_t upto) {
        if (upto > plain_from) out.append(s.data() + plain_from, upto - plain_from);
    };
    // The scan starts at the first byte to escape. plain_from marks where the current unescaped
    // run began, and flush copies that run in one append before each escape.
    for (size_t i = plain; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        flush(i);
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    flush(s.size());
    out.push_back('"');
}

void Writer::newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level) * 2, ' ');
}

void Writer::before_value() {
    // key already wrote the comma and indent for this value, so nothing more is added.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no enclosing container, so it gets no separator.
    if (depth_ == 0) return;
    // An array element.
    uint64_t bit = uint64_t(1) << (depth_ & 63);
    if (nonempty_ & bit) out_.push_back(',');
    nonempty_ |= bit;
    if (style_.pretty) newline(depth_);
}

void Writer::key(std::string_view k) {
    // Keys with nothing to escape take plain_key, which skips the quoting pass. Other keys repeat
    // its separator steps around write_string.
    if (plain_prefix(k) == k.size()) return plain_key(k);
    uint64_t bit = uint64_t(1) << (depth_ & 63);
    if (nonempty_ & bit) out_.push_back(',');
    nonempty_ |= bit;
    if (style_.pretty) newline(depth_);
    write_string(out_, k);
    if (style_.pretty) {
        out_ += ": ";
    } else {
        out_.push_back(':');
    }
    after_key_ = true;
    last_key_ = k;
}

void Writer::plain_key(std::string_view k) {
    uint64_t bit = uint64_t(1) << (depth_ & 63);
    if (nonempty_ & bit) out_.push_back(',');
    nonempty_ |= bit;
    if (style_.pretty) newline(depth_);
    out_.push_back('"');
    out_.append(k);
    if (style_.pretty) {
        out_.append("\": ", 3);
    } else {
        out_.append("\":", 2);
    }
    after_key_ = true;
    last_key_ = k;
}

void Writer::open(char bracket) {
    // The bracket is itself a value of the enclosing container, so it takes that container's comma
    // and indent first. Only then is the new level's bit cleared, because an earlier sibling
    // container at this depth may have set it.
    before_value();
    out_.push_back(bracket);
    ++depth_;
    nonempty_ &= ~(uint64_t(1) << (depth_ & 63));
}

void Writer::close(char bracket) {
    // The bit is read before the decrement. An empty container closes on the same line, giving []
    // or {} even in pretty style. A filled one puts its bracket on a new line at the parent's
    // indent.
    bool had_entries = (nonempty_ >> (depth_ & 63)) & 1;
    --depth_;
    if (style_.pretty && had_entries) newline(depth_);
    out_.push_back(bracket);
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::uint(uint64_t v) {
    before_value();
    // 24 bytes hold the longest uint64_t, which has 20 digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::sint(int64_t v) {
    before_value();
    // The longest int64_t, -9223372036854775808, is 20 characters and fits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::non_finite() {
    // Only the first refusal is recorded, so failed_key names the earliest bad value. Null is
    // still written so the text stays well formed.
    if (style_.refuse_non_finite && !failed_) {
        failed_ = true;
        failed_key_ = last_key_;
    }
    before_value();
    out_ += "null";
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) return non_finite();
    before_value();
    if (style_.widen_f32) {
        append_json_number(out_, static_cast<double>(v), style_.exp_sign);
    } else {
        append_json_number(out_, v, style_.exp_sign);
    }
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) return non_finite();
    before_value();
    append_json_number(out_, v, style_.exp_sign);
}

void Writer::string(std::string_view s) {
    before_value();
    write_string(out_, s);
}

}  // namespace tarvik::json
