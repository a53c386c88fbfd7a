#pragma once
// Software options and feature gates: fields of outgoing packets that need a
// newer controller, an installed software option, or each other. The rules
// are constant data checked against a packet's top-level keys before it is
// queued.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace tarvik::rmi::proto {

enum class SoftwareOption : uint16_t { R921 = 921, R792 = 792, R640 = 640, R904 = 904, R806 = 806 };

std::string_view option_name(SoftwareOption option);  // "R921"

struct FeatureCondition {
    enum class Kind { MinMajorVersion, RequiresOption, RequiresField, ConflictsWithField };
    Kind kind;
    uint8_t version = 0;                          // MinMajorVersion
    SoftwareOption option = SoftwareOption::R921;  // RequiresOption
    std::string_view field;                       // RequiresField, ConflictsWithField
};

struct FeatureRule {
    std::string_view key;  // applies when the packet's key list holds it
    std::span<const FeatureCondition> conditions;
};

// The rules registered under `name` ("ALL", "PACKET"); none for other names.
std::span<const FeatureRule> rule_set(std::string_view name);

struct FeatureGateError {
    enum class Kind { MissingField, UnsupportedField, VersionTooLow, MissingOption };
    Kind kind = Kind::MissingField;
    std::string rule_key;
    std::string field;  // MissingField, UnsupportedField
    uint8_t version = 0;
    SoftwareOption option = SoftwareOption::R921;

    // "ALIM: Requires major version 5 or higher", ...
    std::string text() const;
};

// The first condition a packet fails: `keys` are its top-level keys, the
// packet name counts as one more. Rules are taken from the set named after
// the packet, then "ALL", then "PACKET", each in order.
std::optional<FeatureGateError> check_feature_gates(std::span<const std::string_view> keys,
                                                    std::string_view packet_name, uint8_t major_version,
                                                    std::span<const SoftwareOption> options);

}  // namespace tarvik::rmi::proto

template <>
struct tarvik::core::EnumInfo<tarvik::rmi::proto::SoftwareOption> {
    using E = tarvik::rmi::proto::SoftwareOption;
    static constexpr EnumMember<E> members[] = {
        {E::R921, "R921", "R921"},
        {E::R792, "R792", "R792"},
        {E::R640, "R640", "R640"},
        {E::R904, "R904", "R904"},
        {E::R806, "R806", "R806"},
    };
};
