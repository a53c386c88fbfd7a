// The instruction classes and the Instruction and InstructionResponse
// unions. A new instruction adds its pair here, at its place in the module's
// order.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

void add_instruction_classes(nb::handle m) {
    tpy::add(m, "FrcWaitTime", bind_request<FrcWaitTime>(m));
    tpy::add(m, "FrcWaitTimeResponse", bind_response<FrcWaitTimeResponse>(m));
    tpy::add(m, "Instruction", bind_family<Instruction>(m, "Instruction"));
    tpy::add(m, "InstructionResponse", bind_family<InstructionResponse>(m, "InstructionResponse"));
}

}  // namespace tarvik::rmi::py
