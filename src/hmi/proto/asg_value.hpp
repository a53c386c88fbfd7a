// The value of one ASG variable and its register image: the nine asg kinds,
// the encoder, and the full and ranged decode of each kind.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hmi/proto/asg_codec.hpp"
#include "hmi/proto/asg_records.hpp"

namespace tarvik::hmi::asg {

// The asg kinds, in the order of the AsgValue variants.
enum class Kind : std::uint8_t {
    Integer = 0,
    Short = 1,
    Byte = 2,
    Real = 3,
    Bool = 4,
    String = 5,
    Position = 6,
    Alarm = 7,
    Program = 8,
};
inline constexpr std::size_t kKindCount = 9;

// The variant index is the kind.
using AsgValue = std::variant<std::int32_t, std::int16_t, std::int8_t, float, bool, std::string, PositionData,
                              AlarmData, ProgramStatus>;

inline constexpr const char* kKindNames[kKindCount] = {"Integer", "Short",    "Byte",  "Real",   "Bool",
                                                       "String",  "Position", "Alarm", "Program"};

// Register image size of each kind, in bytes (twice its registers).
inline constexpr std::size_t kImageSize[kKindCount] = {4, 4, 4, 4, 4, 80, 100, 200, 36};

inline constexpr std::size_t image_size(Kind k) { return kImageSize[static_cast<std::size_t>(k)]; }
inline constexpr std::uint16_t image_words(Kind k) {
    return static_cast<std::uint16_t>(kImageSize[static_cast<std::size_t>(k)] / 2);
}

// The decoders of the scalar value types.
using I32Wire = Wire<I32>;
using F32Wire = Wire<F32>;
using I16Wire = Wire<I16>;
using U16Wire = Wire<U16>;
using I8Wire = Wire<I8>;
using BoolWire = Wire<Flag8>;
using StringWire = Wire<Text<80>>;

struct Image {
    std::array<std::uint8_t, 200> bytes{};
    std::size_t size = 0;
    const std::uint8_t* data() const { return bytes.data(); }
};

// The value as the register image of `kind`; nullopt when the value is of
// another kind ("Incompatible ASG value").
std::optional<Image> encode_value(std::uint8_t kind, const AsgValue& value);

// The full decode of one element of `kind` (range start 0 or 1).
DecodeResult<AsgValue> decode_full(Kind kind, const std::uint8_t* data, std::size_t len);

// The ranged decode (range start 2 or more): a view of `view_size` bytes placed
// at `start_offset` of the kind's image.
DecodeResult<AsgValue> decode_ranged(Kind kind, const std::uint8_t* data, std::size_t len, std::size_t start_offset,
                               std::size_t view_size);

}  // namespace tarvik::hmi::asg
