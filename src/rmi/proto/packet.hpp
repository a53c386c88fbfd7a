#pragma once
// What every RMI packet family shares. A packet is a described record
// (core::Fields) that also names its FRC packet:
//
//   struct FrcAbortResponse { static constexpr std::string_view frc = "FRC_Abort"; uint32_t error_id = 0; };
//   struct FrcAbort { static constexpr std::string_view frc = "FRC_Abort"; using Response = FrcAbortResponse; };
//
// A family is a std::variant of packets with a PacketUnion description: its
// tag key and the FRC names of all its variants in their fixed order (the
// variant index of the wire). The std::variant holds the packets built so far,
// in that order. A packet is written as {tag: name, fields...} and read from
// an object (tag anywhere, exactly once) or an array (tag first).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/record.hpp"

namespace tarvik::rmi::proto {

template <class U>
struct PacketUnion;  // static constexpr std::string_view tag; static constexpr std::array<std::string_view, N> names;

template <class P>
concept Packet = core::Described<P> && requires { P::frc; };

// The request a response answers, through the request's `Response`.
template <class P>
concept Request = Packet<P> && requires { typename P::Response; };

template <class U>
constexpr size_t union_size() {
    return std::variant_size_v<U>;
}

// Position of an FRC name in the family's table.
template <class U>
constexpr std::optional<size_t> name_index(std::string_view name) {
    const auto& names = PacketUnion<U>::names;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// The variants must stand in the family's order (checked at compile time).
template <class U>
constexpr bool in_family_order() {
    return []<size_t... I>(std::index_sequence<I...>) {
        constexpr std::optional<size_t> idx[] = {name_index<U>(std::variant_alternative_t<I, U>::frc)...};
        for (size_t k = 0; k < sizeof...(I); ++k) {
            if (!idx[k]) return false;
            if (k > 0 && *idx[k] <= *idx[k - 1]) return false;
        }
        return true;
    }(std::make_index_sequence<union_size<U>()>{});
}

template <class U>
std::string_view packet_name(const U& u) {
    return std::visit([](const auto& p) -> std::string_view { return std::remove_cvref_t<decltype(p)>::frc; }, u);
}

// A reply's error ID: its `error_id` field widened, 0 for a packet without
// one (notices, and FRC_ReadError, whose ErrorID field is `error`).
template <class P>
uint32_t error_id_of(const P& p) {
    if constexpr (requires { p.error_id; }) {
        return static_cast<uint32_t>(p.error_id);
    } else {
        return 0;
    }
}

template <class U>
uint32_t union_error_id(const U& u) {
    return std::visit([](const auto& p) { return error_id_of(p); }, u);
}

// {tag: FRC name, fields...}
template <class U>
void write_packet(json::Writer& w, const U& u) {
    std::visit(
        [&](const auto& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            w.begin_object();
            w.plain_key(PacketUnion<U>::tag);
            w.string(P::frc);
            json::write_fields(w, p);
            w.end_object();
        },
        u);
}

// The family's name a tag value selects: the name itself, or its index.
template <class U>
std::optional<size_t> tag_index(const json::Value& tag) {
    if (tag.kind == json::Value::Kind::String) return name_index<U>(tag.string);
    if (tag.kind == json::Value::Kind::UInt && tag.uint < PacketUnion<U>::names.size())
        return static_cast<size_t>(tag.uint);
    return std::nullopt;
}

// The object member holding the family's tag, when there is exactly one.
template <class U>
const json::Value* single_tag(const json::Value& doc) {
    const json::Value* tag = nullptr;
    for (const auto& [key, value] : doc.object) {
        if (key != PacketUnion<U>::tag) continue;
        if (tag) return nullptr;
        tag = &value;
    }
    return tag;
}

// Reads a packet of the family from a parsed reply; false when it is none.
template <class U>
bool read_packet(const json::Value& doc, U& out) {
    using K = json::Value::Kind;
    const json::Value* tag = nullptr;
    if (doc.kind == K::Object) {
        tag = single_tag<U>(doc);
    } else if (doc.kind == K::Array && !doc.array.empty()) {
        tag = &doc.array[0];
    }
    if (!tag) return false;
    std::optional<size_t> index = tag_index<U>(*tag);
    if (!index) return false;
    std::string_view name = PacketUnion<U>::names[*index];
    bool ok = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using P = std::variant_alternative_t<I, U>;
                if (P::frc != name) return;
                P p{};
                ok = doc.kind == K::Object ? json::read_members(std::span(doc.object), PacketUnion<U>::tag, p)
                                           : json::read_elements(std::span(doc.array).subspan(1), p);
                if (ok) out.template emplace<I>(std::move(p));
            }(),
            ...);
    }(std::make_index_sequence<union_size<U>()>{});
    return ok;
}

}  // namespace tarvik::rmi::proto
