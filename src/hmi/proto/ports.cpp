/*
 * Describes each controller I/O port kind in one table. It turns an index and count into the
 * segment, offset and count fields of a read, or into a ready write request. Every plan applies
 * the same checks in order: the 16-bit range of index and count, the zero index of one-based
 * ports, then the range of the computed offset. The first failure is reported in the plan's error
 * field. Bit reads are widened to whole bytes, and bit writes pack values from the offset's bit
 * position within its byte.
 */
#include "hmi/proto/ports.hpp"

#include <array>

namespace tarvik::hmi::proto {

namespace {

using S = SegmentSelector;
using E = Element;
using K = PortKind;

// kind, name, element, segment, base, one_based, readable, writable, input
constexpr std::array<PortDescriptor, kPortKindCount> kPorts{{
    {K::DigitalInput, kPortNames[0].name, E::Bit, S::InputBits, 0, false, true, false, true},
    {K::DigitalOutput, kPortNames[1].name, E::Bit, S::OutputBits, 0, true, true, true, false},
    {K::RobotInput, kPortNames[2].name, E::Bit, S::InputBits, 5000, false, true, false, true},
    {K::RobotOutput, kPortNames[3].name, E::Bit, S::OutputBits, 5000, true, true, true, false},
    {K::UopInput, kPortNames[4].name, E::Bit, S::InputBits, 6000, false, true, false, true},
    {K::UopOutput, kPortNames[5].name, E::Bit, S::OutputBits, 6000, true, true, true, false},
    {K::SopInput, kPortNames[6].name, E::Bit, S::InputBits, 7000, true, true, false, true},
    {K::SopOutput, kPortNames[7].name, E::Bit, S::OutputBits, 7000, true, true, true, false},
    {K::WeldInput, kPortNames[8].name, E::Bit, S::InputBits, 8000, false, true, false, true},
    {K::WeldOutput, kPortNames[9].name, E::Bit, S::OutputBits, 8000, true, true, true, false},
    {K::WireStickInput, kPortNames[10].name, E::Bit, S::InputBits, 8400, false, true, false, true},
    {K::WireStickOutput, kPortNames[11].name, E::Bit, S::OutputBits, 8400, true, true, true, false},
    {K::GroupInput, kPortNames[12].name, E::Word, S::InputWords, 0, false, true, false, true},
    {K::GroupOutput, kPortNames[13].name, E::Word, S::OutputWords, 0, true, true, true, false},
    {K::AnalogInput, kPortNames[14].name, E::Word, S::InputWords, 1000, false, true, false, true},
    {K::AnalogOutput, kPortNames[15].name, E::Word, S::OutputWords, 1000, true, true, true, false},
    {K::Register, kPortNames[16].name, E::Word, S::RegisterWords, 0, true, true, true, false},
    {K::Command, kPortNames[17].name, E::Text, S::CommandText, 0, false, false, true, false},
}};

// This is the largest value a 16-bit wire field can hold. Every index, count and offset is
// compared against it before being narrowed.
constexpr std::uint64_t kMax16 = 0xFFFF;

// Index checks shared by reads and writes: the 16-bit range of the index
// first, then the zero index of ports numbered from 1. Returns first.
PlanError first_element(const PortDescriptor& d, std::uint64_t index, std::uint64_t& first) {
    if (index > kMax16) return PlanError::OutOfRange;
    if (d.one_based && index == 0) return PlanError::ZeroIndex;
    // For example, one-based DigitalOutput index 1 gives first 0, and zero-based DigitalInput
    // index 0 also gives first 0.
    first = d.one_based ? index - 1 : index;
    return PlanError::None;
}

}  // namespace

const PortDescriptor& port(PortKind k) { return kPorts[static_cast<std::size_t>(k)]; }

std::span<const PortDescriptor, kPortKindCount> all_ports() { return kPorts; }

// Register arrays bypass the port table. They are always one-based, use RegisterWords, and have an
// offset equal to first. Unlike plan_read, a count of 0 is not rejected here.
ReadPlan plan_register_array(std::uint64_t index, std::uint64_t count) {
    ReadPlan p;
    if (index > kMax16 || count > kMax16) {
        p.error = PlanError::OutOfRange;
        return p;
    }
    if (index == 0) {
        p.error = PlanError::ZeroIndex;
        return p;
    }
    p.segment = SegmentSelector::RegisterWords;
    p.offset = p.first = static_cast<std::uint16_t>(index - 1);
    p.count_field = p.count = static_cast<std::uint16_t>(count);
    return p;
}

ReadPlan plan_read(PortKind k, std::uint64_t index, std::uint64_t count) {
    const PortDescriptor& d = port(k);
    ReadPlan p;
    // The zero count is checked before the range check, so index 70000 with count 0 reports
    // ZeroCount.
    if (count == 0) {
        p.error = PlanError::ZeroCount;
        return p;
    }
    if (index > kMax16 || count > kMax16) {
        p.error = PlanError::OutOfRange;
        return p;
    }
    std::uint64_t first = 0;
    if ((p.error = first_element(d, index, first)) != PlanError::None) return p;
    std::uint64_t offset = 0, count_field = 0;
    if (d.element == Element::Bit) {
        // The bit range is widened to whole bytes. For example, first 10 and count 3 give lo 8 and
        // hi (13 + 7) & ~7 = 16, so 8 bits are read from base + 8. p.first stays 10.
        const std::uint64_t lo = first & ~std::uint64_t{7};
        const std::uint64_t hi = (first + count + 7) & ~std::uint64_t{7};
        offset = d.base + lo;
        count_field = hi - lo;
    } else {
        offset = d.base + first;
        count_field = count;
    }
    // The wire has 16 bits for both: a wrapped offset would address another
    // element of the controller.
    if (offset > kMax16 || count_field > kMax16) {
        p.error = PlanError::OutOfRange;
        return p;
    }
    p.segment = d.segment;
    p.offset = static_cast<std::uint16_t>(offset);
    p.count_field = static_cast<std::uint16_t>(count_field);
    p.first = static_cast<std::uint16_t>(first);
    p.count = static_cast<std::uint16_t>(count);
    return p;
}

std::vector<std::uint8_t> pack_bits(std::uint32_t first_bit, std::span<const bool> values) {
    // Values start at first_bit's position within its byte. For example, first_bit 10 gives b = 2,
    // and three values set bits 2 to 4 of a single byte ((2 + 3 + 7) / 8 = 1).
    const std::size_t b = first_bit % 8;
    std::vector<std::uint8_t> out((b + values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Bits are filled from the least significant bit of each byte.
        if (values[i]) out[(b + i) / 8] |= static_cast<std::uint8_t>(1u << ((b + i) % 8));
    }
    return out;
}

namespace {

// Common head of the three writes: index range, zero index, offset range.
PlanError write_offset(const PortDescriptor& d, std::uint64_t index, std::size_t n, std::uint16_t& offset) {
    std::uint64_t first = 0;
    if (PlanError e = first_element(d, index, first); e != PlanError::None) return e;
    const std::uint64_t off = d.base + first;
    // Here, n is the element count (for text, the joined length) and must fit the 16-bit count
    // field.
    if (off > kMax16 || n > kMax16) return PlanError::OutOfRange;
    offset = static_cast<std::uint16_t>(off);
    return PlanError::None;
}

}  // namespace

WritePlan plan_write_bits(PortKind k, std::uint64_t index, std::span<const bool> values) {
    const PortDescriptor& d = port(k);
    WritePlan p;
    std::uint16_t offset = 0;
    if ((p.error = write_offset(d, index, values.size(), offset)) != PlanError::None) return p;
    // pack_bits receives the absolute offset. Every bit port base in the table (0, 5000, 6000,
    // 7000, 8000, 8400) is a multiple of 8, so the bit position within the byte equals first's.
    // For example, RobotOutput index 3 gives first 2, offset 5002 and bit 2.
    const auto data = pack_bits(offset, values);
    p.message = make_write_request(d.segment, offset, static_cast<std::uint16_t>(values.size()), data);
    return p;
}

WritePlan plan_write_words(PortKind k, std::uint64_t index, std::span<const std::int16_t> values) {
    const PortDescriptor& d = port(k);
    WritePlan p;
    std::uint16_t offset = 0;
    if ((p.error = write_offset(d, index, values.size(), offset)) != PlanError::None) return p;
    // The payload size in bytes must also fit 16 bits. For example, 32768 words pass write_offset
    // but need 65536 bytes, so they fail here.
    if (values.size() * 2 > kMax16) {
        p.error = PlanError::OutOfRange;
        return p;
    }
    std::vector<std::uint8_t> data(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto w = static_cast<std::uint16_t>(values[i]);
        // Each word is stored low byte first, so -2 becomes the bytes 0xFE, 0xFF.
        data[2 * i] = static_cast<std::uint8_t>(w & 0xFF);
        data[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    p.message = make_write_request(d.segment, offset, static_cast<std::uint16_t>(values.size()), data);
    return p;
}

WritePlan plan_write_text(PortKind k, std::uint64_t index, std::span<const std::string> parts) {
    const PortDescriptor& d = port(k);
    WritePlan p;
    // The offset check uses the total length of the joined parts as the count.
    const std::size_t joined = joined_text_length(parts);
    std::uint16_t offset = 0;
    if ((p.error = write_offset(d, index, joined, offset)) != PlanError::None) return p;
    p.message = new_write_req(0, offset, parts);
    return p;
}

}  // namespace tarvik::hmi::proto
