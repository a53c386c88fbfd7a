// The member enums and records of RMI packets, and SoftwareOptions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "json/record.hpp"
#include "py/record.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"
#include "rmi/proto/framing.hpp"
#include "rmi/proto/gates.hpp"
#include "rmi/proto/member_structs.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace tpy = tarvik::py;
using namespace tarvik::rmi::proto;

namespace {

// Docstring passed only to SpeedType at the end of add_member_classes; the other enums are bound
// with no doc.
const char* const kSpeedTypeDoc =
    "Represents different types of speed measurements.\n"
    "\n"
    "This enum provides various units of speed that can be used\n"
    "to specify movement or duration in different contexts.\n"
    "\n"
    "# Variants\n"
    "\n"
    "* `MMSec` - Represents speed in millimeters per second (mm/sec).\n"
    "* `InchMin` - Represents speed in inches per second.\n"
    "* `Time` - Represents time in 0.1 second increments.\n"
    "* `MilliSeconds` - Represents time in milliseconds (0.001 seconds).";

// A described enum as a class of single member objects (int(), repr()).
template <core::DescribedEnum E>
void add_enum(nb::handle m, const char* name, const char* doc = nullptr) {
    // Binds the class on m, then adds it to the module under the same name, so callers keep name
    // equal to the enum's Python name.
    tpy::add(m, name, tpy::bind_described_enum<E>(m, name, doc, false));
}

// Unlike add_enum, the module attribute name comes from the type's field table
// (core::Fields<T>::name), so it always matches the described name.
template <core::Described T>
void add_record(nb::handle m, tpy::Construct construct) {
    nb::class_<T> cls = tpy::bind_record<T>(m, construct);
    tpy::add(m, core::Fields<T>::name.data(), cls);
}

// JointAngles(format, template, j1, ..., j9): the values converted from the
// given format into the controller's.
const tpy::Signature kJointAnglesSig("JointAngles",
                                     {"format", "template", "j1", "j2", "j3", "j4", "j5", "j6", "j7=0.0", "j8=0.0",
                                      "j9=0.0"},
                                     "", tpy::Signature::Receiver::None, tpy::ArgStyle::Signature);

// Format and template take positional slots 0 and 1; j1..j6 are required and j7..j9 are optional,
// so JointAngles(fmt, tmpl, 1, 2, 3, 4, 5, 6) fills {1,2,3,4,5,6,0,0,0} before conversion.
JointAngles make_joint_angles(nb::handle args, nb::handle kwargs) {
    tpy::ArgParser p(kJointAnglesSig, args, kwargs);
    JointFormat format = tpy::format_arg(p[0], "format");
    const JointTemplate axes = tpy::template_arg(p[1], "template");
    static const char* const names[] = {"j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9"};
    std::array<float, 9> values{};
    for (size_t i = 0; i < 9; ++i)
        if (p.given(i + 2)) values[i] = tpy::to_f32(p[i + 2], names[i]);
    // FanucDeg is passed as the first format and the caller's format second, under the template's
    // axes.
    return JointAngles::from_array(values).converted(JointFormat::FanucDeg, format, axes);
}

const tpy::Signature kAsArraySig("as_array", {});

nb::object joint_angles_as_array(nb::handle self, nb::handle args, nb::handle kwargs) {
    // A temporary parser, kept only so that any argument is rejected.
    tpy::ArgParser(kAsArraySig, args, kwargs);
    nb::list out;
    // Each float widens to double for nb::float_, so the list has exactly as many items as
    // as_array returns.
    for (float v : tpy::self_ref<JointAngles>(self).as_array()) out.append(nb::float_(static_cast<double>(v)));
    return out;
}

}  // namespace

// Records use field constructors, except OffsetRegisterNumbers, which gets Construct::None and so
// no Python constructor.
void add_member_classes(nb::handle m) {
    add_enum<OnOff>(m, "OnOff");
    add_enum<ApplicationType>(m, "ApplicationType");
    add_enum<PalletizingMode>(m, "PalletizingMode");
    add_record<FrameData>(m, tpy::Construct::FromFields);
    add_record<Configuration>(m, tpy::Construct::FromFields);
    add_record<Position>(m, tpy::Construct::FromFields);

    // Bound by hand instead of through add_record, so its constructor is make_joint_angles via the
    // init slots and its docstring is kJointAnglesSig's.
    nb::class_<JointAngles> joints = tpy::bind_record<JointAngles>(
        m, kJointAnglesSig.doc(), tpy::init_slots<JointAngles, &make_joint_angles>());
    tpy::def_method<&joint_angles_as_array>(joints, kAsArraySig);
    // Writes the record as JSON in kPrettyStyle, the same style packet_text uses for whole
    // packets.
    joints.def("__str__", [](const JointAngles& j) {
        std::string out;
        json::Writer w(out, kPrettyStyle);
        json::write_value(w, j);
        return out;
    });
    // Added only after __str__ and as_array are defined on the class.
    tpy::add(m, "JointAngles", joints);

    add_enum<LcbType>(m, "LcbType");
    add_enum<PortType>(m, "PortType");
    add_record<LocalConditionBlock>(m, tpy::Construct::FromFields);
    add_record<OffsetRegisterNumbers>(m, tpy::Construct::None);
    add_enum<TermType>(m, "TermType");
    // SpeedType is the one enum given a docstring.
    add_enum<SpeedType>(m, "SpeedType", kSpeedTypeDoc);
}

// SoftwareOption is exposed under the plural name SoftwareOptions, through its own entry point
// separate from add_member_classes.
void add_software_options(nb::handle m) { add_enum<SoftwareOption>(m, "SoftwareOptions"); }

}  // namespace tarvik::rmi::py
