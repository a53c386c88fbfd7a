// The packet classes of the hspo module: read-only properties and __str__
// from each packet's field table.
#include <nanobind/nanobind.h>

#include "hspo/proto/packets.hpp"
#include "hspo/py/py.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

using namespace tarvik::py;
using proto::JointAnglesPacket;
using proto::TcpCartesianPositionPacket;
using proto::VariablesPacket;

namespace {

// Overloads picked by each field's member type; a float is widened to double because a Python
// float is a double.
nb::object to_python(uint16_t v) { return nb::int_(v); }
nb::object to_python(uint32_t v) { return nb::int_(v); }
nb::object to_python(float v) { return nb::float_(static_cast<double>(v)); }
// Arrays become a new Python list of floats on every property read, so changing the list does not
// touch the packet.
template <std::size_t N>
nb::object to_python(const std::array<float, N>& v) {
    nb::list out;
    for (float x : v) out.append(nb::float_(static_cast<double>(x)));
    return out;
}

// Read-only properties and __str__ from the packet's field table.
template <class R>
nb::object bind_packet(nb::module_& m, const char* doc) {
    // The Python class name comes from the field table, so both stay in step.
    nb::class_<R> cls(m, std::string(core::Fields<R>::name).c_str(), doc);
    // std::apply unpacks the field tuple, and a comma fold runs one immediately invoked lambda per
    // field, in table order.
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    // Fields flagged kHidden get no property, but __str__ still gets the whole
                    // packet through to_text.
                    if (f.has(core::kHidden)) return;
                    // The pointer-to-member is captured by value, so each getter reads its own
                    // field from the instance behind self.
                    auto member = f.member;
                    def_prop_ro(cls, std::string(f.attr).c_str(),
                                [member](nb::handle self) { return to_python(self_ref<R>(self).*member); });
                }(),
                ...);
        },
        core::Fields<R>::list);
    cls.def("__str__", [](const R& r) { return proto::to_text(r); });
    finish_class(cls, std::string(core::Fields<R>::name).c_str());
    return cls;
}

const Signature kJointPacketJointsSig("joints", {"format", "template"}, "Returns the joint angles converted from the internal FANUC radian format to the specified format and template.");

nb::object joint_packet_joints(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kJointPacketJointsSig, args, kwargs);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate axes = template_arg(p[1], "template");
    // joints_in does the conversion from the stored radians using the parsed format and axis
    // template; to_python then picks the overload for its result type.
    return to_python(proto::joints_in(self_ref<JointAnglesPacket>(self), format, axes));
}

}  // namespace

void register_packets(nb::module_ m) {
    add(m, "TcpCartesianPositionPacket",
        bind_packet<TcpCartesianPositionPacket>(
            m, "A packet from a FANUC controller containing the TCP (Tool Center Point) cartesian position."));
    // The joint packet class is kept as an object so its extra joints method is bound before the
    // class is added to the module.
    nb::object joint_packet =
        bind_packet<JointAnglesPacket>(m, "A packet from a FANUC controller containing joint angle values.");
    def_method<&joint_packet_joints>(joint_packet, kJointPacketJointsSig);
    add(m, "JointAnglesPacket", joint_packet);
    add(m, "VariablesPacket",
        bind_packet<VariablesPacket>(
            m, "A packet from a FANUC controller containing up to 10 user-configured variable values."));

}

}  // namespace tarvik::hspo::py
