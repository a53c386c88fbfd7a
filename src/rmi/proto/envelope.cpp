/*
 * Joins the three packet families into the SendPacket and ResponsePacket envelopes. Naming,
 * error-id lookup and writing each dispatch through std::visit to the family's own function, and
 * the Never alternative gives an empty name, a zero id, or a thrown json::Error when written. The
 * one-argument decode_reply parses the line and tries the communication, command and instruction
 * readers in turn, then the controller-error fallback, then the touch-up notice, and throws if
 * none fits. The two-argument decode_reply first tries a direct read chosen by the object's first
 * key and falls back to the full parse. judge_reply then turns a Reply into either the awaited
 * packet or a CodecError.
 */
#include "rmi/proto/envelope.hpp"

#include <optional>

#include "json/reader.hpp"

namespace tarvik::rmi::proto {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The FRC name a tag of a family selects, looked up in the family's table.
template <class U>
std::optional<std::string_view> tag_name(const json::Value& doc) {
    // Null when the family's tag is not present as a single key; an unknown tag value gives
    // nullopt at the next step.
    const json::Value* tag = single_tag<U>(doc);
    if (!tag) return std::nullopt;
    std::optional<size_t> index = tag_index<U>(*tag);
    if (!index) return std::nullopt;
    return PacketUnion<U>::names[*index];
}

// Whether the object's one "Command" tag holds `name` as text.
bool command_tag_is(const json::Value& doc, std::string_view name) {
    const json::Value* tag = single_tag<CommandResponse>(doc);
    return tag && tag->kind == json::Value::Kind::String && tag->string == name;
}

// The fallback for a controller error reply: a family's tag (or the command
// tag "Unknown") and a non-zero 32-bit "ErrorID", both exactly once.
std::optional<ControllerErrorReply> controller_error(const json::Value& doc) {
    // Only an object can hold the tag and ErrorID keys, so any other JSON value is refused here.
    if (doc.kind != json::Value::Kind::Object) return std::nullopt;
    // The first family whose tag resolves to a known name supplies it, and later families are not
    // consulted.
    std::optional<std::string_view> name = tag_name<CommunicationResponse>(doc);
    if (!name) name = tag_name<CommandResponse>(doc);
    if (!name) name = tag_name<InstructionResponse>(doc);
    // Runs only when no table resolved a name, matching a command tag that holds kUnknownReply as
    // text.
    if (!name && command_tag_is(doc, kUnknownReply)) name = kUnknownReply;
    if (!name) return std::nullopt;
    const json::Value* id = nullptr;
    // Walks every key instead of stopping at the first, so a second ErrorID rejects the object
    // instead of one being picked.
    for (const auto& [key, value] : doc.object) {
        if (key != "ErrorID") continue;
        if (id) return std::nullopt;
        id = &value;
    }
    // Zero means no error, and anything above 32 bits would wrap in the cast below. For example,
    // ErrorID 4294967296 is refused rather than becoming 0.
    if (!id || id->kind != json::Value::Kind::UInt || id->uint == 0 || id->uint > UINT32_MAX) return std::nullopt;
    return ControllerErrorReply{*name, static_cast<uint32_t>(id->uint)};
}

}  // namespace

std::string_view packet_name(const SendPacket& packet) {
    // Never yields an empty view, and each other alternative asks its family for the name.
    return std::visit(overloaded{[](const NeverPacket&) { return std::string_view(); },
                                 [](const auto& family) { return proto::packet_name(family); }},
                      packet);
}

std::string_view packet_name(const ResponsePacket& packet) {
    return std::visit(overloaded{[](const NeverPacket&) { return std::string_view(); },
                                 [](const auto& family) { return proto::packet_name(family); }},
                      packet);
}

// Never reports 0, which judge_reply treats as no error.
uint32_t error_id(const ResponsePacket& packet) {
    return std::visit(overloaded{[](const NeverPacket&) { return uint32_t(0); },
                                 [](const auto& family) { return union_error_id(family); }},
                      packet);
}

void write_packet(json::Writer& w, const SendPacket& packet) {
    std::visit(overloaded{[&](const Communication& p) { write_communication(w, p); },
                          [&](const Command& p) { write_command(w, p); },
                          [&](const Instruction& p) { write_instruction(w, p); },
                          [](const NeverPacket&) {
                              // Never has no writer, so callers of write_packet must be ready for
                              // json::Error.
                              throw json::Error("the enum variant SendPacket::Never cannot be serialized");
                          }},
               packet);
}

void write_packet(json::Writer& w, const ResponsePacket& packet) {
    std::visit(overloaded{[&](const CommunicationResponse& p) { write_communication_response(w, p); },
                          [&](const CommandResponse& p) { write_command_response(w, p); },
                          [&](const InstructionResponse& p) { write_instruction_response(w, p); },
                          [](const NeverPacket&) {
                              throw json::Error("the enum variant ResponsePacket::Never cannot be serialized");
                          }},
               packet);
}

std::string packet_text(const SendPacket& packet, json::Style style) {
    std::string out;
    // Reserves 128 bytes up front, so packets whose text is shorter never regrow the buffer.
    out.reserve(128);
    json::Writer w(out, style);
    write_packet(w, packet);
    return out;
}

