/*
 * Describes the sixteen FRC instructions and their acknowledgements as records with core::Fields
 * tables, then gathers each side into a std::variant registered as a PacketUnion under the
 * "Instruction" tag. Writing and reading go through packet.hpp's write_packet and read_packet,
 * which emit or look for the tag, then the fields in table order. Both variants and
 * kInstructionNames must list the packets in one order, since a variant index is the wire index;
 * the static_asserts near the end stop the build when they drift. The family's three functions are
 * only declared here and compiled in instructions.cpp.
 */
#pragma once
// The FRC instructions and their acknowledgements. Every instruction starts
// with its hidden `sequence_id` (0 until the send path numbers it, written
// as null then); every acknowledgement is ErrorID and SequenceID.
//
// The ten motions share one key order: the target (Cartesian, circular or
// joint), speed and termination, then one of four tails. Their tables are
// put together from the pieces in `instruction_fields`, so that order is
// written once. Fields without a Python attribute (the offset register
// numbers, the WristJoint and MROT on/off forms of the motions that have no
// flag for them) are written whenever a record holds them; nothing in
// Python sets them.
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

// ---------------------------------------------------------------- acknowledgements

// Every acknowledgement has the same two fields; `Tag` gives each its own type.
template <class Tag>
struct InstructionAck {
    // Taken from the tag so an acknowledgement carries its request's FRC name, which is what
    // name_index looks up in the shared name table and what in_family_order checks.
    static constexpr std::string_view frc = Tag::frc;
    // Read back through error_id_of and union_error_id for whichever acknowledgement the variant
    // holds.
    uint32_t error_id = 0;
    // A plain field with its own attribute name, without the hidden and null-when-zero markings an
    // instruction's sequence number has.
    uint32_t sequence_id = 0;
};

// Each use defines a tag type holding the FRC name and, by literal concatenation, a record name
// such as "FrcWaitDINResponse", then names the acknowledgement type after it. The distinct tags
// make the sixteen acknowledgements distinct types; with one shared type every alternative of
// InstructionResponse would carry the same frc, and in_family_order would reject the variant.
#define TARVIK_INSTRUCTION_ACK(Name, Frc)                          \
    struct Name##Tag {                                             \
        static constexpr std::string_view frc = Frc;               \
        static constexpr std::string_view name = #Name "Response"; \
    };                                                             \
    using Name##Response = InstructionAck<Name##Tag>;

// Listed in the order of kInstructionNames, the order InstructionResponse must also follow.
TARVIK_INSTRUCTION_ACK(FrcWaitDIN, "FRC_WaitDIN")
TARVIK_INSTRUCTION_ACK(FrcSetUFrame, "FRC_SetUFrame")
TARVIK_INSTRUCTION_ACK(FrcSetUTool, "FRC_SetUTool")
TARVIK_INSTRUCTION_ACK(FrcWaitTime, "FRC_WaitTime")
TARVIK_INSTRUCTION_ACK(FrcSetPayLoad, "FRC_SetPayLoad")
TARVIK_INSTRUCTION_ACK(FrcCall, "FRC_Call")
TARVIK_INSTRUCTION_ACK(FrcLinearMotion, "FRC_LinearMotion")
TARVIK_INSTRUCTION_ACK(FrcLinearRelative, "FRC_LinearRelative")
TARVIK_INSTRUCTION_ACK(FrcLinearRelativeJRep, "FRC_LinearRelativeJRep")
TARVIK_INSTRUCTION_ACK(FrcJointMotion, "FRC_JointMotion")
TARVIK_INSTRUCTION_ACK(FrcJointRelative, "FRC_JointRelative")
TARVIK_INSTRUCTION_ACK(FrcCircularMotion, "FRC_CircularMotion")
TARVIK_INSTRUCTION_ACK(FrcCircularRelative, "FRC_CircularRelative")
TARVIK_INSTRUCTION_ACK(FrcJointMotionJRep, "FRC_JointMotionJRep")
TARVIK_INSTRUCTION_ACK(FrcJointRelativeJRep, "FRC_JointRelativeJRep")
TARVIK_INSTRUCTION_ACK(FrcLinearMotionJRep, "FRC_LinearMotionJRep")

