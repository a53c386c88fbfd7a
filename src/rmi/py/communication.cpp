// The communication packets and their unions.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

// Binds the connect and disconnect pairs, then the two responses that have no request here, and
// last the Communication and CommunicationResponse unions over those classes.
void add_communication_classes(nb::handle m) {
    tpy::add(m, "FrcConnect", bind_request<FrcConnect>(m));
    tpy::add(m, "FrcConnectResponse", bind_response<FrcConnectResponse>(m));
    tpy::add(m, "FrcDisconnect", bind_request<FrcDisconnect>(m));
    tpy::add(m, "FrcDisconnectResponse", bind_response<FrcDisconnectResponse>(m));
    // Unlike the other responses here, FrcTerminateResponse is bound with Construct::FromFields.
    tpy::add(m, "FrcTerminateResponse", bind_response<FrcTerminateResponse>(m, tpy::Construct::FromFields));
    tpy::add(m, "FrcSystemFaultResponse", bind_response<FrcSystemFaultResponse>(m));
    tpy::add(m, "Communication", bind_family<Communication>(m, "Communication"));
    tpy::add(m, "CommunicationResponse", bind_family<CommunicationResponse>(m, "CommunicationResponse"));
}

}  // namespace tarvik::rmi::py
