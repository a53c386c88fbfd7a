// The commands that set or write something, with their responses.
#include "rmi/py/commands_py.hpp"
#include "rmi/py/packet_class.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

// Registers each set or write request followed by its response class on m. bind_request and
// bind_response return the class object, and tpy::add places it under the given Python name.
// Keeping each pair adjacent keeps the module order that commands.cpp relies on when it calls this
// first.
void add_command_write_classes(nb::handle m) {
    tpy::add(m, "FrcWriteUToolData", bind_request<FrcWriteUToolData>(m));
    tpy::add(m, "FrcWriteUToolDataResponse", bind_response<FrcWriteUToolDataResponse>(m));
    tpy::add(m, "FrcWriteUFrameData", bind_request<FrcWriteUFrameData>(m));
    tpy::add(m, "FrcWriteUFrameDataResponse", bind_response<FrcWriteUFrameDataResponse>(m));
    tpy::add(m, "FrcWritePositionRegister", bind_request<FrcWritePositionRegister>(m));
    tpy::add(m, "FrcWritePositionRegisterResponse", bind_response<FrcWritePositionRegisterResponse>(m));
    tpy::add(m, "FrcWriteDOUT", bind_request<FrcWriteDOUT>(m));
    tpy::add(m, "FrcWriteDOUTResponse", bind_response<FrcWriteDOUTResponse>(m));
    tpy::add(m, "FrcSetUFrameUTool", bind_request<FrcSetUFrameUTool>(m));
    tpy::add(m, "FrcSetUFrameUToolResponse", bind_response<FrcSetUFrameUToolResponse>(m));
    tpy::add(m, "FrcSetOverRide", bind_request<FrcSetOverRide>(m));
    tpy::add(m, "FrcSetOverRideResponse", bind_response<FrcSetOverRideResponse>(m));
    tpy::add(m, "FrcReset", bind_request<FrcReset>(m));
    tpy::add(m, "FrcResetResponse", bind_response<FrcResetResponse>(m));
}

}  // namespace tarvik::rmi::py
