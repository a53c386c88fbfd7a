// The ten motion instruction classes, in the module's order: each request
// followed by its response. A translation unit of their own: their classes
// are the largest of the module.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

// Adds ten request/response pairs, each request before its response. add_instruction_classes calls
// this between FrcSetPayLoad and FrcCall, so the module's order follows it. Every bind_request
// registers its class as a request class. A bind_response that answers a request also registers a
// native converter, which the handles use before falling back to from_response_packet.
void add_motion_classes(nb::handle m) {
    // The JRep and plain forms of each motion are separate classes with separate responses.
    tpy::add(m, "FrcLinearRelativeJRep", bind_request<FrcLinearRelativeJRep>(m));
    tpy::add(m, "FrcLinearRelativeJRepResponse", bind_response<FrcLinearRelativeJRepResponse>(m));
    tpy::add(m, "FrcLinearRelative", bind_request<FrcLinearRelative>(m));
    tpy::add(m, "FrcLinearRelativeResponse", bind_response<FrcLinearRelativeResponse>(m));
    tpy::add(m, "FrcLinearMotionJRep", bind_request<FrcLinearMotionJRep>(m));
    tpy::add(m, "FrcLinearMotionJRepResponse", bind_response<FrcLinearMotionJRepResponse>(m));
    tpy::add(m, "FrcLinearMotion", bind_request<FrcLinearMotion>(m));
    tpy::add(m, "FrcLinearMotionResponse", bind_response<FrcLinearMotionResponse>(m));
    tpy::add(m, "FrcJointRelativeJRep", bind_request<FrcJointRelativeJRep>(m));
    tpy::add(m, "FrcJointRelativeJRepResponse", bind_response<FrcJointRelativeJRepResponse>(m));
    tpy::add(m, "FrcJointRelative", bind_request<FrcJointRelative>(m));
    tpy::add(m, "FrcJointRelativeResponse", bind_response<FrcJointRelativeResponse>(m));
    tpy::add(m, "FrcJointMotionJRep", bind_request<FrcJointMotionJRep>(m));
    tpy::add(m, "FrcJointMotionJRepResponse", bind_response<FrcJointMotionJRepResponse>(m));
    tpy::add(m, "FrcJointMotion", bind_request<FrcJointMotion>(m));
    tpy::add(m, "FrcJointMotionResponse", bind_response<FrcJointMotionResponse>(m));
    // The circular motions close the list; FrcCall follows in add_instruction_classes.
    tpy::add(m, "FrcCircularRelative", bind_request<FrcCircularRelative>(m));
    tpy::add(m, "FrcCircularRelativeResponse", bind_response<FrcCircularRelativeResponse>(m));
    tpy::add(m, "FrcCircularMotion", bind_request<FrcCircularMotion>(m));
    tpy::add(m, "FrcCircularMotionResponse", bind_response<FrcCircularMotionResponse>(m));
}

}  // namespace tarvik::rmi::py
