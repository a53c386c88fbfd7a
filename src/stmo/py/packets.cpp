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

const Signature kPoseDataSig("PoseData", {"x", "y", "z", "w", "p", "r", "e1=0.0", "e2=0.0", "e3=0.0"}, "", Signature::Receiver::None);

// x to r are required and e1 to e3 default to 0.0 in the signature. A field that is not given
// keeps PoseData's default value. Each value is parsed as a double, named by kPoseFieldNames in
// errors, and narrowed to float.
PoseData make_pose(nb::handle args, nb::handle kwargs) {
    ArgParser p(kPoseDataSig, args, kwargs);
    PoseData pose;
    for (size_t i = 0; i < 9; ++i) {
        if (p.given(i)) pose[i] = static_cast<float>(to_f64(p[i], proto::kPoseFieldNames[i]));
    }
    return pose;
}

const Signature kPoseToArraySig("to_array", {});

nb::object pose_to_array(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kPoseToArraySig, args, kwargs);
    // Builds a new float list from the pose's v array; editing it leaves the pose unchanged.
    return float_list(self_ref<PoseData>(self).v);
}

// ------------------------------------------------------ MotionCommandPacket

const Signature kFromPoseSig("from_pose", {"pose"}, "", Signature::Receiver::None);

nb::object from_pose(nb::handle args, nb::handle kwargs) {
    ArgParser p(kFromPoseSig, args, kwargs);
    // The pose must be a PoseData instance; MotionCommandPacket::from_pose builds the packet and
    // nb::cast wraps it for Python.
    return nb::cast(MotionCommandPacket::from_pose(to_instance<PoseData>(p[0], "pose")));
}

const Signature kTryFromJointsSig("try_from_joints", {"format", "template", "joints"}, "", Signature::Receiver::None);

// Unlike number_sequence, joints accepts any iterable through iterable_arg. format and template
// are parsed first, and command_from_joints does the conversion into a packet.
nb::object try_from_joints(nb::handle args, nb::handle kwargs) {
    ArgParser p(kTryFromJointsSig, args, kwargs);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate axes = template_arg(p[1], "template");
    std::vector<double> joints =
        iterable_arg<double>(p[2], "joints", [](nb::handle item) { return to_f64(item, "joints"); });
    return nb::cast(command_from_joints(format, axes, std::move(joints)));
}

const Signature kSetReadIoSig("set_read_io", {"io_type", "index", "mask"});

// All three arguments are parsed before the packet is touched, so a bad one leaves the packet
// unchanged. The enum is stored as its raw byte, and index and mask must fit in uint16_t.
nb::object set_read_io(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kSetReadIoSig, args, kwargs);
    IoType t = enum_from<IoType>(p[0], "io_type");
    uint16_t index = to_int<uint16_t>(p[1], "index");
    uint16_t mask = to_int<uint16_t>(p[2], "mask");
    auto& m = self_ref<MotionCommandPacket>(self);
    m.read_io_type = static_cast<uint8_t>(t);
    m.read_io_index = index;
    m.read_io_mask = mask;
    return nb::none();
}

const Signature kSetWriteIoSig("set_write_io", {"io_type", "index", "mask", "value"});

// Same order as set_read_io: parse everything, then write all four write-I/O fields together.
nb::object set_write_io(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kSetWriteIoSig, args, kwargs);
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

const Signature kSetLastCommandSig("set_last_command", {"last"});

nb::object set_last_command(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kSetLastCommandSig, args, kwargs);
    // to_bool validates the argument before the packet's last_command flag is changed.
    bool last = to_bool(p[0], "last");
    self_ref<MotionCommandPacket>(self).last_command = last;
    return nb::none();
}

// ------------------------------------------------------------ status bits

const Signature kReadyForCommandsSig("ready_for_commands", {});
const Signature kCommandReceivedSig("command_received", {});
const Signature kSysrdySig("sysrdy", {});
const Signature kInMotionSig("in_motion", {});

