#pragma once
// Strict JSON reader. `Reader` walks the text once and reads typed values
// straight out of it (records, fixed-length arrays, options, numbers), failing
// with the messages of a strict typed reader: "missing field `vmax`",
// "invalid length 8, expected an array of length 9", "invalid type: string
// \"x\", expected f32", "trailing characters", each followed by
// " at line L column C". `parse` builds a `Value` tree for readers that look
// at a document more than once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tarvik::json {

class Error : public std::exception {
public:
    explicit Error(std::string message, size_t line = 0, size_t column = 0)
        : message_(std::move(message)), line_(line), column_(column) {
        render();
    }
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& message() const { return message_; }
    size_t line() const { return line_; }
    size_t column() const { return column_; }
    // Gives a position to an error raised without one (line 0).
    void place(size_t line, size_t column) {
        if (line_ != 0) return;
        line_ = line;
        column_ = column;
        render();
    }

private:
    void render();
    std::string message_;
    size_t line_, column_;
    std::string text_;
};

// Texts of errors raised while a typed value is read.
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);

// A number as read: non-negative integers, negative integers and the rest.
struct Number {
    enum class Kind { UInt, Int, Float } kind = Kind::UInt;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string unexpected() const;  // "integer `5`", "floating point `1.5`"
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Next non-blank byte, not consumed; -1 at the end.
    int parse_whitespace() {
        // Compact text has no blanks: one look, no call.
        if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ')
            return static_cast<unsigned char>(text_[pos_]);
        return skip_blanks();
    }
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }

    Error error(std::string message) const;       // at the current position
    Error peek_error(std::string message) const;  // including the next byte
    void fix(Error& e) const;                      // positions an unpositioned error here

    // Low-level pieces; each expects the reader on the first byte.
    std::string parse_string();  // after the opening quote
    Number parse_number();       // on '-' or a digit
    void parse_ident(std::string_view rest);
    // Consumes a string written as exactly `s` between quotes, without
    // escapes, and returns true; otherwise consumes nothing.
    bool eat_plain_string(std::string_view s);
    void ignore_value();
    // The error for a value of the wrong kind where `expected` was wanted
    // (consumes a scalar to describe it, as in "invalid type: null, expected f32").
    Error peek_invalid_type(std::string_view expected);

    // Typed reads.
    uint64_t read_unsigned(uint64_t max, std::string_view expected) {  // "u32"
        uint64_t v;
        if (const size_t k = small_integer(v); k && v <= max) {
            pos_ += k;
            return v;
        }
        return read_unsigned_general(max, expected);
    }
    int64_t read_signed(int64_t min, int64_t max, std::string_view expected) {  // "i8"
        uint64_t v;
        if (const size_t k = small_integer(v); k && v <= static_cast<uint64_t>(max)) {
            pos_ += k;
            return static_cast<int64_t>(v);
        }
        return read_signed_general(min, max, expected);
    }
    float read_f32();
    double read_f64();
    bool read_bool();
    std::string read_string();
    // Reads `null` (returns false) or leaves the reader for the value (true).
    bool read_option();

    // Sequence and map access, for readers of arrays and records.
    // next_element: true when an element follows (reader left on it).
    // next_key: reads the next key (false at '}'): a view of the text, or,
    // for a key written with escapes, of a buffer of the reader's that the
    // next key reuses. before_value consumes ':'.
    bool next_element(bool& first);
    bool next_key(bool& first, std::string_view& key);
    // Consumes the member key `key` with its colon when it comes next,
    // written compactly: `"key":` as the first member (`first`, which it
    // then clears), `,"key":` after one. Otherwise consumes nothing and
    // returns false (next_key then reads whatever is there). `key` must
    // read as itself between quotes.
    bool eat_member_key(std::string_view key, bool& first) {
        const size_t need = key.size() + (first ? 3 : 4);
        if (pos_ > text_.size() || text_.size() - pos_ < need) return false;
        const char* t = text_.data() + pos_;
        if (!first && *t++ != ',') return false;
        if (t[0] != '"' || t[key.size() + 1] != '"' || t[key.size() + 2] != ':' ||
            std::memcmp(t + 1, key.data(), key.size()) != 0)
            return false;
        pos_ += need;
        first = false;
        return true;
    }
    void before_value();
    void end_seq();
    void end_map();

    // An array: `visit()` reads the elements with next_element; the closing
    // bracket is checked afterwards (extra elements: "trailing characters").
    template <class VisitSeq>
    void read_seq(std::string_view expected, VisitSeq&& visit) {
        int c = parse_whitespace();
        if (c < 0) throw peek_error("EOF while parsing a value");
        if (c != '[') throw peek_invalid_type(expected);
        container(visit, &Reader::end_seq);
    }

    // A record given as an array of its fields or as an object.
    template <class VisitSeq, class VisitMap>
    void read_struct(std::string_view expected, VisitSeq&& visit_seq, VisitMap&& visit_map) {
        int c = parse_whitespace();
        if (c < 0) throw peek_error("EOF while parsing a value");
        if (c == '[') {
            container(visit_seq, &Reader::end_seq);
        } else if (c == '{') {
            container(visit_map, &Reader::end_map);
        } else {
            throw peek_invalid_type(expected);
        }
    }

    // Any value, as a tree (members in order, duplicates kept).
    Value read_any();

    // After the top-level value: only white space may follow.
    void end();

