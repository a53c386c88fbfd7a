#pragma once
// The one error type of RMI, with a fixed text per variant, and the
// controller's error IDs with their texts.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "rmi/proto/codec_error.hpp"
#include "rmi/proto/framing.hpp"
#include "rmi/proto/gates.hpp"

namespace tarvik::json {
class Error;
}

namespace tarvik::rmi {

// A controller error ID: the IDs of the controller's table (2556929 to
// 2556981) are kept, every other becomes 0 ("Unrecognized FANUC Error ID").
class RmiProtocolError {
public:
    static constexpr uint32_t kFirst = 2556929;
    static constexpr uint32_t kLast = 2556981;

    explicit RmiProtocolError(uint32_t error_id) : code_(error_id >= kFirst && error_id <= kLast ? error_id : 0) {}

    uint32_t code() const { return code_; }
    std::string_view description() const;
    // "Invalid UTool Number. (2556930)"
    std::string text() const;

private:
    uint32_t code_;
};

class RmiError : public std::exception {
public:
    enum class Kind {
        Json,
        PacketStructure,
        PacketTypeMismatch,
        NotFulfilled,
        Timeout,
        FeatureGate,
        UnrecognizedPacket,
        Utf8,
        Protocol,
        Io,
        Disconnected,
        Initialize,
        SystemFault,
    };

    // The JSON layer's text (description and position).
    static RmiError json(std::string text);
    static RmiError from_json(const json::Error& error);
    // The codecs' failure as the driver reports it.
    static RmiError from_codec(const proto::CodecError& error);
    static RmiError packet_structure(std::string text);
    static RmiError packet_type_mismatch() { return RmiError(Kind::PacketTypeMismatch); }
    static RmiError not_fulfilled() { return RmiError(Kind::NotFulfilled); }
    static RmiError timeout() { return RmiError(Kind::Timeout); }
    static RmiError feature_gate(proto::FeatureGateError error);
    static RmiError unrecognized_packet() { return RmiError(Kind::UnrecognizedPacket); }
    static RmiError utf8(proto::Utf8Error error);
    static RmiError protocol(RmiProtocolError error);
    static RmiError io(platform::OsError error);
    static RmiError disconnected() { return RmiError(Kind::Disconnected); }
    static RmiError initialize(std::string text);
    static RmiError system_fault() { return RmiError(Kind::SystemFault); }

    // A copy of an I/O error keeps only its kind: the system's number and
    // message stay with the original, the copy reads as the kind's generic
    // description ("connection reset"). Every other variant copies whole.
    RmiError(const RmiError& other);
    RmiError& operator=(const RmiError& other);
    RmiError(RmiError&&) noexcept = default;
    RmiError& operator=(RmiError&&) noexcept = default;

    Kind kind() const { return kind_; }
    // The display text: "Fanuc returned error#: Invalid UTool Number. (2556930)", ...
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    const std::string& detail() const { return detail_; }  // Json, PacketStructure, Initialize
    const platform::OsError& os_error() const { return io_; }
    const proto::Utf8Error& utf8_error() const { return utf8_; }
    RmiProtocolError protocol_error() const { return protocol_; }
    const proto::FeatureGateError& gate_error() const { return gate_; }

private:
    explicit RmiError(Kind kind) : kind_(kind) { render(); }
    void render();

    Kind kind_;
    std::string detail_;
    platform::OsError io_;
    proto::Utf8Error utf8_;
    RmiProtocolError protocol_{0};
    proto::FeatureGateError gate_;
    std::string text_;
};

}  // namespace tarvik::rmi
