/*
 * Encodes the packets sent to the controller and decodes the ones it sends back, driving the
 * layout tables from the header through the wire field helpers. encode_into switches on the
 * TxPacket variant. It checks the caller's capacity, writes the 8-byte header (type word, then
 * version word) and then the body fields. decode reads the type word, picks a layout and fills a
 * Decoded with the record, the body bytes used and an issue flag. describe_issue turns that flag
 * into ordered log records, and decode_command reverses either command form.
 */
#include "stmo/proto/packets.hpp"

#include "json/number.hpp"

namespace tarvik::stmo::proto {

namespace {

// Log targets put on the records returned by describe_issue: short and length warnings go to the
// proto target, empty and unknown packets to the driver target.
constexpr const char* kProtoTarget = "tarvik::stmo::proto";
constexpr const char* kDriverTarget = "tarvik::stmo::driver";

// Works for any container with size() and operator[]; elements are rendered with json::debug and
// joined by ", ", so an empty container gives "[]".
template <class A>
std::string debug_list(const A& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += json::debug(values[i]);
    }
    out += "]";
    return out;
}

// The header is two 32-bit words, the packet type at offset 0 and the version at offset 4, so buf
// must hold at least kHeaderLen bytes.
void put_header(uint8_t* buf, uint32_t type, uint32_t version) {
    wire::put<uint32_t>(buf, type);
    wire::put<uint32_t>(buf + 4, version);
}

// end_of counts from the header, so it yields the whole datagram length. For the status layout
// that is 132: n of 131 fails, n of 132 succeeds with used 124, and n of 140 succeeds but is
// flagged LongerThanBody. A false return leaves out.packet empty, and decode then marks the
// datagram Unknown.
template <class Rec, class Layout>
bool decode_body(const Layout& layout, const uint8_t* data, size_t n, Decoded& out) {
    const size_t end = wire::end_of(layout, kHeaderLen);
    if (n < end) return false;
    Rec rec;
    wire::decode(layout, data, rec);
    out.packet = rec;
    // Only body bytes are counted, matching the n - kHeaderLen that describe_issue compares
    // against.
    out.used = end - kHeaderLen;
    if (n > end) out.issue = DecodeIssue::LongerThanBody;
    return true;
}

}  // namespace

// Labels come from kPoseFieldNames in index order and values from json::plain, for all nine slots.
std::string PoseData::text() const {
    std::string out = "PoseData { ";
    for (size_t i = 0; i < 9; ++i) {
        if (i) out += ", ";
        out += kPoseFieldNames[i];
        out += ": ";
        out += json::plain(v[i]);
    }
    out += " }";
    return out;
}

// Indexed directly by the raw code, so the table covers codes 0 to 36; codes inside that range
// without a name, and any code of 37 or more, give an empty view.
std::string_view io_type_name(uint8_t value) {
    static const char* const names[37] = {
        "None", "DI", "DO", "", "", "", "", "", "RI", "RO", "", "SI", "SO", "", "", "", "WI", "WO", "",
        "",     "UI", "UO", "", "", "", "", "WSI", "WSO", "", "", "", "", "", "", "", "F", "M"};
    return value < 37 ? names[value] : "";
}

// Bits 0 to 3 become the four flags in declaration order, and the high nibble becomes packet_rate
// (0 to 15). For example, 0x35 sets ready_for_commands and sysrdy and gives packet_rate 3.
StatusBitfield StatusBitfield::from_byte(uint8_t s) {
    return {(s & 1) != 0, (s & 2) != 0, (s & 4) != 0, (s & 8) != 0, static_cast<uint8_t>(s >> 4)};
}

std::string StatusBitfield::text() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("StatusBitfield(ready_for_commands: ") + b(ready_for_commands) +
           ", command_received: " + b(command_received) + ", sysrdy: " + b(sysrdy) + ", in_motion: " + b(in_motion) +
           ", packet_rate: " + std::to_string(packet_rate) + ")";
}

// A pose command: joint_format is false, and the nine float pose values are widened into the
// double joints array.
MotionCommandPacket MotionCommandPacket::from_pose(const PoseData& pose) {
    MotionCommandPacket p;
    p.joint_format = false;
    for (size_t i = 0; i < 9; ++i) p.joints[i] = pose[i];
    return p;
}

