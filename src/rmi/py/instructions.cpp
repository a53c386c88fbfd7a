// The instruction classes and the Instruction and InstructionResponse
// unions, in the module's order: each request followed by its response, the
// motions (motions.cpp) between FrcSetPayLoad and FrcCall.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

void add_instruction_classes(nb::handle m) {
    tpy::add(m, "FrcWaitTime", bind_request<FrcWaitTime>(m));
    tpy::add(m, "FrcWaitTimeResponse", bind_response<FrcWaitTimeResponse>(m));
    tpy::add(m, "FrcWaitDIN", bind_request<FrcWaitDIN>(m));
    tpy::add(m, "FrcWaitDINResponse", bind_response<FrcWaitDINResponse>(m));
    tpy::add(m, "FrcSetUTool", bind_request<FrcSetUTool>(m));
    tpy::add(m, "FrcSetUToolResponse", bind_response<FrcSetUToolResponse>(m));
    tpy::add(m, "FrcSetUFrame", bind_request<FrcSetUFrame>(m));
    tpy::add(m, "FrcSetUFrameResponse", bind_response<FrcSetUFrameResponse>(m));
    tpy::add(m, "FrcSetPayLoad", bind_request<FrcSetPayLoad>(m));
    tpy::add(m, "FrcSetPayLoadResponse", bind_response<FrcSetPayLoadResponse>(m));
    add_motion_classes(m);
    tpy::add(m, "FrcCall", bind_request<FrcCall>(m));
    tpy::add(m, "FrcCallResponse", bind_response<FrcCallResponse>(m));
    tpy::add(m, "Instruction", bind_family<Instruction>(m, "Instruction"));
    tpy::add(m, "InstructionResponse", bind_family<InstructionResponse>(m, "InstructionResponse"));
}

}  // namespace tarvik::rmi::py
