/*
 * Evaluates the controller's per-axis limit tables for a tool-centre-point speed and payload, and
 * renders limits as text. evaluate turns the ratio tcp_speed / vmax into a position in a 20-entry
 * table and interpolates linearly. calculate runs evaluate on both tables and blends the results
 * by payload fraction. JointMovementLimit repeats this for velocity, acceleration and jerk, and
 * JSON goes through the header's field lists.
 */
#include "stmo/proto/limits.hpp"

#include <cmath>

#include "json/number.hpp"

namespace tarvik::stmo {

namespace {

constexpr double kStep = 0.05;

double evaluate(const std::array<float, kTableLen>& t, double ratio) {
    // Entry k stands for ratio (k + 1) * 0.05, so any ratio up to the first step, negatives
    // included, gets entry 0 unchanged.
    if (ratio <= kStep) return t[0];
    if (ratio > 1.0) {
        double last = t[kTableLen - 1];
        // The slope of the last two entries is continued: with 8 and 10 there and ratio 1.1, the
        // result is 10 + 0.1 * 2 / 0.05 = 14.
        return last + (ratio - 1.0) * (last - double(t[kTableLen - 2])) / kStep;
    }
    // x is the fractional index: ratio 0.125 gives x = 1.5, so k = 1 and the result lies halfway
    // between t[1] and t[2].
    double x = ratio / kStep - 1.0;
    double fl = std::floor(x);
    // NaN (a NaN speed or vmax) must not reach the integer conversion.
    size_t k = !(fl > 0) ? 0 : (fl > double(kTableLen - 2) ? kTableLen - 2 : static_cast<size_t>(fl));
    // k is capped at 18 so that k + 1 stays in range; ratio 1.0 gives x = 19, k = 18, and exactly
    // t[19].
    return double(t[k]) + (x - double(k)) * (double(t[k + 1]) - double(t[k]));
}

std::string table_text(const std::array<float, kTableLen>& t) {
    std::string out = "[";
    for (size_t i = 0; i < t.size(); ++i) {
        if (i) out += ", ";
        out += json::debug(t[i]);
    }
    out += "]";
    return out;
}

}  // namespace

double AxisMotionConstraint::calculate(double tcp_speed, double payload, double vmax, double max_payload) const {
    // A vmax of zero or less gives ratio 0, which selects the first entries.
    double ratio = vmax > 0 ? tcp_speed / vmax : 0.0;
    double fraction = 0.0;
    if (max_payload > 0) {
        double q = payload / max_payload;
        // With max_payload <= 0 the fraction stays 0 and only no_payload counts; payloads above
        // the maximum never extrapolate beyond the max table.
        fraction = q < 0 ? 0.0 : (q > 1 ? 1.0 : q);
    }
    double a = evaluate(no_payload, ratio);
    // this-> is required because the max_payload parameter hides the member table of the same
    // name.
    double b = evaluate(this->max_payload, ratio);
    return a + fraction * (b - a);
}

std::string AxisMotionConstraint::text() const {
    return "AxisMotionConstraint(no_payload: " + table_text(no_payload) + ", max_payload: " + table_text(max_payload) +
           ")";
}

std::string AxisMotionConstraint::debug() const {
    return "AxisMotionConstraint { no_payload: " + table_text(no_payload) +
           ", max_payload: " + table_text(max_payload) + " }";
}

std::tuple<double, double, double> JointMovementLimit::calculate(double tcp_speed, double payload, double vmax,
                                                                 double max_payload) const {
    return {velocity.calculate(tcp_speed, payload, vmax, max_payload),
            acceleration.calculate(tcp_speed, payload, vmax, max_payload),
            jerk.calculate(tcp_speed, payload, vmax, max_payload)};
}

std::string JointMovementLimit::text() const {
    return "JointMovementLimit(velocity: " + velocity.text() + ", acceleration: " + acceleration.text() +
           ", jerk: " + jerk.text() + ")";
}

std::string JointMovementLimit::debug() const {
    return "JointMovementLimit { velocity: " + velocity.debug() + ", acceleration: " + acceleration.debug() +
           ", jerk: " + jerk.debug() + " }";
}

std::string JointMovementLimits::as_json() const { return json::to_json(*this); }

JointMovementLimits JointMovementLimits::from_json(std::string_view text) {
    return json::from_json<JointMovementLimits>(text);
}

std::string JointMovementLimits::text() const {
    std::string out = "JointMovementLimits(vmax: " + std::to_string(vmax) + ", joints: [";
    bool first = true;
    for (const auto& slot : joints) {
        // Empty slots are skipped without a placeholder, so the printed list does not show which
        // axis each entry belongs to.
        if (!slot) continue;
        if (!first) out += ", ";
        first = false;
        out += slot->debug();
    }
    out += "])";
    return out;
}

}  // namespace tarvik::stmo
