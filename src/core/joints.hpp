#pragma once
// Joint units and FANUC's J2/J3 coupling. Absolute formats measure J3 on its
// own; the controller convention measures it relative to J2. Only rotary
// joints change unit between radians and degrees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

enum class JointType : uint8_t { Linear = 0, Rotary = 1 };
enum class JointFormat : uint8_t { AbsRad = 0, FanucRad = 1, AbsDeg = 2, FanucDeg = 3 };

using JointTemplate = std::vector<JointType>;

namespace templates {
const JointTemplate& six();
const JointTemplate& six_linear_track();
const JointTemplate& four();
const JointTemplate& four_linear_track();
const JointTemplate& five();
const JointTemplate& five_linear_track();
}  // namespace templates

// "JointTemplate[R, R, L]"
std::string template_text(const JointTemplate& axes);

inline bool is_absolute(JointFormat f) { return f == JointFormat::AbsRad || f == JointFormat::AbsDeg; }
inline bool is_degrees(JointFormat f) { return f == JointFormat::AbsDeg || f == JointFormat::FanucDeg; }

// Converts `values` in place from `source` to `target` (double precision).
std::vector<double>& convert_joints(JointFormat target, JointFormat source, const JointTemplate& axes,
                                    std::vector<double>& values);

// The nine-value single-precision record form; returns a converted copy.
std::array<float, 9> convert_joints(JointFormat target, JointFormat source, const JointTemplate& axes,
                                    std::array<float, 9> values);

struct JointDataSizeError {
    size_t length;
    std::string text() const;
};

// The first N values as a fixed array, or the error when fewer are given.
template <size_t N>
std::optional<std::array<double, N>> to_array(const std::vector<double>& values, JointDataSizeError& error) {
    static_assert(N >= 4 && N <= 9);
    if (values.size() < N) {
        error = JointDataSizeError{values.size()};
        return std::nullopt;
    }
    std::array<double, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = values[i];
    return out;
}

}  // namespace tarvik
