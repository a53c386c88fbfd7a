#pragma once
// The JSON forms of described records (src/core/record.hpp), derived from
// their field tables:
//
// - writing through a Writer (compact or pretty, number forms by its Style):
//   the keys in table order, an absent optional field left out, an "ON" flag
//   written only when set, a flattened record's keys in place, a number whose
//   0 means "not assigned" written as null, enums as their text (or value);
// - reading from text with positioned messages (`read_json`, `from_json`):
//   an object in any key order (unknown keys skipped, "missing field `{}`",
//   "duplicate field `{}`", optional fields may be missing or null, a field's
//   alias key taken as its own key) or an array of the fields in table order;
// - reading from a parsed tree (`read_tree`, `read_members`,
//   `read_elements`), by the same rules, without messages: the packet
//   readers try several records on one document and only ask whether one fits.
//
// Tables written for JSON alone may still be given the short way:
//   template <> struct json::Record<Limits> {
//       static constexpr std::string_view name = "Limits";
//       static constexpr auto fields = std::tuple{json::field("vmax", &Limits::vmax)};
//   };
// Besides the field types of core/record.hpp, std::array members are written
// and read as arrays of fixed length.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/record.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvik::json {

// ---------------------------------------------------------------- tables

template <class T>
struct Record;

template <class R, class M>
constexpr core::Field<R, M> field(std::string_view key, M R::*member) {
    return core::field(key, member, key);
}

template <class T>
concept JsonRecord = core::Described<T> || requires {
    Record<T>::fields;
    Record<T>::name;
};

template <class T>
constexpr const auto& fields_of() {
    if constexpr (core::Described<T>) {
        return core::Fields<T>::list;
    } else {
        return Record<T>::fields;
    }
}

template <class T>
constexpr std::string_view record_name() {
    if constexpr (core::Described<T>) {
        return core::Fields<T>::name;
    } else {
        return Record<T>::name;
    }
}

template <class T>
constexpr size_t fields_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>())>>;
}

template <class T, class F>
constexpr void each_field(F&& f) {
    std::apply([&](const auto&... fs) { (f(fs), ...); }, fields_of<T>());
}

// The JSON keys of T's fields, in their order.
template <class T>
constexpr auto field_keys() {
    std::array<std::string_view, fields_count<T>()> keys{};
    size_t k = 0;
    each_field<T>([&](const auto& f) { keys[k++] = f.key; });
    return keys;
}

// Whether every key reads as itself between quotes (eat_member_key).
template <class T>
constexpr bool keys_are_plain() {
    for (std::string_view key : field_keys<T>())
        for (char c : key)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The index of the field read under `key` (its key or its alias),
// fields_count<T>() for none; the field at `guess` is looked at first
// (writers keep the fields' order).
template <class T>
size_t field_index(std::string_view key, size_t guess = 0) {
    static constexpr auto keys = field_keys<T>();
    if (guess < keys.size() && keys[guess] == key) return guess;
    size_t found = keys.size();
    size_t k = 0;
    each_field<T>([&](const auto& f) {
        if (found == keys.size() && f.read_as(key)) found = k;
        ++k;
    });
    return found;
}

template <class T, class F>
void field_at(size_t index, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (f(std::get<I>(fields_of<T>())), 0) : 0), ...);
    }(std::make_index_sequence<fields_count<T>()>{});
}

template <class T>
struct is_std_array : std::false_type {};
template <class E, size_t N>
struct is_std_array<std::array<E, N>> : std::true_type {};

