#pragma once
// Port result converters: turn a reply frame into the value of one data port
// (bits or signed 16-bit words). They run on the caller's thread, never on
// the runner; each failure is a MalformedResponse after an ERROR record.
#include <cstdint>
#include <vector>

#include "hmi/error.hpp"
#include "hmi/proto/wire.hpp"

namespace tarvik::hmi {

// Bytes needed by each converter from the reply data.
std::size_t bit_array_needed(std::uint16_t first_bit, std::uint16_t count);

Result<bool> caster_bit_singular(const proto::Message& reply, std::uint16_t first_bit, std::uint16_t count);
Result<std::vector<bool>> caster_bit_array(const proto::Message& reply, std::uint16_t first_bit, std::uint16_t count);
Result<std::int16_t> caster_word_singular(const proto::Message& reply, std::uint16_t first, std::uint16_t count);
Result<std::vector<std::int16_t>> caster_word_array(const proto::Message& reply, std::uint16_t first,
                                                    std::uint16_t count);
// Writes: the reply is not inspected.
Result<Unit> caster_null(const proto::Message& reply, std::uint16_t, std::uint16_t);

}  // namespace tarvik::hmi
