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
#include <span>
#include <string>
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

// ---------------------------------------------------------------- the plain form, fast

namespace detail {

// Whether the text reader takes a member of type M exactly as read_tree
// does. They differ only for member records with optional fields (the tree
// wants every field of a member record, the text reader lets optional ones
// go), so those are left to the tree.
template <class M>
constexpr bool member_reads_alike() {
    if constexpr (core::is_optional_v<M>) {
        return false;
    } else if constexpr (json::is_std_array<M>::value) {
        return member_reads_alike<typename M::value_type>();
    } else if constexpr (json::JsonRecord<M>) {
        bool all = true;
        json::each_field<M>([&](const auto& f) {
            all = all && member_reads_alike<std::remove_cvref_t<decltype(std::declval<M&>().*(f.member))>>();
        });
        return all;
    } else {
        return true;
    }
}

template <class P>
constexpr bool packet_reads_alike() {
    bool all = true;
    json::each_field<P>([&](const auto& f) {
        using M = std::remove_cvref_t<decltype(std::declval<P&>().*(f.member))>;
        if constexpr (core::is_optional_v<M>) {
            all = all && member_reads_alike<typename M::value_type>();
        } else {
            all = all && member_reads_alike<M>();
        }
    });
    return all;
}

// Whether no field of P is written under one of the families' tags, which
// the fast reader would otherwise have to look for behind every key.
template <class P>
constexpr bool no_field_is_tag() {
    bool none = true;
    json::each_field<P>([&](const auto& f) {
        for (std::string_view tag : {"Communication", "Command", "Instruction"}) none = none && !f.read_as(tag);
    });
    return none;
}

// Thrown inside the fast reader when the text is not in the plain form.
struct NotPlain {};

// The members after the tag, by read_members' rules; anything it would not
// take, or might read otherwise, throws NotPlain or json::Error.
template <class P>
void read_plain_members(json::Reader& r, bool& first, std::span<const std::string_view> tags, P& out) {
    static_assert(no_field_is_tag<P>());
    static_assert(json::keys_are_plain<P>());
    constexpr size_t n = json::fields_count<P>();
    static constexpr auto kKeys = json::field_keys<P>();
    bool seen[n + 1] = {};
    std::string_view key;
    size_t guess = 0;
    for (;;) {
        size_t index = n;
        // The next field's key as a controller writes it, tried first.
        if (guess < n && !seen[guess] && r.eat_member_key(kKeys[guess], first)) {
            index = guess;
        } else {
            if (!r.next_key(first, key)) break;
            index = json::field_index<P>(key, guess);
            // Another tag: another family (or the tree's refusal) decides.
            // A field's key is never a tag (see no_field_is_tag).
            if (index == n) {
                for (std::string_view t : tags)
                    if (key == t) throw NotPlain{};
            }
            r.before_value();
        }
        guess = index + 1;
        if (index == n) {
            // Skipping has no nesting limit, the tree has: a container is
            // left to the tree.
            const int c = r.parse_whitespace();
            if (c == '{' || c == '[') throw NotPlain{};
            r.ignore_value();
            continue;
        }
        if constexpr (n > 0) {
            if (seen[index]) throw NotPlain{};
            json::field_at<P>(index, [&](const auto& f) { json::read_json(r, out.*(f.member)); });
            seen[index] = true;
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (!seen[i] && !json::detail::field_optional<P>(i)) throw NotPlain{};
}

}  // namespace detail

// Reads the reply `name` of family U straight from its text, without a tree,
// when the text is in the plain form a controller sends: an object whose
// first member is the family's tag holding that name as text, no other
// family's tag, each field once. False for anything else, which read_packet
// then judges; wherever this reads a packet, read_packet reads the same one.
// `tags`: the tag keys of every family.
template <class U>
bool read_plain_packet(std::string_view text, std::string_view name, std::span<const std::string_view> tags, U& out) {
    bool ok = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using P = std::variant_alternative_t<I, U>;
                if constexpr (Packet<P> && detail::packet_reads_alike<P>()) {
                    if (ok || P::frc != name) return;
                    P p{};
                    json::Reader r(text);
                    try {
                        r.read_struct(
                            "", [] { throw detail::NotPlain{}; },
                            [&] {
                                bool first = true;
                                std::string_view key;
                                if (!r.next_key(first, key) || key != PacketUnion<U>::tag) throw detail::NotPlain{};
                                r.before_value();
                                if (r.parse_whitespace() != '"' || !r.eat_plain_string(name)) throw detail::NotPlain{};
                                detail::read_plain_members(r, first, tags, p);
                            });
                        r.end();
                    } catch (const detail::NotPlain&) {
                        return;
                    } catch (const json::Error&) {
                        return;
                    }
                    out.template emplace<I>(std::move(p));
                    ok = true;
                }
            }(),
            ...);
    }(std::make_index_sequence<union_size<U>()>{});
    return ok;
}

}  // namespace tarvik::rmi::proto
