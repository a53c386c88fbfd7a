#pragma once
// Stream Motion datagrams: the records, their big-endian layouts (one table
// each), the encoder of every packet we send and the decoder of every packet
// the controller sends. Nothing here touches sockets or Python.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stmo/proto/wire.hpp"

namespace tarvik::stmo::proto {

// Cartesian position with orientation and three extended axes.
struct PoseData {
    using value_type = float;
    std::array<float, 9> v{};  // x, y, z, w, p, r, e1, e2, e3
    float& operator[](size_t i) { return v[i]; }
    float operator[](size_t i) const { return v[i]; }
    static constexpr size_t size() { return 9; }
    std::string text() const;  // PoseData { x: 1, y: 2, ... }
};
inline constexpr const char* kPoseFieldNames[9] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};

// Controller codes of I/O port kinds; values without a name have an empty text.
inline constexpr uint8_t kIoTypeValues[] = {0, 1, 2, 8, 9, 11, 12, 16, 17, 20, 21, 26, 27, 35, 36};
std::string_view io_type_name(uint8_t value);

struct StatusBitfield {
    bool ready_for_commands = false;
    bool command_received = false;
    bool sysrdy = false;
    bool in_motion = false;
    uint8_t packet_rate = 0;
    static StatusBitfield from_byte(uint8_t status);
    std::string text() const;
};

struct MotionCommandPacket {
    uint32_t seq = 0;
    bool last_command = false;
    uint8_t read_io_type = 0;
    uint16_t read_io_index = 0;
    uint16_t read_io_mask = 0;
    bool joint_format = false;  // true: joints are FANUC-degree joint angles; false: a pose
    uint8_t write_io_type = 0;
    uint16_t write_io_index = 0;
    uint16_t write_io_mask = 0;
    uint16_t write_io_value = 0;
    std::array<uint16_t, 3> reserved{0xFFFF, 0x3333, 0x3333};
    std::array<double, 9> joints{};

    static MotionCommandPacket from_pose(const PoseData& pose);
    static MotionCommandPacket from_joints(const std::array<double, 9>& fanuc_deg);
    std::string text() const;  // MotionCommandPacketDouble { seq: ..., joints: [...] }
};

struct RobotStatusPacket {
    uint32_t seq = 0;
    uint8_t status = 0;
    uint8_t read_io_type = 0;
    uint16_t read_io_index = 0;
    uint16_t read_io_mask = 0;
    uint16_t read_io_value = 0;
    uint32_t time_stamp = 0;
    PoseData pose;
    std::array<float, 9> joints{};  // FANUC degrees
    std::array<float, 9> motor_current{};
    std::string text() const;  // RobotStatePacket ( seq: ..., motor_current: [...] )
};

struct CommandPositionResponsePacket {
    uint32_t timestamp = 0;
    PoseData position;
    std::array<float, 9> joints{};  // FANUC degrees
};

struct ThresholdTableResponsePacket {
    uint32_t axis = 0;
    uint32_t type = 0;
    uint32_t vmax = 0;
    uint32_t reserved = 0;
    std::array<float, 20> no_payload{};
    std::array<float, 20> max_payload{};
};

struct VersionResponse {
    uint32_t version = 0;
};

// Packets we send. Start and VersionRequest always carry version 3.
struct Start {};
struct Stop {};
struct CommandPositionRequest {};
struct VersionRequest {};
struct ThresholdTableRequest {
    uint32_t axis = 0;
    uint32_t type = 0;
};
using TxPacket = std::variant<MotionCommandPacket, Stop, Start, CommandPositionRequest, ThresholdTableRequest, VersionRequest>;

// Packets the controller sends, in this order.
using RxPacket = std::variant<RobotStatusPacket, CommandPositionResponsePacket, ThresholdTableResponsePacket, VersionResponse>;

namespace type {
inline constexpr uint32_t kStatusOrStart = 0;
inline constexpr uint32_t kCommandSingle = 1;
inline constexpr uint32_t kStop = 2;
inline constexpr uint32_t kThreshold = 3;
inline constexpr uint32_t kCommandPosition = 4;
inline constexpr uint32_t kCommandDouble = 5;
inline constexpr uint32_t kVersion = 6;
}  // namespace type

inline constexpr size_t kHeaderLen = 8;
inline constexpr size_t kSendBufferLen = 1024;
inline constexpr size_t kRecvBufferLen = 2048;
inline constexpr uint32_t kForcedVersion = 3;

// ---- layouts (offsets count from the start of the datagram) ----

