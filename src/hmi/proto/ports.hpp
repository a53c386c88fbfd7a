#pragma once
// Data port descriptors: for each of the eighteen port kinds the element,
// the memory segment, the base address and the numbering, and the pure
// planning of read and write requests from (port, index, count/values).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hmi/proto/wire.hpp"

namespace tarvik::hmi::proto {

enum class PortKind : std::uint8_t {
    DigitalInput = 0,
    DigitalOutput,
    RobotInput,
    RobotOutput,
    UopInput,
    UopOutput,
    SopInput,
    SopOutput,
    WeldInput,
    WeldOutput,
    WireStickInput,
    WireStickOutput,
    GroupInput,
    GroupOutput,
    AnalogInput,
    AnalogOutput,
    Register,
    Command,
};
inline constexpr std::size_t kPortKindCount = 18;

// A name with its letters in controller variable names.
struct NamedCode {
    const char* name;
    const char* code;
};

// Each port kind's name (its DataPort constant and _DataPortVariants
// member) and, for the sixteen I/O ports, the letters an ASG signal
// variable names it by ("DI[5]"). Indexed by PortKind.
inline constexpr NamedCode kPortNames[kPortKindCount] = {
    {"DigitalInput", "DI"},     {"DigitalOutput", "DO"},     {"RobotInput", "RI"},  {"RobotOutput", "RO"},
    {"UopInput", "UI"},         {"UopOutput", "UO"},         {"SopInput", "SI"},    {"SopOutput", "SO"},
    {"WeldInput", "WI"},        {"WeldOutput", "WO"},        {"WireStickInput", "WSI"},
    {"WireStickOutput", "WSO"}, {"GroupInput", "GI"},        {"GroupOutput", "GO"}, {"AnalogInput", "AI"},
    {"AnalogOutput", "AO"},     {"Register", ""},            {"Command", ""},
};

enum class Element : std::uint8_t { Bit, Word, Text };

struct PortDescriptor {
    PortKind kind;
    const char* name;
    Element element;
    SegmentSelector segment;
    std::uint16_t base;
    bool one_based;   // index 0 refused, first = index - 1
    bool readable;    // flags of the module's DataPort constant
    bool writable;
    bool input;       // the write dispatch refuses inputs
};

const PortDescriptor& port(PortKind k);
std::span<const PortDescriptor, kPortKindCount> all_ports();

// Why a request could not be planned. OutOfRange is a value that does not fit
// its 16-bit field; it is refused before a sequence number is taken.
enum class PlanError : std::uint8_t { None, ZeroIndex, OutOfRange, ZeroCount };

struct ReadPlan {
    PlanError error = PlanError::None;
    SegmentSelector segment = SegmentSelector::Unknown;
    std::uint16_t offset = 0;       // request offset
    std::uint16_t count_field = 0;  // bits (whole bytes) or words
    std::uint16_t first = 0;        // zero-based first element (converter argument)
    std::uint16_t count = 0;        // elements wanted (converter argument)
};

// Read of count elements of a readable, non-command port from index.
ReadPlan plan_read(PortKind k, std::uint64_t index, std::uint64_t count);

// Read of count registers from register index (numbered from 1); a count of
// 0 is not refused here.
ReadPlan plan_register_array(std::uint64_t index, std::uint64_t count);

struct WritePlan {
    PlanError error = PlanError::None;
    Message message;  // sequence number not yet stamped
};

// Writes of the port's elements from index (numbering per descriptor).
WritePlan plan_write_bits(PortKind k, std::uint64_t index, std::span<const bool> values);
WritePlan plan_write_words(PortKind k, std::uint64_t index, std::span<const std::int16_t> values);
WritePlan plan_write_text(PortKind k, std::uint64_t index, std::span<const std::string> parts);

// Packs bits from bit position `first_bit` (only its value mod 8 counts) into
// ceil((first_bit % 8 + n) / 8) bytes, bit 0 the least significant.
std::vector<std::uint8_t> pack_bits(std::uint32_t first_bit, std::span<const bool> values);

}  // namespace tarvik::hmi::proto