// Picks each flag's Signature at compile time. Any member pointer not matched falls through to
// kInMotionSig, so a new flag needs its own branch here.
template <bool StatusBitfield::*Flag>
const Signature& flag_sig() {
    if constexpr (Flag == &StatusBitfield::ready_for_commands) return kReadyForCommandsSig;
    if constexpr (Flag == &StatusBitfield::command_received) return kCommandReceivedSig;
    if constexpr (Flag == &StatusBitfield::sysrdy) return kSysrdySig;
    return kInMotionSig;
}

// One instantiation per bool member gives each flag its own zero-argument Python method.
template <bool StatusBitfield::*Flag>
nb::object flag(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(flag_sig<Flag>(), args, kwargs);
    return nb::bool_(self_ref<StatusBitfield>(self).*Flag);
}

const Signature kPacketRateSig("packet_rate", {});

nb::object packet_rate(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kPacketRateSig, args, kwargs);
    // Returns the packet_rate field of the decoded bitfield as a Python int.
    return nb::int_(self_ref<StatusBitfield>(self).packet_rate);
}

// ------------------------------------------------------------ received packets

const Signature kJointsSig("joints", {"format", "template"});

// Shared by RobotStatusPacket and CommandPositionResponsePacket: both hold a joints member, which
// joints_in_format converts to the requested format and axis template.
template <class P>
nb::object joints_method(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kJointsSig, args, kwargs);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate axes = template_arg(p[1], "template");
    return float_list(joints_in_format(self_ref<P>(self).joints, format, axes));
}

const Signature kStatusBitsSig("status_bits", {});

nb::object status_bits(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kStatusBitsSig, args, kwargs);
    // The raw status byte is decoded again into a new StatusBitfield on every call.
    return nb::cast(StatusBitfield::from_byte(self_ref<RobotStatusPacket>(self).status));
}

// Defines a read-only int property for any integer member by casting it to unsigned long long
// first, so uint8_t, uint16_t and wider fields all come out as plain Python ints.
template <class P, class M>
void int_prop(nb::handle cls, const char* name, M P::*member) {
    def_prop_ro(cls, name, [member](nb::handle self) -> nb::object {
        return nb::int_(static_cast<unsigned long long>(self_ref<P>(self).*member));
    });
}

}  // namespace

// Requires a MotionCommandPacket instance and returns it by value.
proto::MotionCommandPacket motion_arg(nb::handle obj, const char* name) {
    return to_instance<MotionCommandPacket>(obj, name);
}

// The argument name is captured so that a bad item is reported under the caller's argument name.
std::vector<double> number_sequence(nb::handle obj, const char* name) {
    return sequence_arg<double>(obj, name, [name](nb::handle item) { return to_f64(item, name); });
}

// nb::cast wraps a received status packet as a RobotStatusPacket Python object; position_to_py
// does the same for CommandPositionResponsePacket.
nb::object status_to_py(const proto::RobotStatusPacket& p) { return nb::cast(p); }
nb::object position_to_py(const proto::CommandPositionResponsePacket& p) { return nb::cast(p); }

