/*
 * Gives each HmiError variant its display text and makes the copy each reader of a settled cell
 * receives: Io keeps its I/O kind, and both codec kinds become Serialization errors.
 */
#include "hmi/error.hpp"


namespace tarvik::hmi {

std::string HmiError::display() const {
    switch (kind_) {
        case Kind::Timeout: return "Timeout";
        case Kind::NotConnected: return "Not connected";
        case Kind::NotStarted: return "Not started";
        case Kind::Io: return "I/O Error: " + text_;
        case Kind::InvalidIntSize: return "Invalid Int Size: out of range integral type conversion attempted";
        case Kind::ZeroIndex: return "Zero Index";
        case Kind::Encoding: return "Encoding Error: " + text_;
        case Kind::Decoding: return "Decoding Error: " + text_;
        // Serialization texts lead with kSerializerName, for example "Codec Error: " followed by
        // the carried text.
        case Kind::Serialization: return std::string(kSerializerName) + " Error: " + text_;
        case Kind::UnexpectedSequenceNumber: return "Unexpected Sequence Number: " + std::to_string(seq_);
        case Kind::MalformedResponse: return "Malformed Response";
        case Kind::NotFulfilled: return "Response has not been fulfilled yet";
        case Kind::Other: return "Other Error: " + text_;
        // Value and Overflow show their text bare, since it becomes the ValueError or
        // OverflowError message as is.
        case Kind::Value:
        case Kind::Overflow: return text_;
    }
    return {};
}

HmiError HmiError::copy() const {
    switch (kind_) {
        case Kind::Io: return io(text_, io_kind_);
        case Kind::Encoding:
        // Encoding and Decoding both become Serialization with the same text, so a reader sees
        // "Codec Error: ..." rather than "Decoding Error: ...".
        case Kind::Decoding: return serialization(text_);
        default: return *this;
    }
}

}  // namespace tarvik::hmi
