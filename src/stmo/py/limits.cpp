// The movement-limit classes: AxisMotionConstraint, JointMovementLimit and
// JointMovementLimits with their JSON form.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "json/reader.hpp"
#include "py/runtime.hpp"
#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;

namespace {

// ------------------------------------------------------- movement limits

const Signature kConstraintSig(
    "AxisMotionConstraint", {"no_payload", "max_payload"},
    "\n"
    " * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n"
    " ",
    Signature::Receiver::None);

// Both arguments go through number_sequence first, so a non-numeric item raises its own type error
// before any length check. Each table must then have exactly kTableLen entries (the messages say
// 20), or a LimitsError is thrown, which the translator turns into OSError. The values are
// narrowed from double to float.
AxisMotionConstraint make_constraint(nb::handle args, nb::handle kwargs) {
    ArgParser p(kConstraintSig, args, kwargs);
    std::vector<double> nop = number_sequence(p[0], "no_payload");
    std::vector<double> maxp = number_sequence(p[1], "max_payload");
    if (nop.size() != kTableLen) throw LimitsError{"no_payload must have exactly 20 elements"};
    if (maxp.size() != kTableLen) throw LimitsError{"max_payload must have exactly 20 elements"};
    AxisMotionConstraint c;
    for (size_t i = 0; i < kTableLen; ++i) {
        c.no_payload[i] = static_cast<float>(nop[i]);
        c.max_payload[i] = static_cast<float>(maxp[i]);
    }
    return c;
}

const Signature kLimitSig("JointMovementLimit", {"velocity", "acceleration", "jerk"}, "", Signature::Receiver::None);

JointMovementLimit make_limit(nb::handle args, nb::handle kwargs) {
    ArgParser p(kLimitSig, args, kwargs);
    // Each of the three arguments must already be an AxisMotionConstraint instance; to_instance
    // rejects anything else with the argument's name.
    JointMovementLimit l{to_instance<AxisMotionConstraint>(p[0], "velocity"),
                         to_instance<AxisMotionConstraint>(p[1], "acceleration"),
                         to_instance<AxisMotionConstraint>(p[2], "jerk")};
    return l;
}

const Signature kLimitsSig("JointMovementLimits", {"vmax", "joints"}, "", Signature::Receiver::None);

// vmax must fit in uint32_t. joints must be a sequence of JointMovementLimit instances, six to
// nine of them. A count outside that range raises ValueError rather than the LimitsError used for
// table lengths.
JointMovementLimits make_limits(nb::handle args, nb::handle kwargs) {
    ArgParser p(kLimitsSig, args, kwargs);
    JointMovementLimits l;
    l.vmax = to_int<uint32_t>(p[0], "vmax");
    std::vector<JointMovementLimit> items = sequence_arg<JointMovementLimit>(
        p[1], "joints", [](nb::handle item) { return to_instance<JointMovementLimit>(item, "joints"); });
    if (items.size() < 6) raise_value_error("joints must have at least 6 elements");
    if (items.size() > 9) raise_value_error("joints must have at most 9 elements");
    // Items fill the joints slots in order, and slots past the count stay empty: six joints fill
    // slots 0 to 5 only.
    for (size_t i = 0; i < items.size(); ++i) l.joints[i] = items[i];
    return l;
}

// Both calculate methods share kCalculateSig, so they parse their four numbers through this one
// helper.
struct CalcArgs {
    double tcp_speed, payload, vmax, max_payload;
};
const Signature kCalculateSig("calculate", {"tcp_speed", "payload", "vmax", "max_payload"});

CalcArgs calc_args(nb::handle args, nb::handle kwargs) {
    ArgParser p(kCalculateSig, args, kwargs);
    return {to_f64(p[0], "tcp_speed"), to_f64(p[1], "payload"), to_f64(p[2], "vmax"), to_f64(p[3], "max_payload")};
}

nb::object constraint_calculate(nb::handle self, nb::handle args, nb::handle kwargs) {
    CalcArgs a = calc_args(args, kwargs);
    // A single constraint yields one float for the given speed and payload.
    return nb::float_(self_ref<AxisMotionConstraint>(self).calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload));
}

