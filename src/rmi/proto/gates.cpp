#include "rmi/proto/gates.hpp"

#include <algorithm>
#include <cstdint>

#include "core/format.hpp"

namespace tarvik::rmi::proto {

namespace {

using K = FeatureCondition::Kind;

constexpr FeatureCondition requires_field(std::string_view f) { return {K::RequiresField, 0, SoftwareOption::R921, f}; }
constexpr FeatureCondition min_major(uint8_t v) { return {K::MinMajorVersion, v, SoftwareOption::R921, {}}; }
constexpr FeatureCondition requires_option(SoftwareOption o) { return {K::RequiresOption, 0, o, {}}; }

constexpr FeatureCondition kAlim[] = {min_major(5), requires_option(SoftwareOption::R921)};
constexpr FeatureCondition kToolOffset[] = {min_major(4)};
// A local condition block is five keys that only make sense together.
constexpr FeatureCondition kLcb[] = {requires_field("LCBType"), requires_field("LCBValue"), requires_field("PortType"),
                                     requires_field("portNumber"), requires_field("portValue")};
constexpr FeatureCondition kMrot[] = {requires_option(SoftwareOption::R640), requires_field("WristJoint")};
constexpr FeatureCondition kCall[] = {min_major(4)};

constexpr FeatureRule kAll[] = {
    {"ALIM", kAlim},       {"ALIMREG", kAlim},    {"ToolOffsetPRNumber", kToolOffset},
    {"LCBType", kLcb},     {"LCBValue", kLcb},    {"PortType", kLcb},
    {"portNumber", kLcb},  {"portValue", kLcb},   {"MROT", kMrot},
};
// Keyed by the packet name as the controller documentation spells it; the
// call instruction is named "FRC_Call", so this rule meets no packet.
constexpr FeatureRule kPacket[] = {{"FRC_CALL", kCall}};

}  // namespace

std::string_view option_name(SoftwareOption option) {
    for (const auto& m : core::EnumInfo<SoftwareOption>::members)
        if (m.value == option) return m.name;
    return "?";
}

std::span<const FeatureRule> rule_set(std::string_view name) {
    if (name == "ALL") return kAll;
    if (name == "PACKET") return kPacket;
    return {};
}

std::string FeatureGateError::text() const {
    switch (kind) {
        case Kind::MissingField: return format("{}: Field '{}' is missing, required by '{}'", rule_key, field, "unknown");
        case Kind::UnsupportedField:
            return format("{}: Field '{}' is unsupported when used with '{}'", rule_key, field, "unknown");
        case Kind::VersionTooLow: return format("{}: Requires major version {} or higher", rule_key, version);
        case Kind::MissingOption: return format("{}: Missing software option '{}'", rule_key, option_name(option));
    }
    return {};
}

std::optional<FeatureGateError> check_feature_gates(std::span<const std::string_view> keys,
                                                    std::string_view packet_name, uint8_t major_version,
                                                    std::span<const SoftwareOption> options) {
    // Every rule and many conditions ask for a key, and a motion has some
    // twenty: a bit per key (from its length and end letters) answers most
    // absent keys at once, lengths and first letters most other texts.
    auto bit = [](std::string_view k) -> uint64_t {
        if (k.empty()) return 1;
        return uint64_t(1) << ((k.size() * 31 + static_cast<unsigned char>(k.front()) * 7 +
                                static_cast<unsigned char>(k.back())) & 63);
    };
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && (a.empty() || a[0] == b[0]) && a == b;
    };
    uint64_t present = bit(packet_name);
    for (std::string_view key : keys) present |= bit(key);
    auto has_key = [&](std::string_view k) {
        if (!(present & bit(k))) return false;
        if (same(k, packet_name)) return true;
        for (std::string_view key : keys)
            if (same(key, k)) return true;
        return false;
    };
    const std::span<const FeatureRule> sets[] = {rule_set(packet_name), rule_set("ALL"), rule_set("PACKET")};
    // Rules that share their conditions (the five LCB keys, ALIM and
    // ALIMREG) need them checked once: they do not depend on the key.
    const FeatureCondition* passed = nullptr;
    for (const auto& set : sets) {
        for (const auto& rule : set) {
            if (rule.conditions.data() == passed || !has_key(rule.key)) continue;
            for (const auto& c : rule.conditions) {
                FeatureGateError e;  // its texts are filled only when a condition fails
                switch (c.kind) {
                    case K::MinMajorVersion:
                        if (major_version >= c.version) continue;
                        e.kind = FeatureGateError::Kind::VersionTooLow;
                        e.version = c.version;
                        break;
                    case K::RequiresOption:
                        if (std::find(options.begin(), options.end(), c.option) != options.end()) continue;
                        e.kind = FeatureGateError::Kind::MissingOption;
                        e.option = c.option;
                        break;
                    case K::RequiresField:
                        if (has_key(c.field)) continue;
                        e.kind = FeatureGateError::Kind::MissingField;
                        e.field = std::string(c.field);
                        break;
                    case K::ConflictsWithField:
                        if (!has_key(c.field)) continue;
                        e.kind = FeatureGateError::Kind::UnsupportedField;
                        e.field = std::string(c.field);
                        break;
                }
                e.rule_key = std::string(rule.key);
                return e;
            }
            passed = rule.conditions.data();
        }
    }
    return std::nullopt;
}

}  // namespace tarvik::rmi::proto
