#pragma once
// One description per record, shared by every format: a table of fields from
// which the JSON writers and readers (src/json/record.hpp) and the Python
// class (src/py/record.hpp) are derived. A field names its C++ member, its
// JSON key, its Python attribute and constructor parameter, and carries the
// flags for the quirks of a format:
//
//   struct FrcReadPositionRegister { uint16_t register_number = 0; std::optional<uint8_t> group; };
//   template <> struct core::Fields<FrcReadPositionRegister> {
//       using T = FrcReadPositionRegister;
//       static constexpr std::string_view name = "FrcReadPositionRegister";
//       static constexpr auto list = std::tuple{
//           core::field("RegisterNumber", &T::register_number, "register_number").arg(),
//           core::field("Group", &T::group, "group").arg("None")};
//   };
//
// Widths come from the member types (uint8_t ... int32_t, float, bool,
// std::string, enums described by EnumInfo, nested described records); a
// std::optional member is absent when empty: its key is left out on write,
// may be missing or null on read, and is None in Python. The parameters of a
// constructor default to the member's value in a default-built record. A key
// that older writers used is kept as `.alias(key)`: read as the field's own,
// never written.
//
// A binary image (the SNPX register images, the big-endian packet layouts)
// is a per-format attribute of a field: `.image<Codec>(offset)` places the
// member at a byte offset with the codec of that format (its width, encode
// and decode); the record's `image_size` closes the table:
//
//   template <> struct core::Fields<FrameData> {
//       static constexpr std::string_view name = "FrameData";
//       static constexpr std::size_t image_size = 10;
//       static constexpr auto list = std::tuple{
//           core::field({}, &FrameData::uf, "uf").image<I16>(0), ...};
//   };
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarvik::core {

enum FieldFlag : unsigned {
    kHidden = 1u << 0,        // no Python attribute and no constructor parameter
    kOnFlag = 1u << 1,        // a bool written as "ON" when set; its key is left out when clear
    kFlatten = 1u << 2,       // a nested record whose keys go straight into the enclosing object
    kNullWhenZero = 1u << 3,  // an unsigned number whose 0 means "not assigned", written as null
    kReadOnly = 1u << 4,      // the Python attribute has no setter
};

inline constexpr int kAutoPosition = -1;

// No binary image: a field of the JSON and Python forms only.
struct NoImage {};

template <class R, class M, class Codec = NoImage>
struct Field {
    using Record = R;
    using Member = M;
    using codec = Codec;  // the image codec (NoImage: none)

    M R::*member = nullptr;
    std::string_view key;           // JSON key ("" for a flattened record)
    std::string_view alt_key;       // a second key the field is read under ("" for none)
    std::string_view attr;          // Python attribute ("" when none)
    std::string_view keyword;       // constructor keyword ("" when not a parameter)
    int position = kAutoPosition;   // place among the parameters; auto: table order
    std::string_view default_text;  // the default shown in the text signature; "" = required
    std::string_view arg_name;      // the name setter errors give, when not the attribute's
    unsigned flags = 0;
    std::size_t offset = 0;         // byte offset in the record's image

    constexpr bool has(unsigned flag) const { return (flags & flag) != 0; }
    // Whether a member keyed `k` is this field's on read.
    constexpr bool read_as(std::string_view k) const { return k == key || (!alt_key.empty() && k == alt_key); }
    constexpr bool is_param() const { return !keyword.empty(); }
    constexpr std::string_view error_name() const { return arg_name.empty() ? attr : arg_name; }

    // A required constructor parameter named like the attribute.
    constexpr Field arg() const {
        Field f = *this;
        f.keyword = f.keyword.empty() ? f.attr : f.keyword;
        return f;
    }
    // A parameter with a default (the default-built record's value), shown as `shown`.
    constexpr Field arg(std::string_view shown) const {
        Field f = arg();
        f.default_text = shown;
        return f;
    }
    // The parameter's keyword when it differs from the attribute.
    constexpr Field kw(std::string_view name) const {
        Field f = *this;
        f.keyword = name;
        return f;
    }
    // The parameter's place when it differs from the table order.
    constexpr Field at(int pos) const {
        Field f = *this;
        f.position = pos;
        return f;
    }
    // A second key read as this field's (one that older writers used).
    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.alt_key = other;
        return f;
    }
    constexpr Field flag(unsigned more) const {
        Field f = *this;
        f.flags |= more;
        return f;
    }
    constexpr Field hidden() const { return flag(kHidden); }
    constexpr Field on_flag() const { return flag(kOnFlag); }
    constexpr Field flatten() const { return flag(kFlatten); }
    constexpr Field null_when_zero() const { return flag(kNullWhenZero); }
    constexpr Field read_only() const { return flag(kReadOnly); }
    constexpr Field setter_arg(std::string_view name) const {
        Field f = *this;
        f.arg_name = name;
        return f;
    }
    // The member's place in the record's binary image, with its codec.
    template <class C>
    constexpr Field<R, M, C> image(std::size_t at) const {
        Field<R, M, C> f;
        f.member = member;
        f.key = key;
        f.alt_key = alt_key;
        f.attr = attr;
        f.keyword = keyword;
        f.position = position;
        f.default_text = default_text;
        f.arg_name = arg_name;
        f.flags = flags;
        f.offset = at;
        return f;
    }
};

// A field with its JSON key, its member and its Python attribute ("" for none).
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view attr = {}) {
    Field<R, M> f;
    f.member = member;
    f.key = key;
    f.attr = attr;
    return f;
}

// A record's description: `name` (the type's name in messages and its Python
// class name) and `list`, a tuple of fields in declaration (= key) order.
// Optionally `static void constructed(T&)`, run after the Python constructor
// filled the record (for a constructor-only adjustment).
template <class T>
struct Fields;

template <class T>
concept Described = requires {
    Fields<T>::list;
    Fields<T>::name;
};

template <class T>
constexpr size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
}

// Calls f(field) for every field, in table order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... fs) { (f(fs), ...); }, Fields<T>::list);
}

// Calls f(field) for field number `index`.
template <class T, class F>
void with_field(size_t index, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (f(std::get<I>(Fields<T>::list)), 0) : 0), ...);
    }(std::make_index_sequence<field_count<T>()>{});
}

// ---------------------------------------------------------------- member types

template <class T>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct unwrap_optional {
    using type = T;
};
template <class E>
struct unwrap_optional<std::optional<E>> {
    using type = E;
};
template <class T>
using unwrap_optional_t = typename unwrap_optional<T>::type;

// ---------------------------------------------------------------- enums

// A field-less enum: its members with their Python name and their text in a
// format (JSON). `numeric` enums are written as their value instead.
template <class E>
struct EnumMember {
    E value;
    std::string_view name;
    std::string_view text;
};

template <class E>
struct EnumInfo;  // static constexpr std::array<EnumMember<E>, N> members; static constexpr bool numeric;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { EnumInfo<E>::members; };

template <DescribedEnum E>
constexpr const EnumMember<E>* enum_member(E value) {
    for (const auto& m : EnumInfo<E>::members)
        if (m.value == value) return &m;
    return nullptr;
}

template <DescribedEnum E>
constexpr bool enum_numeric() {
    if constexpr (requires { EnumInfo<E>::numeric; }) {
        return EnumInfo<E>::numeric;
    } else {
        return false;
    }
}

}  // namespace tarvik::core
