#pragma once
// The FRC commands and their responses. Adding a command is: its response
// struct and request struct with their field tables (below, in the pattern of
// FrcGetStatus), and one line in each union, at its place in the family's
// order (PacketUnion<Command>::names, PacketUnion<CommandResponse>::names).
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "rmi/proto/member_structs.hpp"
#include "rmi/proto/packet.hpp"

namespace tarvik::rmi::proto {

// ---------------------------------------------------------------- FRC_Abort

struct FrcAbortResponse {
    static constexpr std::string_view frc = "FRC_Abort";
    uint32_t error_id = 0;
};

struct FrcAbort {
    static constexpr std::string_view frc = "FRC_Abort";
    using Response = FrcAbortResponse;
};

// ---------------------------------------------------------------- FRC_GetStatus

struct FrcGetStatusResponse {
    static constexpr std::string_view frc = "FRC_GetStatus";
    uint32_t error_id = 0;
    int8_t servo_ready = 0;
    int8_t tp_mode = 0;
    int8_t rmi_motion_status = 0;
    int8_t program_status = 0;
    int8_t single_step_mode = 0;
    int8_t number_utool = 0;
    int8_t number_uframe = 0;
};

struct FrcGetStatus {
    static constexpr std::string_view frc = "FRC_GetStatus";
    using Response = FrcGetStatusResponse;
};

// ---------------------------------------------------------------- FRC_Reset

struct FrcResetResponse {
    static constexpr std::string_view frc = "FRC_Reset";
    uint32_t error_id = 0;
};

struct FrcReset {
    static constexpr std::string_view frc = "FRC_Reset";
    using Response = FrcResetResponse;
};

}  // namespace tarvik::rmi::proto

namespace tarvik::core {

template <>
struct Fields<rmi::proto::FrcAbortResponse> {
    using T = rmi::proto::FrcAbortResponse;
    static constexpr std::string_view name = "FrcAbortResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id")};
};

template <>
struct Fields<rmi::proto::FrcAbort> {
    static constexpr std::string_view name = "FrcAbort";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcGetStatusResponse> {
    using T = rmi::proto::FrcGetStatusResponse;
    static constexpr std::string_view name = "FrcGetStatusResponse";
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

}  // namespace tarvik::core

namespace tarvik::rmi::proto {

// The commands built so far, in the order of PacketUnion<Command>::names.
using Command = std::variant<FrcAbort, FrcGetStatus, FrcReset>;

// Their responses, in the order of PacketUnion<CommandResponse>::names.
using CommandResponse = std::variant<FrcAbortResponse, FrcGetStatusResponse, FrcResetResponse>;

template <>
struct PacketUnion<Command> {
    static constexpr std::string_view tag = "Command";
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
    static constexpr std::string_view tag = "Command";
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

static_assert(in_family_order<Command>() && in_family_order<CommandResponse>());

// The family's writers and reader, compiled once here.
void write_command(json::Writer& w, const Command& packet);
void write_command_response(json::Writer& w, const CommandResponse& packet);
bool read_command_response(const json::Value& doc, CommandResponse& out);

}  // namespace tarvik::rmi::proto
