/*
 * Converts ASG values to and from their register images. encode_value writes a value into a
 * 200-byte buffer, sets the used length from its kind, and picks the codec from the held type.
 * decode_full and decode_ranged pick a Wire decoder by kind and lift its result into AsgValue
 * through map_result, keeping the consumed byte count. Short, Byte and Bool are read through the
 * 4-byte I32 image on a full decode. Ranged decodes of Short and Byte use their own narrower
 * decoders instead.
 */
#include "hmi/proto/asg_value.hpp"

#include <type_traits>

namespace tarvik::hmi::asg {

namespace {

template <class W, class F>
DecodeResult<AsgValue> map_result(DecodeResult<typename W::type> r, F&& f) {
    // A decoder error passes through unchanged; only a successful result is converted.
    if (!r) return r.error();
    auto& d = r.get();
    // The consumed count is carried over from the inner decode unchanged.
    return Decoded<AsgValue>{AsgValue{f(std::move(d.value))}, d.consumed};
}

template <class W>
DecodeResult<AsgValue> lift(DecodeResult<typename W::type> r) {
    return map_result<W>(std::move(r), [](auto&& v) { return std::move(v); });
}

}  // namespace

std::optional<Image> encode_value(std::uint8_t kind, const AsgValue& value) {
    // The variant index must equal kind, since Kind lists the types in variant order. Kind 1
    // (Short) with an int32_t value (index 0) gives nullopt. A kind of 9 or more never equals an
    // index, so kImageSize is only read for the nine kinds.
    if (value.index() != kind) return std::nullopt;
    Image img;
    img.size = kImageSize[kind];
    std::uint8_t* p = img.bytes.data();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                // A bool is written as the 32-bit value 1 or 0.
                I32::encode(p, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, float>) {
                F32::encode(p, v);
            } else if constexpr (std::is_integral_v<T>) {
                // Short and Byte values are widened to 32 bits, so an int8_t of -1 writes the same
                // four bytes as an int32_t of -1.
                I32::encode(p, static_cast<std::int32_t>(v));  // sign-extended
            } else if constexpr (std::is_same_v<T, std::string>) {
                Text<80>::encode(p, v);
            } else {
                // Position, Alarm and Program records are written through their field tables.
                encode_record(p, v);
            }
        },
        value);
    return img;
}

DecodeResult<AsgValue> decode_full(Kind kind, const std::uint8_t* data, std::size_t len) {
    switch (kind) {
        case Kind::Integer:
            return lift<I32Wire>(I32Wire::unpack(data, len));
        case Kind::Short:
            return map_result<I32Wire>(I32Wire::unpack(data, len),
                                       [](std::int32_t v) { return static_cast<std::int16_t>(v); });
        case Kind::Byte:
            return map_result<I32Wire>(I32Wire::unpack(data, len),
                                       [](std::int32_t v) { return static_cast<std::int8_t>(v); });
        case Kind::Real:
            return lift<F32Wire>(F32Wire::unpack(data, len));
        case Kind::Bool:
            // Any nonzero 32-bit value reads as true, not only 1.
            return map_result<I32Wire>(I32Wire::unpack(data, len), [](std::int32_t v) { return v != 0; });
        case Kind::String:
            return lift<StringWire>(StringWire::unpack(data, len));
        case Kind::Position:
            return lift<PositionWire>(PositionWire::unpack(data, len));
        case Kind::Alarm:
            return lift<AlarmWire>(AlarmWire::unpack(data, len));
        case Kind::Program:
            return lift<ProgramWire>(ProgramWire::unpack(data, len));
    }
    // Reached only for a Kind value outside the nine listed members.
    return DecodeError{};
}

DecodeResult<AsgValue> decode_ranged(Kind kind, const std::uint8_t* data, std::size_t len, std::size_t start,
                               std::size_t view) {
    switch (kind) {
        case Kind::Integer:
            return lift<I32Wire>(I32Wire::partial_unpack(data, len, start, view));
        case Kind::Short:
            // Unlike the full decode, a ranged Short uses the 16-bit decoder rather than the
            // 32-bit image path.
            return lift<I16Wire>(I16Wire::partial_unpack(data, len, start, view));
        case Kind::Byte:
            return lift<I8Wire>(I8Wire::partial_unpack(data, len, start, view));
        case Kind::Real:
            return lift<F32Wire>(F32Wire::partial_unpack(data, len, start, view));
        case Kind::Bool:
            // A bool occupies the same 4-byte image as it is written and fully
            // read with, so a ranged view lands inside that image.
            return map_result<I32Wire>(I32Wire::partial_unpack(data, len, start, view),
                                       [](std::int32_t v) { return v != 0; });
        case Kind::String:
            return lift<StringWire>(StringWire::partial_unpack(data, len, start, view));
        case Kind::Position:
            return lift<PositionWire>(PositionWire::partial_unpack(data, len, start, view));
        case Kind::Alarm:
            return lift<AlarmWire>(AlarmWire::partial_unpack(data, len, start, view));
        case Kind::Program:
            return lift<ProgramWire>(ProgramWire::partial_unpack(data, len, start, view));
    }
    return DecodeError{};
}

}  // namespace tarvik::hmi::asg
