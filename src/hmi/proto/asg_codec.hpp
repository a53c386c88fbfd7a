// Register-image building blocks of the ASG variables: scalar decoders with
// their failure texts, the text-field rule, the partial (view) decode, and the
// field-table machinery from which every record image is encoded and decoded.
//
// An image is bytes in register order, each register's low byte first, every
// multi-byte field little-endian. Nothing here touches sockets or Python; a
// failure carries the text the caller logs (empty when nothing is logged).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/record.hpp"

namespace tarvik::hmi::asg {

// A decode failure. The caller writes `log` as an ERROR record (target
// tarvik::hmi::proto::asg) when it is not empty, then reports a malformed
// response.
struct DecodeError {
    std::string log;
};

template <class T>
struct Decoded {
    T value{};
    std::size_t consumed = 0;
};

template <class T>
class DecodeResult {
public:
    DecodeResult(Decoded<T> ok) : v_(std::move(ok)) {}
    DecodeResult(DecodeError err) : v_(std::move(err)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    Decoded<T>& get() { return std::get<0>(v_); }
    const Decoded<T>& get() const { return std::get<0>(v_); }
    T& value() { return get().value; }
    const DecodeError& error() const { return std::get<1>(v_); }

private:
    std::variant<Decoded<T>, DecodeError> v_;
};

std::string short_message(std::size_t need, const char* type_word, std::size_t got);
std::string partial_message(std::size_t view_size, std::size_t src_size, std::size_t start_offset);

// The text-field rule: the bytes before the first zero byte, as UTF-8 with each
// invalid sequence (maximal subpart) replaced by U+FFFD.
std::string text_from_field(const std::uint8_t* p, std::size_t n);
// Writes the first min(len, n) bytes of `text` and zero-fills the rest; the cut
// is at a byte count, even inside a multi-byte character.
void text_to_field(std::uint8_t* p, std::size_t n, std::string_view text);

// Shortest decimal text that reads back as the same 32-bit float, without
// exponent and without a fraction when whole; "NaN", "inf", "-inf".
std::string format_f32(float v);

// ---------------------------------------------------------------- little-endian
inline std::uint16_t rd_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t rd_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void wr_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void wr_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- value codecs
// Each codec has `width` (its bytes in an image), `encode(p, v)` and
// `decode(p, remaining, v)`, where `remaining` is the count of bytes from the
// field's offset to the end of the input (0 when the input ends before it).

struct F32 {
    using type = float;
    static constexpr std::size_t width = 4;
    static void encode(std::uint8_t* p, float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        wr_u32(p, u);
    }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, float& v) {
        if (rem < 4) return DecodeError{short_message(4, "f32", rem)};
        std::uint32_t u = rd_u32(p);
        std::memcpy(&v, &u, 4);
        return std::nullopt;
    }
};

struct I32 {
    using type = std::int32_t;
    static constexpr std::size_t width = 4;
    static void encode(std::uint8_t* p, std::int32_t v) { wr_u32(p, static_cast<std::uint32_t>(v)); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, std::int32_t& v) {
        if (rem < 4) return DecodeError{short_message(4, "i32", rem)};
        v = static_cast<std::int32_t>(rd_u32(p));
        return std::nullopt;
    }
};

struct I16 {
    using type = std::int16_t;
    static constexpr std::size_t width = 2;
    static void encode(std::uint8_t* p, std::int16_t v) { wr_u16(p, static_cast<std::uint16_t>(v)); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, std::int16_t& v) {
        if (rem < 2) return DecodeError{short_message(2, "i16", rem)};
        v = static_cast<std::int16_t>(rd_u16(p));
        return std::nullopt;
    }
};

struct U16 {
    using type = std::uint16_t;
    static constexpr std::size_t width = 2;
    static void encode(std::uint8_t* p, std::uint16_t v) { wr_u16(p, v); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, std::uint16_t& v) {
        if (rem < 2) return DecodeError{short_message(2, "u16", rem)};
        v = rd_u16(p);
        return std::nullopt;
    }
};

struct I8 {
    using type = std::int8_t;
    static constexpr std::size_t width = 1;
    static void encode(std::uint8_t* p, std::int8_t v) { p[0] = static_cast<std::uint8_t>(v); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, std::int8_t& v) {
        // Reached only through a zero-filled scratch image, which is never short.
        if (rem < 1) return DecodeError{short_message(1, "i8", rem)};
        v = static_cast<std::int8_t>(p[0]);
        return std::nullopt;
    }
};

// One byte, true when not 0; written as 1 or 0.
struct Flag8 {
    using type = bool;
    static constexpr std::size_t width = 1;
    static void encode(std::uint8_t* p, bool v) { p[0] = v ? 1 : 0; }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, bool& v) {
        if (rem < 1) return DecodeError{"Malformed response: expected at least 1 byte for bool, got " +
                                        std::to_string(rem) + " bytes"};
        v = p[0] != 0;
        return std::nullopt;
    }
};

// A text field of N bytes. The 80-byte field is the String image itself and
// reports a short input with the String text; a narrower field is read as an
// N-byte view at the start of a String image, so it reports the view failure.
template <std::size_t N>
struct Text {
    using type = std::string;
    static constexpr std::size_t width = N;
    static void encode(std::uint8_t* p, const std::string& v) { text_to_field(p, N, v); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, std::string& v) {
        if (rem < N) {
            if constexpr (N == 80)
                return DecodeError{short_message(80, "String", rem)};
            else
                return DecodeError{partial_message(N, rem, 0)};
        }
        v = text_from_field(p, N);
        return std::nullopt;
    }
};