#undef TARVIK_INSTRUCTION_ACK

// ---------------------------------------------------------------- simple instructions

struct FrcWaitDIN {
    // Must match an entry of kInstructionNames, or in_family_order fails the build; Response ties
    // the request to its acknowledgement for the Request concept.
    static constexpr std::string_view frc = "FRC_WaitDIN";
    using Response = FrcWaitDINResponse;
    uint32_t sequence_id = 0;
    uint32_t port_number = 0;
    // ON is enumerator 0, so this default and a zero-initialised OnOff agree.
    OnOff port_value = OnOff::ON;
};

struct FrcSetUFrame {
    static constexpr std::string_view frc = "FRC_SetUFrame";
    using Response = FrcSetUFrameResponse;
    uint32_t sequence_id = 0;
    // Eight bits wide, so a frame number above 255 cannot be held.
    uint8_t frame_number = 0;
};

struct FrcSetUTool {
    static constexpr std::string_view frc = "FRC_SetUTool";
    using Response = FrcSetUToolResponse;
    uint32_t sequence_id = 0;
    uint8_t tool_number = 0;
};

struct FrcWaitTime {
    static constexpr std::string_view frc = "FRC_WaitTime";
    using Response = FrcWaitTimeResponse;
    uint32_t sequence_id = 0;
    float time = 0;
};

struct FrcSetPayLoad {
    static constexpr std::string_view frc = "FRC_SetPayLoad";
    using Response = FrcSetPayLoadResponse;
    uint32_t sequence_id = 0;
    uint8_t schedule_number = 0;
};

struct FrcCall {
    static constexpr std::string_view frc = "FRC_Call";
    using Response = FrcCallResponse;
    uint32_t sequence_id = 0;
    std::string program_name;
};

// ---------------------------------------------------------------- motions

// What every motion carries besides its target and its speed (16 bits wide
// in one of them). Records derive from these parts; their tables give the
// key order.
struct MotionCommon {
    // Speed itself is declared in each motion, since its width differs: uint16_t in
    // FrcLinearRelativeJRep, uint32_t in the rest.
    SpeedType speed_type = SpeedType::MMSec;
    TermType term_type = TermType::FINE;
    // Kept in 1 to 100 only by FrcLinearRelativeJRep's constructed hook; every other motion stores
    // any 8-bit value.
    uint8_t term_value = 0;
    // Not a constructor parameter (no arg() in speed_and_term); written under the ACC key.
    std::optional<uint8_t> accel_override;
    // Flattened into the motion object, so its five keys stand beside the motion's own; none of
    // them matches a key of any motion table, so they cannot collide.
    std::optional<LocalConditionBlock> lcb;
    // Hidden and flattened: its three register keys go into the motion object, with no attribute
    // to set them.
    OffsetRegisterNumbers offset_registers;
    // Written as the NoBlend flag; its setter's argument is named on.
    bool no_blend = false;
};

// Linear motions to an absolute target: the tail with Coord and the on/off
// forms of WristJoint and MROT.
struct LinearAbsoluteTail {
    // Optional on/off values, unlike the plain flags of LinearRelativeTail; Coord exists only on
    // the two motions that use this tail.
    std::optional<OnOff> coord;
    std::optional<int32_t> alim;
    std::optional<uint16_t> alim_reg;
    std::optional<OnOff> wrist_joint;
    std::optional<OnOff> mrot;
};

// Relative linear motions: flags for WristJoint and MROT.
struct LinearRelativeTail {
    std::optional<int32_t> alim;
    std::optional<uint16_t> alim_reg;
    // Plain bools written as flags, in place of LinearAbsoluteTail's optional on/off values.
    bool wrist_joint = false;
    bool mrot = false;
};

