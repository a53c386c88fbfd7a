/*
 * Turns a SendPacket into the framed bytes the runner writes. build_outgoing refuses the Never
 * variant, then gathers the packet's top-level wire keys through wire_keys and runs the feature
 * gates on them. It then rejects any non-finite number, and only after that takes an instruction's
 * number from the shared counter. Last it writes compact JSON followed by the line end. The
 * anonymous-namespace helpers visit whichever packet a family holds.
 */
#include "rmi/proto/send.hpp"

#include <array>

#include "core/format.hpp"
#include "json/reader.hpp"
#include "rmi/proto/framing.hpp"

namespace tarvik::rmi::proto {

namespace {

template <class U>
void family_keys(const U& family, std::span<std::string_view> keys, size_t& n) {
    // Counts every key but stores only those that fit, so n can pass keys.size(); wire_keys clamps
    // the count it returns.
    auto put = [&](std::string_view k) {
        if (n < keys.size()) keys[n] = k;
        ++n;
    };
    put(PacketUnion<U>::tag);
    std::visit([&](const auto& p) { json::for_each_written_key(p, put); }, family);
}

template <class U>
std::optional<std::string_view> family_non_finite(const U& family) {
    return std::visit([](const auto& p) { return json::first_non_finite(p); }, family);
}

}  // namespace

size_t wire_keys(const SendPacket& packet, std::span<std::string_view> keys) {
    size_t n = 0;
    std::visit(
        [&](const auto& family) {
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(family)>, NeverPacket>) {
                family_keys(family, keys, n);
            }
        },
        packet);
    // With 70 keys and a 64-slot span, n ends at 70 but only 64 were stored, so 64 is returned.
    return n < keys.size() ? n : keys.size();
}

Outgoing build_outgoing(SendPacket packet, const GateInput& gates, SequenceCounter& counter) {
    // Checked first because both the key walk and the finiteness check skip NeverPacket and would
    // let it through.
    if (std::holds_alternative<NeverPacket>(packet)) {
        throw CodecError::json("the enum variant SendPacket::Never cannot be serialized");
    }
    Outgoing out;
    out.expected_reply = packet_name(packet);

    std::array<std::string_view, 64> keys;
    size_t n = wire_keys(packet, keys);
    if (auto refused = check_feature_gates(std::span(keys.data(), n), out.expected_reply, gates.major_version,
                                           gates.options)) {
        throw CodecError::feature_gate(std::move(*refused));
    }

    std::optional<std::string_view> non_finite = std::visit(
        [](const auto& family) -> std::optional<std::string_view> {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(family)>, NeverPacket>) {
                return std::nullopt;
            } else {
                return family_non_finite(family);
            }
        },
        packet);
    if (non_finite) {
        throw CodecError::json(format("the value under `{}` is not a finite number and cannot be sent", *non_finite));
    }

    // Numbered last, so a packet refused above spends no number; the id is written into the inner
    // packet so it appears in the JSON below.
    if (auto* instruction = std::get_if<Instruction>(&packet)) {
        out.sequence_id = counter.take();
        std::visit([&](auto& p) { p.sequence_id = out.sequence_id; }, *instruction);
    }

    out.bytes.reserve(512);  // a full motion in one allocation
    json::Writer w(out.bytes, kWireStyle);
    write_packet(w, packet);
    out.bytes += kLineEnd;
    return out;
}

}  // namespace tarvik::rmi::proto