void register_packets(nb::module_ m) {
    nb::class_<PoseData> pose(m, "PoseData", kPoseDataSig.doc(),
                              nb::type_slots(init_slots<PoseData, &make_pose>()));
    // Each of the nine fields gets its own getter and setter, and both capture the index i by
    // value.
    for (size_t i = 0; i < 9; ++i) {
        const char* name = proto::kPoseFieldNames[i];
        nb::object fget = nb::cpp_function([i](nb::handle self) { return nb::float_(double(self_ref<PoseData>(self)[i])); },
                                           nb::name(name));
        nb::object fset = nb::cpp_function(
            [i, name](nb::handle self, nb::handle value) {
                // The setter parses a double and then narrows it, so assigning 0.1 stores the
                // float nearest to 0.1.
                float v = static_cast<float>(to_f64(value, name));
                self_ref<PoseData>(self)[i] = v;
            },
            nb::name(name));
        def_property(pose, name, fget, fset);
    }
    def_method<&pose_to_array>(pose, kPoseToArraySig);
    pose.def("__str__", [](const PoseData& p) { return p.text(); });
    finish_class(pose, "PoseData");
    add(m, "PoseData", pose);

    // No initialiser is registered here; in this file a MotionCommandPacket comes from from_pose
    // or try_from_joints.
    nb::class_<MotionCommandPacket> motion(m, "MotionCommandPacket", "");
    def_static<&from_pose>(motion, kFromPoseSig);
    def_static<&try_from_joints>(motion, kTryFromJointsSig);
    def_method<&set_read_io>(motion, kSetReadIoSig);
    def_method<&set_write_io>(motion, kSetWriteIoSig);
    def_method<&set_last_command>(motion, kSetLastCommandSig);
    motion.def("__str__", [](const MotionCommandPacket& p) { return p.text(); });
    finish_class(motion, "MotionCommandPacket");
    add(m, "MotionCommandPacket", motion);

    // These numbers are the byte values that set_read_io and set_write_io store through
    // static_cast<uint8_t>.
    nb::object io = bind_enum<IoType>(m, "IoType", "",
                                      {{"None", 0}, {"DI", 1}, {"DO", 2}, {"RI", 8}, {"RO", 9}, {"SI", 11},
                                       {"SO", 12}, {"WI", 16}, {"WO", 17}, {"UI", 20}, {"UO", 21}, {"WSI", 26},
                                       {"WSO", 27}, {"F", 35}, {"M", 36}},
                                      true);
    add(m, "IoType", io);

    // StatusBitfield exposes its flags as methods rather than properties, each taking no
    // arguments.
    nb::class_<StatusBitfield> bits(m, "StatusBitfield", "");
    def_method<&flag<&StatusBitfield::ready_for_commands>>(bits, kReadyForCommandsSig);
    def_method<&flag<&StatusBitfield::command_received>>(bits, kCommandReceivedSig);
    def_method<&flag<&StatusBitfield::sysrdy>>(bits, kSysrdySig);
    def_method<&flag<&StatusBitfield::in_motion>>(bits, kInMotionSig);
    def_method<&packet_rate>(bits, kPacketRateSig);
    bits.def("__str__", [](const StatusBitfield& b) { return b.text(); });
    finish_class(bits, "StatusBitfield");
    add(m, "StatusBitfield", bits);

    // Every field below is read-only; the received packets cannot be changed from Python.
    nb::class_<RobotStatusPacket> status(m, "RobotStatusPacket", "");
    int_prop(status, "seq", &RobotStatusPacket::seq);
    int_prop(status, "status", &RobotStatusPacket::status);
    int_prop(status, "read_io_type", &RobotStatusPacket::read_io_type);
    int_prop(status, "read_io_index", &RobotStatusPacket::read_io_index);
    int_prop(status, "read_io_mask", &RobotStatusPacket::read_io_mask);
    int_prop(status, "read_io_value", &RobotStatusPacket::read_io_value);
    int_prop(status, "time_stamp", &RobotStatusPacket::time_stamp);
    // pose is returned through nb::cast as a PoseData.
    def_prop_ro(status, "pose", [](nb::handle self) -> nb::object { return nb::cast(self_ref<RobotStatusPacket>(self).pose); });
    def_prop_ro(status, "motor_current",
                [](nb::handle self) -> nb::object { return float_list(self_ref<RobotStatusPacket>(self).motor_current); });
    def_method<&status_bits>(status, kStatusBitsSig);
    def_method<&joints_method<RobotStatusPacket>>(status, kJointsSig);
    status.def("__str__", [](const RobotStatusPacket& p) { return p.text(); });
    finish_class(status, "RobotStatusPacket");
    add(m, "RobotStatusPacket", status);

    // A command position response exposes its timestamp and position, plus the same joints method
    // as RobotStatusPacket.
    nb::class_<CommandPositionResponsePacket> position(m, "CommandPositionResponsePacket", "");
    int_prop(position, "timestamp", &CommandPositionResponsePacket::timestamp);
    def_prop_ro(position, "position",
                [](nb::handle self) -> nb::object { return nb::cast(self_ref<CommandPositionResponsePacket>(self).position); });
    def_method<&joints_method<CommandPositionResponsePacket>>(position, kJointsSig);
    finish_class(position, "CommandPositionResponsePacket");
    add(m, "CommandPositionResponsePacket", position);
}

}  // namespace tarvik::stmo::py