MotionCommandPacket MotionCommandPacket::from_joints(const std::array<double, 9>& fanuc_deg) {
    MotionCommandPacket p;
    p.joint_format = true;
    p.joints = fanuc_deg;
    return p;
}

// I/O types print through io_type_name, so unnamed codes show as empty text; the label reads
// "Double" whichever wire form the packet would use.
std::string MotionCommandPacket::text() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return "MotionCommandPacketDouble { seq: " + std::to_string(seq) + ", last_command: " + b(last_command) +
           ", read_io_type: " + std::string(io_type_name(read_io_type)) +
           ", read_io_index: " + std::to_string(read_io_index) + ", read_io_mask: " + std::to_string(read_io_mask) +
           ", joint_format: " + b(joint_format) + ", write_io_type: " + std::string(io_type_name(write_io_type)) +
           ", write_io_index: " + std::to_string(write_io_index) +
           ", write_io_mask: " + std::to_string(write_io_mask) +
           ", write_io_value: " + std::to_string(write_io_value) + ", joints: " + debug_list(joints) + " }";
}

// The status byte is expanded through StatusBitfield; read_io_type prints as a number here, unlike
// in the command text.
std::string RobotStatusPacket::text() const {
    return "RobotStatePacket ( seq: " + std::to_string(seq) + ", status: " + StatusBitfield::from_byte(status).text() +
           ", read_io_type: " + std::to_string(read_io_type) + ", read_io_index: " + std::to_string(read_io_index) +
           ", read_io_mask: " + std::to_string(read_io_mask) + ", read_io_value: " + std::to_string(read_io_value) +
           ", time_stamp: " + std::to_string(time_stamp) + ", pose: " + pose.text() +
           ", joints: " + debug_list(joints) + ", motor_current: " + debug_list(motor_current) + " )";
}

// Version 1 therefore always gets the single form, even for joint angles, and a pose always gets
// the single form.
bool uses_double_form(const MotionCommandPacket& p, uint32_t version) { return version > 1 && p.joint_format; }

std::optional<size_t> encode_into(const TxPacket& packet, uint32_t version, uint8_t* buf, size_t cap) {
    return std::visit(
        [&](const auto& p) -> std::optional<size_t> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, MotionCommandPacket>) {
                // Double form is 104 bytes: reserved is written at offset 26 and a constant 1 at
                // offset 18. Single form is 64 bytes: joints are narrowed to floats and a fixed
                // 0xFFFF replaces reserved.
                if (uses_double_form(p, version)) {
                    constexpr size_t len = wire::end_of(layout::kCommandDoubleLayout, kHeaderLen);
                    // When cap is too small, nothing is written and nullopt is returned.
                    if (cap < len) return std::nullopt;
                    put_header(buf, type::kCommandDouble, version);
                    wire::encode(layout::kCommandDoubleLayout, buf, p);
                    return len;
                }
                constexpr size_t len = wire::end_of(layout::kCommandSingleLayout, kHeaderLen);
                if (cap < len) return std::nullopt;
                put_header(buf, type::kCommandSingle, version);
                wire::encode(layout::kCommandSingleLayout, buf, p);
                return len;
            } else if constexpr (std::is_same_v<P, ThresholdTableRequest>) {
                constexpr size_t len = wire::end_of(layout::kThresholdRequestLayout, kHeaderLen);
                if (cap < len) return std::nullopt;
                put_header(buf, type::kThreshold, version);
                wire::encode(layout::kThresholdRequestLayout, buf, p);
                return len;
            } else {
                // Stop, Start, CommandPositionRequest and VersionRequest are header only, carrying
                // the version the caller passed in.
                if (cap < kHeaderLen) return std::nullopt;
                // The final fallback is reached only by VersionRequest, the one alternative left
                // after the earlier branches.
                uint32_t t = std::is_same_v<P, Stop>                     ? type::kStop
                             : std::is_same_v<P, Start>                  ? type::kStatusOrStart
                             : std::is_same_v<P, CommandPositionRequest> ? type::kCommandPosition
                                                                         : type::kVersion;
                put_header(buf, t, version);
                return kHeaderLen;
            }
        },
        packet);
}

