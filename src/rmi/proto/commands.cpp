/*
 * Compiles the command family's writers and reader once, each forwarding to the generic packet
 * template for its variant.
 */
#include "rmi/proto/commands.hpp"

namespace tarvik::rmi::proto {

void write_command(json::Writer& w, const Command& packet) { write_packet(w, packet); }

void write_command_response(json::Writer& w, const CommandResponse& packet) { write_packet(w, packet); }

bool read_command_response(const json::Value& doc, CommandResponse& out) { return read_packet(doc, out); }

}  // namespace tarvik::rmi::proto
