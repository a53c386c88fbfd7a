/*
 * Builds the controller variable names that a SETASG registration carries. Each function joins a
 * prefix, a bracketed index and the optional "@start.length" range suffix. Position forms may add
 * a "G<n>:" group inside the brackets. Alarm and program forms put their selector's letters from
 * the tables before the number.
 */
#include "hmi/proto/asg_names.hpp"

namespace tarvik::hmi::asg {

namespace {
// Group 2 gives "G2:", so position register 5 becomes "PR[G2:5]". With no group the prefix is
// empty and the name is "PR[5]".
std::string group_prefix(std::optional<std::uint8_t> group) {
    return group ? "G" + std::to_string(*group) + ":" : std::string();
}
}  // namespace

std::string range_suffix(const std::optional<Range>& range) {
    // With no range the suffix is empty. Range (1, 6) gives "@1.6".
    if (!range) return {};
    return "@" + std::to_string(range->first) + "." + std::to_string(range->second);
}

std::string register_name(const char* letters, std::uint16_t index, const std::optional<Range>& range) {
    return std::string(letters) + "[" + std::to_string(index) + "]" + range_suffix(range);
}

std::string position_register_name(std::uint16_t index, std::optional<std::uint8_t> group,
                                   const std::optional<Range>& range) {
    return "PR[" + group_prefix(group) + std::to_string(index) + "]" + range_suffix(range);
}

std::string current_position_name(std::int8_t frame, std::optional<std::uint8_t> group,
                                  const std::optional<Range>& range) {
    return "POS[" + group_prefix(group) + std::to_string(frame) + "]" + range_suffix(range);
}

std::string alarm_name(AlarmSource source, std::uint16_t line, const std::optional<Range>& range) {
    return std::string("ALM[") + kAlarmSources[static_cast<int>(source)].code + std::to_string(line) + "]" +
           range_suffix(range);
}

std::string program_name(ProgramStatusKind kind, std::uint16_t task, const std::optional<Range>& range) {
    return std::string("PRG[") + kProgramStatusKinds[static_cast<int>(kind)].code + std::to_string(task) + "]" +
           range_suffix(range);
}

std::string signal_name(const char* code, std::uint16_t index, bool simulation) {
    // The simulation flag puts "S" before the index, inside the brackets.
    return std::string(code) + "[" + (simulation ? "S" : "") + std::to_string(index) + "]";
}

std::string sysvar_name(const std::string& name, const std::optional<Range>& range) {
    return name + range_suffix(range);
}

}  // namespace tarvik::hmi::asg