template <class T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// "u8", "i32", ... as the reader's messages name integer types.
template <class Int>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<Int>;
    switch (sizeof(Int)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// ---------------------------------------------------------------- writing

template <class T>
void write_value(Writer& w, const T& value);

// The record's entries into the object being written (the tag, if any, is
// the caller's).
template <class T>
void write_fields(Writer& w, const T& value);

namespace detail {

template <class F, class M>
void write_entry(Writer& w, const F& f, const M& m) {
    if constexpr (core::is_optional_v<M>) {
        if (m) write_entry(w, f, *m);
    } else if constexpr (std::is_same_v<M, bool>) {
        if (f.has(core::kOnFlag)) {
            if (m) {
                w.plain_key(f.key);
                w.string("ON");
            }
        } else {
            w.plain_key(f.key);
            w.boolean(m);
        }
    } else if constexpr (JsonRecord<M>) {
        if (f.has(core::kFlatten)) {
            write_fields(w, m);
        } else {
            w.plain_key(f.key);
            write_value(w, m);
        }
    } else {
        w.plain_key(f.key);
        if constexpr (is_int_v<M> && std::is_unsigned_v<M>) {
            if (f.has(core::kNullWhenZero) && m == 0) {
                w.null();
                return;
            }
        }
        write_value(w, m);
    }
}

}  // namespace detail

template <class T>
void write_fields(Writer& w, const T& value) {
    each_field<T>([&](const auto& f) { detail::write_entry(w, f, value.*(f.member)); });
}

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (is_int_v<T> && std::is_signed_v<T>) {
        w.sint(value);
    } else if constexpr (is_int_v<T>) {
        w.uint(value);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (core::DescribedEnum<T>) {
        const auto* m = core::enum_member(value);
        if (core::enum_numeric<T>()) {
            w.sint(static_cast<int64_t>(value));
        } else {
            w.string(m ? m->text : std::string_view("?"));
        }
    } else if constexpr (is_std_array<T>::value) {
        w.begin_array();
        for (const auto& item : value) write_value(w, item);
        w.end_array();
    } else if constexpr (core::is_optional_v<T>) {
        if (value) {
            write_value(w, *value);
        } else {
            w.null();
        }
    } else {
        static_assert(JsonRecord<T>, "no JSON form for this type");
        w.begin_object();
        write_fields(w, value);
        w.end_object();
    }
}

// The compact form with each number in its own width's digits.
template <class T>
void write_json(std::string& out, const T& value) {
    Writer w(out, Style{});
    write_value(w, value);
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// ---------------------------------------------------------------- inspecting

// Calls f(key) for every top-level key the writer would write, in order.
template <class T, class F>
void for_each_written_key(const T& value, F&& f);

namespace detail {

template <class Fd, class M, class F>
void entry_keys(const Fd& fd, const M& m, F& f) {
    if constexpr (core::is_optional_v<M>) {
        if (m) entry_keys(fd, *m, f);
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!fd.has(core::kOnFlag) || m) f(fd.key);
    } else if constexpr (JsonRecord<M>) {
        if (fd.has(core::kFlatten)) {
            for_each_written_key(m, f);
        } else {
            f(fd.key);
        }
    } else {
        f(fd.key);
    }
}

// The key of the first NaN or infinity met (or nullopt): `key` is the
// innermost JSON key that holds it.
template <class M>
std::optional<std::string_view> non_finite_in(const M& m, std::string_view key);

template <class T>
std::optional<std::string_view> non_finite_fields(const T& value) {
    std::optional<std::string_view> found;
    each_field<T>([&](const auto& f) {
        if (!found) found = non_finite_in(value.*(f.member), f.key);
    });
    return found;
}

template <class M>
std::optional<std::string_view> non_finite_in(const M& m, std::string_view key) {
    if constexpr (std::is_floating_point_v<M>) {
        if (!std::isfinite(m)) return key;
    } else if constexpr (core::is_optional_v<M>) {
        if (m) return non_finite_in(*m, key);
    } else if constexpr (is_std_array<M>::value) {
        for (const auto& item : m)
            if (auto k = non_finite_in(item, key)) return k;
    } else if constexpr (JsonRecord<M>) {
        return non_finite_fields(m);
    }
    return std::nullopt;
}

}  // namespace detail

template <class T, class F>
void for_each_written_key(const T& value, F&& f) {
    each_field<T>([&](const auto& fd) { detail::entry_keys(fd, value.*(fd.member), f); });
}

// The JSON key under which the first NaN or infinity of `value` stands.
template <class T>
std::optional<std::string_view> first_non_finite(const T& value) {
    return detail::non_finite_fields(value);
}

// ---------------------------------------------------------------- reading text

template <class T>
void read_json(Reader& r, T& out);

namespace detail {

template <class T>
constexpr bool field_optional(size_t index) {
    bool optional = false;
    size_t k = 0;
    each_field<T>([&](const auto& f) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
        if (k++ == index) optional = core::is_optional_v<M>;
    });
    return optional;
}

template <class T>
constexpr bool rest_optional(size_t from) {
    for (size_t i = from; i < fields_count<T>(); ++i)
        if (!field_optional<T>(i)) return false;
    return true;
}

template <class T>
constexpr bool has_flattened() {
    bool any = false;
    each_field<T>([&](const auto& f) { any = any || f.has(core::kFlatten); });
    return any;
}

template <class T>
void read_record(Reader& r, T& out) {
    constexpr size_t n = fields_count<T>();
    static constexpr auto kKeys = field_keys<T>();
    static_assert(keys_are_plain<T>());
    const std::string expected = "struct " + std::string(record_name<T>());
    auto visit_seq = [&] {
        bool first = true;
        for (size_t i = 0; i < n; ++i) {
            if (!r.next_element(first)) {
                if (rest_optional<T>(i)) return;
                throw invalid_length(i, expected + " with " + std::to_string(n) + " elements");
            }
            field_at<T>(i, [&](const auto& f) { read_json(r, out.*(f.member)); });
        }
    };
    auto visit_map = [&] {
        bool first = true;
        bool seen[n + 1] = {};
        std::string_view key;
        size_t guess = 0;
        for (;;) {
            // Writers keep the fields' order: the next one's key is tried
            // as it would be written before the general key reader.
            // (A field seen already goes the general way, which tells.)
            if (guess < n && !seen[guess] && r.eat_member_key(kKeys[guess], first)) {
                const size_t index = guess++;
                field_at<T>(index, [&](const auto& f) { read_json(r, out.*(f.member)); });
                seen[index] = true;
                continue;
            }
            if (!r.next_key(first, key)) break;
            const size_t index = field_index<T>(key, guess);
            guess = index + 1;
            if (index == n) {
                r.before_value();
                r.ignore_value();
                continue;
            }
            if (seen[index]) throw duplicate_field(key);
            r.before_value();
            field_at<T>(index, [&](const auto& f) { read_json(r, out.*(f.member)); });
            seen[index] = true;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!seen[i] && !field_optional<T>(i)) {
                std::string_view missing;
                field_at<T>(i, [&](const auto& f) { missing = f.key; });
                throw missing_field(missing);
            }
        }
    };
    r.read_struct(expected, visit_seq, visit_map);
}

}  // namespace detail

