/*
 * Turns reply frames into port values. The bit converters count bits from first_bit's position
 * within the first data byte. The word converters read low-byte-first signed 16-bit words, and
 * caster_null accepts any reply. A reply too short for its converter goes through malformed, which
 * logs the needed and received byte counts before it returns the error.
 */
#include "hmi/casters.hpp"

#include "core/log.hpp"

namespace tarvik::hmi {

namespace {

constexpr const char* kTarget = "tarvik::hmi::hmi_handle";

HmiError malformed(std::size_t needed, std::size_t got) {
    TLOG_ERROR(kTarget, "Malformed response: expected at least {} bytes, got {} bytes", needed, got);
    return HmiError::malformed_response();
}


}  // namespace

std::size_t bit_array_needed(std::uint16_t first_bit, std::uint16_t count) {
    // Bytes spanned from first_bit's offset within its byte: first_bit 13 with count 5 gives
    // offset 5, so (5+5+7)/8 = 2 bytes.
    return (first_bit % 8 + static_cast<std::size_t>(count) + 7) / 8;
}

Result<bool> caster_bit_singular(const proto::Message& reply, std::uint16_t first_bit, std::uint16_t) {
    const auto data = reply.data();
    if (data.empty()) return malformed(1, 0);
    // Only first_bit modulo 8 matters; the bit is taken from the first data byte, counting from
    // its least significant bit.
    return static_cast<bool>((data[0] >> (first_bit % 8)) & 1);
}

Result<std::vector<bool>> caster_bit_array(const proto::Message& reply, std::uint16_t first_bit,
                                           std::uint16_t count) {
    const auto data = reply.data();
    const std::size_t needed = bit_array_needed(first_bit, count);
    if (data.size() < needed) return malformed(needed, data.size());
    std::vector<bool> out(count);
    const std::size_t b = first_bit % 8;
    // Bit i is overall bit b+i, counted from the least significant bit of byte 0 and running on
    // into later bytes.
    for (std::size_t i = 0; i < count; ++i) out[i] = (data[(b + i) / 8] >> ((b + i) % 8)) & 1;
    return out;
}

Result<std::int16_t> caster_word_singular(const proto::Message& reply, std::uint16_t, std::uint16_t) {
    const auto data = reply.data();
    // Inline data always hold six bytes; a payload may be shorter.
    if (data.size() < 2) return malformed(2, data.size());
    // Low byte first, then reinterpreted as signed.
    return static_cast<std::int16_t>(data[0] | (data[1] << 8));
}

Result<std::vector<std::int16_t>> caster_word_array(const proto::Message& reply, std::uint16_t,
                                                    std::uint16_t count) {
    const auto data = reply.data();
    const std::size_t needed = 2 * static_cast<std::size_t>(count);
    if (data.size() < needed) return malformed(needed, data.size());
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return out;
}

Result<Unit> caster_null(const proto::Message&, std::uint16_t, std::uint16_t) { return Unit{}; }

}  // namespace tarvik::hmi
