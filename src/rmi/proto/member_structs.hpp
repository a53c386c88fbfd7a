/*
 * Declares the enums and small records that packets embed, with an EnumInfo for each enum and a
 * Fields table for each record. EnumInfo pairs each enumerator with its name and the text written
 * for it; Fields gives each record's keys, member pointers, attribute names and constructor
 * defaults. JointAngles converts between formats through core/joints.hpp's convert_joints.
 */
#pragma once
// The values RMI packets carry inside them: seven small enums and six
// records, each described once (keys, Python names, constructor).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "core/record.hpp"
#include "core/joints.hpp"

namespace tarvik::rmi::proto {

// ---------------------------------------------------------------- enums

enum class OnOff : uint8_t { ON = 0, OFF = 1 };
// Unless its EnumInfo is marked numeric, an enum is written by its text, so these numbers stay in
// memory; PortType is the one marked numeric.
enum class LcbType : uint8_t { TB = 0, DB = 1, TA = 2 };
// Starts at 1, so a zero-initialised PortType is no listed member; LocalConditionBlock defaults it
// to DOUT explicitly.
enum class PortType : uint8_t { DOUT = 1, ROUT = 2 };
enum class TermType : uint8_t { FINE = 0, CNT = 1, CR = 2 };
enum class SpeedType : uint8_t { MMSec = 0, InchMin = 1, TimeSec = 2, MilliSeconds = 3 };
enum class ApplicationType : uint8_t { Handling = 0, Arc = 1, Spot = 2, Dispense = 3 };
enum class PalletizingMode : uint8_t { ZERODN = 0, ZEROUP = 1, PSPIDN = 2, PSPIUP = 3, MSPIDN = 4, MSPIUP = 5 };

// ---------------------------------------------------------------- records

// A Cartesian pose.
struct Position {
    // Nine floats; Fields gives every constructor parameter a default of 0.0.
    float x = 0, y = 0, z = 0;
    float w = 0, p = 0, r = 0;
    float ext1 = 0, ext2 = 0, ext3 = 0;
};

// Arm configuration and frame selection.
struct Configuration {
    // Frame numbers are unsigned 8-bit; the four configuration values and three turn values are
    // signed, so negative values fit.
    uint8_t u_tool_number = 0;
    uint8_t u_frame_number = 0;
    int8_t front = 0, up = 0, left = 0, flip = 0;
    int8_t turn4 = 0, turn5 = 0, turn6 = 0;
};

// A user or tool frame.
struct FrameData {
    // The same six pose keys as Position, without the extended axes.
    float x = 0, y = 0, z = 0;
    float w = 0, p = 0, r = 0;
};

// Nine joint values; built in Python from any joint format, held in the
// controller's own (FANUC degrees).
struct JointAngles {
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;

    // Same j1 to j9 order as from_array, so from_array(as_array()) returns an equal record.
    std::array<float, 9> as_array() const { return {j1, j2, j3, j4, j5, j6, j7, j8, j9}; }
    static JointAngles from_array(const std::array<float, 9>& a) {
        return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
    }
    // The values converted from `source` to `target` by the joint rule.
    JointAngles converted(JointFormat target, JointFormat source, const JointTemplate& axes) const;
};

// A motion's local condition; written as five keys of the motion itself.
struct LocalConditionBlock {
    LcbType lcb_type = LcbType::TB;
    uint16_t lcb_value = 0;
    PortType port_type = PortType::DOUT;
    uint16_t port_number = 0;
    OnOff port_value = OnOff::ON;
};

// Position-register numbers of a motion's offsets; each key written only when set.
struct OffsetRegisterNumbers {
    std::optional<uint16_t> offset;
    std::optional<uint16_t> vision_offset;
    std::optional<uint16_t> tool_offset;
};

}  // namespace tarvik::rmi::proto

