/*
 * Defines the handshake reader and this family's writers and reader out of line, each forwarding
 * to the generic templates from packet.hpp.
 */
#include "rmi/proto/communication.hpp"

namespace tarvik::rmi::proto {

FrcConnectResponse read_connect_reply(std::string_view line) { return json::from_json<FrcConnectResponse>(line); }

void write_communication(json::Writer& w, const Communication& packet) { write_packet(w, packet); }

void write_communication_response(json::Writer& w, const CommunicationResponse& packet) { write_packet(w, packet); }

bool read_communication_response(const json::Value& doc, CommunicationResponse& out) { return read_packet(doc, out); }

}  // namespace tarvik::rmi::proto