std::string packet_text(const ResponsePacket& packet, json::Style style) {
    std::string out;
    out.reserve(128);
    json::Writer w(out, style);
    write_packet(w, packet);
    return out;
}

// Families are tried in a fixed order, and a document more than one reader accepts goes to the
// first. out is assigned only when a reader returns true and is left untouched otherwise.
bool read_response(const json::Value& doc, ResponsePacket& out) {
    // Each attempt fills a fresh local, so a partial read by a failing reader never reaches out.
    CommunicationResponse communication;
    if (read_communication_response(doc, communication)) {
        out = std::move(communication);
        return true;
    }
    CommandResponse command;
    if (read_command_response(doc, command)) {
        out = std::move(command);
        return true;
    }
    InstructionResponse instruction;
    if (read_instruction_response(doc, instruction)) {
        out = std::move(instruction);
        return true;
    }
    return false;
}

std::string_view packet_name(const Reply& reply) {
    // Controller errors and touch-up notices carry their name in a packet_name member instead of
    // deriving it from a family.
    return std::visit(overloaded{[](const ResponsePacket& p) { return packet_name(p); },
                                 [](const auto& other) { return std::string_view(other.packet_name); }},
                      reply);
}

Reply decode_reply(std::string_view line) {
    json::Value doc = json::parse(line);
    ResponsePacket packet;
    if (read_response(doc, packet)) return packet;
    // Tried only after all three readers refuse, so a reply that a reader accepts stays a
    // ResponsePacket even if its ErrorID is non-zero.
    if (auto error = controller_error(doc)) return *error;
    // Whatever else a touch-up notice holds, its tag says what it is.
    if (doc.kind == json::Value::Kind::Object && command_tag_is(doc, TouchUpNotice::packet_name))
        return TouchUpNotice{};
    throw json::Error("data did not match any variant of untagged enum ResponsePacket");
}

namespace {

// Positions are used by decode_reply: 0 for replies, 1 for commands, 2 for instructions. The whole
// array also goes to read_plain_packet.
constexpr std::string_view kTags[] = {PacketUnion<CommunicationResponse>::tag, PacketUnion<CommandResponse>::tag,
                                      PacketUnion<InstructionResponse>::tag};

// The first key of an object, when it is written without escapes.
std::optional<std::string_view> first_key(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] != '{') return std::nullopt;
    ++i;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] != '"') return std::nullopt;
    const size_t start = ++i;
    while (i < line.size() && line[i] != '"' && line[i] != '\\') ++i;
    if (i == line.size() || line[i] != '"') return std::nullopt;
    return line.substr(start, i - start);
}

// Reads the plain form into `out`, built in place (no moves of the large
// variants on the way).
template <class U>
bool plain(std::string_view line, std::string_view expected, Reply& out) {
    // emplace builds a ResponsePacket holding U inside out and get returns a reference to it, so
    // the reader fills the final storage. Even if the read fails, out now holds this U.
    U& packet = std::get<U>(out.emplace<ResponsePacket>(std::in_place_type<U>));
    return read_plain_packet(line, expected, kTags, packet);
}

}  // namespace

Reply decode_reply(std::string_view line, std::string_view expected_reply) {
    // The controller's own form of the awaited reply is read straight into
    // its record; everything else (errors, notices, other forms) the long way.
    Reply reply;
    bool fast = false;
    // Picks the family whose tag is the first key, and a first key matching no tag skips the fast
    // read.
    if (auto key = first_key(line)) {
        if (*key == kTags[0]) {
            fast = plain<CommunicationResponse>(line, expected_reply, reply);
        } else if (*key == kTags[1]) {
            fast = plain<CommandResponse>(line, expected_reply, reply);
        } else if (*key == kTags[2]) {
            fast = plain<InstructionResponse>(line, expected_reply, reply);
        }
    }
    // A failed fast read may have left a partly filled packet in reply, and this assignment
    // replaces it whole. The slow path throws json::Error when nothing matches.
    if (!fast) reply = decode_reply(line);
    return reply;  // one object all the way: no move
}

// Checks run in order. Terminate and fault notices win whatever their id, then any non-zero id
// from a packet or controller error, then the name must equal expected_reply. For example, a
// ControllerErrorReply with id 7 gives protocol(7), and a TouchUpNotice, having id 0 and no
// packet, gives packet_type_mismatch.
std::variant<ResponsePacket, CodecError> judge_reply(Reply reply, std::string_view expected_reply) {
    auto* packet = std::get_if<ResponsePacket>(&reply);
    auto* error = std::get_if<ControllerErrorReply>(&reply);
    std::string_view name = packet_name(reply);
    if (name == "FRC_Terminate" || name == "FRC_SystemFault") return CodecError::system_fault();
    uint32_t id = packet ? error_id(*packet) : error ? error->error_id : 0;
    if (id != 0) return CodecError::protocol(id);
    if (!packet || name != expected_reply) return CodecError::packet_type_mismatch();
    // reply is held by value, so its packet can be moved out rather than copied.
    return std::move(*packet);
}

}  // namespace tarvik::rmi::proto
