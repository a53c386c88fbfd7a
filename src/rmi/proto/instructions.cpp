/*
 * Compiles the instruction family's two writers and one reader once, each forwarding to the
 * generic write_packet or read_packet.
 */
#include "rmi/proto/instructions.hpp"

namespace tarvik::rmi::proto {

void write_instruction(json::Writer& w, const Instruction& packet) { write_packet(w, packet); }

void write_instruction_response(json::Writer& w, const InstructionResponse& packet) { write_packet(w, packet); }

bool read_instruction_response(const json::Value& doc, InstructionResponse& out) { return read_packet(doc, out); }

}  // namespace tarvik::rmi::proto
