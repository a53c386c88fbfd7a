#include "hspo/proto/packets.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvik::hspo::proto {

namespace detail {

void load(const uint8_t* p, uint16_t& v) { v = load_u16(p); }
void load(const uint8_t* p, uint32_t& v) { v = load_u32(p); }
void load(const uint8_t* p, float& v) { v = std::bit_cast<float>(load_u32(p)); }
void store(uint8_t* p, uint16_t v) { store_u16(p, v); }
void store(uint8_t* p, uint32_t v) { store_u32(p, v); }
void store(uint8_t* p, float v) { store_u32(p, std::bit_cast<uint32_t>(v)); }

}  // namespace detail

namespace {

template <class R>
std::optional<HspoPacket> decode_if_complete(const uint8_t* data, std::size_t n) {
    if (n < wire_size<R>()) return std::nullopt;
    return HspoPacket{decode_record<R>(data)};
}

}  // namespace

std::optional<HspoPacket> decode_hspo_packet(const uint8_t* data, std::size_t n) {
    if (data == nullptr || n < kHeaderSize) return std::nullopt;
    switch (detail::load_u16(data + kPacketTypeOffset)) {
        case Layout<TcpCartesianPositionPacket>::type:
            return decode_if_complete<TcpCartesianPositionPacket>(data, n);
        case Layout<JointAnglesPacket>::type:
            return decode_if_complete<JointAnglesPacket>(data, n);
        case Layout<VariablesPacket>::type:
            return decode_if_complete<VariablesPacket>(data, n);
        default:
            return std::nullopt;
    }
}

// ---- joints -------------------------------------------------------------------------

std::array<float, 9> joints_in(const JointAnglesPacket& packet, JointFormat format, const JointTemplate& axes) {
    std::array<float, 9> j = packet.joints;
    if (is_absolute(format)) j[2] = j[2] + j[1];
    if (is_degrees(format)) {
        std::size_t n = std::min<std::size_t>(9, axes.size());
        for (std::size_t i = 0; i < n; ++i)
            if (axes[i] == JointType::Rotary) j[i] = (j[i] * 180.0f) / 3.1415927f;
    }
    return j;
}

// ---- float text forms --------------------------------------------------------

namespace {

// Shortest round-trip decimal digits of |v| (finite) and the decimal exponent
// of the first digit: |v| = d0.d1d2... x 10^exp.
struct Decimal {
    std::string digits;
    int exp = 0;
};

Decimal shortest_decimal(float v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    Decimal d;
    auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    std::string_view es = s.substr(e + 1);
    bool neg = es.front() == '-';
    es.remove_prefix(1);  // sign is always written
    int x = 0;
    std::from_chars(es.data(), es.data() + es.size(), x);
    d.exp = neg ? -x : x;
    return d;
}

std::string plain_from(const Decimal& d) {
    std::string out;
    if (d.exp >= 0) {
        auto int_len = static_cast<std::size_t>(d.exp) + 1;
        if (d.digits.size() <= int_len) {
            out = d.digits;
            out.append(int_len - d.digits.size(), '0');
        } else {
            out = d.digits.substr(0, int_len);
            out += '.';
            out += d.digits.substr(int_len);
        }
    } else {
        out = "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += d.digits;
    }
    return out;
}

bool special(float v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

std::string format_float_plain(float v) {
    std::string out;
    if (special(v, out)) return out;
    if (std::signbit(v)) out = "-";
    out += plain_from(shortest_decimal(v));
    return out;
}

std::string format_float_list(float v) {
    std::string out;
    if (special(v, out)) return out;
    if (std::signbit(v)) out = "-";
    float a = std::fabs(v);
    Decimal d = shortest_decimal(v);
    if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
        out += d.digits[0];
        if (d.digits.size() > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(d.exp);
        return out;
    }
    std::string body = plain_from(d);
    if (body.find('.') == std::string::npos) body += ".0";
    return out + body;
}

// ---- packet text forms ---------------------------------------------------------

namespace {

void append_value(std::string& out, uint16_t v) { out += std::to_string(v); }
void append_value(std::string& out, uint32_t v) { out += std::to_string(v); }
void append_value(std::string& out, float v) { out += format_float_plain(v); }
template <std::size_t N>
void append_value(std::string& out, const std::array<float, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += format_float_list(v[i]);
    }
    out += ']';
}

template <class R>
std::string text_of(const R& rec) {
    std::string out(Layout<R>::name);
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.label, out += ": ",
              append_value(out, rec.*(f.member))),
             ...);
        },
        Layout<R>::fields);
    out += " }";
    return out;
}

}  // namespace

std::string to_text(const TcpCartesianPositionPacket& p) { return text_of(p); }
std::string to_text(const JointAnglesPacket& p) { return text_of(p); }
std::string to_text(const VariablesPacket& p) { return text_of(p); }

}  // namespace tarvik::hspo::proto