template <class T>
void read_json(Reader& r, T& out) {
    if constexpr (is_int_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), int_name<T>()));
    } else if constexpr (is_int_v<T>) {
        out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()));
    } else if constexpr (std::is_same_v<T, float>) {
        out = r.read_f32();
    } else if constexpr (std::is_same_v<T, double>) {
        out = r.read_f64();
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = r.read_string();
    } else if constexpr (is_std_array<T>::value) {
        const std::string expected = "an array of length " + std::to_string(out.size());
        r.read_seq(expected, [&] {
            bool first = true;
            for (size_t i = 0; i < out.size(); ++i) {
                if (!r.next_element(first)) throw invalid_length(i, expected);
                read_json(r, out[i]);
            }
        });
    } else if constexpr (core::is_optional_v<T>) {
        if (r.read_option()) {
            typename T::value_type v{};
            read_json(r, v);
            out = std::move(v);
        } else {
            out.reset();
        }
    } else {
        static_assert(JsonRecord<T>, "no JSON reader for this type");
        static_assert(!detail::has_flattened<T>(), "a record with flattened fields is written only");
        detail::read_record(r, out);
    }
}

// Reads one whole document holding a T; throws json::Error.
template <class T>
T from_json(std::string_view text) {
    Reader r(text);
    T value{};
    read_json(r, value);
    r.end();
    return value;
}

