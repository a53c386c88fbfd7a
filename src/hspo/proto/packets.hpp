#pragma once
// HSPO packets: the three big-endian datagram layouts the controller sends,
// each described once by a field table from which the decoder, the encoder
// (used by tests and tools), the text form and the Python properties follow.
// Pure code: no sockets, no Python.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/joints.hpp"
#include "core/big_endian.hpp"
#include "core/record.hpp"
#include "json/number.hpp"

namespace tarvik::hspo::proto {

// Every datagram starts with version, index, clock (u32 each) and the packet type (u16).
inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kPacketTypeOffset = 12;

struct TcpCartesianPositionPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t packet_type = 0;
    uint16_t motion_group = 0;
    float x = 0, y = 0, z = 0, yaw = 0, pitch = 0, roll = 0;
    uint32_t status = 0;
    uint32_t io = 0;
};

struct JointAnglesPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t packet_type = 0;
    uint16_t motion_group = 0;
    std::array<float, 9> joints{};  // FANUC radian form: J3 relative to J2
    uint32_t status = 0;
    uint32_t io = 0;
};

struct VariablesPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t packet_type = 0;
    std::array<float, 10> data{};
};

using HspoPacket = std::variant<TcpCartesianPositionPacket, JointAnglesPacket, VariablesPacket>;

// Each packet is described by its field table (core::Fields): fields follow
// each other without gaps in table order, so the offsets are the running sum
// of the widths (of the member types). A field's key is its label in the
// text form, its attribute the Python property; a hidden field has none.
template <class R, class T>
constexpr core::Field<R, T> field(std::string_view name, T R::*member) {
    return core::field(name, member, name);
}

// The header every datagram starts with, kHeaderSize bytes.
template <class R>
constexpr auto header_fields() {
    return std::tuple{
        field("version", &R::version),
        field("index", &R::index),
        field("clock", &R::clock),
        core::field("type", &R::packet_type, "packet_type").hidden(),
    };
}

struct TcpCartesianPositionTable {
    using R = TcpCartesianPositionPacket;
    static constexpr std::string_view name = "TcpCartesianPositionPacket";
    static constexpr uint16_t packet_type = 1;
    static constexpr auto list = std::tuple_cat(header_fields<R>(), std::tuple{
        field("motion_group", &R::motion_group),
        field("x", &R::x),
        field("y", &R::y),
        field("z", &R::z),
        field("yaw", &R::yaw),
        field("pitch", &R::pitch),
        field("roll", &R::roll),
        field("status", &R::status),
        field("io", &R::io),
    });
};

struct JointAnglesTable {
    using R = JointAnglesPacket;
    static constexpr std::string_view name = "JointAnglesPacket";
    static constexpr uint16_t packet_type = 4;
    static constexpr auto list = std::tuple_cat(header_fields<R>(), std::tuple{
        field("motion_group", &R::motion_group),
        field("joints", &R::joints).hidden(),  // read through joints(format, template)
        field("status", &R::status),
        field("io", &R::io),
    });
};

struct VariablesTable {
    using R = VariablesPacket;
    static constexpr std::string_view name = "VariablesPacket";
    static constexpr uint16_t packet_type = 16;
    static constexpr auto list = std::tuple_cat(header_fields<R>(), std::tuple{
        field("data", &R::data),
    });
};

}  // namespace tarvik::hspo::proto

template <>
struct tarvik::core::Fields<tarvik::hspo::proto::TcpCartesianPositionPacket>
    : tarvik::hspo::proto::TcpCartesianPositionTable {};
template <>
struct tarvik::core::Fields<tarvik::hspo::proto::JointAnglesPacket> : tarvik::hspo::proto::JointAnglesTable {};
template <>
struct tarvik::core::Fields<tarvik::hspo::proto::VariablesPacket> : tarvik::hspo::proto::VariablesTable {};

namespace tarvik::hspo::proto {

// ---- wire widths ----------------------------------------------------------

template <class R>
constexpr std::size_t wire_size() {
    return std::apply(
        [](const auto&... f) {
            return (std::size_t{0} + ... + be::width<std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>>());
        },
        core::Fields<R>::list);
}

static_assert(wire_size<TcpCartesianPositionPacket>() == 48);
static_assert(wire_size<JointAnglesPacket>() == 60);
static_assert(wire_size<VariablesPacket>() == 54);

// ---- codec -------------------------------------------------------------------

// Decodes one record of kind R from the start of a buffer that holds at least
// wire_size<R>() bytes. Nothing is validated: every bit pattern is a value.
template <class R>
R decode_record(const uint8_t* p) {
    R rec{};
    std::apply(
        [&](const auto&... f) {
            std::size_t off = 0;
            ((rec.*(f.member) = be::get<std::remove_cvref_t<decltype(rec.*(f.member))>>(p + off),
              off += be::width<std::remove_cvref_t<decltype(rec.*(f.member))>>()),
             ...);
        },
        core::Fields<R>::list);
    return rec;
}

// Writes the record's wire form into a buffer of at least wire_size<R>() bytes.
template <class R>
void encode_record(const R& rec, uint8_t* p) {
    std::apply(
        [&](const auto&... f) {
            std::size_t off = 0;
            ((be::put(p + off, rec.*(f.member)), off += be::width<std::remove_cvref_t<decltype(rec.*(f.member))>>()),
             ...);
        },
        core::Fields<R>::list);
}

// Decodes one received datagram. Anything that is not one of the three packets
// (shorter than the header, an unknown packet type, shorter than its layout)
// gives nothing; bytes after the layout's last field are ignored.
std::optional<HspoPacket> decode_hspo_packet(const uint8_t* data, std::size_t n);

// ---- joints ------------------------------------------------------------------

// The packet's nine joint values (FANUC radians) in `format`, computed in single
// precision: absolute formats add J2 to J3; degree formats scale the rotary
// joints among the first min(9, template length) as (x * 180) / pi, multiplying
// first, with the single-precision pi.
std::array<float, 9> joints_in(const JointAnglesPacket& packet, JointFormat format, const JointTemplate& axes);

// ---- text forms ------------------------------------------------------------

// Scalars in the text form: shortest round-trip digits, never an exponent,
// whole values without a fraction ("1", "0.5", "-0", "NaN", "inf").
inline std::string format_float_plain(float v) { return json::plain(v); }
// List elements: at least one fractional digit ("1.0", "-0.0"), exponent
// notation below 1e-4 or from 1e16 in magnitude ("1e-5", "2e16").
inline std::string format_float_list(float v) { return json::debug(v); }

// One-line text form: "Name { label: value, ... }".
std::string to_text(const TcpCartesianPositionPacket& p);
std::string to_text(const JointAnglesPacket& p);
std::string to_text(const VariablesPacket& p);

}  // namespace tarvik::hspo::proto
