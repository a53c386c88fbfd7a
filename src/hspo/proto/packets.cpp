/*
 * Decodes received datagrams into one of the three packet kinds by the header's type field,
 * converts joint packets to a requested angle format, and renders any packet as one line of text.
 * Decoding and text both walk the packet's field table, so a field added to a table reaches both.
 */
#include "hspo/proto/packets.hpp"

#include <algorithm>
#include <cstring>

namespace tarvik::hspo::proto {

namespace {

template <class R>
std::optional<HspoPacket> decode_if_complete(const uint8_t* data, std::size_t n) {
    // A known type with too few bytes gives nothing: a joint-angle datagram of 59 bytes, one short
    // of its 60-byte layout, is dropped.
    if (n < wire_size<R>()) return std::nullopt;
    return HspoPacket{decode_record<R>(data)};
}

}  // namespace

std::optional<HspoPacket> decode_hspo_packet(const uint8_t* data, std::size_t n) {
    if (data == nullptr || n < kHeaderSize) return std::nullopt;
    // The type is the big-endian u16 at offset 12, after the three u32 header fields; the
    // kHeaderSize check above ensures both of its bytes are present.
    switch (be::get<uint16_t>(data + kPacketTypeOffset)) {
        case core::Fields<TcpCartesianPositionPacket>::packet_type:
            return decode_if_complete<TcpCartesianPositionPacket>(data, n);
        case core::Fields<JointAnglesPacket>::packet_type:
            return decode_if_complete<JointAnglesPacket>(data, n);
        case core::Fields<VariablesPacket>::packet_type:
            return decode_if_complete<VariablesPacket>(data, n);
        default:
            return std::nullopt;
    }
}

// ---- joints -------------------------------------------------------------------------

std::array<float, 9> joints_in(const JointAnglesPacket& packet, JointFormat format, const JointTemplate& axes) {
    std::array<float, 9> j = packet.joints;
    // J3 arrives relative to J2, and absolute formats add the two before any scaling, so the sum
    // is taken in radians: J2 0.5 and J3 0.25 give J3 0.75.
    if (is_absolute(format)) j[2] = j[2] + j[1];
    if (is_degrees(format)) {
        // Axes past the template's length keep their radians: a six-axis template leaves j[6] to
        // j[8] unscaled, as it does any axis not marked Rotary.
        std::size_t n = std::min<std::size_t>(9, axes.size());
        for (std::size_t i = 0; i < n; ++i)
            if (axes[i] == JointType::Rotary) j[i] = (j[i] * 180.0f) / 3.1415927f;
    }
    return j;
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
        // Array elements use the list format, so 1 prints as "1.0" here while a scalar 1 prints as
        // "1".
        out += format_float_list(v[i]);
    }
    out += ']';
}

template <class R>
std::string text_of(const R& rec) {
    std::string out(core::Fields<R>::name);
    out += " { ";
    bool first = true;
    // The fold visits the table's fields in order and writes each as "label: value", with ", "
    // before every field but the first.
    std::apply(
        [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.key, out += ": ",
              append_value(out, rec.*(f.member))),
             ...);
        },
        core::Fields<R>::list);
    out += " }";
    return out;
}

}  // namespace

std::string to_text(const TcpCartesianPositionPacket& p) { return text_of(p); }
std::string to_text(const JointAnglesPacket& p) { return text_of(p); }
std::string to_text(const VariablesPacket& p) { return text_of(p); }

}  // namespace tarvik::hspo::proto