// Its table is built by TARVIK_MOTION_FIELDS from cartesian_target and linear_absolute_tail, so
// the key order comes from there, not from the order of bases and members here; member pointers to
// the bases' fields work on the derived record.
struct FrcLinearMotion : MotionCommon, LinearAbsoluteTail {
    static constexpr std::string_view frc = "FRC_LinearMotion";
    using Response = FrcLinearMotionResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    uint32_t speed = 0;
};

// Same target as FrcLinearMotion; linear_relative_tail drops Coord and makes WristJoint and MROT
// settable flags.
struct FrcLinearRelative : MotionCommon, LinearRelativeTail {
    static constexpr std::string_view frc = "FRC_LinearRelative";
    using Response = FrcLinearRelativeResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    uint32_t speed = 0;
};

// The one motion whose speed is 16 bits wide and whose constructor keeps the
// termination value in 1 to 100.
struct FrcLinearRelativeJRep : MotionCommon, LinearRelativeTail {
    static constexpr std::string_view frc = "FRC_LinearRelativeJRep";
    using Response = FrcLinearRelativeJRepResponse;
    uint32_t sequence_id = 0;
    JointAngles joint_angles;
    // 16 bits, so a speed above 65535 cannot be held.
    uint16_t speed = 0;
};

// Its MROT is the hidden on/off form from joint_tail, and it has no WristJoint.
struct FrcJointMotion : MotionCommon {
    static constexpr std::string_view frc = "FRC_JointMotion";
    using Response = FrcJointMotionResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    uint32_t speed = 0;
    std::optional<OnOff> mrot;
};

struct FrcJointRelative : MotionCommon {
    static constexpr std::string_view frc = "FRC_JointRelative";
    using Response = FrcJointRelativeResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    uint32_t speed = 0;
    std::optional<OnOff> mrot;
};

// circular_target writes the end point before the via point, and the constructor takes them in
// that order.
struct FrcCircularMotion : MotionCommon {
    static constexpr std::string_view frc = "FRC_CircularMotion";
    using Response = FrcCircularMotionResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    Configuration via_configuration;
    Position via_position;
    uint32_t speed = 0;
    bool wrist_joint = false;
    bool mrot = false;
};

struct FrcCircularRelative : MotionCommon {
    static constexpr std::string_view frc = "FRC_CircularRelative";
    using Response = FrcCircularRelativeResponse;
    uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    Configuration via_configuration;
    Position via_position;
    uint32_t speed = 0;
    bool wrist_joint = false;
    bool mrot = false;
};

// Target is the single JointAngle key holding nine joint values instead of a configuration and a
// position.
struct FrcJointMotionJRep : MotionCommon {
    static constexpr std::string_view frc = "FRC_JointMotionJRep";
    using Response = FrcJointMotionJRepResponse;
    uint32_t sequence_id = 0;
    JointAngles joint_angles;
    uint32_t speed = 0;
    std::optional<OnOff> mrot;
};

struct FrcJointRelativeJRep : MotionCommon {
    static constexpr std::string_view frc = "FRC_JointRelativeJRep";
    using Response = FrcJointRelativeJRepResponse;
    uint32_t sequence_id = 0;
    JointAngles joint_angles;
    uint32_t speed = 0;
    std::optional<OnOff> mrot;
};

// Joint target with the absolute linear tail, which makes it the only JRep motion with Coord.
struct FrcLinearMotionJRep : MotionCommon, LinearAbsoluteTail {
    static constexpr std::string_view frc = "FRC_LinearMotionJRep";
    using Response = FrcLinearMotionJRepResponse;
    uint32_t sequence_id = 0;
    JointAngles joint_angles;
    uint32_t speed = 0;
};

}  // namespace tarvik::rmi::proto

// ---------------------------------------------------------------- field tables

