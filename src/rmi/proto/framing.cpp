/*
 * Validates UTF-8, writes outgoing JSON objects as single CR LF-terminated lines, splits received
 * text into lines, and renders text in a quoted debug form. check_utf8 feeds two paths.
 * rmi_string_reader throws on the first fault. LineSplitter::next instead returns a bad line along
 * with its fault. decode, quoted and is_blank assume their input already passed check_utf8.
 * LineSplitter keeps one growing buffer with three offsets (start_, scan_, open_from_): append
 * adds bytes and measures the still-open line, and next hands out views into the buffer.
 */
#include "rmi/proto/framing.hpp"

#include <cstring>

#include "core/format.hpp"
#include "rmi/proto/codec_error.hpp"

namespace tarvik::rmi::proto {

// ---------------------------------------------------------------- UTF-8

std::string Utf8Error::text() const {
    // A set error_len means a bad sequence of that length was found; an unset one means the input
    // ended inside a sequence.
    if (error_len) return format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

// Continuation bytes have the form 10xxxxxx.
inline bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The width of a sequence by its first byte; 0 for a byte no sequence starts with.
inline int sequence_width(uint8_t b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms, and 0xF5
    // upward would exceed U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether `second` may follow `first` (overlong forms, surrogates and code
// points beyond U+10FFFF are refused at the second byte).
inline bool second_ok(uint8_t first, uint8_t second) {
    // For example, E0 80 80 would be an overlong U+0000 and is refused because 0x80 < 0xA0; ED A0
    // would begin the surrogate U+D800.
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return continuation(second);
    }
}

Utf8Error utf8_error(std::string_view bytes, size_t at, std::optional<uint8_t> len) {
    Utf8Error e;
    e.valid_up_to = at;
    e.error_len = len;
    // An incomplete sequence copies the remaining bytes, clamped to the four-byte array.
    size_t n = len ? *len : bytes.size() - at;
    if (n > e.bytes.size()) n = e.bytes.size();
    std::memcpy(e.bytes.data(), bytes.data() + at, n);
    e.nbytes = static_cast<uint8_t>(n);
    return e;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Any byte with its high bit set leaves the fast path so the byte loop can handle it;
            // memcpy avoids an unaligned load.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        uint8_t first = p[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        int width = sequence_width(first);
        if (width == 0) return utf8_error(bytes, i, 1);
        // A lead byte as the last input byte is incomplete rather than invalid.
        if (i + 1 >= n) return utf8_error(bytes, i, std::nullopt);
        if (!second_ok(first, p[i + 1])) return utf8_error(bytes, i, 1);
        for (int k = 2; k < width; ++k) {
            if (i + static_cast<size_t>(k) >= n) return utf8_error(bytes, i, std::nullopt);
            // The error length counts the lead byte plus the continuations that were valid; for E2
            // 82 41, k is 2 and the error length is 2.
            if (!continuation(p[i + static_cast<size_t>(k)])) return utf8_error(bytes, i, static_cast<uint8_t>(k));
        }
        i += static_cast<size_t>(width);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- writing

std::string rmi_string_writer(const json::Value& object) {
    std::string out;
    out.reserve(128);
    // These are the same flags as kWireStyle except the last, so non-finite numbers are not
    // refused.
    json::Writer w(out, json::Style{false, true, true, false});
    json::write_value(w, object);
    out += kLineEnd;
    return out;
}

json::Value connect_json() {
    json::Value v = json::Value::new_object();
    v.add("Communication", json::Value::from_string("FRC_Connect"));
    return v;
}

// ---------------------------------------------------------------- splitting

namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
uint32_t decode(std::string_view s, size_t& i) {
    // Reads are not bounds-checked; valid UTF-8 guarantees the continuation bytes exist.
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // Lead bytes C2..DF land here; for C3 A9, (3 << 6) | 0x29 gives U+00E9.
    if (c < 0xE0) {
        uint32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        i += 2;
        return cp;
    }
    if (c < 0xF0) {
        uint32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        i += 3;
        return cp;
    }
    uint32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    i += 4;
    return cp;
}

bool in(uint32_t cp, uint32_t lo, uint32_t hi) { return cp >= lo && cp <= hi; }

// Characters a debug text shows as escapes: controls, separators and
// invisible format characters, unassigned-by-design code points, and the
// main blocks of combining marks (which would attach to the quote).
bool escaped(uint32_t cp) {
    return cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0xAD || in(cp, 0x0300, 0x036F) || in(cp, 0x0483, 0x0489) ||
           in(cp, 0x0591, 0x05BD) || in(cp, 0x0610, 0x061A) || in(cp, 0x064B, 0x065F) || in(cp, 0x1AB0, 0x1AFF) ||
           in(cp, 0x1DC0, 0x1DFF) || in(cp, 0x200B, 0x200F) || in(cp, 0x2028, 0x202E) || in(cp, 0x2060, 0x206F) ||
           in(cp, 0x20D0, 0x20FF) || in(cp, 0xD800, 0xDFFF) || in(cp, 0xE000, 0xF8FF) || in(cp, 0xFE00, 0xFE0F) ||
           in(cp, 0xFE20, 0xFE2F) || cp == 0xFEFF || in(cp, 0xFFF0, 0xFFFB) || in(cp, 0xFFFE, 0xFFFF) ||
           in(cp, 0xE0000, 0xE0FFF) || cp >= 0xF0000;
}

bool white_space(uint32_t cp) {
    return in(cp, 0x09, 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || in(cp, 0x2000, 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string quoted(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        uint32_t cp = decode(text, i);
        // Each `continue` skips the escaped() test for characters that already have a short
        // escape.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (!escaped(cp)) {
            out.append(text.data() + start, i - start);
            continue;
        }
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned d = (cp >> shift) & 15u;
            if (d || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        out.push_back('}');
    }
    out.push_back('"');
    return out;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (!white_space(decode(text, i))) return false;
    }
    return true;
}

std::string VariadicString::display() const {
    switch (kind) {
        case Kind::None: return "<empty>";
        case Kind::Single: return lines.empty() ? std::string() : lines[0];
        case Kind::Multiple: break;
    }
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ", ";
        out += quoted(lines[i]);
    }
    out += "]";
    return out;
}

std::string VariadicString::debug() const {
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Single: return "Single(" + quoted(lines.empty() ? std::string_view() : lines[0]) + ")";
        case Kind::Multiple: break;
    }
    return "Multiple(" + display() + ")";
}

VariadicString rmi_string_reader(std::string_view bytes) {
    if (auto bad = check_utf8(bytes)) throw CodecError::utf8(*bad);
    VariadicString out;
    size_t from = 0;
    // Examples: "a\r\n\r\nb" yields "a", "" and "b", the empty piece is dropped, and the result is
    // Multiple. Empty input finds nothing and gives None. After a trailing CR LF, from reaches
    // size, nothing is added, and the loop ends.
    while (from <= bytes.size()) {
        size_t end = bytes.find(kLineEnd, from);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > from) out.lines.emplace_back(bytes.substr(from, end - from));
        from = end + kLineEnd.size();
    }
    out.kind = out.lines.empty()      ? VariadicString::Kind::None
               : out.lines.size() == 1 ? VariadicString::Kind::Single
                                       : VariadicString::Kind::Multiple;
    return out;
}

// ---------------------------------------------------------------- the runner's stream

bool LineSplitter::append(std::string_view bytes) {
    // Drop what was handed out before the buffer grows again.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= 4096)) {
        // All offsets shift by the same amount so they still name the same bytes. Line views from
        // earlier next calls point into the old layout.
        buffer_.erase(0, start_);
        scan_ -= start_;
        open_from_ -= start_;
        start_ = 0;
    }
    size_t old = buffer_.size();
    buffer_.append(bytes);
    // Where the line still open after these bytes begins (a CR received
    // last time may pair with an LF now).
    size_t pos = old > 0 ? old - 1 : 0;
    while ((pos = buffer_.find(kLineEnd, pos)) != std::string::npos) {
        pos += kLineEnd.size();
        open_from_ = pos;
    }
    // This keeps the measured partial line to bytes not yet handed out.
    if (open_from_ < start_) open_from_ = start_;
    // Complete lines still waiting in the buffer do not count; only bytes after the last CR LF are
    // checked against the limit of 1048576 bytes.
    return buffer_.size() - open_from_ <= kMaxPartialLine;
}

std::optional<LineSplitter::Line> LineSplitter::next() {
    for (;;) {
        // A CR at the end of the scanned part may pair with the next byte.
        size_t from = scan_ > start_ ? scan_ - 1 : start_;
        size_t end = buffer_.find(kLineEnd, from);
        if (end == std::string::npos) {
            // Recording the scanned end keeps the next call from searching these bytes again.
            scan_ = buffer_.size();
            return std::nullopt;
        }
        std::string_view text(buffer_.data() + start_, end - start_);
        start_ = end + kLineEnd.size();
        scan_ = start_;
        // Two CR LF in a row produce an empty text, which is skipped.
        if (text.empty()) continue;
        Line line{text, check_utf8(text)};
        // A line with a UTF-8 fault is returned with its error. The blank test runs only on valid
        // text because decode requires valid UTF-8.
        if (!line.error && is_blank(text)) continue;
        return line;
    }
}

}  // namespace tarvik::rmi::proto
