// The command classes in the module's order, then the Command and
// CommandResponse unions. The pairs of requests and responses are bound in
// commands_write.cpp and commands_read.cpp, the rest here.
#include "rmi/py/commands_py.hpp"
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

void add_command_classes(nb::handle m) {
    add_command_write_classes(m);
    add_command_read_classes(m);
    tpy::add(m, "FrcPause", bind_request<FrcPause>(m));
    tpy::add(m, "FrcPauseResponse", bind_response<FrcPauseResponse>(m));
    tpy::add(m, "FrcInitialize", bind_request<FrcInitialize>(m));
    tpy::add(m, "FrcInitializeResponse", bind_response<FrcInitializeResponse>(m));
    tpy::add(m, "FrcGetUFrameUTool", bind_request<FrcGetUFrameUTool>(m));
    tpy::add(m, "FrcGetUFrameUToolResponse", bind_response<FrcGetUFrameUToolResponse>(m));
    tpy::add(m, "FrcGetStatus", bind_request<FrcGetStatus>(m));
    tpy::add(m, "FrcGetStatusResponse", bind_response<FrcGetStatusResponse>(m));
    tpy::add(m, "FrcContinue", bind_request<FrcContinue>(m));
    tpy::add(m, "FrcContinueResponse", bind_response<FrcContinueResponse>(m));
    tpy::add(m, "FrcAbort", bind_request<FrcAbort>(m));
    tpy::add(m, "FrcAbortResponse", bind_response<FrcAbortResponse>(m));
    tpy::add(m, "Command", bind_family<Command>(m, "Command"));
    tpy::add(m, "CommandResponse", bind_family<CommandResponse>(m, "CommandResponse"));
}

}  // namespace tarvik::rmi::py
