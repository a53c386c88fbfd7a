#pragma once
// The JSON writer behind every text form: compact ("{"a":1}") or pretty (two
// spaces per level, "key": value, the closing bracket on its own line, no
// final line feed), appending to a caller's string without allocating
// anything else.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::json {

// Appends `s` as a JSON string (quotes, escapes; non-ASCII kept as UTF-8).
void write_string(std::string& out, std::string_view s);

struct Style {
    bool pretty = false;
    // 32-bit floats written as their exactly widened 64-bit value
    // (0.1f as 0.10000000149011612) instead of their own shortest digits.
    bool widen_f32 = false;
    // Exponents always signed ("1e+16") instead of "1e16".
    bool exp_sign = false;
    // A NaN or an infinity fails the writer (see failed()) instead of
    // being written as null.
    bool refuse_non_finite = false;
};

class Writer {
public:
    Writer(std::string& out, Style style) : out_(out), style_(style) {}

    const Style& style() const { return style_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member's key; its value follows.
    void key(std::string_view k);
    // The same for a key that needs no escapes (those of our record tables).
    void plain_key(std::string_view k);

    void null();
    void boolean(bool b);
    void uint(uint64_t v);
    void sint(int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);

    // Whether a non-finite number was refused (it is written as null, but the
    // text is not to be used), and the key it stood under.
    bool failed() const { return failed_; }
    std::string_view failed_key() const { return failed_key_; }

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void newline(int level);
    void non_finite();

    std::string& out_;
    Style style_;
    int depth_ = 0;
    // Bit d: the container at depth d has an entry already.
    uint64_t nonempty_ = 0;
    bool after_key_ = false;
    bool failed_ = false;
    std::string_view last_key_;
    std::string_view failed_key_;
};

}  // namespace tarvik::json
