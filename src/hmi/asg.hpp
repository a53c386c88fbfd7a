// Registered ASG variables: the record of one assignment, the planning of a
// new register run, and the decode of register replies into values (the
// native half of the ASG result converters). No Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hmi/proto/asg_names.hpp"
#include "hmi/proto/asg_value.hpp"

namespace tarvik::hmi {

// One registered ASG variable: a controller variable assigned by SETASG to a
// run of registers. Shared by the driver's map and every interface made for
// it; never changed after creation.
struct AsgEntry {
    std::string name;               // the controller variable name (and map key)
    std::uint16_t range_start = 0;  // first number of the range; 2 or more decodes a view
    std::uint16_t element_words = 0;
    float multiply = 0.0f;          // fourth SETASG field
    std::uint16_t start = 0;        // first register of the run, from 1
    std::uint16_t size = 0;         // registers in the run
    std::uint8_t kind = 0;          // asg::Kind

    // The register image of `value` for an entry of `kind`; nullopt when the
    // value is of another kind ("Incompatible ASG value").
    static std::optional<asg::Image> encode_to_bytes(std::uint8_t kind, const asg::AsgValue& value) {
        return asg::encode_value(kind, value);
    }
};

using AsgMap = std::map<std::string, std::shared_ptr<AsgEntry>>;

inline constexpr std::size_t kMaxAsgCount = 100;

// What a registration form fixes about its variable.
struct AsgForm {
    asg::Kind kind;
    std::uint16_t default_words;  // element words without a range
    float multiply;
    bool writable;
};

// The outcome of planning a registration against a driver's map: the entry to
// reuse (nothing to send), a new entry to assign with SETASG, or a refusal.
struct AsgPlan {
    enum class Refusal { None, BadCount, Mismatch, OutOfRange };
    std::shared_ptr<AsgEntry> existing;
    std::optional<AsgEntry> fresh;
    Refusal refusal = Refusal::None;
    std::string message;  // the refusal's exception text
};

inline constexpr const char* kUnsupportedArraySize = "Unsupported array size for Asg array caster";
inline constexpr const char* kOutOfRangeIntegral = "out of range integral type conversion attempted";

// Counts are 1 to 100 (what the converters can read); a name already
// registered is reused only when it describes the same variable with room for
// `count` elements; a new run starts after every run of the map and must end
// by register 65535.
AsgPlan plan_registration(const AsgMap& map, std::string name, const AsgForm& form,
                          const std::optional<asg::Range>& range, std::size_t count);

// ---------------------------------------------------------------- reply decode
// One element of the single-value converter: the full decode for range start
// 0 or 1, the view decode (view size = element words, as bytes) from 2 on. A
// ranged String that starts at 0 or 1 decodes the bytes that arrived.
asg::DecodeResult<asg::AsgValue> decode_single(asg::Kind kind, std::uint16_t range_start, std::uint16_t element_words,
                                         const std::uint8_t* data, std::size_t len);

// The array converter: `count` elements of 2 x element_words bytes each.
// The first failure ends the decode; no partial list.
asg::DecodeResult<std::vector<asg::AsgValue>> decode_array(asg::Kind kind, std::size_t count, std::uint16_t range_start,
                                                     std::uint16_t element_words, const std::uint8_t* data,
                                                     std::size_t len);

// The image of one value as the little-endian words the register write sends.
std::vector<std::int16_t> image_words(const asg::Image& image);

}  // namespace tarvik::hmi