// ---------------------------------------------------------------- reading a tree

template <class T>
bool read_tree(const Value& v, T& out);

// The record from an object's members in any order, skipping the member
// keyed `skip` (a packet's tag).
template <class T>
bool read_members(std::span<const Value::Member> members, std::string_view skip, T& out);

// The record from its fields in table order; optional fields at the end may
// be left out.
template <class T>
bool read_elements(std::span<const Value> elements, T& out);

template <class T>
bool read_tree(const Value& v, T& out) {
    using K = Value::Kind;
    if constexpr (is_int_v<T> && std::is_unsigned_v<T>) {
        if (v.kind != K::UInt || v.uint > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v.uint);
        return true;
    } else if constexpr (is_int_v<T>) {
        if (v.kind == K::UInt) {
            if (v.uint > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(v.uint);
            return true;
        }
        if (v.kind != K::Int || v.sint < std::numeric_limits<T>::min()) return false;
        out = static_cast<T>(v.sint);
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (v.kind) {
            case K::UInt: out = static_cast<T>(v.uint); return true;
            case K::Int: out = static_cast<T>(v.sint); return true;
            case K::Float: out = static_cast<T>(v.number); return true;
            default: return false;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind != K::Bool) return false;
        out = v.boolean;
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind != K::String) return false;
        out = v.string;
        return true;
    } else if constexpr (is_std_array<T>::value) {
        if (v.kind != K::Array || v.array.size() != out.size()) return false;
        for (size_t i = 0; i < out.size(); ++i)
            if (!read_tree(v.array[i], out[i])) return false;
        return true;
    } else if constexpr (core::is_optional_v<T>) {
        if (v.kind == K::Null) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!read_tree(v, inner)) return false;
        out = std::move(inner);
        return true;
    } else {
        static_assert(JsonRecord<T>, "no JSON reader for this type");
        // A member record: every field required in both forms, as many
        // array elements as fields.
        if (v.kind == K::Object) return read_members(v.object, {}, out);
        if (v.kind == K::Array) return v.array.size() == fields_count<T>() && read_elements(v.array, out);
        return false;
    }
}

template <class T>
bool read_members(std::span<const Value::Member> members, std::string_view skip, T& out) {
    constexpr size_t n = fields_count<T>();
    static_assert(!detail::has_flattened<T>(), "a record with flattened fields is written only");
    if constexpr (n == 0) {
        // A record without fields takes nothing beside its tag.
        for (const auto& m : members)
            if (m.first != skip) return false;
        return true;
    } else {
        bool seen[n] = {};
        for (const auto& [key, value] : members) {
            if (!skip.empty() && key == skip) continue;
            bool ok = true;
            size_t k = 0;
            each_field<T>([&](const auto& f) {
                if (ok && f.read_as(key)) {
                    if (seen[k]) {
                        ok = false;
                    } else {
                        seen[k] = true;
                        ok = read_tree(value, out.*(f.member));
                    }
                }
                ++k;
            });
            if (!ok) return false;
        }
        for (size_t i = 0; i < n; ++i)
            if (!seen[i] && !detail::field_optional<T>(i)) return false;
        return true;
    }
}

template <class T>
bool read_elements(std::span<const Value> elements, T& out) {
    constexpr size_t n = fields_count<T>();
    if (elements.size() > n) return false;
    if (elements.size() < n && !detail::rest_optional<T>(elements.size())) return false;
    bool ok = true;
    size_t k = 0;
    each_field<T>([&](const auto& f) {
        if (ok && k < elements.size()) ok = read_tree(elements[k], out.*(f.member));
        ++k;
    });
    return ok;
}

}  // namespace tarvik::json
