// RmiError: the texts of its variants, the controller's error-ID table, the
// copy rule of I/O errors and the conversion of JSON and codec errors.
#include <cerrno>
#include <string>

#include "check.hpp"
#include "json/reader.hpp"
#include "rmi/error.hpp"

using namespace tarvik;
using namespace tarvik::rmi;

// Each RmiError factory is paired with the exact text() it must yield; the variants that take no
// argument produce fixed sentences with no prefix.
TEST(variant_texts) {
    proto::FeatureGateError gate;
    gate.kind = proto::FeatureGateError::Kind::MissingOption;
    gate.rule_key = "ALIM";
    // With error_len set, the utf-8 text reports an invalid sequence of error_len bytes starting
    // at valid_up_to, here 1 byte from index 3.
    proto::Utf8Error utf8;
    utf8.valid_up_to = 3;
    utf8.error_len = 1;
    struct Case {
        RmiError error;
        const char* text;
    } cases[] = {
        {RmiError::json("expected value at line 1 column 1"), "Rmi JSON error: expected value at line 1 column 1"},
        {RmiError::packet_structure("Driver already started"), "Rmi packet structure error: Driver already started"},
        {RmiError::packet_type_mismatch(), "Packet type does not match expected type"},
        {RmiError::not_fulfilled(), "Response has not been fulfilled yet"},
        {RmiError::timeout(), "Operation timed out"},
        {RmiError::feature_gate(gate), "Rmi feature gate validation error: ALIM: Missing software option 'R921'"},
        {RmiError::unrecognized_packet(), "Received an unrecognized packet from the robot"},
        {RmiError::utf8(utf8), "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 3"},
        {RmiError::protocol(RmiProtocolError(2556930)), "Fanuc returned error#: Invalid UTool Number. (2556930)"},
        {RmiError::io(platform::OsError::from_errno(ECONNRESET)),
         "Failed to send data: Connection reset by peer (os error 104)"},
        {RmiError::disconnected(), "Fanuc appears to be disconnected"},
        {RmiError::initialize("RMI version mismatch"), "Failed to initialize: RMI version mismatch"},
        {RmiError::system_fault(), "Rmi system fault or terminate received"},
    };
    for (const auto& c : cases) CHECK_EQ(c.error.text(), std::string(c.text));
}

// Known controller IDs map to a sentence followed by the ID in parentheses.
TEST(controller_error_ids) {
    struct Case {
        uint32_t id;
        const char* text;
    } cases[] = {
        {2556929, "Internal System Error. (2556929)"},
        {2556934, "Cannot Execute TP program. (2556934)"},
        {2556936, "Cannot Execute TP program. (2556936)"},
        {2556957, "Invalid sequence ID number. (2556957)"},
        {2556981, "Invalid Call Program Name. (2556981)"},
        {2556928, "Unrecognized FANUC Error ID (0)"},
        {2556982, "Unrecognized FANUC Error ID (0)"},
        {0, "Unrecognized FANUC Error ID (0)"},
    };
    for (const auto& c : cases) CHECK_EQ(RmiProtocolError(c.id).text(), std::string(c.text));
}

// Copying an Io error keeps its ErrorKind but not the underlying OS code, whereas moving it keeps
// the full error.
TEST(an_io_copy_keeps_only_its_kind) {
    RmiError original = RmiError::io(platform::OsError::from_errno(ECONNRESET));
    RmiError copy = original;
    CHECK(copy.kind() == RmiError::Kind::Io);
    CHECK(copy.os_error().kind() == platform::ErrorKind::ConnectionReset);
    // The copy's text is the generic wording for its kind, without the system message or OS error
    // number that the original carries.
    CHECK_EQ(copy.os_error().text(), std::string("connection reset"));
    CHECK_EQ(copy.text(), std::string("Failed to send data: connection reset"));
    // Copying leaves the original's errno intact.
    CHECK_EQ(original.os_error().code(), ECONNRESET);
    RmiError moved = std::move(original);
    CHECK_EQ(moved.os_error().code(), ECONNRESET);
    // Variants other than Io copy with identical text.
    RmiError other = RmiError::json("x");
    RmiError copied_other = other;
    CHECK_EQ(copied_other.text(), other.text());
}

// A json::Error built with line and column gets " at line L column C" appended after its message;
// one built without them keeps only the message.
TEST(json_errors_carry_their_position_when_known) {
    CHECK_EQ(RmiError::from_json(json::Error("expected value", 1, 5)).text(),
             std::string("Rmi JSON error: expected value at line 1 column 5"));
    CHECK_EQ(RmiError::from_json(json::Error("data did not match any variant of untagged enum ResponsePacket")).text(),
             std::string("Rmi JSON error: data did not match any variant of untagged enum ResponsePacket"));
}

TEST(codec_failures_become_the_drivers_variants) {
    // VersionTooLow reports the required major version taken from gate.version, here 5.
    proto::FeatureGateError gate;
    gate.kind = proto::FeatureGateError::Kind::VersionTooLow;
    gate.rule_key = "ALIM";
    gate.version = 5;
    proto::Utf8Error utf8;
    // With only valid_up_to set, the text reports an incomplete sequence from that index instead
    // of an invalid sequence of a given length.
    utf8.valid_up_to = 7;
    using P = proto::CodecError;
    struct Case {
        P failure;
        RmiError::Kind kind;
        const char* text;
    } cases[] = {
        {P::json("the value under `R` is not a finite number and cannot be sent"), RmiError::Kind::Json,
         "Rmi JSON error: the value under `R` is not a finite number and cannot be sent"},
        {P::feature_gate(gate), RmiError::Kind::FeatureGate,
         "Rmi feature gate validation error: ALIM: Requires major version 5 or higher"},
        {P::utf8(utf8), RmiError::Kind::Utf8, "Failed to parse RMI string: incomplete utf-8 byte sequence from index 7"},
        {P::system_fault(), RmiError::Kind::SystemFault, "Rmi system fault or terminate received"},
        {P::protocol(2556941), RmiError::Kind::Protocol, "Fanuc returned error#: Invalid RMI Command. (2556941)"},
        {P::protocol(1), RmiError::Kind::Protocol, "Fanuc returned error#: Unrecognized FANUC Error ID (0)"},
        {P::packet_type_mismatch(), RmiError::Kind::PacketTypeMismatch, "Packet type does not match expected type"},
    };
    for (const auto& c : cases) {
        // from_codec turns each codec failure into the RmiError kind of the same name, and the
        // resulting text must match what the direct RmiError factory would give.
        RmiError e = RmiError::from_codec(c.failure);
        CHECK(e.kind() == c.kind);
        CHECK_EQ(e.text(), std::string(c.text));
    }
}

TEST_MAIN()