namespace tarvik::rmi::proto::instruction_fields {

using core::field;

// Put first in every instruction's table by TARVIK_INSTRUCTION_FIELDS and by the hand-written
// FrcLinearRelativeJRep table, so SequenceID is the first key after the tag.
template <class T>
constexpr auto sequence() {
    return std::tuple{field("SequenceID", &T::sequence_id).hidden().null_when_zero()};
}

template <class T>
constexpr auto cartesian_target() {
    // Both arg(), so they open the constructor, ahead of speed_and_term's four parameters.
    return std::tuple{field("Configuration", &T::configuration, "configuration").arg(),
                      field("Position", &T::position, "position").arg()};
}

template <class T>
constexpr auto circular_target() {
    // Gives Configuration, Position, ViaConfiguration, ViaPosition, in that order.
    return std::tuple_cat(cartesian_target<T>(),
                          std::tuple{field("ViaConfiguration", &T::via_configuration, "via_configuration").arg(),
                                     field("ViaPosition", &T::via_position, "via_position").arg()});
}

template <class T>
constexpr auto joint_target() {
    // The key is JointAngle, though the member holds all nine values.
    return std::tuple{field("JointAngle", &T::joint_angles, "joint_angles").arg()};
}

// Speed and termination (the constructor's last four parameters), then the
// optional acceleration, local condition block and offset registers.
template <class T>
constexpr auto speed_and_term() {
    // An empty key with flatten puts a record's own keys in the motion object instead of under a
    // nested key. For FrcLinearMotion the order is SequenceID, Configuration, Position, SpeedType,
    // Speed, TermType, TermValue, ACC, the block's keys, the three offset-register keys, then the
    // tail.
    return std::tuple{field("SpeedType", &T::speed_type, "speed_type").arg(),
                      field("Speed", &T::speed, "speed").arg(),
                      field("TermType", &T::term_type, "term_type").arg(),
                      field("TermValue", &T::term_value, "term_value").arg(),
                      field("ACC", &T::accel_override, "accel_override"),
                      field("", &T::lcb, "lcb").flatten(),
                      field("", &T::offset_registers).hidden().flatten()};
}

template <class T>
constexpr auto no_blend() {
    // Every tail has it: after ALIMREG where the tail has ALIM, otherwise first.
    return std::tuple{field("NoBlend", &T::no_blend, "no_blend").on_flag().setter_arg("on")};
}

template <class T>
constexpr auto alim() {
    // Both optional and independent here; a record may hold either, both or neither.
    return std::tuple{field("ALIM", &T::alim, "alim"), field("ALIMREG", &T::alim_reg, "alim_reg")};
}

// WristJoint and MROT as flags ("ON" when set) ...
template <class T>
constexpr auto wrist_and_mrot_flags() {
    return std::tuple{field("WristJoint", &T::wrist_joint, "wrist_joint").on_flag().setter_arg("on"),
                      field("MROT", &T::mrot, "mrot").on_flag().setter_arg("on")};
}

// ... or as on/off values without an attribute.
template <class T>
constexpr auto hidden_mrot() {
    // Hidden: no attribute, the key is written from the record's optional on/off value.
    return std::tuple{field("MROT", &T::mrot).hidden()};
}

template <class T>
constexpr auto linear_absolute_tail() {
    // Key order Coord, ALIM, ALIMREG, NoBlend, WristJoint, MROT, the last two as hidden on/off
    // values.
    return std::tuple_cat(std::tuple{field("Coord", &T::coord, "coord")}, alim<T>(), no_blend<T>(),
                          std::tuple{field("WristJoint", &T::wrist_joint).hidden()}, hidden_mrot<T>());
}

template <class T>
constexpr auto linear_relative_tail() {
    // ALIM, ALIMREG, NoBlend, WristJoint, MROT, the last two as flags.
    return std::tuple_cat(alim<T>(), no_blend<T>(), wrist_and_mrot_flags<T>());
}

template <class T>
constexpr auto joint_tail() {
    // NoBlend, then the hidden MROT; used by the four joint motions.
    return std::tuple_cat(no_blend<T>(), hidden_mrot<T>());
}

template <class T>
constexpr auto circular_tail() {
    // NoBlend, WristJoint, MROT, the last two as flags; used by both circular motions.
    return std::tuple_cat(no_blend<T>(), wrist_and_mrot_flags<T>());
}

}  // namespace tarvik::rmi::proto::instruction_fields

