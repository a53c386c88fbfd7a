/*
 * Declares the single exception type for Stream Motion: an ErrorKind tag plus payload fields that
 * only some kinds fill (OS error, length, joint count, free text). render builds the display
 * string once and caches it in text_, so what() returns a pointer into it without allocating. That
 * pointer is valid only while the error object lives.
 */
#pragma once
// The one error type of Stream Motion, with a fixed text per variant.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/os_error.hpp"

namespace tarvik::stmo {

enum class ErrorKind {
    Timeout,
    NotConnected,
    NotStarted,
    Io,
    JointDataSizeError,
    InvalidJointCount,
    EncodingError,
    DecodingError,
    ResponseNotFulfilled,
    Other,
};

class StreamMotionError : public std::exception {
public:
    // Kinds with a payload should come from the static factories; built here, their payload stays
    // at its default.
    explicit StreamMotionError(ErrorKind kind) : kind_(kind) { render(); }
    static StreamMotionError io(platform::OsError error);  // a time-out becomes Timeout
    static StreamMotionError joint_data_size(size_t length);
    static StreamMotionError invalid_joint_count(uint8_t count);
    static StreamMotionError other(std::string text);

    ErrorKind kind() const { return kind_; }
    const platform::OsError& os_error() const { return io_; }
    const std::string& text() const { return text_; }  // display form
    std::string debug() const;                          // Timeout, Io(Os { ... }), ...
    const char* what() const noexcept override { return text_.c_str(); }

private:
    void render();
    ErrorKind kind_;
    // Only the field that matches kind_ is meaningful; the others keep their defaults.
    platform::OsError io_;
    size_t length_ = 0;
    uint8_t count_ = 0;
    std::string other_;
    std::string text_;
};

}  // namespace tarvik::stmo
