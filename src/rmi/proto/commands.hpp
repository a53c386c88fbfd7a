/*
 * Declares each FRC command as a request struct and a response struct that share one `frc` name;
 * the request names its reply type through `Response`. The Fields specializations give each member
 * its wire key and attribute name, and for requests its constructor parameter: `.arg` marks one,
 * with its text as the default when given, `.at` moves its position and `.kw` renames its keyword.
 * The two variants and their PacketUnion name lists tie each alternative's index to its FRC name,
 * and compile-time checks hold them together. The writers and reader declared last are
 * instantiated in commands.cpp.
 */
#pragma once
// The FRC commands and their responses. Each command is its response struct
// and request struct with their field tables (below, in the order of the
// Command union), and one line in each union, at its place in the family's
// order (PacketUnion<Command>::names, PacketUnion<CommandResponse>::names).
//
// The tables keep the controller's own shapes: a response may be wider or
// narrower than its request ("RegisterNumber", "GroupMask", the 16-bit
// "ErrorID" of FRC_SetOverRide and FRC_ReadError), and some names differ
// between attribute, keyword and key on purpose (`congifuration`,
// `port_num`, the tool-before-frame constructor of FrcSetUFrameUTool).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "rmi/proto/member_structs.hpp"
#include "rmi/proto/packet.hpp"

