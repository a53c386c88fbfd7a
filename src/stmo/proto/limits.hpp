#pragma once
// Joint movement limits as the controller reports them for streamed motion:
// per axis and derivative, two 20-entry tables (without payload and with the
// maximum payload) indexed by the tool-centre-point speed in 5 % steps of vmax.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace tarvik::stmo {

inline constexpr size_t kTableLen = 20;
inline constexpr size_t kMaxJoints = 9;

struct AxisMotionConstraint {
    std::array<float, kTableLen> no_payload{};
    std::array<float, kTableLen> max_payload{};

    // The table value at `tcp_speed` (interpolated between speed steps,
    // extrapolated beyond vmax), blended between the two tables by the payload
    // fraction payload / max_payload (clamped to 0..1).
    double calculate(double tcp_speed, double payload, double vmax, double max_payload) const;
    std::string text() const;   // AxisMotionConstraint(no_payload: [...], max_payload: [...])
    std::string debug() const;  // AxisMotionConstraint { no_payload: [...], max_payload: [...] }
};

struct JointMovementLimit {
    AxisMotionConstraint velocity;
    AxisMotionConstraint acceleration;
    AxisMotionConstraint jerk;

    std::tuple<double, double, double> calculate(double tcp_speed, double payload, double vmax,
                                                 double max_payload) const;
    std::string text() const;
    std::string debug() const;
};

struct JointMovementLimits {
    uint32_t vmax = 0;
    std::array<std::optional<JointMovementLimit>, kMaxJoints> joints{};  // slot i: axis i + 1

    std::string as_json() const;
    // Throws json::Error with the reader's message.
    static JointMovementLimits from_json(std::string_view text);
    std::string text() const;
};

}  // namespace tarvik::stmo

template <>
struct tarvik::core::Fields<tarvik::stmo::AxisMotionConstraint> {
    using T = tarvik::stmo::AxisMotionConstraint;
    static constexpr std::string_view name = "AxisMotionConstraint";
    static constexpr auto list =
        std::tuple{core::field("no_payload", &T::no_payload, "no_payload"), core::field("max_payload", &T::max_payload, "max_payload")};
};

template <>
struct tarvik::core::Fields<tarvik::stmo::JointMovementLimit> {
    using T = tarvik::stmo::JointMovementLimit;
    static constexpr std::string_view name = "JointMovementLimit";
    static constexpr auto list = std::tuple{core::field("velocity", &T::velocity, "velocity"),
                                              core::field("acceleration", &T::acceleration, "acceleration"),
                                              core::field("jerk", &T::jerk, "jerk")};
};

template <>
struct tarvik::core::Fields<tarvik::stmo::JointMovementLimits> {
    using T = tarvik::stmo::JointMovementLimits;
    static constexpr std::string_view name = "JointMovementLimits";
    static constexpr auto list = std::tuple{core::field("vmax", &T::vmax, "vmax"), core::field("joints", &T::joints, "joints")};
};