nb::object limit_calculate(nb::handle self, nb::handle args, nb::handle kwargs) {
    CalcArgs a = calc_args(args, kwargs);
    // A joint limit yields a (velocity, acceleration, jerk) tuple, each from its own constraint.
    auto [v, ac, j] = self_ref<JointMovementLimit>(self).calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload);
    return nb::make_tuple(v, ac, j);
}

const Signature kLimitsAsJsonSig("as_json", {});

nb::object limits_as_json(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kLimitsAsJsonSig, args, kwargs);
    return nb::str(self_ref<JointMovementLimits>(self).as_json().c_str());
}

const Signature kLimitsFromJsonSig("from_json", {"json_str"}, "", Signature::Receiver::None);

nb::object limits_from_json(nb::handle args, nb::handle kwargs) {
    ArgParser p(kLimitsFromJsonSig, args, kwargs);
    // The str check comes first, so any non-str argument gets a TypeError worded like "'int'
    // object cannot be converted to 'PyString'".
    if (!PyUnicode_Check(p[0].ptr())) {
        raise_arg_type_error("json_str", "'" + type_text(p[0]) + "' object cannot be converted to 'PyString'");
    }
    std::string text = to_str(p[0], "json_str");
    try {
        // Only json::Error is rewrapped, as LimitsError with a "Deserialization error: " prefix,
        // which becomes OSError. Other exceptions pass through unchanged.
        return nb::cast(JointMovementLimits::from_json(text));
    } catch (const json::Error& e) {
        throw LimitsError{std::string("Deserialization error: ") + e.what()};
    }
}

}  // namespace

void register_limits(nb::module_ m) {
    // init_slots installs make_constraint as the constructor, so Python construction runs the
    // argument parsing and length checks above.
    nb::class_<AxisMotionConstraint> constraint(m, "AxisMotionConstraint", kConstraintSig.doc(),
                                                nb::type_slots(init_slots<AxisMotionConstraint, &make_constraint>()));
    // Both table properties build a new float list on every access; changing that list leaves the
    // constraint unchanged.
    def_prop_ro(constraint, "no_payload", [](nb::handle self) -> nb::object {
        return float_list(self_ref<AxisMotionConstraint>(self).no_payload);
    });
    def_prop_ro(constraint, "max_payload", [](nb::handle self) -> nb::object {
        return float_list(self_ref<AxisMotionConstraint>(self).max_payload);
    });
    def_method<&constraint_calculate>(constraint, kCalculateSig);
    constraint.def("__str__", [](const AxisMotionConstraint& c) { return c.text(); });
    finish_class(constraint, "AxisMotionConstraint");
    add(m, "AxisMotionConstraint", constraint);

    nb::class_<JointMovementLimit> limit(m, "JointMovementLimit", kLimitSig.doc(),
                                         nb::type_slots(init_slots<JointMovementLimit, &make_limit>()));
    def_prop_ro(limit, "velocity", [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).velocity); });
    def_prop_ro(limit, "acceleration",
                [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).acceleration); });
    def_prop_ro(limit, "jerk", [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).jerk); });
    def_method<&limit_calculate>(limit, kCalculateSig);
    limit.def("__str__", [](const JointMovementLimit& l) { return l.text(); });
    finish_class(limit, "JointMovementLimit");
    add(m, "JointMovementLimit", limit);

    nb::class_<JointMovementLimits> limits(m, "JointMovementLimits", kLimitsSig.doc(),
                                           nb::type_slots(init_slots<JointMovementLimits, &make_limits>()));
    def_prop_ro(limits, "vmax", [](nb::handle self) -> nb::object { return nb::int_(self_ref<JointMovementLimits>(self).vmax); });
    // Only filled slots are listed, so the result has as many entries as were given at
    // construction, six to nine.
    def_prop_ro(limits, "joints", [](nb::handle self) -> nb::object {
        nb::list out;
        for (const auto& slot : self_ref<JointMovementLimits>(self).joints)
            if (slot) out.append(nb::cast(*slot));
        return out;
    });
    def_method<&limits_as_json>(limits, kLimitsAsJsonSig);
    // from_json is registered as a static method and builds a new JointMovementLimits from a str.
    def_static<&limits_from_json>(limits, kLimitsFromJsonSig);
    limits.def("__str__", [](const JointMovementLimits& l) { return l.text(); });
    finish_class(limits, "JointMovementLimits");
    add(m, "JointMovementLimits", limits);

}

}  // namespace tarvik::stmo::py
