#pragma once
// The two envelopes of an RMI session: everything sent (SendPacket) and
// everything received (ResponsePacket), their text forms, the reading of one
// reply line and the judgement of a reply against the packet it answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "rmi/proto/codec_error.hpp"
#include "rmi/proto/commands.hpp"
#include "rmi/proto/communication.hpp"
#include "rmi/proto/instructions.hpp"

namespace tarvik::rmi::proto {

// A type without values: the payload of the envelopes' Never variants.
class NeverPacket {
    NeverPacket() = default;
};

using SendPacket = std::variant<Communication, Command, Instruction, NeverPacket>;
using ResponsePacket = std::variant<CommunicationResponse, CommandResponse, InstructionResponse, NeverPacket>;

std::string_view packet_name(const SendPacket& packet);
std::string_view packet_name(const ResponsePacket& packet);

// A reply's error ID: its ErrorID; 0 for the notices and for FRC_ReadError.
uint32_t error_id(const ResponsePacket& packet);

// The packet's object (the tag first, then its fields). Throws json::Error
// for a Never variant.
void write_packet(json::Writer& w, const SendPacket& packet);
void write_packet(json::Writer& w, const ResponsePacket& packet);

// The packet as text in a style (kPrettyStyle for str()).
std::string packet_text(const SendPacket& packet, json::Style style);
std::string packet_text(const ResponsePacket& packet, json::Style style);

// The packet's tree read as a reply of one of the families, tried in the
// order communication, command, instruction; false when none fits.
bool read_response(const json::Value& doc, ResponsePacket& out);

// A controller error reply that no response record reads (its ErrorID is
// wider than the record's field, or the data fields of a success are left
// out, or the controller could not read the packet and answers "Unknown"):
// the packet name of its tag and its ErrorID.
struct ControllerErrorReply {
    std::string_view packet_name;
    uint32_t error_id;
};

// The name under which a controller answers a packet it cannot read:
// {"Command" : "Unknown", "ErrorID" : 2556941}.
inline constexpr std::string_view kUnknownReply = "Unknown";

// A notice the controller sends unasked when an operator touches up a
// position ({"Command":"TouchUp","PositionID":n,...}); it answers no packet.
struct TouchUpNotice {
    static constexpr std::string_view packet_name = "TouchUp";
};

using Reply = std::variant<ResponsePacket, ControllerErrorReply, TouchUpNotice>;

// The FRC name of a line read: its tag's value.
std::string_view packet_name(const Reply& reply);

// Reads one line from the controller. Throws json::Error: the parser's own
// error for text that is not JSON (with its position), "data did not match
// any variant of untagged enum ResponsePacket" for JSON that is no reply.
Reply decode_reply(std::string_view line);
// The same for a line awaited as the reply `expected_reply`: that reply in the
// plain form a controller writes is read without building a tree.
Reply decode_reply(std::string_view line, std::string_view expected_reply);

// What the handle of a packet expecting `expected_reply` is settled with:
// the reply, or the CodecError SystemFault (FRC_Terminate, FRC_SystemFault),
// Protocol (a non-zero error ID), PacketTypeMismatch (another packet's reply).
// A touch-up notice answers no packet: the caller drops it unjudged (judged,
// it is another packet's line).
std::variant<ResponsePacket, CodecError> judge_reply(Reply reply, std::string_view expected_reply);

}  // namespace tarvik::rmi::proto