namespace layout {

using wire::at;
using wire::at_as;
using wire::fixed;
using Cmd = MotionCommandPacket;

inline constexpr auto kCommandSingleLayout = std::tuple{
    at(8, &Cmd::seq),           at(12, &Cmd::last_command),   at(13, &Cmd::read_io_type), at(14, &Cmd::read_io_index),
    at(16, &Cmd::read_io_mask), at(18, &Cmd::joint_format),   at(19, &Cmd::write_io_type), at(20, &Cmd::write_io_index),
    at(22, &Cmd::write_io_mask), at(24, &Cmd::write_io_value), fixed<Cmd, uint16_t>(26, 0xFFFF),
    at_as<std::array<float, 9>>(28, &Cmd::joints)};

inline constexpr auto kCommandDoubleLayout = std::tuple{
    at(8, &Cmd::seq),            at(12, &Cmd::last_command),   at(13, &Cmd::read_io_type), at(14, &Cmd::read_io_index),
    at(16, &Cmd::read_io_mask),  fixed<Cmd, uint8_t>(18, 1),    at(19, &Cmd::write_io_type), at(20, &Cmd::write_io_index),
    at(22, &Cmd::write_io_mask), at(24, &Cmd::write_io_value), at(26, &Cmd::reserved),      at(32, &Cmd::joints)};

using Sts = RobotStatusPacket;
inline constexpr auto kStatusLayout = std::tuple{
    at(8, &Sts::seq),           at(12, &Sts::status),         at(13, &Sts::read_io_type),
    at(14, &Sts::read_io_index), at(16, &Sts::read_io_mask),   at(18, &Sts::read_io_value),
    at(20, &Sts::time_stamp),   at_as<std::array<float, 9>>(24, &Sts::pose), at(60, &Sts::joints),
    at(96, &Sts::motor_current)};

using Pos = CommandPositionResponsePacket;
inline constexpr auto kCommandPositionLayout =
    std::tuple{at(8, &Pos::timestamp), at_as<std::array<float, 9>>(12, &Pos::position), at(48, &Pos::joints)};

using Thr = ThresholdTableResponsePacket;
inline constexpr auto kThresholdLayout = std::tuple{at(8, &Thr::axis),     at(12, &Thr::type),        at(16, &Thr::vmax),
                                                    at(20, &Thr::reserved), at(24, &Thr::no_payload), at(104, &Thr::max_payload)};

using ThrReq = ThresholdTableRequest;
inline constexpr auto kThresholdRequestLayout = std::tuple{at(8, &ThrReq::axis), at(12, &ThrReq::type)};

}  // namespace layout

static_assert(wire::end_of(layout::kCommandSingleLayout, kHeaderLen) == 64);
static_assert(wire::end_of(layout::kCommandDoubleLayout, kHeaderLen) == 104);
static_assert(wire::end_of(layout::kStatusLayout, kHeaderLen) == 132);
static_assert(wire::end_of(layout::kCommandPositionLayout, kHeaderLen) == 84);
static_assert(wire::end_of(layout::kThresholdLayout, kHeaderLen) == 184);
static_assert(wire::end_of(layout::kThresholdRequestLayout, kHeaderLen) == 16);

// ---- encoding and decoding ----

// The command goes out in the double-precision form exactly when the header
// version is above 1 and it holds joint angles.
bool uses_double_form(const MotionCommandPacket& p, uint32_t version);

// Writes `packet` with header `version`; returns the length, or nullopt when
// `cap` is too short for the form.
std::optional<size_t> encode_into(const TxPacket& packet, uint32_t version, uint8_t* buf, size_t cap);

enum class DecodeIssue {
    None,
    Empty,           // "Received empty packet"
    TooShort,        // "Received packet too short: {} bytes", then the unknown-packet warning
    Unknown,         // "Received unknown packet: ({}) {}"
    LongerThanBody,  // produced, with "Warning: {} decoded length {} does not match data length {}"
};

struct Decoded {
    std::optional<RxPacket> packet;
    DecodeIssue issue = DecodeIssue::None;
    size_t used = 0;  // body bytes used (for LongerThanBody)
};

Decoded decode(const uint8_t* data, size_t n);

// The warnings a decode outcome calls for, in order (log target, text); the
// thread writes them at warning level.
struct IssueRecord {
    const char* target;
    std::string text;
};
std::vector<IssueRecord> describe_issue(const Decoded& d, const uint8_t* data, size_t n);

// "[00, 00, 00, 07]"
std::string bytes_list(const uint8_t* data, size_t n);

// Decodes a command we sent (either form); for tests and tools.
std::optional<MotionCommandPacket> decode_command(const uint8_t* data, size_t n);

}  // namespace tarvik::stmo::proto
