#pragma once
// The one failure type of the RMI codecs: a packet they refuse to write,
// received bytes they cannot read, a reply they judge a failure. They know
// nothing of the driver's error: rmi/error.* maps each kind to an RmiError
// with its text.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "rmi/proto/framing.hpp"
#include "rmi/proto/gates.hpp"

namespace tarvik::rmi::proto {

class CodecError : public std::exception {
public:
    enum class Kind {
        Json,                // a packet without a wire form (`detail` says why)
        FeatureGate,         // a field the controller's version or options refuse (`gate`)
        Utf8,                // received bytes that are not UTF-8 (`utf8_error`)
        SystemFault,         // FRC_Terminate or FRC_SystemFault where a reply was awaited
        Protocol,            // a reply carrying a controller error ID (`error_id`)
        PacketTypeMismatch,  // another packet's reply
    };

    static CodecError json(std::string detail) {
        CodecError e(Kind::Json);
        e.detail_ = std::move(detail);
        return e;
    }
    static CodecError feature_gate(FeatureGateError gate) {
        CodecError e(Kind::FeatureGate);
        e.gate_ = std::move(gate);
        return e;
    }
    static CodecError utf8(Utf8Error error) {
        CodecError e(Kind::Utf8);
        e.utf8_ = error;
        return e;
    }
    static CodecError system_fault() { return CodecError(Kind::SystemFault); }
    static CodecError protocol(uint32_t error_id) {
        CodecError e(Kind::Protocol);
        e.error_id_ = error_id;
        return e;
    }
    static CodecError packet_type_mismatch() { return CodecError(Kind::PacketTypeMismatch); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const FeatureGateError& gate() const { return gate_; }
    const Utf8Error& utf8_error() const { return utf8_; }
    uint32_t error_id() const { return error_id_; }

    // Only for a failure that escapes unmapped (a fault): the users' texts
    // are RmiError's.
    const char* what() const noexcept override {
        return kind_ == Kind::Json ? detail_.c_str() : "RMI codec failure (unmapped)";
    }

private:
    explicit CodecError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string detail_;
    FeatureGateError gate_;
    Utf8Error utf8_;
    uint32_t error_id_ = 0;
};

}  // namespace tarvik::rmi::proto
