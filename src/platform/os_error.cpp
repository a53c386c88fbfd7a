/*
 * Turns errno codes into a portable error kind plus the platform's message, and formats OsError
 * values for display. from_errno fills code, kind and message from one code. custom sets only kind
 * and message, leaving the code at its default. text and debug treat a zero code as the custom
 * case. kind_name and kind_description give a short name and a readable phrase for each kind, with
 * Other as the fallback.
 */
#include "platform/os_error.hpp"

#include <cstring>

namespace tarvik::platform {

ErrorKind kind_of_errno(int code) {
    switch (code) {
        // Codes without an entry below map to Other. UnexpectedEof has no errno here, so only
        // custom produces it.
        case ENOENT: return ErrorKind::NotFound;
        // EPERM and EACCES both count as PermissionDenied.
        case EPERM:
        case EACCES: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTCONN: return ErrorKind::NotConnected;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EAGAIN: return ErrorKind::WouldBlock;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK: return ErrorKind::WouldBlock;
#endif
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::ConnectionReset: return "ConnectionReset";
        case ErrorKind::ConnectionAborted: return "ConnectionAborted";
        case ErrorKind::NotConnected: return "NotConnected";
        case ErrorKind::AddrInUse: return "AddrInUse";
        case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case ErrorKind::BrokenPipe: return "BrokenPipe";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        // Other, and any value outside the listed kinds, falls back here.
        default: return "Other";
    }
}

const char* kind_description(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "entity not found";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::ConnectionRefused: return "connection refused";
        case ErrorKind::ConnectionReset: return "connection reset";
        case ErrorKind::ConnectionAborted: return "connection aborted";
        case ErrorKind::NotConnected: return "not connected";
        case ErrorKind::AddrInUse: return "address in use";
        case ErrorKind::AddrNotAvailable: return "address not available";
        case ErrorKind::BrokenPipe: return "broken pipe";
        case ErrorKind::WouldBlock: return "operation would block";
        case ErrorKind::InvalidInput: return "invalid input parameter";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::Interrupted: return "operation interrupted";
        case ErrorKind::UnexpectedEof: return "unexpected end of file";
        case ErrorKind::OutOfMemory: return "out of memory";
        default: return "other error";
    }
}

std::string errno_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(code, buf, sizeof buf);
    // The text may point into buf or at a static string. Either way it is copied into the returned
    // std::string before buf goes out of scope.
    return text;
#else
    // The XSI form fills buf and returns nonzero on failure, so an unknown code yields "Unknown
    // error" followed by the code.
    if (strerror_r(code, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(code);
    return buf;
#endif
}

OsError OsError::from_errno(int code) {
    OsError e;
    // from_errno(0) also stores zero, so text and debug then render it in the custom form with no
    // OS code.
    e.code_ = code;
    e.kind_ = kind_of_errno(code);
    e.message_ = errno_message(code);
    return e;
}

OsError OsError::custom(ErrorKind kind, std::string message) {
    OsError e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

std::string OsError::text() const {
    if (code_ == 0) return message_;
    // For example, ENOENT gives its strerror text followed by " (os error N)", where N is the
    // numeric code.
    return message_ + " (os error " + std::to_string(code_) + ")";
}

std::string OsError::debug() const {
    const std::string kind = kind_name(kind_);
    // The output mimics a record literal, such as Custom { kind: TimedOut, error: "..." }, with
    // the kind's short name from kind_name.
    if (code_ == 0) return "Custom { kind: " + kind + ", error: \"" + message_ + "\" }";
    return "Os { code: " + std::to_string(code_) + ", kind: " + kind + ", message: \"" + message_ + "\" }";
}

}  // namespace tarvik::platform