namespace tarvik::core {

template <class Tag>
struct Fields<rmi::proto::InstructionAck<Tag>> {
    using T = rmi::proto::InstructionAck<Tag>;
    // Record name from the tag, for example FrcCallResponse.
    static constexpr std::string_view name = Tag::name;
    // Neither field has arg(), so neither is a constructor parameter; both keep their attribute
    // names.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id"),
        field("SequenceID", &T::sequence_id, "sequence_id"),
    };
};

// A table of the sequence number and the fields given after it (a
// parenthesised list of `field(...)`s over T).
#define TARVIK_INSTRUCTION_FIELDS(Name, ...)                                                                  \
    template <>                                                                                             \
    struct Fields<rmi::proto::Name> {                                                                       \
        using T = rmi::proto::Name;                                                                         \
        static constexpr std::string_view name = #Name;                                                     \
        static constexpr auto list = std::tuple_cat(rmi::proto::instruction_fields::sequence<T>(), __VA_ARGS__); \
    };

// Expands to a full specialisation named after the C++ type; FrcWaitDIN's keys become SequenceID,
// PortNumber, PortValue, and its constructor takes port_number then port_value.
TARVIK_INSTRUCTION_FIELDS(FrcWaitDIN, std::tuple{field("PortNumber", &T::port_number, "port_number").arg(),
                                                 field("PortValue", &T::port_value, "port_value").arg()})
TARVIK_INSTRUCTION_FIELDS(FrcSetUFrame, std::tuple{field("FrameNumber", &T::frame_number, "frame_number").arg()})
TARVIK_INSTRUCTION_FIELDS(FrcSetUTool, std::tuple{field("ToolNumber", &T::tool_number, "tool_number").arg()})
TARVIK_INSTRUCTION_FIELDS(FrcWaitTime, std::tuple{field("Time", &T::time, "time").arg()})
TARVIK_INSTRUCTION_FIELDS(FrcSetPayLoad,
                          std::tuple{field("ScheduleNumber", &T::schedule_number, "schedule_number").arg()})
TARVIK_INSTRUCTION_FIELDS(FrcCall, std::tuple{field("ProgramName", &T::program_name, "program_name").arg()})

// A motion: its target, speed and termination, its tail.
#define TARVIK_MOTION_FIELDS(Name, Target, Tail)                                                      \
    TARVIK_INSTRUCTION_FIELDS(Name, rmi::proto::instruction_fields::Target<T>(),                      \
                              rmi::proto::instruction_fields::speed_and_term<T>(),                    \
                              rmi::proto::instruction_fields::Tail<T>())

TARVIK_MOTION_FIELDS(FrcLinearMotion, cartesian_target, linear_absolute_tail)
TARVIK_MOTION_FIELDS(FrcLinearRelative, cartesian_target, linear_relative_tail)
TARVIK_MOTION_FIELDS(FrcJointMotion, cartesian_target, joint_tail)
TARVIK_MOTION_FIELDS(FrcJointRelative, cartesian_target, joint_tail)
TARVIK_MOTION_FIELDS(FrcCircularMotion, circular_target, circular_tail)
TARVIK_MOTION_FIELDS(FrcCircularRelative, circular_target, circular_tail)
TARVIK_MOTION_FIELDS(FrcJointMotionJRep, joint_target, joint_tail)
TARVIK_MOTION_FIELDS(FrcJointRelativeJRep, joint_target, joint_tail)
TARVIK_MOTION_FIELDS(FrcLinearMotionJRep, joint_target, linear_absolute_tail)

#undef TARVIK_MOTION_FIELDS
#undef TARVIK_INSTRUCTION_FIELDS

