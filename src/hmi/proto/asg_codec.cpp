/*
 * Builds the decode failure texts, reads a zero-terminated text field as UTF-8, replacing each
 * invalid sequence with U+FFFD, writes a text field cut and zero-filled to its width, and formats
 * 32-bit floats through json::plain.
 */
#include "hmi/proto/asg_codec.hpp"

#include "json/number.hpp"

namespace tarvik::hmi::asg {

// For need 4, "f32", got 2 this gives "...expected at least 4 bytes for f32, got 2 bytes".
std::string short_message(std::size_t need, const char* type_word, std::size_t got) {
    return "Malformed response: expected at least " + std::to_string(need) + " bytes for " + type_word + ", got " +
           std::to_string(got) + " bytes";
}

std::string partial_message(std::size_t view_size, std::size_t src_size, std::size_t start_offset) {
    return "Malformed response: cannot partial unpack with view_size " + std::to_string(view_size) +
           " from src of size " + std::to_string(src_size) + " and start_offset " + std::to_string(start_offset);
}

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when it is
// invalid; `bad_len` is then the length of its maximal subpart, the bytes that
// one U+FFFD replaces.
std::size_t utf8_seq(const std::uint8_t* p, std::size_t n, std::size_t& bad_len) {
    std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Leads C0, C1, F5 to FF and stray continuation bytes fall to the else branch, each invalid
    // alone with bad_len 1.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // Narrowing the second byte's range rules out overlong forms after E0 and F0, surrogates
        // after ED, and code points above U+10FFFF after F4.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad_len = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= n) break;
        std::uint8_t c = p[i];
        std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    // Otherwise i counts the lead and its valid continuations: for E2 82 41 the loop stops at i 2,
    // so one U+FFFD replaces E2 82 and 41 is read next.
    if (i == need + 1) return i;
    bad_len = i;
    return 0;
}

}  // namespace

std::string text_from_field(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    std::string out;
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        std::size_t bad = 0;
        std::size_t k = utf8_seq(p + i, len - i, bad);
        if (k) {
            out.append(reinterpret_cast<const char*>(p + i), k);
            i += k;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

void text_to_field(std::uint8_t* p, std::size_t n, std::string_view text) {
    // k is at most n, so the zero fill never runs past the field.
    std::size_t k = text.size() < n ? text.size() : n;
    std::memcpy(p, text.data(), k);
    std::memset(p + k, 0, n - k);
}

std::string format_f32(float v) { return json::plain(v); }

}  // namespace tarvik::hmi::asg