private:
    // Runs `body` inside an array or object whose opening byte is next; the
    // closing check runs even after a failure (it may consume the closing
    // byte), and an unpositioned failure is placed where the reader stopped.
    template <class Body>
    void container(Body& body, void (Reader::*close)()) {
        enter();
        eat();
        try {
            body();
        } catch (Error& e) {
            ++depth_left_;
            try {
                (this->*close)();
            } catch (Error&) {
            }
            fix(e);
            throw;
        }
        ++depth_left_;
        (this->*close)();
    }
    void enter();
    int skip_blanks();
    // One to four digits (no leading zero) right here, ended by ',', '}' or
    // ']': the usual member value, read without a call. Their count (0 for
    // anything else); the caller consumes them once the value fits.
    size_t small_integer(uint64_t& value) const {
        const char* const begin = text_.data() + pos_;
        const char* const end = text_.data() + text_.size();
        const char* const p = scan_digits(begin, end, 4, value);
        if (p == end || (*p != ',' && *p != '}' && *p != ']')) return 0;
        return static_cast<size_t>(p - begin);
    }
    // The decimal digits from `begin` (at most `limit`) into `value`: where
    // they end, or `begin` for none or a leading zero before more digits.
    static const char* scan_digits(const char* begin, const char* end, size_t limit, uint64_t& value) {
        const char* p = begin;
        const char* const last = static_cast<size_t>(end - begin) > limit ? begin + limit : end;
        uint64_t v = 0;
        for (; p < last; ++p) {
            const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (p - begin > 1 && *begin == '0') return begin;
        value = v;
        return p;
    }
    uint64_t read_unsigned_general(uint64_t max, std::string_view expected);
    int64_t read_signed_general(int64_t min, int64_t max, std::string_view expected);
    // A plain integer (an optional minus, 1 to 18 digits, no leading zero,
    // no fraction or exponent) read in one pass; false leaves the reader
    // where it was, for the general way and its errors.
    bool plain_integer(bool& negative, uint64_t& value);

    std::pair<size_t, size_t> position_of(size_t index) const;
    std::string_view text_;
    size_t pos_ = 0;
    int depth_left_ = 128;
    std::string key_buf_;  // the last key written with escapes
};

// Parses one JSON document (nothing but white space after it) into a tree.
Value parse(std::string_view text);

}  // namespace tarvik::json
