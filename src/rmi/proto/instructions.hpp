#pragma once
// The FRC instructions and their acknowledgements. Every instruction starts
// with its hidden `sequence_id` (0 until the send path numbers it, written
// as null then); every acknowledgement is ErrorID and SequenceID. Adding an
// instruction follows FrcWaitTime: its response and request structs with
// their field tables, and one line in each union, at its place in
// PacketUnion<Instruction>::names.
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "rmi/proto/member_structs.hpp"
#include "rmi/proto/packet.hpp"

namespace tarvik::rmi::proto {

// ---------------------------------------------------------------- FRC_WaitTime

struct FrcWaitTimeResponse {
    static constexpr std::string_view frc = "FRC_WaitTime";
    uint32_t error_id = 0;
    uint32_t sequence_id = 0;
};

struct FrcWaitTime {
    static constexpr std::string_view frc = "FRC_WaitTime";
    using Response = FrcWaitTimeResponse;
    uint32_t sequence_id = 0;
    float time = 0;
};

}  // namespace tarvik::rmi::proto

namespace tarvik::core {

template <>
struct Fields<rmi::proto::FrcWaitTimeResponse> {
    using T = rmi::proto::FrcWaitTimeResponse;
    static constexpr std::string_view name = "FrcWaitTimeResponse";
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("SequenceID", &T::sequence_id, "sequence_id"),
    };
};

template <>
struct Fields<rmi::proto::FrcWaitTime> {
    using T = rmi::proto::FrcWaitTime;
    static constexpr std::string_view name = "FrcWaitTime";
    static constexpr auto list = std::tuple{
        field("SequenceID", &T::sequence_id).hidden().null_when_zero(),
        field("Time", &T::time, "time").arg(),
    };
};

}  // namespace tarvik::core

namespace tarvik::rmi::proto {

// The instructions built so far, in the order of PacketUnion<Instruction>::names.
using Instruction = std::variant<FrcWaitTime>;

// Their acknowledgements, in the same order.
using InstructionResponse = std::variant<FrcWaitTimeResponse>;

inline constexpr std::array<std::string_view, 16> kInstructionNames = {
    "FRC_WaitDIN",          "FRC_SetUFrame",       "FRC_SetUTool",         "FRC_WaitTime",
    "FRC_SetPayLoad",       "FRC_Call",            "FRC_LinearMotion",     "FRC_LinearRelative",
    "FRC_LinearRelativeJRep", "FRC_JointMotion",   "FRC_JointRelative",    "FRC_CircularMotion",
    "FRC_CircularRelative", "FRC_JointMotionJRep", "FRC_JointRelativeJRep", "FRC_LinearMotionJRep",
};

template <>
struct PacketUnion<Instruction> {
    static constexpr std::string_view tag = "Instruction";
    static constexpr auto names = kInstructionNames;
};

template <>
struct PacketUnion<InstructionResponse> {
    static constexpr std::string_view tag = "Instruction";
    static constexpr auto names = kInstructionNames;
};

static_assert(in_family_order<Instruction>() && in_family_order<InstructionResponse>());

// The family's writers and reader, compiled once here.
void write_instruction(json::Writer& w, const Instruction& packet);
void write_instruction_response(json::Writer& w, const InstructionResponse& packet);
bool read_instruction_response(const json::Value& doc, InstructionResponse& out);

}  // namespace tarvik::rmi::proto