Decoded decode(const uint8_t* data, size_t n) {
    Decoded d;
    // A zero-length datagram is Empty; 1 to 7 bytes is TooShort; neither has a packet.
    if (n == 0) {
        d.issue = DecodeIssue::Empty;
        return d;
    }
    if (n < kHeaderLen) {
        d.issue = DecodeIssue::TooShort;
        return d;
    }
    uint32_t t = wire::get<uint32_t>(data);
    bool ok = false;
    switch (t) {
        // The version reply is the header alone: its version is the second header word, any
        // trailing bytes are ignored, used stays 0 and no issue is set.
        case type::kVersion:
            d.packet = VersionResponse{wire::get<uint32_t>(data + 4)};
            return d;
        // Type 0 received from the controller is always read as a status.
        case type::kStatusOrStart:
            ok = decode_body<RobotStatusPacket>(layout::kStatusLayout, data, n, d);
            break;
        case type::kCommandPosition:
            ok = decode_body<CommandPositionResponsePacket>(layout::kCommandPositionLayout, data, n, d);
            break;
        case type::kThreshold:
            ok = decode_body<ThresholdTableResponsePacket>(layout::kThresholdLayout, data, n, d);
            break;
        // Any other type, including both command types, leaves ok false.
        default: break;
    }
    // This also catches a known type with a short body, for example a 100-byte type-0 datagram,
    // which ends up Unknown with no packet.
    if (!ok) d.issue = DecodeIssue::Unknown;
    return d;
}

// Each byte becomes two uppercase hex digits: {0, 7} gives "[00, 07]" and n of 0 gives "[]".
std::string bytes_list(const uint8_t* data, size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 15]);
    }
    out += "]";
    return out;
}

std::vector<IssueRecord> describe_issue(const Decoded& d, const uint8_t* data, size_t n) {
    switch (d.issue) {
        case DecodeIssue::None: return {};
        case DecodeIssue::Empty: return {{kDriverTarget, "Received empty packet"}};
        // Two records, in order: the proto-target length notice, then the same unknown-packet text
        // the Unknown case produces.
        case DecodeIssue::TooShort:
            return {{kProtoTarget, "Received packet too short: " + std::to_string(n) + " bytes"},
                    {kDriverTarget, "Received unknown packet: (" + std::to_string(n) + ") " + bytes_list(data, n)}};
        case DecodeIssue::Unknown:
            return {{kDriverTarget, "Received unknown packet: (" + std::to_string(n) + ") " + bytes_list(data, n)}};
        case DecodeIssue::LongerThanBody: {
            // LongerThanBody is set only by decode_body, so the packet holds one of the three body
            // types and the default name covers the status case.
            const char* name = "RobotStatusPacket";
            if (d.packet && std::holds_alternative<CommandPositionResponsePacket>(*d.packet))
                name = "CommandPositionResponsePacket";
            if (d.packet && std::holds_alternative<ThresholdTableResponsePacket>(*d.packet))
                name = "ThresholdTableResponsePacket";
            // For a 140-byte status datagram this reads "decoded length 124 does not match data
            // length 132".
            return {{kProtoTarget, std::string("Warning: ") + name + " decoded length " + std::to_string(d.used) +
                                       " does not match data length " + std::to_string(n - kHeaderLen)}};
        }
    }
    // Reached only for an issue value outside the listed enumerators.
    return {};
}

// Only an exact-length datagram is accepted, 64 bytes for the single form or 104 for the double
// form; anything else, or any other type, gives nullopt.
std::optional<MotionCommandPacket> decode_command(const uint8_t* data, size_t n) {
    if (n < kHeaderLen) return std::nullopt;
    uint32_t t = wire::get<uint32_t>(data);
    MotionCommandPacket p;
    if (t == type::kCommandSingle && n == wire::end_of(layout::kCommandSingleLayout, kHeaderLen)) {
        wire::decode(layout::kCommandSingleLayout, data, p);
        // The fixed word at offset 26 is skipped by the layout's decoder, so it is read here into
        // reserved[0]; the other two slots get the same values as the default.
        p.reserved = {wire::get<uint16_t>(data + 26), 0x3333, 0x3333};
        return p;
    }
    if (t == type::kCommandDouble && n == wire::end_of(layout::kCommandDoubleLayout, kHeaderLen)) {
        wire::decode(layout::kCommandDoubleLayout, data, p);
        // The double layout writes a constant at offset 18 and skips it when decoding, so the flag
        // is read from the raw byte, and any nonzero value counts as true.
        p.joint_format = data[18] != 0;
        return p;
    }
    return std::nullopt;
}

}  // namespace tarvik::stmo::proto
