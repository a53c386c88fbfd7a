// What an ASG registration refers to, and the controller variable names that
// the SETASG command carries.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "hmi/proto/ports.hpp"

namespace tarvik::hmi::asg {

enum class AlarmSource : std::uint8_t { Active = 0, History, PasswordLog, Motion, Application, System };
// The I/O signals an ASG variable can name are port kinds: the twelve bit
// ports (BoolIoSignal) and the four word ports (IntIoSignal), numbered by
// their place in kBoolIoSignals and kIntIoSignals.
enum class IntIoSignal : std::uint8_t {};
enum class BoolIoSignal : std::uint8_t {};
enum class ProgramStatusKind : std::uint8_t { Default = 0, MacroCaller, KarelCaller, MacroOrKarel };

// One member of a selector enum: its Python name and the letters it puts into
// the variable name. The tables are indexed by the member's value.
using proto::NamedCode;

inline constexpr NamedCode kAlarmSources[] = {
    {"Active", ""}, {"History", "E"}, {"PasswordLog", "P"}, {"Motion", "M"}, {"Application", "A"}, {"System", "S"},
};
inline constexpr std::span<const NamedCode, 4> kIntIoSignals =
    std::span<const NamedCode, proto::kPortKindCount>(proto::kPortNames).subspan<12, 4>();
inline constexpr std::span<const NamedCode, 12> kBoolIoSignals =
    std::span<const NamedCode, proto::kPortKindCount>(proto::kPortNames).first<12>();
inline constexpr NamedCode kProgramStatusKinds[] = {
    {"Default", ""}, {"MacroCaller", "M"}, {"KarelCaller", "K"}, {"MacroOrKarel", "MK"},
};

// (start, length) of the `range` keyword.
using Range = std::pair<std::uint16_t, std::uint16_t>;

std::string range_suffix(const std::optional<Range>& range);
// "R[5]", "SR[3]@1.6": a register form with its letters, index and range.
std::string register_name(const char* letters, std::uint16_t index, const std::optional<Range>& range);
std::string position_register_name(std::uint16_t index, std::optional<std::uint8_t> group,
                                   const std::optional<Range>& range);
std::string current_position_name(std::int8_t frame, std::optional<std::uint8_t> group,
                                  const std::optional<Range>& range);
std::string alarm_name(AlarmSource source, std::uint16_t line, const std::optional<Range>& range);
std::string program_name(ProgramStatusKind kind, std::uint16_t task, const std::optional<Range>& range);
std::string signal_name(const char* code, std::uint16_t index, bool simulation);
std::string sysvar_name(const std::string& name, const std::optional<Range>& range);

}  // namespace tarvik::hmi::asg
