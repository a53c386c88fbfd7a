#pragma once
// The pure part of the send path: from a SendPacket to the bytes the runner
// writes, with its checks (feature gates, numbers a controller can read) and
// the numbering of instructions.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rmi/proto/codec_error.hpp"
#include "rmi/proto/envelope.hpp"
#include "rmi/proto/gates.hpp"

namespace tarvik::rmi::proto {

// The SequenceID that follows a counter value: p + 1, and 1 where that wraps
// to 0.
constexpr uint32_t sequence_id_after(uint32_t previous) {
    uint32_t next = previous + 1;
    return next == 0 ? 1 : next;
}

// A session's numbering of instructions: 1, 2, 3 ... from every reset.
class SequenceCounter {
public:
    void reset(uint32_t value = 0) { counter_.store(value, std::memory_order_relaxed); }
    uint32_t take() { return sequence_id_after(counter_.fetch_add(1, std::memory_order_relaxed)); }
    uint32_t value() const { return counter_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> counter_{0};
};

// What the feature gates compare a packet with.
struct GateInput {
    uint8_t major_version = 0;  // the controller's, from its FRC_Connect reply
    std::span<const SoftwareOption> options;
};

struct Outgoing {
    std::string bytes;                // compact JSON followed by CR LF
    std::string_view expected_reply;  // the FRC name the reply must carry
    uint32_t sequence_id = 0;         // the instruction's number; 0 for other packets
};

// Checks `packet` and frames it. Throws CodecError: FeatureGate for a failed
// gate, Json for a NaN or an infinity (nothing a controller could read) or
// the Never variant. An instruction takes its number from `counter` only
// after every check passed, so a refused one spends none; callers that send
// from several threads keep number order and queue order alike (one lock
// around this call and the queueing).
Outgoing build_outgoing(SendPacket packet, const GateInput& gates, SequenceCounter& counter);

// The top-level keys of the packet's wire object, in order, into `keys`
// (the tag first); returns how many there are (at most keys.size()).
size_t wire_keys(const SendPacket& packet, std::span<std::string_view> keys);

}  // namespace tarvik::rmi::proto
