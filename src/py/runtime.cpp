// ThreadConfig, JointTemplate, JointFormat and JointType as Python classes.
#include "py/runtime.hpp"

namespace tarvik::py {

namespace {

// ------------------------------------------------------------ ThreadConfig

const Signature kThreadConfigSig("ThreadConfig", {"priority=0", "cpu_affinity=None"},
                                 "Configuration for thread scheduling and CPU affinity.", Signature::Receiver::None);

// Both parameters are optional: one not given keeps ThreadConfig's default, and cpu_affinity=None
// leaves the affinity at its default too, so ThreadConfig(priority=5) changes only the priority.
ThreadConfig make_thread_config(nb::handle args, nb::handle kwargs) {
    ArgParser p(kThreadConfigSig, args, kwargs);
    ThreadConfig config;
    if (p.given(0)) config.priority = to_int<int32_t>(p[0], "priority");
    if (p.given(1) && p[1].ptr() != Py_None) config.cpu_affinity = to_int<size_t>(p[1], "cpu_affinity");
    return config;
}

// ----------------------------------------------------------- JointTemplate

JointTemplate parse_axes(nb::handle axis) {
    // Each item must be a JointType member; a failure names the argument 'axis'.
    return sequence_arg<JointType>(axis, "axis", [](nb::handle item) { return enum_from<JointType>(item, "axis"); });
}

// Receiver::None puts no $self in the text signature, and 'axis', having no default, counts as a
// required parameter.
const Signature kJointTemplateSig(
    "JointTemplate", {"axis"},
    "A datastructure representing the units/[``JointType``] of each joint in a robot, which can be used to convert "
    "between different formats and units.\n"
    "\n"
    "[JointTemplate] comes with a variety of pre-defined templates for common robot configurations,\n"
    "but can also be constructed from a list of [JointType]s to represent custom robot configurations.\n"
    "\n"
    "Premade templates include:\n"
    "- [JointTemplate::SIX]: A 6-axis robot with all rotary joints.\n"
    "- [JointTemplate::SIX_LINEAR_TRACK]: A 7-axis robot with 6 rotary joints and a linear track.\n"
    "- [JointTemplate::FOUR]: A 4-axis robot with all rotary joints.\n"
    "- [JointTemplate::FOUR_LINEAR_TRACK]: A 5-axis robot with 4 rotary joints and a linear track.\n"
    "- [JointTemplate::FIVE]: A 5-axis robot with all rotary joints.\n"
    "- [JointTemplate::FIVE_LINEAR_TRACK]: A 6-axis robot with 5 rotary joints and a linear track.",
    Signature::Receiver::None);

// The parsed axes are wrapped in a JointTemplateBox, the type bound as JointTemplate.
JointTemplateBox make_joint_template(nb::handle args, nb::handle kwargs) {
    ArgParser p(kJointTemplateSig, args, kwargs);
    return JointTemplateBox{parse_axes(p[0])};
}

constexpr const char* kJointFormatDoc =
    "An enum representing the format of joint data,\n"
    "which can be used to convert between different formats and units to determine the appropriate conversions "
    "for each joint.\n"
    "\n"
    "This enum is often passed into the API's in this library to know how to return the information in the "
    "appropriate format\n"
    "however users have access to [JointFormat::convert_from] to convert between formats on their own data as well.";

constexpr const char* kJointTypeDoc =
    "An enum represnting the unit quantity for a joint and how to handle conversions between different formats.";

const Signature kConvertFromSig("convert_from", {"format", "template", "joints"});

// Called on a JointFormat member: self gives convert_joints its first format and the `format`
// argument its second. The template is taken before the joints, and convert_joints works on the
// vector of doubles, which is then returned as a new list.
nb::object convert_from(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kConvertFromSig, args, kwargs);
    JointFormat target = enum_from<JointFormat>(self, "self");
    JointFormat source = format_arg(p[0], "format");
    const JointTemplate axes = template_arg(p[1], "template");
    std::vector<double> values =
        iterable_arg<double>(p[2], "joints", [](nb::handle item) { return to_f64(item, "joints"); });
    // Fewer joints than axes raises: a template of six axes with five joints gives "joints list
    // must have at least 6 elements".
    if (values.size() < axes.size()) {
        raise_value_error("joints list must have at least " + std::to_string(axes.size()) + " elements");
    }
    convert_joints(target, source, axes, values);
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

}  // namespace

// A null handle, as for an argument not passed, is treated like None.
std::optional<ThreadConfig> optional_thread_config(nb::handle obj, const char* name) {
    if (!obj.ptr() || obj.ptr() == Py_None) return std::nullopt;
    return to_instance<ThreadConfig>(obj, name);
}

platform::SocketAddr ip_address_arg(nb::handle obj, uint16_t port) {
    // Objects such as ipaddress.IPv4Address expose their address bytes as packed;
    // SocketAddr::from_bytes decides which lengths are accepted.
    if (PyObject_HasAttrString(obj.ptr(), "packed")) {
        nb::object packed = obj.attr("packed");
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (!PyBytes_Check(packed.ptr()) || PyBytes_AsStringAndSize(packed.ptr(), &data, &len) != 0) {
            // Drops whatever error the bytes access set, so the caller sees the one ValueError.
            PyErr_Clear();
            raise_value_error("invalid packed length");
        }
        auto addr = platform::SocketAddr::from_bytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), port);
        if (!addr) raise_value_error("invalid packed length");
        return *addr;
    }
    // Anything else goes through str(), so text and any object that prints as an address are
    // parsed alike.
    nb::object text = nb::steal(PyObject_Str(obj.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    auto addr = platform::SocketAddr::parse(utf8(text), port);
    if (!addr) raise_value_error("invalid IP address syntax");
    return *addr;
}

// Each class is finished before add puts it on the module and in __all__.
void register_runtime(nb::module_ top) {
    nb::class_<ThreadConfig> thread_config(
        top, "ThreadConfig",
        kThreadConfigSig.doc(),
        nb::type_slots(init_slots<ThreadConfig, &make_thread_config>()));
    finish_class(thread_config, "ThreadConfig");
    add(top, "ThreadConfig", thread_config);

    nb::class_<JointTemplateBox> joint_template(top, "JointTemplate", kJointTemplateSig.doc(),
                                                nb::type_slots(init_slots<JointTemplateBox, &make_joint_template>()));
    joint_template.def("__str__", [](const JointTemplateBox& t) { return template_text(t.axes); });
    finish_class(joint_template, "JointTemplate");
    std::pair<const char*, const JointTemplate&> premade[] = {
        {"SIX", templates::six()},   {"SIX_LINEAR_TRACK", templates::six_linear_track()},
        {"FOUR", templates::four()}, {"FOUR_LINEAR_TRACK", templates::four_linear_track()},
        {"FIVE", templates::five()}, {"FIVE_LINEAR_TRACK", templates::five_linear_track()},
    };
    // The premade templates become class attributes, such as JointTemplate.SIX, each a
    // JointTemplateBox instance of the class just bound.
    for (const auto& [name, axes] : premade) joint_template.attr(name) = nb::cast(JointTemplateBox{axes});
    add(top, "JointTemplate", joint_template);

    // Members take the values 0 to 3 in the order listed.
    nb::object joint_format = bind_enum<JointFormat>(top, "JointFormat", kJointFormatDoc,
                                                     {{"AbsRad", 0}, {"FanucRad", 1}, {"AbsDeg", 2}, {"FanucDeg", 3}},
                                                     true);
    // Installed as a method of the enum class, so it is called on a member, as in
    // JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, template, joints), with that member as
    // self.
    def_method<&convert_from>(joint_format, kConvertFromSig);
    add(top, "JointFormat", joint_format);

    nb::object joint_type = bind_enum<JointType>(top, "JointType", kJointTypeDoc, {{"Linear", 0}, {"Rotary", 1}}, true);
    add(top, "JointType", joint_type);
}

}  // namespace tarvik::py
