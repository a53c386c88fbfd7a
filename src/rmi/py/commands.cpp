// The command classes and the Command and CommandResponse unions. A new
// command adds its pair here, at its place in the module's order.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

void add_command_classes(nb::handle m) {
    tpy::add(m, "FrcReset", bind_request<FrcReset>(m));
    tpy::add(m, "FrcResetResponse", bind_response<FrcResetResponse>(m));
    tpy::add(m, "FrcGetStatus", bind_request<FrcGetStatus>(m));
    tpy::add(m, "FrcGetStatusResponse", bind_response<FrcGetStatusResponse>(m));
    tpy::add(m, "FrcAbort", bind_request<FrcAbort>(m));
    tpy::add(m, "FrcAbortResponse", bind_response<FrcAbortResponse>(m));
    tpy::add(m, "Command", bind_family<Command>(m, "Command"));
    tpy::add(m, "CommandResponse", bind_family<CommandResponse>(m, "CommandResponse"));
}

}  // namespace tarvik::rmi::py
