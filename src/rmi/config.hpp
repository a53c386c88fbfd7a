#pragma once
// Everything an RMI connection is set up with.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/socket.hpp"
#include "rmi/proto/gates.hpp"

namespace tarvik::rmi {

// A non-negative duration of whole seconds (any 64-bit count) and nanoseconds.
struct Timeout {
    uint64_t secs = 2;
    uint32_t nanos = 0;

    // Seconds rounded to the nearest nanosecond; nullopt for a value no
    // duration holds (negative, NaN, infinite, 2^64 s or more).
    static std::optional<Timeout> from_secs(double secs);
    double as_secs() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
    bool is_zero() const { return secs == 0 && nanos == 0; }
    // As a std::chrono duration, saturated at its largest value (292 years).
    std::chrono::nanoseconds as_duration() const;
};

struct RmiDriverConfig {
    platform::SocketAddr address;                      // the controller (no port)
    uint8_t expected_major_version = 7;                // lowest controller RMI major version accepted
    std::vector<proto::SoftwareOption> software_options;  // installed on the controller, as declared
    uint8_t buffer_cnt = 8;                            // packets on the wire unanswered, at least 1
    Timeout timeout;                                   // of the connect handshake
};

inline std::optional<Timeout> Timeout::from_secs(double secs) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!(secs >= 0) || secs >= kTwoTo64) return std::nullopt;
    double whole = std::floor(secs);
    Timeout t;
    t.secs = static_cast<uint64_t>(whole);
    double nanos = std::round((secs - whole) * 1e9);
    if (nanos >= 1e9) {
        t.secs += 1;
        nanos = 0;
    }
    t.nanos = static_cast<uint32_t>(nanos);
    return t;
}

inline std::chrono::nanoseconds Timeout::as_duration() const {
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000) - 1;
    if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<int64_t>(secs)) + std::chrono::nanoseconds(nanos);
}

}  // namespace tarvik::rmi
