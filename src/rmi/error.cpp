/*
 * Builds each RmiError variant with its display text, and turns a controller error ID into the
 * controller's own message. Each named constructor sets the kind, stores the payload that kind
 * uses, then calls render, which builds text_ from kind and payload. what() returns that stored
 * text, so a payload changed without a new render would leave the old text in place. from_codec
 * bridges the codec layer: each CodecError kind goes to the constructor of the same name. Copying
 * an I/O error rebuilds its OsError from the kind alone and renders again.
 */
#include "rmi/error.hpp"

#include "core/format.hpp"
#include "json/reader.hpp"

namespace tarvik::rmi {

namespace {

// The controller's texts for the IDs kFirst to kLast, in ID order.
constexpr std::string_view kProtocolTexts[] = {
    "Internal System Error.",        "Invalid UTool Number.",        "Invalid UFrame Number.",
    "Invalid Position Register.",    "Invalid Speed Override.",      "Cannot Execute TP program.",
    "Controller Servo is Off.",      "Cannot Execute TP program.",   "RMI is Not Running.",
    "TP Program is Not Paused.",     "Cannot Resume TP Program.",    "Cannot Reset Controller.",
    "Invalid RMI Command.",          "RMI Command Fail.",            "Invalid Controller State.",
    "Please Cycle Power.",           "Invalid Payload Schedule.",    "Invalid Motion Option.",
    "Invalid Vision Register.",      "Invalid RMI Instruction.",     "Invalid Value.",
    "Invalid Text String.",          "Invalid Position Data.",       "RMI is In HOLD State.",
    "Remote Device Disconnected.",   "Robot is Already Connected.",  "Wait for Command Done.",
    "Wait for Instruction Done.",    "Invalid sequence ID number.",  "Invalid Speed Type.",
    "Invalid Speed Value.",          "Invalid Term Type.",           "Invalid Term Value.",
    "Invalid LCB Port Type.",        "Invalid ACC Value.",           "Invalid Destination Position.",
    "Invalid VIA Position.",         "Invalid Port Number.",         "Invalid Group Number.",
    "Invalid Group Mask.",           "Joint motion with COORD.",     "Incremental motn with COORD.",
    "Robot in Single Step Mode.",    "Invalid Position Data Type.",  "Ready for ASCII Packet.",
    "ASCII Conversion Failed.",      "Invalid ASCII Instruction.",   "Invalid Number of Groups.",
    "Invalid Instruction packet.",   "Invalid ASCII String packet.", "Invalid ASCII string size.",
    "Invalid Application Tool.",     "Invalid Call Program Name.",
};
// One text per ID from kFirst to kLast inclusive: 2556981 − 2556929 + 1 = 53 entries. Widening the
// range without adding texts, or the reverse, stops the build here.
static_assert(std::size(kProtocolTexts) == RmiProtocolError::kLast - RmiProtocolError::kFirst + 1);

}  // namespace

// The constructor has already turned any ID outside kFirst..kLast into 0, so every other code
// indexes the table in range: 2556930 − 2556929 = 1 picks "Invalid UTool Number.".
std::string_view RmiProtocolError::description() const {
    // 0 is the only code outside the table and stands for every unrecognized ID.
    if (code_ == 0) return "Unrecognized FANUC Error ID";
    return kProtocolTexts[code_ - kFirst];
}

// Shows the kept code, so an unrecognized ID reads "Unrecognized FANUC Error ID (0)" and not the
// number the controller sent.
std::string RmiProtocolError::text() const { return format("{} ({})", description(), code_); }

// The payload is stored before render because render reads detail_ to build the text; the other
// payload constructors below follow the same order.
RmiError RmiError::json(std::string text) {
    RmiError e(Kind::Json);
    e.detail_ = std::move(text);
    e.render();
    return e;
}

// Keeps only the JSON layer's message text, not the error object.
RmiError RmiError::from_json(const json::Error& error) { return json(error.what()); }

// One case per CodecError kind, each carrying its payload over through the matching accessor. A
// controller error ID passes through RmiProtocolError, so an ID outside the table arrives as code
// 0.
RmiError RmiError::from_codec(const proto::CodecError& error) {
    using K = proto::CodecError::Kind;
    switch (error.kind()) {
        case K::Json: return json(error.detail());
        case K::FeatureGate: return feature_gate(error.gate());
        case K::Utf8: return utf8(error.utf8_error());
        case K::SystemFault: return system_fault();
        case K::Protocol: return protocol(RmiProtocolError(error.error_id()));
        case K::PacketTypeMismatch: return packet_type_mismatch();
    }
    return json(error.what());
}

RmiError RmiError::packet_structure(std::string text) {
    RmiError e(Kind::PacketStructure);
    e.detail_ = std::move(text);
    e.render();
    return e;
}

RmiError RmiError::feature_gate(proto::FeatureGateError error) {
    RmiError e(Kind::FeatureGate);
    e.gate_ = std::move(error);
    e.render();
    return e;
}

RmiError RmiError::utf8(proto::Utf8Error error) {
    RmiError e(Kind::Utf8);
    e.utf8_ = error;
    e.render();
    return e;
}

RmiError RmiError::protocol(RmiProtocolError error) {
    RmiError e(Kind::Protocol);
    e.protocol_ = error;
    e.render();
    return e;
}

RmiError RmiError::io(platform::OsError error) {
    RmiError e(Kind::Io);
    e.io_ = std::move(error);
    e.render();
    return e;
}

RmiError RmiError::initialize(std::string text) {
    RmiError e(Kind::Initialize);
    e.detail_ = std::move(text);
    e.render();
    return e;
}

// Every field is copied first. text_ then still quotes the original's system message, so for Io
// the OsError is replaced by a custom one holding only the kind and the kind's description, and
// render rebuilds text_ from it.
RmiError::RmiError(const RmiError& other)
    : std::exception(other),
      kind_(other.kind_),
      detail_(other.detail_),
      io_(other.io_),
      utf8_(other.utf8_),
      protocol_(other.protocol_),
      gate_(other.gate_),
      text_(other.text_) {
    if (kind_ == Kind::Io) {
        io_ = platform::OsError::custom(other.io_.kind(), platform::kind_description(other.io_.kind()));
        render();
    }
}

RmiError& RmiError::operator=(const RmiError& other) {
    // Copy-constructs a temporary and then move-assigns it, so the Io rule of the copy constructor
    // applies to assignment as well.
    if (this != &other) *this = RmiError(other);
    return *this;
}

// Every Kind has a case, so text_ is set after each call. The kinds without a payload get a fixed
// sentence.
void RmiError::render() {
    switch (kind_) {
        case Kind::Json: text_ = "Rmi JSON error: " + detail_; break;
        case Kind::PacketStructure: text_ = "Rmi packet structure error: " + detail_; break;
        case Kind::PacketTypeMismatch: text_ = "Packet type does not match expected type"; break;
        case Kind::NotFulfilled: text_ = "Response has not been fulfilled yet"; break;
        case Kind::Timeout: text_ = "Operation timed out"; break;
        case Kind::FeatureGate: text_ = "Rmi feature gate validation error: " + gate_.text(); break;
        case Kind::UnrecognizedPacket: text_ = "Received an unrecognized packet from the robot"; break;
        case Kind::Utf8: text_ = "Failed to parse RMI string: " + utf8_.text(); break;
        case Kind::Protocol: text_ = "Fanuc returned error#: " + protocol_.text(); break;
        // After a copy, io_.text() is the kind's generic description, so a copied I/O error reads
        // e.g. "Failed to send data: connection reset".
        case Kind::Io: text_ = "Failed to send data: " + io_.text(); break;
        case Kind::Disconnected: text_ = "Fanuc appears to be disconnected"; break;
        case Kind::Initialize: text_ = "Failed to initialize: " + detail_; break;
        case Kind::SystemFault: text_ = "Rmi system fault or terminate received"; break;
    }
}

}  // namespace tarvik::rmi
