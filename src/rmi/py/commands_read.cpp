// The commands that read something, with their responses; the joint angles'
// response also converts its angles into another joint format.
#include "py/runtime.hpp"
#include "rmi/py/commands_py.hpp"
#include "rmi/py/packet_class.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

namespace {

// joints(format, template): the reported angles (FANUC degrees) in `format`.
const tpy::Signature kJointsSig("joints", {"format", "template"}, "", tpy::Signature::Receiver::Self,
                                tpy::ArgStyle::Signature, "joints");

// Reads the format and template arguments, then converts the response's joint_angles from FANUC
// degrees into that format using the axes template. The converted angles are cast back to a Python
// object; bad arguments raise from the format_arg and template_arg conversions.
nb::object joints(nb::handle self, nb::handle args, nb::handle kwargs) {
    tpy::ArgParser p(kJointsSig, args, kwargs);
    JointFormat format = tpy::format_arg(p[0], "format");
    const JointTemplate axes = tpy::template_arg(p[1], "template");
    const auto& reply = tpy::self_ref<FrcReadJointAnglesResponse>(self);
    return nb::cast(reply.joint_angles.converted(format, JointFormat::FanucDeg, axes));
}

}  // namespace

// Registers each read request followed by its response, in the module's order, with tpy::add
// placing every bound class on m under its Python name.
void add_command_read_classes(nb::handle m) {
    tpy::add(m, "FrcReadUToolData", bind_request<FrcReadUToolData>(m));
    tpy::add(m, "FrcReadUToolDataResponse", bind_response<FrcReadUToolDataResponse>(m));
    tpy::add(m, "FrcReadUFrameData", bind_request<FrcReadUFrameData>(m));
    tpy::add(m, "FrcReadUFrameDataResponse", bind_response<FrcReadUFrameDataResponse>(m));
    tpy::add(m, "FrcReadTCPSpeed", bind_request<FrcReadTCPSpeed>(m));
    tpy::add(m, "FrcReadTCPSpeedResponse", bind_response<FrcReadTCPSpeedResponse>(m));
    tpy::add(m, "FrcReadPositionRegister", bind_request<FrcReadPositionRegister>(m));
    tpy::add(m, "FrcReadPositionRegisterResponse", bind_response<FrcReadPositionRegisterResponse>(m));
    tpy::add(m, "FrcReadJointAngles", bind_request<FrcReadJointAngles>(m));
    // The joint-angles response is held in a variable so the joints method is attached to the
    // class before it is added to the module; every other class is bound and added in one step.
    auto angles = bind_response<FrcReadJointAnglesResponse>(m);
    tpy::def_method<&joints>(angles, kJointsSig);
    tpy::add(m, "FrcReadJointAnglesResponse", angles);
    tpy::add(m, "FrcReadError", bind_request<FrcReadError>(m));
    tpy::add(m, "FrcReadErrorResponse", bind_response<FrcReadErrorResponse>(m));
    tpy::add(m, "FrcReadDIN", bind_request<FrcReadDIN>(m));
    tpy::add(m, "FrcReadDINResponse", bind_response<FrcReadDINResponse>(m));
    tpy::add(m, "FrcReadCartesianPosition", bind_request<FrcReadCartesianPosition>(m));
    tpy::add(m, "FrcReadCartesianPositionResponse", bind_response<FrcReadCartesianPositionResponse>(m));
}

}  // namespace tarvik::rmi::py
