#pragma once
// HmiError: the one error type of the HMI client, with a fixed text per
// variant. It becomes a built-in Python exception only at the boundary
// (hmi/py/error.cpp): Timeout -> TimeoutError, Io -> OSError, the rest ->
// Exception with the "HMI: " lead.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "platform/os_error.hpp"

namespace tarvik::hmi {

class HmiError {
public:
    enum class Kind : std::uint8_t {
        Timeout,
        NotConnected,
        NotStarted,
        Io,
        InvalidIntSize,
        ZeroIndex,
        Encoding,
        Decoding,
        Serialization,
        UnexpectedSequenceNumber,
        MalformedResponse,
        NotFulfilled,
        Other,
        // Not one of the controller-facing variants: an argument refused
        // before anything is sent, raised as ValueError (Value) or
        // OverflowError (Overflow) with its text.
        Value,
        Overflow,
    };
    // Kind of an I/O error, kept across copies.
    using IoKind = platform::ErrorKind;

    HmiError() = default;

    static HmiError timeout() { return HmiError(Kind::Timeout); }
    static HmiError not_connected() { return HmiError(Kind::NotConnected); }
    static HmiError zero_index() { return HmiError(Kind::ZeroIndex); }
    static HmiError malformed_response() { return HmiError(Kind::MalformedResponse); }
    static HmiError not_fulfilled() { return HmiError(Kind::NotFulfilled); }
    static HmiError io(std::string text, IoKind k = IoKind::Other) {
        HmiError e(Kind::Io);
        e.text_ = std::move(text);
        e.io_kind_ = k;
        return e;
    }
    // An OS error: a time-out becomes Timeout, anything else Io with the
    // system's text.
    static HmiError from_os(const platform::OsError& err) {
        if (err.timed_out()) return timeout();
        return io(err.text(), err.kind());
    }
    static HmiError encoding(std::string codec_text) { return with_text(Kind::Encoding, std::move(codec_text)); }
    static HmiError decoding(std::string codec_text) { return with_text(Kind::Decoding, std::move(codec_text)); }
    static HmiError serialization(std::string text) { return with_text(Kind::Serialization, std::move(text)); }
    static HmiError other(std::string text) { return with_text(Kind::Other, std::move(text)); }
    static HmiError value(std::string text) { return with_text(Kind::Value, std::move(text)); }
    static HmiError overflow(std::string text) { return with_text(Kind::Overflow, std::move(text)); }
    static HmiError unexpected_sequence_number(std::uint8_t seq) {
        HmiError e(Kind::UnexpectedSequenceNumber);
        e.seq_ = seq;
        return e;
    }

    Kind kind() const { return kind_; }
    IoKind io_kind() const { return io_kind_; }
    // The carried text: the OS error's text (Io), the codec text (Encoding,
    // Decoding, Serialization) or the free text (Other).
    const std::string& text() const { return text_; }
    // The variant's display text, for example "Decoding Error: ...".
    std::string display() const;
    // The copy handed to each reader of a settled cell: codec errors become
    // Serialization errors carrying the codec's own text.
    HmiError copy() const;

private:
    explicit HmiError(Kind k) : kind_(k) {}
    static HmiError with_text(Kind k, std::string t) {
        HmiError e(k);
        e.text_ = std::move(t);
        return e;
    }

    Kind kind_ = Kind::Other;
    IoKind io_kind_ = IoKind::Other;
    std::uint8_t seq_ = 0;
    std::string text_;
};

// Name of the frame serializer at the start of Serialization texts.
inline constexpr const char* kSerializerName = "Codec";

// A value or an HmiError.
template <class T>
class Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(HmiError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    HmiError& error() { return std::get<1>(v_); }
    const HmiError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, HmiError> v_;
};

struct Unit {};

}  // namespace tarvik::hmi