// The constructor keeps the termination value in 1 to 100 (0 means 1);
// assigning the attribute later stores any 8-bit value.
template <>
struct Fields<rmi::proto::FrcLinearRelativeJRep> {
    using T = rmi::proto::FrcLinearRelativeJRep;
    // Written by hand, with the same composition TARVIK_MOTION_FIELDS(FrcLinearRelativeJRep,
    // joint_target, linear_relative_tail) would give, because this table also needs the
    // constructed hook.
    static constexpr std::string_view name = "FrcLinearRelativeJRep";
    static constexpr auto list = std::tuple_cat(
        rmi::proto::instruction_fields::sequence<T>(), rmi::proto::instruction_fields::joint_target<T>(),
        rmi::proto::instruction_fields::speed_and_term<T>(), rmi::proto::instruction_fields::linear_relative_tail<T>());
    // Clamps after construction: a term_value of 150 becomes 100, 40 stays 40.
    static void constructed(T& value) {
        if (value.term_value < 1) value.term_value = 1;
        if (value.term_value > 100) value.term_value = 100;
    }
};

}  // namespace tarvik::core

namespace tarvik::rmi::proto {

// Every instruction, in the order of PacketUnion<Instruction>::names.
using Instruction =
    std::variant<FrcWaitDIN, FrcSetUFrame, FrcSetUTool, FrcWaitTime, FrcSetPayLoad, FrcCall, FrcLinearMotion,
                 FrcLinearRelative, FrcLinearRelativeJRep, FrcJointMotion, FrcJointRelative, FrcCircularMotion,
                 FrcCircularRelative, FrcJointMotionJRep, FrcJointRelativeJRep, FrcLinearMotionJRep>;

// Their acknowledgements, in the same order.
using InstructionResponse =
    std::variant<FrcWaitDINResponse, FrcSetUFrameResponse, FrcSetUToolResponse, FrcWaitTimeResponse,
                 FrcSetPayLoadResponse, FrcCallResponse, FrcLinearMotionResponse, FrcLinearRelativeResponse,
                 FrcLinearRelativeJRepResponse, FrcJointMotionResponse, FrcJointRelativeResponse,
                 FrcCircularMotionResponse, FrcCircularRelativeResponse, FrcJointMotionJRepResponse,
                 FrcJointRelativeJRepResponse, FrcLinearMotionJRepResponse>;

// Index i is the wire index of the i-th variant alternative; tag_index also accepts that index in
// place of the name, so a tag of 6 selects FRC_LinearMotion.
inline constexpr std::array<std::string_view, 16> kInstructionNames = {
    "FRC_WaitDIN",          "FRC_SetUFrame",       "FRC_SetUTool",         "FRC_WaitTime",
    "FRC_SetPayLoad",       "FRC_Call",            "FRC_LinearMotion",     "FRC_LinearRelative",
    "FRC_LinearRelativeJRep", "FRC_JointMotion",   "FRC_JointRelative",    "FRC_CircularMotion",
    "FRC_CircularRelative", "FRC_JointMotionJRep", "FRC_JointRelativeJRep", "FRC_LinearMotionJRep",
};

template <>
struct PacketUnion<Instruction> {
    // Both families use one tag key and one name table, so an acknowledgement is named by its
    // request's FRC packet.
    static constexpr std::string_view tag = "Instruction";
    static constexpr auto names = kInstructionNames;
};

template <>
struct PacketUnion<InstructionResponse> {
    static constexpr std::string_view tag = "Instruction";
    static constexpr auto names = kInstructionNames;
};

// Sixteen names for sixteen alternatives on each side, so adding an instruction needs a name, a
// request and an acknowledgement.
static_assert(union_size<Instruction>() == kInstructionNames.size() &&
              union_size<InstructionResponse>() == kInstructionNames.size());
// Fails when an alternative's frc is missing from kInstructionNames or the alternatives do not
// stand in strictly increasing table order.
static_assert(in_family_order<Instruction>() && in_family_order<InstructionResponse>());

// The family's writers and reader, compiled once here.
void write_instruction(json::Writer& w, const Instruction& packet);
void write_instruction_response(json::Writer& w, const InstructionResponse& packet);
// False when doc is neither an object with exactly one Instruction key nor a non-empty array with
// the tag first, when the tag names no instruction, or when the fields do not read; out changes
// only on success.
bool read_instruction_response(const json::Value& doc, InstructionResponse& out);

}  // namespace tarvik::rmi::proto