// The member list of a field-less enum stored as an unsigned 16-bit code: its
// specialisation holds `members`, an array of {name, code} in declaration order.
template <class E>
struct EnumInfo;

struct EnumMember {
    const char* name;
    std::uint16_t code;
};

template <class E>
constexpr bool valid_code(std::uint16_t code) {
    for (const auto& m : EnumInfo<E>::members)
        if (m.code == code) return true;
    return false;
}

template <class E>
constexpr const char* enum_name(E e) {
    for (const auto& m : EnumInfo<E>::members)
        if (m.code == static_cast<std::uint16_t>(e)) return m.name;
    return "?";
}

// An enum held as its unsigned 16-bit code. The length check uses `Word`'s
// failure text (the alarm severity reports i16, the others u16); a code outside
// the enum fails with no log record.
template <class E, class Word = U16>
struct Code {
    using type = E;
    static constexpr std::size_t width = 2;
    static void encode(std::uint8_t* p, E v) { wr_u16(p, static_cast<std::uint16_t>(v)); }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, E& v) {
        typename Word::type raw{};
        if (auto e = Word::decode(p, rem, raw)) return e;
        auto code = static_cast<std::uint16_t>(raw);
        if (!valid_code<E>(code)) return DecodeError{};
        v = static_cast<E>(code);
        return std::nullopt;
    }
};

// N consecutive values of one codec, each checked on its own.
template <class C, std::size_t N>
struct Array {
    using type = std::array<typename C::type, N>;
    static constexpr std::size_t width = C::width * N;
    static void encode(std::uint8_t* p, const type& v) {
        for (std::size_t i = 0; i < N; ++i) C::encode(p + i * C::width, v[i]);
    }
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, type& v) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t off = i * C::width;
            if (auto e = C::decode(p + off, rem > off ? rem - off : 0, v[i])) return e;
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------- field tables
// A record's image is described once, by its field table (core::Fields<R>:
// `image_size` and `list`, fields placed by offset with their codec, in
// image order). Encode, decode and the partial decode below are derived from
// it; bytes no field covers are spare (written 0, skipped when read).
template <class C, class R, class M>
constexpr core::Field<R, M, C> field(const char* name, std::size_t offset, M R::*member) {
    return core::field({}, member, name).template image<C>(offset);
}

// A nested record, encoded and decoded by its own layout.
template <class R>
struct Sub {
    using type = R;
    static constexpr std::size_t width = core::Fields<R>::image_size;
    static void encode(std::uint8_t* p, const R& v);
    static std::optional<DecodeError> decode(const std::uint8_t* p, std::size_t rem, R& v);
};

template <class R>
void encode_record(std::uint8_t* out, const R& rec) {
    std::memset(out, 0, core::Fields<R>::image_size);
    std::apply([&](const auto&... f) { ((std::decay_t<decltype(f)>::codec::encode(out + f.offset, rec.*(f.member))), ...); },
               core::Fields<R>::list);
}

// Decodes fields strictly in image order; the first failure ends the decode.
template <class R>
std::optional<DecodeError> decode_fields(const std::uint8_t* src, std::size_t len, R& rec) {
    std::optional<DecodeError> err;
    std::apply(
        [&](const auto&... f) {
            (void)((err = std::decay_t<decltype(f)>::codec::decode(src + f.offset, len > f.offset ? len - f.offset : 0,
                                                                     rec.*(f.member)),
                    !err) &&
                   ...);
        },
        core::Fields<R>::list);
    return err;
}

template <class R>
void Sub<R>::encode(std::uint8_t* p, const R& v) {
    encode_record(p, v);
}
template <class R>
std::optional<DecodeError> Sub<R>::decode(const std::uint8_t* p, std::size_t rem, R& v) {
    return decode_fields(p, rem, v);
}

// Compile-time checks of a layout: fields in image order, none overlapping,
// all inside the image.
template <class R>
constexpr bool layout_is_sound() {
    bool ok = true;
    std::size_t end = 0;
    std::apply(
        [&](const auto&... f) {
            ((ok = ok && f.offset >= end && f.offset + std::decay_t<decltype(f)>::codec::width <= core::Fields<R>::image_size,
              end = f.offset + std::decay_t<decltype(f)>::codec::width),
             ...);
        },
        core::Fields<R>::list);
    return ok;
}

// ---------------------------------------------------------------- wireables
// The decoders of every value type: `unpack` from the start of an input, and
// the partial decode of a view standing at `start_offset` of the image.
template <class C>
struct Wire {
    using type = typename C::type;
    static constexpr std::size_t image_size = C::width;

    static DecodeResult<type> unpack(const std::uint8_t* src, std::size_t len) {
        type v{};
        if (auto e = C::decode(src, len, v)) return std::move(*e);
        return Decoded<type>{std::move(v), image_size};
    }

    static DecodeResult<type> partial_unpack(const std::uint8_t* src, std::size_t len, std::size_t start_offset,
                                       std::size_t view_size) {
        if (view_size > len || start_offset > image_size || view_size > image_size - start_offset)
            return DecodeError{partial_message(view_size, len, start_offset)};
        std::array<std::uint8_t, image_size> scratch{};
        if (view_size) std::memcpy(scratch.data() + start_offset, src, view_size);
        auto r = unpack(scratch.data(), image_size);
        if (r) r.get().consumed = view_size;
        return r;
    }
};

}  // namespace tarvik::hmi::asg
