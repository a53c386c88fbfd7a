/*
 * Builds StreamMotionError values and their display and debug strings. Each named constructor sets
 * the kind and the one payload field that kind uses, then calls render, so text_ (what what()
 * returns) is fixed once the value is built. debug is computed on demand from the same fields. An
 * OS error that reports a time-out becomes a plain Timeout rather than an Io error, so callers
 * test one kind for every time-out.
 */
#include "stmo/error.hpp"

#include "core/format.hpp"

namespace tarvik::stmo {

StreamMotionError StreamMotionError::io(platform::OsError error) {
    // The OsError is dropped here, so os_error() on the result returns a default-constructed
    // value.
    if (error.timed_out()) return StreamMotionError(ErrorKind::Timeout);
    StreamMotionError e(ErrorKind::Io);
    e.io_ = std::move(error);
    // The constructor already rendered with an empty io_; this second call must follow the
    // assignment above so the text includes the OS error.
    e.render();
    return e;
}

StreamMotionError StreamMotionError::joint_data_size(size_t length) {
    StreamMotionError e(ErrorKind::JointDataSizeError);
    e.length_ = length;
    e.render();
    return e;
}

StreamMotionError StreamMotionError::invalid_joint_count(uint8_t count) {
    StreamMotionError e(ErrorKind::InvalidJointCount);
    e.count_ = count;
    e.render();
    return e;
}

StreamMotionError StreamMotionError::other(std::string text) {
    StreamMotionError e(ErrorKind::Other);
    e.other_ = std::move(text);
    e.render();
    return e;
}

void StreamMotionError::render() {
    switch (kind_) {
        case ErrorKind::Timeout: text_ = "Timeout"; break;
        case ErrorKind::NotConnected: text_ = "Not connected"; break;
        case ErrorKind::NotStarted: text_ = "Not started"; break;
        case ErrorKind::Io: text_ = "I/O Error: " + io_.text(); break;
        // For example, joint_data_size(3) displays as "Joint data len is too small: 3".
        case ErrorKind::JointDataSizeError: text_ = format("Joint data len is too small: {}", length_); break;
        case ErrorKind::InvalidJointCount: text_ = format("Invalid Joint Count: {}", count_); break;
        case ErrorKind::EncodingError: text_ = "Encoding Error"; break;
        case ErrorKind::DecodingError: text_ = "Decoding Error"; break;
        case ErrorKind::ResponseNotFulfilled: text_ = "Response has not been fulfilled yet"; break;
        case ErrorKind::Other: text_ = "Other Error: " + other_; break;
    }
}

std::string StreamMotionError::debug() const {
    switch (kind_) {
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::NotConnected: return "NotConnected";
        case ErrorKind::NotStarted: return "NotStarted";
        case ErrorKind::Io: return "Io(" + io_.debug() + ")";
        // Doubled braces come out as literal braces, so joint_data_size(12) gives
        // JointDataSizeError(JointDataSizeError { length: 12 }).
        case ErrorKind::JointDataSizeError: return format("JointDataSizeError(JointDataSizeError {{ length: {} }})", length_);
        case ErrorKind::InvalidJointCount: return format("InvalidJointCount({})", count_);
        case ErrorKind::EncodingError: return "EncodingError";
        case ErrorKind::DecodingError: return "DecodingError";
        case ErrorKind::ResponseNotFulfilled: return "ResponseNotFulfilled(ResponseNotFulfilled)";
        // The text is quoted without escaping, so quotes inside it are copied as they are.
        case ErrorKind::Other: return "Other(\"" + other_ + "\")";
    }
    // Reached only when kind_ holds a value outside the enumerators, since each enumerator returns
    // above.
    return "";
}

}  // namespace tarvik::stmo
