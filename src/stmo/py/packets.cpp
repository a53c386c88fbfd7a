// The Stream Motion packet classes: PoseData, MotionCommandPacket,
// StatusBitfield, RobotStatusPacket, CommandPositionResponsePacket.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <new>

#include "py/runtime.hpp"
#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;
using proto::CommandPositionResponsePacket;
using proto::MotionCommandPacket;
using proto::PoseData;
using proto::RobotStatusPacket;
using proto::StatusBitfield;

namespace {



// ---------------------------------------------------------------- PoseData

PoseData make_pose(nb::handle args, nb::handle kwargs) {
    ArgParser p("PoseData", args, kwargs, {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"}, 6);
    PoseData pose;
    for (size_t i = 0; i < 9; ++i) {
        if (p.given(i)) pose[i] = static_cast<float>(to_f64(p[i], proto::kPoseFieldNames[i]));
    }
    return pose;
}

nb::object pose_to_array(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("to_array", args, kwargs, {}, 0);
    return float_list(self_ref<PoseData>(self).v);
}

// ------------------------------------------------------ MotionCommandPacket

nb::object from_pose(nb::handle args, nb::handle kwargs) {
    ArgParser p("from_pose", args, kwargs, {"pose"}, 1);
    return nb::cast(MotionCommandPacket::from_pose(to_instance<PoseData>(p[0], "pose")));
}

nb::object try_from_joints(nb::handle args, nb::handle kwargs) {
    ArgParser p("try_from_joints", args, kwargs, {"format", "template", "joints"}, 3);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate& axes = template_arg(p[1], "template");
    std::vector<double> joints;
    nb::object iter = nb::steal(PyObject_GetIter(p[2].ptr()));
    if (!iter.is_valid()) {
        PyErr_Clear();
        raise_arg_type_error("joints", "'" + type_text(p[2]) + "' object is not iterable");
    }
    while (nb::object item = nb::steal(PyIter_Next(iter.ptr()))) joints.push_back(to_f64(item, "joints"));
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::cast(command_from_joints(format, axes, std::move(joints)));
}

nb::object set_read_io(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("set_read_io", args, kwargs, {"io_type", "index", "mask"}, 3);
    IoType t = enum_from<IoType>(p[0], "io_type");
    uint16_t index = to_int<uint16_t>(p[1], "index");
    uint16_t mask = to_int<uint16_t>(p[2], "mask");
    auto& m = self_ref<MotionCommandPacket>(self);
    m.read_io_type = static_cast<uint8_t>(t);
    m.read_io_index = index;
    m.read_io_mask = mask;
    return nb::none();
}

nb::object set_write_io(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("set_write_io", args, kwargs, {"io_type", "index", "mask", "value"}, 4);
    IoType t = enum_from<IoType>(p[0], "io_type");
    uint16_t index = to_int<uint16_t>(p[1], "index");
    uint16_t mask = to_int<uint16_t>(p[2], "mask");
    uint16_t value = to_int<uint16_t>(p[3], "value");
    auto& m = self_ref<MotionCommandPacket>(self);
    m.write_io_type = static_cast<uint8_t>(t);
    m.write_io_index = index;
    m.write_io_mask = mask;
    m.write_io_value = value;
    return nb::none();
}

nb::object set_last_command(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("set_last_command", args, kwargs, {"last"}, 1);
    bool last = to_bool(p[0], "last");
    self_ref<MotionCommandPacket>(self).last_command = last;
    return nb::none();
}

// ------------------------------------------------------------ status bits

template <bool StatusBitfield::*Flag>
constexpr const char* flag_name() {
    if constexpr (Flag == &StatusBitfield::ready_for_commands) return "ready_for_commands";
    if constexpr (Flag == &StatusBitfield::command_received) return "command_received";
    if constexpr (Flag == &StatusBitfield::sysrdy) return "sysrdy";
    return "in_motion";
}

template <bool StatusBitfield::*Flag>
nb::object flag(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(flag_name<Flag>(), args, kwargs, {}, 0);
    return nb::bool_(self_ref<StatusBitfield>(self).*Flag);
}

nb::object packet_rate(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("packet_rate", args, kwargs, {}, 0);
    return nb::int_(self_ref<StatusBitfield>(self).packet_rate);
}

// ------------------------------------------------------------ received packets

template <class P>
nb::object joints_method(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("joints", args, kwargs, {"format", "template"}, 2);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate& axes = template_arg(p[1], "template");
    return float_list(joints_in_format(self_ref<P>(self).joints, format, axes));
}

nb::object status_bits(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("status_bits", args, kwargs, {}, 0);
    return nb::cast(StatusBitfield::from_byte(self_ref<RobotStatusPacket>(self).status));
}

template <class P, class M>
void int_prop(nb::handle cls, const char* name, M P::*member) {
    def_prop_ro(cls, name, [member](nb::handle self) -> nb::object {
        return nb::int_(static_cast<unsigned long long>(self_ref<P>(self).*member));
    });
}

}  // namespace

proto::MotionCommandPacket motion_arg(nb::handle obj, const char* name) {
    return to_instance<MotionCommandPacket>(obj, name);
}

std::vector<double> number_sequence(nb::handle obj, const char* name) {
    return sequence_arg<double>(obj, name, [name](nb::handle item) { return to_f64(item, name); });
}

nb::object status_to_py(const proto::RobotStatusPacket& p) { return nb::cast(p); }
nb::object position_to_py(const proto::CommandPositionResponsePacket& p) { return nb::cast(p); }

void register_packets(nb::module_ m) {
    nb::class_<PoseData> pose(m, "PoseData", "PoseData(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)\n--\n\n",
                              nb::type_slots(init_slots<PoseData, &make_pose>()));
    for (size_t i = 0; i < 9; ++i) {
        const char* name = proto::kPoseFieldNames[i];
        nb::object fget = nb::cpp_function([i](nb::handle self) { return nb::float_(double(self_ref<PoseData>(self)[i])); },
                                           nb::name(name));
        nb::object fset = nb::cpp_function(
            [i, name](nb::handle self, nb::handle value) {
                float v = static_cast<float>(to_f64(value, name));
                self_ref<PoseData>(self)[i] = v;
            },
            nb::name(name));
        def_property(pose, name, fget, fset);
    }
    def_method<&pose_to_array>(pose, "to_array", "to_array($self)\n--\n\n");
    pose.def("__str__", [](const PoseData& p) { return p.text(); });
    finish_class(pose, "PoseData");
    add(m, "PoseData", pose);

    nb::class_<MotionCommandPacket> motion(m, "MotionCommandPacket", "");
    def_static<&from_pose>(motion, "from_pose", "from_pose(pose)\n--\n\n");
    def_static<&try_from_joints>(motion, "try_from_joints", "try_from_joints(format, template, joints)\n--\n\n");
    def_method<&set_read_io>(motion, "set_read_io", "set_read_io($self, io_type, index, mask)\n--\n\n");
    def_method<&set_write_io>(motion, "set_write_io", "set_write_io($self, io_type, index, mask, value)\n--\n\n");
    def_method<&set_last_command>(motion, "set_last_command", "set_last_command($self, last)\n--\n\n");
    motion.def("__str__", [](const MotionCommandPacket& p) { return p.text(); });
    finish_class(motion, "MotionCommandPacket");
    add(m, "MotionCommandPacket", motion);

    nb::object io = bind_enum<IoType>(m, "IoType", "",
                                      {{"None", 0}, {"DI", 1}, {"DO", 2}, {"RI", 8}, {"RO", 9}, {"SI", 11},
                                       {"SO", 12}, {"WI", 16}, {"WO", 17}, {"UI", 20}, {"UO", 21}, {"WSI", 26},
                                       {"WSO", 27}, {"F", 35}, {"M", 36}},
                                      true);
    add(m, "IoType", io);

    nb::class_<StatusBitfield> bits(m, "StatusBitfield", "");
    def_method<&flag<&StatusBitfield::ready_for_commands>>(bits, "ready_for_commands", "ready_for_commands($self)\n--\n\n");
    def_method<&flag<&StatusBitfield::command_received>>(bits, "command_received", "command_received($self)\n--\n\n");
    def_method<&flag<&StatusBitfield::sysrdy>>(bits, "sysrdy", "sysrdy($self)\n--\n\n");
    def_method<&flag<&StatusBitfield::in_motion>>(bits, "in_motion", "in_motion($self)\n--\n\n");
    def_method<&packet_rate>(bits, "packet_rate", "packet_rate($self)\n--\n\n");
    bits.def("__str__", [](const StatusBitfield& b) { return b.text(); });
    finish_class(bits, "StatusBitfield");
    add(m, "StatusBitfield", bits);

    nb::class_<RobotStatusPacket> status(m, "RobotStatusPacket", "");
    int_prop(status, "seq", &RobotStatusPacket::seq);
    int_prop(status, "status", &RobotStatusPacket::status);
    int_prop(status, "read_io_type", &RobotStatusPacket::read_io_type);
    int_prop(status, "read_io_index", &RobotStatusPacket::read_io_index);
    int_prop(status, "read_io_mask", &RobotStatusPacket::read_io_mask);
    int_prop(status, "read_io_value", &RobotStatusPacket::read_io_value);
    int_prop(status, "time_stamp", &RobotStatusPacket::time_stamp);
    def_prop_ro(status, "pose", [](nb::handle self) -> nb::object { return nb::cast(self_ref<RobotStatusPacket>(self).pose); });
    def_prop_ro(status, "motor_current",
                [](nb::handle self) -> nb::object { return float_list(self_ref<RobotStatusPacket>(self).motor_current); });
    def_method<&status_bits>(status, "status_bits", "status_bits($self)\n--\n\n");
    def_method<&joints_method<RobotStatusPacket>>(status, "joints", "joints($self, format, template)\n--\n\n");
    status.def("__str__", [](const RobotStatusPacket& p) { return p.text(); });
    finish_class(status, "RobotStatusPacket");
    add(m, "RobotStatusPacket", status);

    nb::class_<CommandPositionResponsePacket> position(m, "CommandPositionResponsePacket", "");
    int_prop(position, "timestamp", &CommandPositionResponsePacket::timestamp);
    def_prop_ro(position, "position",
                [](nb::handle self) -> nb::object { return nb::cast(self_ref<CommandPositionResponsePacket>(self).position); });
    def_method<&joints_method<CommandPositionResponsePacket>>(position, "joints",
                                                              "joints($self, format, template)\n--\n\n");
    finish_class(position, "CommandPositionResponsePacket");
    add(m, "CommandPositionResponsePacket", position);
}

}  // namespace tarvik::stmo::py
