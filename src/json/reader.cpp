/*
 * Reads JSON from a string_view through Reader, which keeps a byte position pos_ into text_. Each
 * typed read_* method looks at the next byte via parse_whitespace and either consumes a whole
 * value or throws an Error placed at a line and column. Callers walk containers with next_element
 * or next_key, then before_value, then end_seq or end_map. read_any builds a Value tree this way,
 * and parse also demands that nothing but whitespace follows. Numbers are classified as UInt, Int
 * or Float. Type and value errors describe the offending token through Number::unexpected and
 * debug_string. String scanning copies runs of ordinary bytes at once through plain_run.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "json/number.hpp"

namespace tarvik::json {

// A line of 0 means the error has no place yet, and the message stays bare. fix later supplies the
// position through place.
void Error::render() {
    text_ = message_;
    if (line_ != 0) text_ += " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
    return Error("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}
Error invalid_value(std::string_view unexpected, std::string_view expected) {
    return Error("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}
Error invalid_length(size_t length, std::string_view expected) {
    return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view field) { return Error("missing field `" + std::string(field) + "`"); }
Error duplicate_field(std::string_view field) { return Error("duplicate field `" + std::string(field) + "`"); }

std::string Number::unexpected() const {
    switch (kind) {
        case Kind::UInt: return "integer `" + std::to_string(u) + "`";
        case Kind::Int: return "integer `" + std::to_string(i) + "`";
        default: break;
    }
    // json_number is only for finite values, so infinities and NaN are written by plain as "inf",
    // "-inf" or "NaN".
    std::string text = std::isfinite(f) ? json_number(f) : plain(f);
    return "floating point `" + text + "`";
}

namespace {

// A string as the developer-facing form shows it: quoted, with escapes.
std::string debug_string(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 16) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// parse_string passes code points up to 0x10FFFF, the largest a surrogate pair can form. For
// example, U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain string bytes: the closing quote, an
// escape, a control character. One table look per byte.
constexpr auto kStringStop = [] {
    std::array<bool, 256> t{};
    // Bytes of 0x80 and above are not stops, so UTF-8 sequences pass through plain_run as plain
    // bytes.
    for (int b = 0; b < 0x20; ++b) t[b] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// The end of the run of plain string bytes that starts at `from`: the
// index of the first byte of kStringStop, or the text's size. Eight bytes at
// a time while they last.
size_t plain_run(std::string_view text, size_t from) {
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHighs = 0x8080808080808080ull;
        // A tail shorter than eight bytes, and big-endian targets, fall through to the byte-wise
        // table loop below.
        for (; i + 8 <= text.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            // The high bit of each byte below 0x20 or equal to '"' or '\\'
            // (bytes of 0x80 and above never count). A borrow can mark a
            // byte above a true one, never below: the lowest mark is exact.
            const uint64_t hits =
                ((w - kOnes * 0x20) | ((w ^ (kOnes * '"')) - kOnes) | ((w ^ (kOnes * '\\')) - kOnes)) & ~w & kHighs;
            // On little-endian targets the first byte in the text is the lowest byte of w. A mark
            // in byte 2 sets bit 23, and countr_zero(hits) / 8 gives index 2.
            if (hits) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
        }
    }
    while (i < text.size() && !kStringStop[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

}  // namespace

std::pair<size_t, size_t> Reader::position_of(size_t index) const {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

Error Reader::error(std::string message) const {
    auto [line, column] = position_of(pos_);
    return Error(std::move(message), line, column);
}

Error Reader::peek_error(std::string message) const {
    // Reports the position one byte further, so the column includes the byte being looked at, the
    // one that caused the error. At the end of the text it uses the text's size.
    auto [line, column] = position_of(pos_ < text_.size() ? pos_ + 1 : text_.size());
    return Error(std::move(message), line, column);
}

void Reader::fix(Error& e) const {
    auto [line, column] = position_of(pos_);
    e.place(line, column);
}

int Reader::skip_blanks() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
    return peek();
}

std::string Reader::parse_string() {
    std::string out;
    // Takes exactly four hex digits of either case, consuming each one before it is checked. A
    // missing digit gives an EOF error and a non-hex byte gives "invalid escape".
    auto hex4 = [&]() -> uint32_t {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int c = peek();
            if (c < 0) throw error("EOF while parsing a string");
            eat();
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                throw error("invalid escape");
            }
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    };
    for (;;) {
        // Plain bytes in one run.
        const size_t run = plain_run(text_, pos_);
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        int c = peek();
        if (c < 0) throw error("EOF while parsing a string");
        eat();
        if (c == '"') return out;
        if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        int e = peek();
        if (e < 0) throw error("EOF while parsing a string");
        eat();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("invalid unicode code point");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (peek() != '\\') throw error("lone leading surrogate in hex escape");
                    eat();
                    if (peek() != 'u') throw error("unexpected end of hex escape");
                    eat();
                    uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) throw error("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: throw error("invalid escape");
        }
    }
}

// Succeeds only when the text holds exactly the quoted s and s contains no stop bytes, so the raw
// bytes equal the decoded string. On false, pos_ is unchanged.
bool Reader::eat_plain_string(std::string_view s) {
    const std::string_view rest = text_.substr(pos_);
    if (rest.size() < s.size() + 2 || rest[0] != '"' || rest.substr(1, s.size()) != s || rest[s.size() + 1] != '"')
        return false;
    // The bytes between the quotes must read as themselves.
    if (plain_run(s, 0) != s.size()) return false;
    pos_ += s.size() + 2;
    return true;
}

// Checks the grammar first: no leading zero before further digits, and at least one digit after
// "." and after the exponent marker. Pure integers are then tried as uint64 from the integer
// digits alone. Anything else, including "-0" and integers too large for 64 bits, is parsed as a
// double from the whole token.
Number Reader::parse_number() {
    size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        eat();
    }
    int c = peek();
    if (c == '0') {
        eat();
        if (is_digit(peek())) throw peek_error("invalid number");
    } else if (is_digit(c)) {
        while (is_digit(peek())) eat();
    } else {
        // The bad byte is consumed first, so error() counts it in the column it reports.
        if (c >= 0) eat();
        throw error("invalid number");
    }
    size_t int_end = pos_;
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        eat();
        if (!is_digit(peek())) throw peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (!is_digit(peek())) throw peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
        while (is_digit(peek())) eat();
    }
    std::string_view digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    Number n;
    if (!is_float) {
        uint64_t u = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (res.ec == std::errc()) {
            if (!negative) {
                n.kind = Number::Kind::UInt;
                n.u = u;
                return n;
            }
            // u == 2^63 is mapped to INT64_MIN directly, because negating it as int64 would
            // overflow. u == 0 falls through, so "-0" becomes the float -0.0.
            if (u != 0 && u <= uint64_t(1) << 63) {
                n.kind = Number::Kind::Int;
                n.i = u == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
                return n;
            }
        }
    }
    std::string_view all = text_.substr(start, pos_ - start);
    double d = 0;
    auto res = std::from_chars(all.data(), all.data() + all.size(), d);
    // from_chars reports both overflow and underflow as out of range, leaving d at 0. The code
    // tells them apart by the decimal exponent of the first nonzero digit, lead + e10. "1e400"
    // gives 0 + 400 > 0, which is an error. "0.001e-400" gives -3 - 400, which becomes a signed
    // zero. e10 stops growing past 100000, so it cannot overflow.
    if (res.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal exponent of the first
        // significant digit.
        size_t epos = all.find_first_of("eE");
        std::string_view mant = all.substr(negative ? 1 : 0, (epos == std::string_view::npos ? all.size() : epos) - (negative ? 1 : 0));
        size_t point = mant.find('.');
        std::string_view ipart = mant.substr(0, point);
        std::string_view fpart = point == std::string_view::npos ? std::string_view() : mant.substr(point + 1);
        size_t nz = ipart.find_first_not_of('0');
        long lead = nz != std::string_view::npos ? static_cast<long>(ipart.size() - nz) - 1
                                                  : -static_cast<long>(fpart.find_first_not_of('0')) - 1;
        long e10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view ex = all.substr(epos + 1);
            bool eneg = !ex.empty() && ex[0] == '-';
            if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
            for (char ch : ex) e10 = e10 > 100000 ? e10 : e10 * 10 + (ch - '0');
            if (eneg) e10 = -e10;
        }
        if (lead + e10 > 0) throw error("number out of range");
        d = negative ? -0.0 : 0.0;
    }
    n.kind = Number::Kind::Float;
    n.f = d;
    return n;
}

// Each byte is consumed before it is compared, so a mismatch error's column points at the wrong
// byte.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = peek();
        if (c < 0) throw error("EOF while parsing a value");
        eat();
        if (c != static_cast<unsigned char>(expected)) throw error("expected ident");
    }
}

// frames holds the open brackets. After a scalar or a closed container, a comma or a closing
// bracket must follow. Right after an opening bracket no comma is expected, so "[]" opens a frame,
// finds "]", closes it and returns. Inside an object, each new member first reads a key string and
// a colon. For example, in {"a":1} the key and colon are read after "{", then 1, then "}" empties
// frames.
void Reader::ignore_value() {
    // Iterative, so deeply nested unknown members cannot exhaust the stack.
    std::vector<char> frames;
    for (;;) {
        int c = parse_whitespace();
        if (c < 0) throw peek_error("EOF while parsing a value");
        bool opened = false;
        switch (c) {
            case 'n': eat(); parse_ident("ull"); break;
            case 't': eat(); parse_ident("rue"); break;
            case 'f': eat(); parse_ident("alse"); break;
            case '"': eat(); parse_string(); break;
            case '[':
            case '{':
                eat();
                frames.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    parse_number();
                    break;
                }
                throw peek_error("expected value");
        }
        // After a value (or an opening bracket): close finished containers,
        // then position on the next value.
        bool accept_comma = !opened;
        for (;;) {
            if (frames.empty()) return;
            char frame = frames.back();
            int d = parse_whitespace();
            if (d < 0) throw peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
                eat();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                if (d != ',') throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                eat();
            }
            break;
        }
        if (frames.back() == '{') {
            int k = parse_whitespace();
            if (k < 0) throw peek_error("EOF while parsing an object");
            if (k != '"') throw peek_error("key must be a string");
            eat();
            parse_string();
            int colon = parse_whitespace();
            if (colon < 0) throw peek_error("EOF while parsing an object");
            if (colon != ':') throw peek_error("expected `:`");
            eat();
        }
    }
}

// Scalars are consumed so that the error can quote them and is placed after them. Arrays and
// objects are only named, "sequence" or "map", and are left unread.
Error Reader::peek_invalid_type(std::string_view expected) {
    int c = peek();
    std::string unexpected;
    switch (c) {
        case 'n': eat(); parse_ident("ull"); unexpected = "null"; break;
        case 't': eat(); parse_ident("rue"); unexpected = "boolean `true`"; break;
        case 'f': eat(); parse_ident("alse"); unexpected = "boolean `false`"; break;
        case '"': eat(); unexpected = "string " + debug_string(parse_string()); break;
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                unexpected = parse_number().unexpected();
                break;
            }
            return peek_error("expected value");
    }
    Error e = invalid_type(unexpected, expected);
    fix(e);
    return e;
}

// The fast path accepts only 1 to 18 digits, since 10^18 < 2^63 keeps both signs in range. It
// refuses a token followed by a digit, ".", "e" or "E", leaving floats and longer integers to
// parse_number. On refusal pos_ is not moved.
bool Reader::plain_integer(bool& negative, uint64_t& value) {
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    negative = p < end && *p == '-';
    if (negative) ++p;
    const char* const first = p;
    uint64_t v = 0;
    p = scan_digits(first, end, 19, v);
    const size_t digits = static_cast<size_t>(p - first);
    if (digits == 0 || digits > 18) return false;
    if (p < end && (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return false;
    pos_ = static_cast<size_t>(p - text_.data());
    value = v;
    return true;
}

uint64_t Reader::read_unsigned_general(uint64_t max, std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) throw peek_invalid_type(expected);
    const size_t start = pos_;
    bool negative = false;
    uint64_t plain = 0;
    if (plain_integer(negative, plain)) {
        if (!negative && plain <= max) return plain;
        // Rewinding and reparsing lets the error name the token. "-5" becomes Int, giving
        // invalid_value "integer `-5`". "1.5" becomes Float, giving invalid_type "floating point
        // `1.5`".
        pos_ = start;  // the general way tells what is wrong
    }
    Number n = parse_number();
    if (n.kind == Number::Kind::UInt && n.u <= max) return n.u;
    Error e = n.kind == Number::Kind::Float ? invalid_type(n.unexpected(), expected)
                                            : invalid_value(n.unexpected(), expected);
    fix(e);
    throw e;
}

int64_t Reader::read_signed_general(int64_t min, int64_t max, std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) throw peek_invalid_type(expected);
    const size_t start = pos_;
    bool negative = false;
    uint64_t plain = 0;
    if (plain_integer(negative, plain)) {
        // At most 18 digits: the negation cannot overflow. "-0" is a float.
        const int64_t v = negative ? -static_cast<int64_t>(plain) : static_cast<int64_t>(plain);
        if (negative ? plain != 0 && v >= min : plain <= static_cast<uint64_t>(max)) return v;
        pos_ = start;  // the general way tells what is wrong
    }
    Number n = parse_number();
    if (n.kind == Number::Kind::UInt && n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
    if (n.kind == Number::Kind::Int && n.i >= min && n.i <= max) return n.i;
    Error e = n.kind == Number::Kind::Float ? invalid_type(n.unexpected(), expected)
                                            : invalid_value(n.unexpected(), expected);
    fix(e);
    throw e;
}

// Integers are also accepted and converted. Integers above 2^53 may round to the nearest double.
double Reader::read_f64() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) throw peek_invalid_type("f64");
    Number n = parse_number();
    switch (n.kind) {
        case Number::Kind::UInt: return static_cast<double>(n.u);
        case Number::Kind::Int: return static_cast<double>(n.i);
        default: return n.f;
    }
}

bool Reader::read_bool() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    throw peek_invalid_type("a boolean");
}

std::string Reader::read_string() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '"') throw peek_invalid_type("a string");
    eat();
    return parse_string();
}

float Reader::read_f32() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) throw peek_invalid_type("f32");
    Number n = parse_number();
    switch (n.kind) {
        // UInt and Int are cast straight to float rather than through the double field.
        case Number::Kind::UInt: return static_cast<float>(n.u);
        case Number::Kind::Int: return static_cast<float>(n.i);
        default: return static_cast<float>(n.f);
    }
}

// Returns true without consuming anything when a value follows. Only "null" is consumed, and any
// other token starting with 'n' fails in parse_ident.
bool Reader::read_option() {
    if (parse_whitespace() == 'n') {
        eat();
        parse_ident("ull");
        return false;
    }
    return true;
}

// first is true until the first element has been seen. The method returns true positioned at the
// next element's first byte, and returns false at "]" without consuming it, which end_seq does.
// For example, "[1,]" eats the comma, then finds "]" and reports a trailing comma.
bool Reader::next_element(bool& first) {
    int c = parse_whitespace();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) throw peek_error("expected `,` or `]`");
        first = false;
    } else {
        throw peek_error("EOF while parsing a list");
    }
    if (c == ']') throw peek_error("trailing comma");
    if (c < 0) throw peek_error("EOF while parsing a value");
    return true;
}

// A key without escapes or control bytes is returned as a view into the text. Otherwise it is
// decoded into key_buf_, which the next call overwrites, so callers must copy the key before
// reading further. Returns false at "}" without consuming it.
bool Reader::next_key(bool& first, std::string_view& key) {
    int c = parse_whitespace();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) throw peek_error("expected `,` or `}`");
        first = false;
    } else {
        throw peek_error("EOF while parsing an object");
    }
    if (c == '"') {
        eat();
        // Keys are nearly always plain: then the text itself is the key.
        const size_t run = plain_run(text_, pos_);
        if (run < text_.size() && text_[run] == '"') {
            key = text_.substr(pos_, run - pos_);
            pos_ = run + 1;
            return true;
        }
        key_buf_ = parse_string();
        key = key_buf_;
        return true;
    }
    if (c == '}') throw peek_error("trailing comma");
    if (c < 0) throw peek_error("EOF while parsing a value");
    throw peek_error("key must be a string");
}

void Reader::before_value() {
    int c = parse_whitespace();
    if (c == ':') {
        eat();
        return;
    }
    throw peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Called once next_element has returned false. A comma here can only follow a finished list, so it
// reports a trailing comma or trailing characters.
void Reader::end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (parse_whitespace() == ']') throw peek_error("trailing comma");
        throw peek_error("trailing characters");
    }
    throw peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

void Reader::end_map() {
    int c = parse_whitespace();
    if (c == '}') {
        eat();
        return;
    }
    // A comma after the last member is reported as a trailing comma.
    if (c == ',') throw peek_error("trailing comma");
    throw peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

void Reader::enter() {
    // Each call spends one level of depth_left_. When the count reaches zero, reading stops with a
    // recursion-limit error.
    if (--depth_left_ == 0) throw peek_error("recursion limit exceeded");
}

void Reader::end() {
    if (parse_whitespace() >= 0) throw peek_error("trailing characters");
}

// Recurses into itself for each array element and object member, so nesting depth costs stack.
// Numbers become UInt, Int or double Values following parse_number's classification.
Value Reader::read_any() {
    int c = parse_whitespace();
    if (c < 0) throw peek_error("EOF while parsing a value");
    switch (c) {
        case 'n': eat(); parse_ident("ull"); return Value::null();
        case 't': eat(); parse_ident("rue"); return Value::from_bool(true);
        case 'f': eat(); parse_ident("alse"); return Value::from_bool(false);
        case '"': eat(); return Value::from_string(parse_string());
        case '[': {
            Value v = Value::new_array();
            auto body = [&] {
                bool first = true;
                while (next_element(first)) v.array.push_back(read_any());
            };
            container(body, &Reader::end_seq);
            return v;
        }
        case '{': {
            Value v = Value::new_object();
            v.object.reserve(12);
            auto body = [&] {
                bool first = true;
                std::string_view key;
                while (next_key(first, key)) {
                    // Copied first: a nested key may reuse the reader's buffer.
                    std::string owned(key);
                    before_value();
                    v.add(std::move(owned), read_any());
                }
            };
            container(body, &Reader::end_map);
            return v;
        }
        default: break;
    }
    if (c != '-' && !is_digit(c)) throw peek_error("expected value");
    Number n = parse_number();
    switch (n.kind) {
        case Number::Kind::UInt: return Value::from_uint(n.u);
        case Number::Kind::Int: return Value::from_int(n.i);
        default: return Value::from_double(n.f);
    }
}

// After the single top-level value, only whitespace may remain; anything else is "trailing
// characters".
Value parse(std::string_view text) {
    Reader r(text);
    Value v = r.read_any();
    r.end();
    return v;
}

}  // namespace tarvik::json
