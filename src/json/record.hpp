#pragma once
// Records described once by a field table; their compact JSON writer and
// their typed reader are derived from the table.
//
//   template <> struct json::Record<Limits> {
//       static constexpr std::string_view name = "Limits";
//       static constexpr auto fields = std::tuple{json::field("vmax", &Limits::vmax)};
//   };
//
// A record is written as an object with its keys in table order and read from
// an object (any key order, unknown keys skipped, "missing field `{}`",
// "duplicate field `{}`") or from an array of its fields in table order.
// Supported member types: uint32_t, float, std::array, std::optional and
// other records.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/number.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace tarvik::json {

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class T>
struct Record;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class E, size_t N>
struct is_std_array<std::array<E, N>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};

// ---- writing ----

template <class T>
void write_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, uint32_t>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
        out += std::isfinite(value) ? json_number(value) : std::string("null");
    } else if constexpr (is_std_array<T>::value) {
        out.push_back('[');
        for (size_t i = 0; i < value.size(); ++i) {
            if (i) out.push_back(',');
            write_json(out, value[i]);
        }
        out.push_back(']');
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            write_json(out, *value);
        } else {
            out += "null";
        }
    } else {
        static_assert(is_record<T>::value, "no JSON form for this type");
        out.push_back('{');
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                ((out += first ? "" : ",", first = false, write_string(out, f.key), out.push_back(':'),
                  write_json(out, value.*(f.member))),
                 ...);
            },
            Record<T>::fields);
        out.push_back('}');
    }
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// ---- reading ----

template <class T>
void read_json(Reader& r, T& out);

namespace detail {

template <class T, class F, size_t... I>
void with_field(size_t index, F&& f, std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(Record<T>::fields)), 0) : 0), ...);
}

template <class T>
constexpr size_t field_count() {
    return std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
}

template <class T>
void read_record(Reader& r, T& out) {
    constexpr size_t n = field_count<T>();
    using Seq = std::make_index_sequence<n>;
    const std::string expected = "struct " + std::string(Record<T>::name);
    auto visit_seq = [&] {
        bool first = true;
        for (size_t i = 0; i < n; ++i) {
            if (!r.next_element(first))
                throw invalid_length(i, expected + " with " + std::to_string(n) + " elements");
            with_field<T>(i, [&](const auto& f) { read_json(r, out.*(f.member)); }, Seq{});
        }
    };
    auto visit_map = [&] {
        bool first = true;
        bool seen[n] = {};
        std::string key;
        while (r.next_key(first, key)) {
            size_t index = n;
            size_t k = 0;
            std::apply([&](const auto&... f) { ((f.key == key && index == n ? index = k : 0, ++k), ...); },
                       Record<T>::fields);
            if (index == n) {
                r.before_value();
                r.ignore_value();
                continue;
            }
            if (seen[index]) throw duplicate_field(key);
            r.before_value();
            with_field<T>(index, [&](const auto& f) { read_json(r, out.*(f.member)); }, Seq{});
            seen[index] = true;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!seen[i]) {
                std::string_view missing;
                with_field<T>(i, [&](const auto& f) { missing = f.key; }, Seq{});
                throw missing_field(missing);
            }
        }
    };
    r.read_struct(expected, visit_seq, visit_map);
}

}  // namespace detail

template <class T>
void read_json(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, uint32_t>) {
        out = static_cast<uint32_t>(r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32"));
    } else if constexpr (std::is_same_v<T, float>) {
        out = r.read_f32();
    } else if constexpr (is_std_array<T>::value) {
        const std::string expected = "an array of length " + std::to_string(out.size());
        r.read_seq(expected, [&] {
            bool first = true;
            for (size_t i = 0; i < out.size(); ++i) {
                if (!r.next_element(first)) throw invalid_length(i, expected);
                read_json(r, out[i]);
            }
        });
    } else if constexpr (is_optional<T>::value) {
        if (r.read_option()) {
            typename T::value_type v{};
            read_json(r, v);
            out = std::move(v);
        } else {
            out.reset();
        }
    } else {
        static_assert(is_record<T>::value, "no JSON form for this type");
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

}  // namespace tarvik::json