namespace tarvik::rmi::proto {

// ---------------------------------------------------------------- FRC_Initialize

struct FrcInitializeResponse {
    // Must equal the request's `frc` and the name listed at this alternative's place in the
    // response family's PacketUnion list.
    static constexpr std::string_view frc = "FRC_Initialize";
    // The controller's ErrorID, 32 bits wide as in most replies here. The codec layer treats a
    // reply carrying a controller error ID as a Protocol failure.
    uint32_t error_id = 0;
    // 16 bits here, wider than the request's 8-bit mask. Optional, so a reply may lack it.
    std::optional<uint16_t> group_mask;
};

struct FrcInitialize {
    static constexpr std::string_view frc = "FRC_Initialize";
    using Response = FrcInitializeResponse;
    // 8 bits in the request, narrower than the response's 16. Empty by default, matching its
    // "None" default in the table.
    std::optional<uint8_t> group_mask;
    std::optional<ApplicationType> application;
    std::optional<uint8_t> equipment;
    // A plain flag, not optional like its neighbours; its table default is "False".
    bool rtsa = false;
    std::optional<PalletizingMode> palletizing_mode;
};

// ---------------------------------------------------------------- FRC_Abort

struct FrcAbortResponse {
    static constexpr std::string_view frc = "FRC_Abort";
    // The plain reply shape shared by FRC_Abort, FRC_Pause, FRC_Continue, FRC_Reset and the write
    // replies: only the ErrorID.
    uint32_t error_id = 0;
};

// No members and an empty field table, so FRC_Abort takes no parameters.
struct FrcAbort {
    static constexpr std::string_view frc = "FRC_Abort";
    using Response = FrcAbortResponse;
};

// ---------------------------------------------------------------- FRC_Pause

struct FrcPauseResponse {
    static constexpr std::string_view frc = "FRC_Pause";
    uint32_t error_id = 0;
};

struct FrcPause {
    static constexpr std::string_view frc = "FRC_Pause";
    using Response = FrcPauseResponse;
};

// ---------------------------------------------------------------- FRC_ReadError

// The controller's "ErrorID" here is the error read, kept in `error`; the
// reply itself reports no failure through it.
struct FrcReadErrorResponse {
    static constexpr std::string_view frc = "FRC_ReadError";
    // The error read back from the controller, 16 bits, stored under the "ErrorID" key.
    uint16_t error = 0;
    // Optional in both request and reply, so either may leave the count out.
    std::optional<uint8_t> count;
    // Only the first error text is required by the struct; texts two to five are optional, so a
    // reply may carry fewer.
    std::string error_data;
    std::optional<std::string> error_data2;
    std::optional<std::string> error_data3;
    std::optional<std::string> error_data4;
    std::optional<std::string> error_data5;
};

struct FrcReadError {
    static constexpr std::string_view frc = "FRC_ReadError";
    using Response = FrcReadErrorResponse;
    // Defaults to "None" in the table, so FRC_ReadError can be sent with no argument.
    std::optional<uint8_t> count;
};

// ---------------------------------------------------------------- FRC_Continue

struct FrcContinueResponse {
    static constexpr std::string_view frc = "FRC_Continue";
    uint32_t error_id = 0;
};

struct FrcContinue {
    static constexpr std::string_view frc = "FRC_Continue";
    using Response = FrcContinueResponse;
};

// ---------------------------------------------------------------- FRC_SetUFrameUTool

struct FrcSetUFrameUToolResponse {
    static constexpr std::string_view frc = "FRC_SetUFrameUTool";
    // Optional Group echo; several replies below carry the same optional field.
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};

struct FrcSetUFrameUTool {
    static constexpr std::string_view frc = "FRC_SetUFrameUTool";
    using Response = FrcSetUFrameUToolResponse;
    // Declared frame first, matching the key order of the table; the constructor still takes the
    // tool first.
    uint8_t u_frame_number = 0;
    uint8_t u_tool_number = 0;
    // Optional and last in both key order and parameter order (.at(2)).
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_ReadPositionRegister

struct FrcReadPositionRegisterResponse {
    static constexpr std::string_view frc = "FRC_ReadPositionRegister";
    uint32_t error_id = 0;
    // Signed 16 bits here, while the request's register number is unsigned 16 bits.
    int16_t register_number = 0;
    // Named `config` in this reply, while the write request's member is spelled `congifuration`.
    Configuration config;
    // The same Position type that FRC_WritePositionRegister sends.
    Position position;
    std::optional<uint8_t> group;
};

struct FrcReadPositionRegister {
    static constexpr std::string_view frc = "FRC_ReadPositionRegister";
    using Response = FrcReadPositionRegisterResponse;
    // Unsigned here; the reply's RegisterNumber is signed.
    uint16_t register_number = 0;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_WritePositionRegister

struct FrcWritePositionRegisterResponse {
    static constexpr std::string_view frc = "FRC_WritePositionRegister";
    uint32_t error_id = 0;
};

struct FrcWritePositionRegister {
    static constexpr std::string_view frc = "FRC_WritePositionRegister";
    using Response = FrcWritePositionRegisterResponse;
    uint16_t register_number = 0;
    // Travels under the key "Configuration" whatever the member's spelling, as its table entry
    // maps it.
    Configuration congifuration;
    Position position;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_SetOverRide

struct FrcSetOverRideResponse {
    static constexpr std::string_view frc = "FRC_SetOverRide";
    // 16 bits, narrower than the 32-bit ErrorID of most other command replies.
    uint16_t error_id = 0;
};

struct FrcSetOverRide {
    static constexpr std::string_view frc = "FRC_SetOverRide";
    using Response = FrcSetOverRideResponse;
    // The override as one byte; its table entry gives no default text.
    uint8_t value = 0;
};

// ---------------------------------------------------------------- FRC_GetStatus

struct FrcGetStatusResponse {
    static constexpr std::string_view frc = "FRC_GetStatus";
    uint32_t error_id = 0;
    // Each status field is a signed byte, read from the key its table entry names.
    int8_t servo_ready = 0;
    int8_t tp_mode = 0;
    int8_t rmi_motion_status = 0;
    int8_t program_status = 0;
    int8_t single_step_mode = 0;
    int8_t number_utool = 0;
    int8_t number_uframe = 0;
};

struct FrcGetStatus {
    // No parameters: its field table is empty.
    static constexpr std::string_view frc = "FRC_GetStatus";
    using Response = FrcGetStatusResponse;
};

// ---------------------------------------------------------------- FRC_GetUFrameUTool

struct FrcGetUFrameUToolResponse {
    static constexpr std::string_view frc = "FRC_GetUFrameUTool";
    // Declared before error_id to follow the reply's key order in its table.
    uint8_t u_frame_number = 0;
    uint8_t u_tool_number = 0;
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};

struct FrcGetUFrameUTool {
    static constexpr std::string_view frc = "FRC_GetUFrameUTool";
    using Response = FrcGetUFrameUToolResponse;
    // Optional group, defaulting to "None" in the table, as in the other group-taking requests.
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_WriteUToolData

struct FrcWriteUToolDataResponse {
    static constexpr std::string_view frc = "FRC_WriteUToolData";
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};

struct FrcWriteUToolData {
    static constexpr std::string_view frc = "FRC_WriteUToolData";
    using Response = FrcWriteUToolDataResponse;
    // Signed byte, while the read reply's utool_number is an unsigned byte.
    int8_t tool_number = 0;
    // The same FrameData type the read replies return, so a frame read can be written back.
    FrameData frame;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_ReadUFrameData

struct FrcReadUFrameDataResponse {
    static constexpr std::string_view frc = "FRC_ReadUFrameData";
    uint32_t error_id = 0;
    // Signed byte, like the request's frame_number.
    int8_t u_frame_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};

struct FrcReadUFrameData {
    static constexpr std::string_view frc = "FRC_ReadUFrameData";
    using Response = FrcReadUFrameDataResponse;
    // Signed byte, sent under "FrameNumber".
    int8_t frame_number = 0;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_WriteUFrameData

struct FrcWriteUFrameDataResponse {
    static constexpr std::string_view frc = "FRC_WriteUFrameData";
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};

struct FrcWriteUFrameData {
    static constexpr std::string_view frc = "FRC_WriteUFrameData";
    using Response = FrcWriteUFrameDataResponse;
    // Signed byte under "FrameNumber", like the read request.
    int8_t frame_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_ReadUToolData

struct FrcReadUToolDataResponse {
    static constexpr std::string_view frc = "FRC_ReadUToolData";
    uint32_t error_id = 0;
    // Unsigned byte, while the request holds the number as a signed byte.
    uint8_t utool_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};

// `frame_number` holds the tool to read; it travels under "ToolNumber", the
// key a controller reads (and FRC_WriteUToolData writes).
struct FrcReadUToolData {
    static constexpr std::string_view frc = "FRC_ReadUToolData";
    using Response = FrcReadUToolDataResponse;
    int8_t frame_number = 0;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_Reset

struct FrcResetResponse {
    static constexpr std::string_view frc = "FRC_Reset";
    // Only the ErrorID; send_full_reset returns this reply's handle.
    uint32_t error_id = 0;
};

struct FrcReset {
    static constexpr std::string_view frc = "FRC_Reset";
    using Response = FrcResetResponse;
};

// ---------------------------------------------------------------- FRC_ReadDIN

struct FrcReadDINResponse {
    static constexpr std::string_view frc = "FRC_ReadDIN";
    uint32_t error_id = 0;
    // Echoes the port asked for, 16 bits like the request.
    uint16_t port_number = 0;
    // One byte here, while FRC_WriteDOUT takes an OnOff.
    uint8_t port_value = 0;
};

struct FrcReadDIN {
    static constexpr std::string_view frc = "FRC_ReadDIN";
    using Response = FrcReadDINResponse;
    uint16_t port_number = 0;
};

// ---------------------------------------------------------------- FRC_WriteDOUT

struct FrcWriteDOUTResponse {
    static constexpr std::string_view frc = "FRC_WriteDOUT";
    uint32_t error_id = 0;
};

struct FrcWriteDOUT {
    static constexpr std::string_view frc = "FRC_WriteDOUT";
    using Response = FrcWriteDOUTResponse;
    uint16_t port_number = 0;
    // An OnOff with ON as the struct's default; its table entry gives no default text.
    OnOff port_value = OnOff::ON;
};

// ---------------------------------------------------------------- FRC_ReadCartesianPosition

struct FrcReadCartesianPositionResponse {
    static constexpr std::string_view frc = "FRC_ReadCartesianPosition";
    uint32_t error_id = 0;
    // Unsigned 32-bit time tag; it appears as well in the joint-angle and TCP-speed replies.
    uint32_t time_tag = 0;
    Configuration config;
    // Named `pos` here and `position` in the position-register structs, both under the key
    // "Position".
    Position pos;
    std::optional<uint8_t> group;
};

struct FrcReadCartesianPosition {
    static constexpr std::string_view frc = "FRC_ReadCartesianPosition";
    using Response = FrcReadCartesianPositionResponse;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_ReadJointAngles

// The angles as the controller reports them: FANUC degrees.
struct FrcReadJointAnglesResponse {
    static constexpr std::string_view frc = "FRC_ReadJointAngles";
    uint32_t error_id = 0;
    uint32_t time_tag = 0;
    // Stored under the singular key "JointAngle".
    JointAngles joint_angles;
    std::optional<uint8_t> group;
};

struct FrcReadJointAngles {
    static constexpr std::string_view frc = "FRC_ReadJointAngles";
    using Response = FrcReadJointAnglesResponse;
    std::optional<uint8_t> group;
};

// ---------------------------------------------------------------- FRC_ReadTCPSpeed

struct FrcReadTCPSpeedResponse {
    static constexpr std::string_view frc = "FRC_ReadTCPSpeed";
    uint32_t error_id = 0;
    uint32_t time_tag = 0;
    // The only float member among these replies.
    float speed = 0;
};

struct FrcReadTCPSpeed {
    // No parameters: its field table is empty.
    static constexpr std::string_view frc = "FRC_ReadTCPSpeed";
    using Response = FrcReadTCPSpeedResponse;
};

}  // namespace tarvik::rmi::proto

namespace tarvik::core {

// ---------------------------------------------------------------- field tables

template <>
struct Fields<rmi::proto::FrcInitializeResponse> {
    using T = rmi::proto::FrcInitializeResponse;
    static constexpr std::string_view name = "FrcInitializeResponse";
    // Response tables carry no .arg markers: only request fields become constructor parameters.
    // The entries follow the reply's key order.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("GroupMask", &T::group_mask, "group_mask"),
    };
};

template <>
struct Fields<rmi::proto::FrcInitialize> {
    using T = rmi::proto::FrcInitialize;
    static constexpr std::string_view name = "FrcInitialize";
    // Every entry has a default text, so FrcInitialize can be built with no arguments.
    static constexpr auto list = std::tuple{
        field("GroupMask", &T::group_mask, "group_mask").arg("None"),
        field("Application", &T::application, "application").arg("None"),
        field("Equipment", &T::equipment, "equipment").arg("None"),
        field("RTSA", &T::rtsa, "rtsa").arg("False").on_flag().setter_arg("on"),
        field("PLTZMODE", &T::palletizing_mode, "palletizing_mode").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcAbortResponse> {
    using T = rmi::proto::FrcAbortResponse;
    static constexpr std::string_view name = "FrcAbortResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcAbort> {
    static constexpr std::string_view name = "FrcAbort";
    // An empty tuple and no `T` alias, since FrcAbort has no members to point at.
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcPauseResponse> {
    using T = rmi::proto::FrcPauseResponse;
    static constexpr std::string_view name = "FrcPauseResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcPause> {
    static constexpr std::string_view name = "FrcPause";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcReadErrorResponse> {
    using T = rmi::proto::FrcReadErrorResponse;
    static constexpr std::string_view name = "FrcReadErrorResponse";
    // The only reply table that maps "ErrorID" to the attribute `error` and not `error_id`.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error, "error"),
        field("Count", &T::count, "count"),
        field("ErrorData", &T::error_data, "error_data"),
        field("ErrorData2", &T::error_data2, "error_data2"),
        field("ErrorData3", &T::error_data3, "error_data3"),
        field("ErrorData4", &T::error_data4, "error_data4"),
        field("ErrorData5", &T::error_data5, "error_data5"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadError> {
    using T = rmi::proto::FrcReadError;
    static constexpr std::string_view name = "FrcReadError";
    // The only parameter, with default "None".
    static constexpr auto list = std::tuple{field("Count", &T::count, "count").arg("None")};
};

template <>
struct Fields<rmi::proto::FrcContinueResponse> {
    using T = rmi::proto::FrcContinueResponse;
    static constexpr std::string_view name = "FrcContinueResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcContinue> {
    static constexpr std::string_view name = "FrcContinue";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcSetUFrameUToolResponse> {
    using T = rmi::proto::FrcSetUFrameUToolResponse;
    static constexpr std::string_view name = "FrcSetUFrameUToolResponse";
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("Group", &T::group, "group"),
    };
};

// The frame is written first, the tool is the first parameter.
template <>
struct Fields<rmi::proto::FrcSetUFrameUTool> {
    using T = rmi::proto::FrcSetUFrameUTool;
    static constexpr std::string_view name = "FrcSetUFrameUTool";
    // Parameter order by .at is (tool, frame, group); list order keeps "UFrameNumber" ahead of
    // "UToolNumber" on the wire.
    static constexpr auto list = std::tuple{
        field("UFrameNumber", &T::u_frame_number, "u_frame_number").arg().at(1),
        field("UToolNumber", &T::u_tool_number, "u_tool_number").arg().at(0),
        field("Group", &T::group, "group").arg("None").at(2),
    };
};

template <>
struct Fields<rmi::proto::FrcReadPositionRegisterResponse> {
    using T = rmi::proto::FrcReadPositionRegisterResponse;
    static constexpr std::string_view name = "FrcReadPositionRegisterResponse";
    // RegisterNumber is read into a signed 16-bit member here.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("RegisterNumber", &T::register_number, "register_number"),
        field("Configuration", &T::config, "config"),
        field("Position", &T::position, "position"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadPositionRegister> {
    using T = rmi::proto::FrcReadPositionRegister;
    static constexpr std::string_view name = "FrcReadPositionRegister";
    // RegisterNumber has no default, while Group defaults to "None" and comes second.
    static constexpr auto list = std::tuple{
        field("RegisterNumber", &T::register_number, "register_number").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcWritePositionRegisterResponse> {
    using T = rmi::proto::FrcWritePositionRegisterResponse;
    static constexpr std::string_view name = "FrcWritePositionRegisterResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

// The attribute keeps its historical spelling; the keyword is spelled right.
template <>
struct Fields<rmi::proto::FrcWritePositionRegister> {
    using T = rmi::proto::FrcWritePositionRegister;
    static constexpr std::string_view name = "FrcWritePositionRegister";
    static constexpr auto list = std::tuple{
        field("RegisterNumber", &T::register_number, "register_number").arg(),
        field("Configuration", &T::congifuration, "congifuration").arg().kw("configuration"),
        field("Position", &T::position, "position").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcSetOverRideResponse> {
    using T = rmi::proto::FrcSetOverRideResponse;
    static constexpr std::string_view name = "FrcSetOverRideResponse";
    // Reads the 16-bit ErrorID of this reply.
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcSetOverRide> {
    using T = rmi::proto::FrcSetOverRide;
    static constexpr std::string_view name = "FrcSetOverRide";
    // The single parameter, with no default text.
    static constexpr auto list = std::tuple{field("Value", &T::value, "value").arg()};
};

template <>
struct Fields<rmi::proto::FrcGetStatusResponse> {
    using T = rmi::proto::FrcGetStatusResponse;
    static constexpr std::string_view name = "FrcGetStatusResponse";
    // Seven status keys after ErrorID, each into a signed byte.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("ServoReady", &T::servo_ready, "servo_ready"),
        field("TPMode", &T::tp_mode, "tp_mode"),
        field("RMIMotionStatus", &T::rmi_motion_status, "rmi_motion_status"),
        field("ProgramStatus", &T::program_status, "program_status"),
        field("SingleStepMode", &T::single_step_mode, "single_step_mode"),
        field("NumberUTool", &T::number_utool, "number_utool"),
        field("NumberUFrame", &T::number_uframe, "number_uframe"),
    };
};

template <>
struct Fields<rmi::proto::FrcGetStatus> {
    static constexpr std::string_view name = "FrcGetStatus";
    static constexpr auto list = std::tuple{};
};

// The two numbers come before "ErrorID" in this reply.
template <>
struct Fields<rmi::proto::FrcGetUFrameUToolResponse> {
    using T = rmi::proto::FrcGetUFrameUToolResponse;
    static constexpr std::string_view name = "FrcGetUFrameUToolResponse";
    static constexpr auto list = std::tuple{
        field("UFrameNumber", &T::u_frame_number, "u_frame_number"),
        field("UToolNumber", &T::u_tool_number, "u_tool_number"),
        field("ErrorID", &T::error_id, "error_id"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcGetUFrameUTool> {
    using T = rmi::proto::FrcGetUFrameUTool;
    static constexpr std::string_view name = "FrcGetUFrameUTool";
    // Group only, defaulting to "None".
    static constexpr auto list = std::tuple{field("Group", &T::group, "group").arg("None")};
};

template <>
struct Fields<rmi::proto::FrcWriteUToolDataResponse> {
    using T = rmi::proto::FrcWriteUToolDataResponse;
    static constexpr std::string_view name = "FrcWriteUToolDataResponse";
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcWriteUToolData> {
    using T = rmi::proto::FrcWriteUToolData;
    static constexpr std::string_view name = "FrcWriteUToolData";
    // ToolNumber and Frame have no default; Group defaults to "None".
    static constexpr auto list = std::tuple{
        field("ToolNumber", &T::tool_number, "tool_number").arg(),
        field("Frame", &T::frame, "frame").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadUFrameDataResponse> {
    using T = rmi::proto::FrcReadUFrameDataResponse;
    static constexpr std::string_view name = "FrcReadUFrameDataResponse";
    // UFrameNumber follows ErrorID here, unlike FRC_GetUFrameUTool's reply.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("UFrameNumber", &T::u_frame_number, "u_frame_number"),
        field("Frame", &T::frame, "frame"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadUFrameData> {
    using T = rmi::proto::FrcReadUFrameData;
    static constexpr std::string_view name = "FrcReadUFrameData";
    // The key is "FrameNumber", and the attribute matches it.
    static constexpr auto list = std::tuple{
        field("FrameNumber", &T::frame_number, "frame_number").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcWriteUFrameDataResponse> {
    using T = rmi::proto::FrcWriteUFrameDataResponse;
    static constexpr std::string_view name = "FrcWriteUFrameDataResponse";
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcWriteUFrameData> {
    using T = rmi::proto::FrcWriteUFrameData;
    static constexpr std::string_view name = "FrcWriteUFrameData";
    // Same parameters as FRC_WriteUToolData, with "FrameNumber" in place of "ToolNumber".
    static constexpr auto list = std::tuple{
        field("FrameNumber", &T::frame_number, "frame_number").arg(),
        field("Frame", &T::frame, "frame").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadUToolDataResponse> {
    using T = rmi::proto::FrcReadUToolDataResponse;
    static constexpr std::string_view name = "FrcReadUToolDataResponse";
    // The key "UToolNumber" fills `utool_number`.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("UToolNumber", &T::utool_number, "utool_number"),
        field("Frame", &T::frame, "frame"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadUToolData> {
    using T = rmi::proto::FrcReadUToolData;
    static constexpr std::string_view name = "FrcReadUToolData";
    // Key "ToolNumber", attribute `frame_number`, so the request reads back the way
    // FRC_WriteUToolData writes.
    static constexpr auto list = std::tuple{
        field("ToolNumber", &T::frame_number, "frame_number").arg(),
        field("Group", &T::group, "group").arg("None"),
    };
};

template <>
struct Fields<rmi::proto::FrcResetResponse> {
    using T = rmi::proto::FrcResetResponse;
    static constexpr std::string_view name = "FrcResetResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcReset> {
    static constexpr std::string_view name = "FrcReset";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcReadDINResponse> {
    using T = rmi::proto::FrcReadDINResponse;
    static constexpr std::string_view name = "FrcReadDINResponse";
    // PortValue is read into one byte.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("PortNumber", &T::port_number, "port_number"),
        field("PortValue", &T::port_value, "port_value"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadDIN> {
    using T = rmi::proto::FrcReadDIN;
    static constexpr std::string_view name = "FrcReadDIN";
    // PortNumber is the only parameter, with no default.
    static constexpr auto list = std::tuple{field("PortNumber", &T::port_number, "port_number").arg()};
};

template <>
struct Fields<rmi::proto::FrcWriteDOUTResponse> {
    using T = rmi::proto::FrcWriteDOUTResponse;
    static constexpr std::string_view name = "FrcWriteDOUTResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcWriteDOUT> {
    using T = rmi::proto::FrcWriteDOUT;
    static constexpr std::string_view name = "FrcWriteDOUT";
    // The keywords port_num and port_val differ from the attributes port_number and port_value,
    // while the keys stay "PortNumber" and "PortValue".
    static constexpr auto list = std::tuple{
        field("PortNumber", &T::port_number, "port_number").arg().kw("port_num"),
        field("PortValue", &T::port_value, "port_value").arg().kw("port_val"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadCartesianPositionResponse> {
    using T = rmi::proto::FrcReadCartesianPositionResponse;
    static constexpr std::string_view name = "FrcReadCartesianPositionResponse";
    // "Position" fills `pos`, and "Configuration" fills `config`.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("TimeTag", &T::time_tag, "time_tag"),
        field("Configuration", &T::config, "config"),
        field("Position", &T::pos, "pos"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadCartesianPosition> {
    using T = rmi::proto::FrcReadCartesianPosition;
    static constexpr std::string_view name = "FrcReadCartesianPosition";
    static constexpr auto list = std::tuple{field("Group", &T::group, "group").arg("None")};
};

template <>
struct Fields<rmi::proto::FrcReadJointAnglesResponse> {
    using T = rmi::proto::FrcReadJointAnglesResponse;
    static constexpr std::string_view name = "FrcReadJointAnglesResponse";
    // The singular key "JointAngle" fills the plural attribute `joint_angles`.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("TimeTag", &T::time_tag, "time_tag"),
        field("JointAngle", &T::joint_angles, "joint_angles"),
        field("Group", &T::group, "group"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadJointAngles> {
    using T = rmi::proto::FrcReadJointAngles;
    static constexpr std::string_view name = "FrcReadJointAngles";
    static constexpr auto list = std::tuple{field("Group", &T::group, "group").arg("None")};
};

template <>
struct Fields<rmi::proto::FrcReadTCPSpeedResponse> {
    using T = rmi::proto::FrcReadTCPSpeedResponse;
    static constexpr std::string_view name = "FrcReadTCPSpeedResponse";
    // Speed is read into a float.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("TimeTag", &T::time_tag, "time_tag"),
        field("Speed", &T::speed, "speed"),
    };
};

template <>
struct Fields<rmi::proto::FrcReadTCPSpeed> {
    static constexpr std::string_view name = "FrcReadTCPSpeed";
    // No parameters, so the list is empty.
    static constexpr auto list = std::tuple{};
};

}  // namespace tarvik::core

namespace tarvik::rmi::proto {

// The commands, in the order of PacketUnion<Command>::names.
using Command = std::variant<FrcInitialize, FrcAbort, FrcPause, FrcReadError, FrcContinue, FrcSetUFrameUTool,
                             FrcReadPositionRegister, FrcWritePositionRegister, FrcSetOverRide, FrcGetStatus,
                             FrcGetUFrameUTool, FrcWriteUToolData, FrcReadUFrameData, FrcWriteUFrameData,
                             FrcReadUToolData, FrcReset, FrcReadDIN, FrcWriteDOUT, FrcReadCartesianPosition,
                             FrcReadJointAngles, FrcReadTCPSpeed>;

// Their responses, in the order of PacketUnion<CommandResponse>::names (not
// the commands' order).
using CommandResponse =
    std::variant<FrcInitializeResponse, FrcAbortResponse, FrcPauseResponse, FrcContinueResponse, FrcReadErrorResponse,
                 FrcSetUFrameUToolResponse, FrcGetUFrameUToolResponse, FrcGetStatusResponse, FrcReadUFrameDataResponse,
                 FrcWriteUFrameDataResponse, FrcReadUToolDataResponse, FrcWriteUToolDataResponse, FrcReadDINResponse,
                 FrcReadCartesianPositionResponse, FrcWriteDOUTResponse, FrcReadJointAnglesResponse,
                 FrcSetOverRideResponse, FrcReadPositionRegisterResponse, FrcWritePositionRegisterResponse,
                 FrcResetResponse, FrcReadTCPSpeedResponse>;

template <>
struct PacketUnion<Command> {
    static constexpr std::string_view tag = "Command";
    // 21 names, one per Command alternative: the name at index i must be the `frc` of alternative
    // i, for example index 3 is "FRC_ReadError".
    static constexpr std::array<std::string_view, 21> names = {
        "FRC_Initialize",     "FRC_Abort",           "FRC_Pause",
        "FRC_ReadError",      "FRC_Continue",        "FRC_SetUFrameUTool",
        "FRC_ReadPositionRegister", "FRC_WritePositionRegister", "FRC_SetOverRide",
        "FRC_GetStatus",      "FRC_GetUFrameUTool",  "FRC_WriteUToolData",
        "FRC_ReadUFrameData", "FRC_WriteUFrameData", "FRC_ReadUToolData",
        "FRC_Reset",          "FRC_ReadDIN",         "FRC_WriteDOUT",
        "FRC_ReadCartesianPosition", "FRC_ReadJointAngles", "FRC_ReadTCPSpeed",
    };
};

template <>
struct PacketUnion<CommandResponse> {
    // The same tag as the request family; only the order of the names differs.
    static constexpr std::string_view tag = "Command";
    // A reply's index is not its request's: "FRC_ReadError" sits at 3 in the Command list and at 4
    // here, behind "FRC_Continue".
    static constexpr std::array<std::string_view, 21> names = {
        "FRC_Initialize",     "FRC_Abort",           "FRC_Pause",
        "FRC_Continue",       "FRC_ReadError",       "FRC_SetUFrameUTool",
        "FRC_GetUFrameUTool", "FRC_GetStatus",       "FRC_ReadUFrameData",
        "FRC_WriteUFrameData", "FRC_ReadUToolData",  "FRC_WriteUToolData",
        "FRC_ReadDIN",        "FRC_ReadCartesianPosition", "FRC_WriteDOUT",
        "FRC_ReadJointAngles", "FRC_SetOverRide",    "FRC_ReadPositionRegister",
        "FRC_WritePositionRegister", "FRC_Reset",    "FRC_ReadTCPSpeed",
    };
};

// Checks both variants against the order of their name lists at compile time, so reordering a
// variant without its list, or the reverse, stops the build.
static_assert(in_family_order<Command>() && in_family_order<CommandResponse>());
// Adding a command means one line in each variant and one name in each list; if any count drifts
// from 21 this fails.
static_assert(union_size<Command>() == PacketUnion<Command>::names.size());
static_assert(union_size<CommandResponse>() == PacketUnion<CommandResponse>::names.size());

// The family's writers and reader, compiled once here.
void write_command(json::Writer& w, const Command& packet);
// Writes a response packet; unlike the reader, it returns nothing.
void write_command_response(json::Writer& w, const CommandResponse& packet);
// Fills `out` through read_packet and passes on its bool result unchanged.
bool read_command_response(const json::Value& doc, CommandResponse& out);

}  // namespace tarvik::rmi::proto
