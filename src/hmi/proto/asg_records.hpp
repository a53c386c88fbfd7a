// The ASG record values (position, alarm, program status), their enums and
// their register images, each image described once as a field table.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "hmi/proto/asg_codec.hpp"

namespace tarvik::hmi::asg {

// ---------------------------------------------------------------- enums
enum class FlipState : std::uint16_t { Unflipped = 0, Flipped = 1 };
enum class LeftRight : std::uint16_t { Right = 0, Left = 1 };
enum class UpDown : std::uint16_t { Down = 0, Up = 1 };
enum class FrontBack : std::uint16_t { Back = 0, Front = 1 };

// The values are not in declaration order, and None sits at 128, apart from the rest. The EnumInfo
// table below must repeat every name and value pair exactly as written here.
enum class AlarmSeverity : std::uint16_t {
    // A default-constructed AlarmData holds Warning (0), not None, because None is not the zero
    // value.
    None = 128,
    Warning = 0,
    PauseLocal = 2,
    PauseGlobal = 34,
    StopLocal = 6,
    StopGlobal = 38,
    ServoAlarm = 54,
    AbortLocal = 11,
    AbortGlobal = 43,
    ServoAlarm2 = 58,
    SystemAlarm = 123,
};

// Decoded from a Code<ProgramState> field at offset 18 of the program status image.
enum class ProgramState : std::uint16_t { Aborted = 0, Paused = 1, Running = 2 };

// Each EnumInfo specialization lists one enum's member names with their numeric values. A member
// added to an enum needs a matching entry in its table.
template <>
struct EnumInfo<FlipState> {
    static constexpr EnumMember members[] = {{"Unflipped", 0}, {"Flipped", 1}};
};
template <>
struct EnumInfo<LeftRight> {
    static constexpr EnumMember members[] = {{"Right", 0}, {"Left", 1}};
};
template <>
struct EnumInfo<UpDown> {
    static constexpr EnumMember members[] = {{"Down", 0}, {"Up", 1}};
};
template <>
struct EnumInfo<FrontBack> {
    static constexpr EnumMember members[] = {{"Back", 0}, {"Front", 1}};
};
template <>
struct EnumInfo<AlarmSeverity> {
    static constexpr EnumMember members[] = {
        {"None", 128},      {"Warning", 0},      {"PauseLocal", 2},   {"PauseGlobal", 34},
        {"StopLocal", 6},   {"StopGlobal", 38},  {"ServoAlarm", 54},  {"AbortLocal", 11},
        {"AbortGlobal", 43}, {"ServoAlarm2", 58}, {"SystemAlarm", 123},
    };
};
template <>
struct EnumInfo<ProgramState> {
    static constexpr EnumMember members[] = {{"Aborted", 0}, {"Paused", 1}, {"Running", 2}};
};

// ---------------------------------------------------------------- position
struct CartesianData {
    // Pose and extended axes occupy the first nine four-byte F32 slots of the image, at offsets 0
    // to 32.
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0;
    float e1 = 0, e2 = 0, e3 = 0;
    // The four configuration flags are two-byte codes at offsets 36 to 42.
    FlipState flip = FlipState::Unflipped;
    LeftRight lr = LeftRight::Right;
    UpDown ud = UpDown::Down;
    FrontBack fb = FrontBack::Back;
    // Turn counts are signed 16-bit values at offsets 44, 46 and 48.
    std::int16_t turn4 = 0, turn5 = 0, turn6 = 0;
    bool is_valid = false;
    bool operator==(const CartesianData&) const = default;
};

struct JointData {
    // All nine joint slots are always present in the image, filling bytes 0 to 35 of the joint
    // part.
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
    bool is_valid = false;
    bool operator==(const JointData&) const = default;
};

struct FrameData {
    std::int16_t uf = 0;
    std::int16_t ut = 0;
    // These words are part of the field table rather than skipped, so the table covers the full
    // 10-byte image and the words appear in the text form.
    std::array<std::uint16_t, 3> reserved{};
    bool operator==(const FrameData&) const = default;
};

// The parts sit at offsets 0, 52 and 90 of a 100-byte image: 52 cartesian bytes, plus 38 joint
// bytes, plus 10 frame bytes.
struct PositionData {
    CartesianData cartesian;
    JointData joint;
    FrameData frame;
    bool operator==(const PositionData&) const = default;
};

// Offsets are relative to the part's own start; PositionData places the parts.
// Byte 50 (relative 50 in the cartesian part) and byte 88 (relative 36 in the
// joint part) are spare: each is_valid is the high byte of a register of its own.
struct CartesianDataImage {
    // Here, name is the label printed by text_of, and image_size is the byte length of this part's
    // image.
    static constexpr std::string_view name = "CartesianData";
    static constexpr std::size_t image_size = 52;
    // Each entry gives a codec type, the attribute name, a byte offset within this part and the
    // member it fills. text_of prints the fields in this tuple order.
    static constexpr auto list = std::tuple{
        field<F32>("x", 0, &CartesianData::x),      field<F32>("y", 4, &CartesianData::y),
        field<F32>("z", 8, &CartesianData::z),      field<F32>("w", 12, &CartesianData::w),
        field<F32>("p", 16, &CartesianData::p),     field<F32>("r", 20, &CartesianData::r),
        field<F32>("e1", 24, &CartesianData::e1),    field<F32>("e2", 28, &CartesianData::e2),
        field<F32>("e3", 32, &CartesianData::e3),    field<Code<FlipState>>("flip", 36, &CartesianData::flip),
        field<Code<LeftRight>>("lr", 38, &CartesianData::lr), field<Code<UpDown>>("ud", 40, &CartesianData::ud),
        field<Code<FrontBack>>("fb", 42, &CartesianData::fb), field<I16>("turn4", 44, &CartesianData::turn4),
        field<I16>("turn5", 46, &CartesianData::turn5), field<I16>("turn6", 48, &CartesianData::turn6),
        field<Flag8>("is_valid", 51, &CartesianData::is_valid),
    };
};
}  // namespace tarvik::hmi::asg
// The generic codec and text_of find a record's layout through core::Fields<R>. That
// specialization must be declared in the core namespace, so the asg namespace is closed and
// reopened around it.
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::CartesianData> : tarvik::hmi::asg::CartesianDataImage {};
namespace tarvik::hmi::asg {

struct JointDataImage {
    static constexpr std::string_view name = "JointData";
    // Nine floats end at byte 36. Byte 36 is spare and is_valid is byte 37, giving 38 bytes.
    static constexpr std::size_t image_size = 38;
    static constexpr auto list = std::tuple{
        field<F32>("j1", 0, &JointData::j1),  field<F32>("j2", 4, &JointData::j2),  field<F32>("j3", 8, &JointData::j3),
        field<F32>("j4", 12, &JointData::j4), field<F32>("j5", 16, &JointData::j5), field<F32>("j6", 20, &JointData::j6),
        field<F32>("j7", 24, &JointData::j7), field<F32>("j8", 28, &JointData::j8), field<F32>("j9", 32, &JointData::j9),
        field<Flag8>("is_valid", 37, &JointData::is_valid),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::JointData> : tarvik::hmi::asg::JointDataImage {};
namespace tarvik::hmi::asg {

struct FrameDataImage {
    static constexpr std::string_view name = "FrameData";
    // The 10 bytes are two I16 fields (2 + 2) and three reserved U16 words (6).
    static constexpr std::size_t image_size = 10;
    static constexpr auto list = std::tuple{
        field<I16>("uf", 0, &FrameData::uf),
        field<I16>("ut", 2, &FrameData::ut),
        field<Array<U16, 3>>("reserved", 4, &FrameData::reserved),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::FrameData> : tarvik::hmi::asg::FrameDataImage {};
namespace tarvik::hmi::asg {

struct PositionDataImage {
    static constexpr std::string_view name = "PositionData";
    // This 100-byte size matches the Position entry of kImageSize.
    static constexpr std::size_t image_size = 100;
    static constexpr auto list = std::tuple{
        field<Sub<CartesianData>>("cartesian", 0, &PositionData::cartesian),
        field<Sub<JointData>>("joint", 52, &PositionData::joint),
        field<Sub<FrameData>>("frame", 90, &PositionData::frame),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::PositionData> : tarvik::hmi::asg::PositionDataImage {};
namespace tarvik::hmi::asg {

// ---------------------------------------------------------------- alarm
struct TimeData {
    // The six components are I16 values at offsets 0 to 10, which makes the 12-byte time image.
    std::int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const TimeData&) const = default;
};

struct AlarmData {
    std::int16_t id = 0;
    std::int16_t number = 0;
    std::int16_t cause_id = 0;
    std::int16_t cause_cnt = 0;
    // On the wire the severity is Code<AlarmSeverity, I16>, a signed 16-bit code, unlike the other
    // enum fields, which use Code<E> alone.
    AlarmSeverity severity = AlarmSeverity::Warning;
    TimeData time;
    // The text slots have fixed widths: msg is 80 bytes at 22, cause_msg is 80 at 102, and
    // severity_msg is 18 at 182, ending exactly at 200.
    std::string msg;
    std::string cause_msg;
    std::string severity_msg;
    bool operator==(const AlarmData&) const = default;
};

struct TimeDataImage {
    static constexpr std::string_view name = "TimeData";
    static constexpr std::size_t image_size = 12;
    static constexpr auto list = std::tuple{
        field<I16>("year", 0, &TimeData::year).read_only(),  field<I16>("month", 2, &TimeData::month).read_only(),   field<I16>("day", 4, &TimeData::day).read_only(),
        field<I16>("hour", 6, &TimeData::hour).read_only(),  field<I16>("minute", 8, &TimeData::minute).read_only(),  field<I16>("second", 10, &TimeData::second).read_only(),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::TimeData> : tarvik::hmi::asg::TimeDataImage {};
namespace tarvik::hmi::asg {

struct AlarmDataImage {
    static constexpr std::string_view name = "AlarmData";
    static constexpr std::size_t image_size = 200;
    // The 200 bytes are four I16 fields plus severity (10 bytes), then time (12), then three texts
    // (80 + 80 + 18).
    static constexpr auto list = std::tuple{
        field<I16>("id", 0, &AlarmData::id).read_only(),
        field<I16>("number", 2, &AlarmData::number).read_only(),
        field<I16>("cause_id", 4, &AlarmData::cause_id).read_only(),
        field<I16>("cause_cnt", 6, &AlarmData::cause_cnt).read_only(),
        field<Code<AlarmSeverity, I16>>("severity", 8, &AlarmData::severity).read_only(),
        field<Sub<TimeData>>("time", 10, &AlarmData::time).read_only(),
        field<Text<80>>("msg", 22, &AlarmData::msg).read_only(),
        field<Text<80>>("cause_msg", 102, &AlarmData::cause_msg).read_only(),
        field<Text<18>>("severity_msg", 182, &AlarmData::severity_msg).read_only(),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::AlarmData> : tarvik::hmi::asg::AlarmDataImage {};
namespace tarvik::hmi::asg {

// ---------------------------------------------------------------- program status
struct ProgramStatus {
    // Names are fixed 16-byte text slots: name at offset 0 and parent_name at offset 20.
    std::string name;
    std::int16_t line_number = 0;
    ProgramState state = ProgramState::Aborted;
    std::string parent_name;
    bool operator==(const ProgramStatus&) const = default;
};

struct ProgramStatusImage {
    static constexpr std::string_view name = "ProgramStatus";
    // The 36 bytes are name (16), line_number (2), state (2) and parent_name (16).
    static constexpr std::size_t image_size = 36;
    static constexpr auto list = std::tuple{
        field<Text<16>>("name", 0, &ProgramStatus::name).read_only(),
        field<I16>("line_number", 16, &ProgramStatus::line_number).read_only(),
        field<Code<ProgramState>>("state", 18, &ProgramStatus::state).read_only(),
        field<Text<16>>("parent_name", 20, &ProgramStatus::parent_name).read_only(),
    };
};
}  // namespace tarvik::hmi::asg
template <>
struct tarvik::core::Fields<tarvik::hmi::asg::ProgramStatus> : tarvik::hmi::asg::ProgramStatusImage {};
namespace tarvik::hmi::asg {

// Each record's field table is checked at compile time by layout_is_sound, so a table edit that
// fails the check stops the build here.
static_assert(layout_is_sound<CartesianData>());
static_assert(layout_is_sound<JointData>());
static_assert(layout_is_sound<FrameData>());
static_assert(layout_is_sound<PositionData>());
static_assert(layout_is_sound<TimeData>());
static_assert(layout_is_sound<AlarmData>());
static_assert(layout_is_sound<ProgramStatus>());

// The record decoders of the ASG kinds.
using PositionWire = Wire<Sub<PositionData>>;
using AlarmWire = Wire<Sub<AlarmData>>;
using ProgramWire = Wire<Sub<ProgramStatus>>;

// ---------------------------------------------------------------- text forms
// The text form of a record (its Python str()), derived from its field table:
// "Name { field: value, ... }" with floats in their shortest form, bools as
// true/false, enums by member name and texts as they are.
inline std::string text_of(float v) { return format_f32(v); }
// Signed and unsigned 16-bit values print in decimal through std::to_string.
inline std::string text_of(std::int16_t v) { return std::to_string(v); }
inline std::string text_of(std::uint16_t v) { return std::to_string(v); }
// Bools print as the words true or false, not as 1 or 0.
inline std::string text_of(bool v) { return v ? "true" : "false"; }
inline std::string text_of(const std::string& v) { return v; }
// Enum fields print the member name that enum_name gives for their value.
template <class E>
    requires std::is_enum_v<E>
std::string text_of(E v) {
    return enum_name(v);
}
// Arrays print as "[a, b, c]", each element through its own overload. For example, reserved {0, 0,
// 0} prints "[0, 0, 0]".
template <class T, std::size_t N>
std::string text_of(const std::array<T, N>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + text_of(v[i]);
    return out + "]";
}
// The requires clause selects this overload only for types with a Fields specialization. A Sub
// field's member is itself such a record, so nested parts recurse through here.
template <class R>
    requires requires { core::Fields<R>::image_size; }
std::string text_of(const R& rec) {
    std::string out = std::string(core::Fields<R>::name) + " {";
    bool first = true;
    // The fold walks the field tuple in order: the first field gets a leading space and the rest
    // get ", ". A default FrameData prints "FrameData { uf: 0, ut: 0, reserved: [0, 0, 0] }".
    std::apply(
        [&](const auto&... f) {
            ((out += (first ? " " : ", ") + std::string(f.attr) + ": " + text_of(rec.*(f.member)), first = false),
             ...);
        },
        core::Fields<R>::list);
    return out + " }";
}

}  // namespace tarvik::hmi::asg