namespace tarvik::core {

template <>
struct EnumInfo<rmi::proto::OnOff> {
    using V = rmi::proto::OnOff;
    // The second string is the enumerator's name, the third the text written for it.
    static constexpr EnumMember<V> members[] = {
        {V::ON, "ON", "ON"},
        {V::OFF, "OFF", "OFF"},
    };
};

template <>
struct EnumInfo<rmi::proto::LcbType> {
    using V = rmi::proto::LcbType;
    static constexpr EnumMember<V> members[] = {
        {V::TB, "TB", "TB"},
        {V::DB, "DB", "DB"},
        {V::TA, "TA", "TA"},
    };
};

template <>
struct EnumInfo<rmi::proto::PortType> {
    using V = rmi::proto::PortType;
    // The third strings are the numbers as text, matching the enumerator values 1 and 2.
    static constexpr EnumMember<V> members[] = {
        {V::DOUT, "DOUT", "1"},
        {V::ROUT, "ROUT", "2"},
    };
    // Written as the value: 1 or 2.
    static constexpr bool numeric = true;
};

template <>
struct EnumInfo<rmi::proto::TermType> {
    using V = rmi::proto::TermType;
    static constexpr EnumMember<V> members[] = {
        {V::FINE, "FINE", "FINE"},
        {V::CNT, "CNT", "CNT"},
        {V::CR, "CR", "CR"},
    };
};

template <>
struct EnumInfo<rmi::proto::SpeedType> {
    using V = rmi::proto::SpeedType;
    // Here the written text differs from the name for three members: MMSec is written mmSec,
    // TimeSec Time, MilliSeconds mSec.
    static constexpr EnumMember<V> members[] = {
        {V::MMSec, "MMSec", "mmSec"},
        {V::InchMin, "InchMin", "InchMin"},
        {V::TimeSec, "TimeSec", "Time"},
        {V::MilliSeconds, "MilliSeconds", "mSec"},
    };
};

template <>
struct EnumInfo<rmi::proto::ApplicationType> {
    using V = rmi::proto::ApplicationType;
    static constexpr EnumMember<V> members[] = {
        {V::Handling, "Handling", "Handling"},
        {V::Arc, "Arc", "Arc"},
        {V::Spot, "Spot", "Spot"},
        {V::Dispense, "Dispense", "Dispense"},
    };
};

template <>
struct EnumInfo<rmi::proto::PalletizingMode> {
    using V = rmi::proto::PalletizingMode;
    static constexpr EnumMember<V> members[] = {
        {V::ZERODN, "ZERODN", "ZERODN"},
        {V::ZEROUP, "ZEROUP", "ZEROUP"},
        {V::PSPIDN, "PSPIDN", "PSPIDN"},
        {V::PSPIUP, "PSPIUP", "PSPIUP"},
        {V::MSPIDN, "MSPIDN", "MSPIDN"},
        {V::MSPIUP, "MSPIUP", "MSPIUP"},
    };
};


template <>
struct Fields<rmi::proto::Position> {
    using T = rmi::proto::Position;
    static constexpr std::string_view name = "Position";
    // Each arg("0.0") gives a constructor parameter a default, so a Position built with no
    // arguments is all zeros.
    static constexpr auto list = std::tuple{
        field("X", &T::x, "x").arg("0.0"),          field("Y", &T::y, "y").arg("0.0"),
        field("Z", &T::z, "z").arg("0.0"),          field("W", &T::w, "w").arg("0.0"),
        field("P", &T::p, "p").arg("0.0"),          field("R", &T::r, "r").arg("0.0"),
        field("Ext1", &T::ext1, "ext1").arg("0.0"), field("Ext2", &T::ext2, "ext2").arg("0.0"),
        field("Ext3", &T::ext3, "ext3").arg("0.0"),
    };
};

template <>
struct Fields<rmi::proto::Configuration> {
    using T = rmi::proto::Configuration;
    static constexpr std::string_view name = "Configuration";
    // Constructor defaults of 0 for all nine, matching the member initialisers.
    static constexpr auto list = std::tuple{
        field("UToolNumber", &T::u_tool_number, "u_tool_number").arg("0"),
        field("UFrameNumber", &T::u_frame_number, "u_frame_number").arg("0"),
        field("Front", &T::front, "front").arg("0"),
        field("Up", &T::up, "up").arg("0"),
        field("Left", &T::left, "left").arg("0"),
        field("Flip", &T::flip, "flip").arg("0"),
        field("Turn4", &T::turn4, "turn4").arg("0"),
        field("Turn5", &T::turn5, "turn5").arg("0"),
        field("Turn6", &T::turn6, "turn6").arg("0"),
    };
};

// Upper-case keys, as a controller writes and reads them (and as Position
// has them); the lower-case keys of texts written by earlier versions are
// still read.
template <>
struct Fields<rmi::proto::FrameData> {
    using T = rmi::proto::FrameData;
    static constexpr std::string_view name = "FrameData";
    // alias adds the lower-case key as a second key read into the same member, so "x" and "X" both
    // fill x.
    static constexpr auto list = std::tuple{
        field("X", &T::x, "x").alias("x").arg("0.0"), field("Y", &T::y, "y").alias("y").arg("0.0"),
        field("Z", &T::z, "z").alias("z").arg("0.0"), field("W", &T::w, "w").alias("w").arg("0.0"),
        field("P", &T::p, "p").alias("p").arg("0.0"), field("R", &T::r, "r").alias("r").arg("0.0"),
    };
};

// The constructor (format, template, j1 ... j9) is the binding's own: it
// converts from the given format.
template <>
struct Fields<rmi::proto::JointAngles> {
    using T = rmi::proto::JointAngles;
    static constexpr std::string_view name = "JointAngles";
    static constexpr auto list = std::tuple{
        field("J1", &T::j1, "j1"), field("J2", &T::j2, "j2"), field("J3", &T::j3, "j3"),
        field("J4", &T::j4, "j4"), field("J5", &T::j5, "j5"), field("J6", &T::j6, "j6"),
        field("J7", &T::j7, "j7"), field("J8", &T::j8, "j8"), field("J9", &T::j9, "j9"),
    };
};

template <>
struct Fields<rmi::proto::LocalConditionBlock> {
    using T = rmi::proto::LocalConditionBlock;
    static constexpr std::string_view name = "LocalConditionBlock";
    // Keys keep their mixed case (portNumber, portValue); flattened into motions, none of them
    // clashes with a motion table's keys.
    static constexpr auto list = std::tuple{
        field("LCBType", &T::lcb_type, "lcb_type").arg(),
        field("LCBValue", &T::lcb_value, "lcb_value").arg(),
        field("PortType", &T::port_type, "port_type").arg(),
        field("portNumber", &T::port_number, "port_number").arg(),
        field("portValue", &T::port_value, "port_value").arg(),
    };
};

template <>
struct Fields<rmi::proto::OffsetRegisterNumbers> {
    using T = rmi::proto::OffsetRegisterNumbers;
    static constexpr std::string_view name = "OffsetRegisterNumbers";
    // No arg(), so none of the three is a constructor parameter; motions hold this record hidden
    // and flattened.
    static constexpr auto list = std::tuple{
        field("OffsetPRNumber", &T::offset, "offset"),
        field("VisionPRNumber", &T::vision_offset, "vision_offset"),
        field("ToolOffsetPRNumber", &T::tool_offset, "tool_offset"),
    };
};

}  // namespace tarvik::core
