/*
 * Provides the shared axis templates, their text form, and conversion of joint values between the
 * four joint formats. Each template is built once on first use and handed out by reference. Both
 * conversions first add or remove the J2 coupling on the third value, in the source unit, and then
 * rescale only the rotary axes that the template covers.
 */
#include "core/joints.hpp"

#include "core/format.hpp"

namespace tarvik {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kRadToDegF = 57.29578f;
constexpr float kDegToRadF = 0.017453292f;

// Builds a run of `rotary` rotary axes, with one linear axis appended when `track` is set; for
// example, repeat(6, true) gives R,R,R,R,R,R,L.
JointTemplate repeat(size_t rotary, bool track) {
    JointTemplate t(rotary, JointType::Rotary);
    if (track) t.push_back(JointType::Linear);
    return t;
}

}  // namespace

namespace templates {
const JointTemplate& six() {
    static const JointTemplate t = repeat(6, false);
    return t;
}
const JointTemplate& six_linear_track() {
    static const JointTemplate t = repeat(6, true);
    return t;
}
const JointTemplate& four() {
    static const JointTemplate t = repeat(4, false);
    return t;
}
const JointTemplate& four_linear_track() {
    static const JointTemplate t = repeat(4, true);
    return t;
}
const JointTemplate& five() {
    static const JointTemplate t = repeat(5, false);
    return t;
}
const JointTemplate& five_linear_track() {
    static const JointTemplate t = repeat(5, true);
    return t;
}
}  // namespace templates

std::string template_text(const JointTemplate& axes) {
    std::string out = "JointTemplate[";
    for (size_t i = 0; i < axes.size(); ++i) {
        if (i) out += ", ";
        out += axes[i] == JointType::Linear ? "L" : "R";
    }
    out += "]";
    return out;
}

std::vector<double>& convert_joints(JointFormat target, JointFormat source, const JointTemplate& axes,
                                    std::vector<double>& values) {
    if (target == source) return values;
    // With fewer than three values there is no J3 to couple. Example: FanucDeg to AbsDeg with J2 =
    // 10 and J3 = 5 gives J3 = 15.
    if (is_absolute(target) != is_absolute(source) && values.size() >= 3) {
        // Coupling happens in the source unit, before any scaling.
        if (is_absolute(target)) {
            values[2] = values[2] + values[1];
        } else {
            values[2] = values[2] - values[1];
        }
    }
    if (is_degrees(target) != is_degrees(source)) {
        // Only axes covered by both the template and the values are scaled; any values past the
        // template keep their unit.
        size_t n = axes.size() < values.size() ? axes.size() : values.size();
        for (size_t i = 0; i < n; ++i) {
            if (axes[i] == JointType::Linear) continue;
            values[i] = is_degrees(target) ? (values[i] * 180.0) / kPi : (values[i] / 180.0) * kPi;
        }
    }
    return values;
}

std::array<float, 9> convert_joints(JointFormat target, JointFormat source, const JointTemplate& axes,
                                    std::array<float, 9> values) {
    if (target == source) return values;
    // The nine-slot array always has a J3, so no length check is needed here.
    if (is_absolute(target) != is_absolute(source)) {
        values[2] = is_absolute(target) ? values[2] + values[1] : values[2] - values[1];
    }
    if (is_degrees(target) != is_degrees(source)) {
        size_t n = axes.size() < 9 ? axes.size() : 9;
        // Uses one fixed single-precision factor per direction, multiplied in, instead of the
        // double path's division and multiplication by pi.
        float factor = is_degrees(target) ? kRadToDegF : kDegToRadF;
        for (size_t i = 0; i < n; ++i) {
            if (axes[i] != JointType::Linear) values[i] = values[i] * factor;
        }
    }
    return values;
}

std::string JointDataSizeError::text() const { return format("Joint data len is too small: {}", length); }

}  // namespace tarvik
