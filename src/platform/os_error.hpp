#pragma once
// An operating-system error as the rest of the code sees it: an errno value
// with its text, or a message of our own ("custom", code 0).
#include <cerrno>
#include <string>

namespace tarvik::platform {

enum class ErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    OutOfMemory,
};

class OsError {
public:
    OsError() = default;

    static OsError from_errno(int code);
    static OsError last() { return from_errno(errno); }
    // A failure of our own making, with its kind and text.
    static OsError custom(ErrorKind kind, std::string message);

    int code() const { return code_; }
    ErrorKind kind() const { return kind_; }
    bool timed_out() const { return kind_ == ErrorKind::TimedOut; }

    // "Connection refused (os error 111)", or the custom message.
    std::string text() const;
    // Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
    std::string debug() const;

private:
    int code_ = 0;
    ErrorKind kind_ = ErrorKind::Other;
    std::string message_;
};

const char* kind_name(ErrorKind kind);
// The kind's generic description ("connection reset"), for an error that
// keeps only its kind.
const char* kind_description(ErrorKind kind);
ErrorKind kind_of_errno(int code);
std::string errno_message(int code);

}  // namespace tarvik::platform
