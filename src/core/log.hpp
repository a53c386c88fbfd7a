#pragma once
// The process-wide logger: records carry a target (the module path that wrote
// them) and a level; the filter comes from TARVIK_LOG, the colour choice from
// TARVIK_LOG_STYLE. Nothing is written before `install`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/format.hpp"

namespace tarvik::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Most verbose level any directive lets through; the one atomic load that
// guards every record before anything is formatted.
extern std::atomic<int> g_max_level;

inline bool level_passes(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Full filter check (target directives); call only after level_passes.
bool enabled(Level level, std::string_view target);

// Writes one record (the message regex, if any, is applied here).
void write(Level level, std::string_view target, std::string_view message);

// Installs the logger from the environment. Fails (returns false and fills
// `error`) when a logger is already installed in this process.
bool install(std::string& error);

// Parses a filter text and makes it the active filter; for tests.
void set_filter_for_tests(std::string_view spec);

// A record a runner may write once per packet is rate-limited, so that a peer
// that floods us cannot flood the log: of each kind (one limiter per kind,
// shared by every driver) at most kPerWindow records a second are written,
// the rest are counted, and the next record written says how many it stood
// for. Use TLOG_*_LIMITED, or a limiter of your own for records written in a
// group.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kPerWindow = 5;
    static constexpr Clock::duration kWindow = std::chrono::seconds(1);

    // Whether a record may be written at `now`. When it may, `suppressed` is
    // set to the number of records held back since the last one written.
    bool admit(Clock::time_point now, std::uint64_t& suppressed);

private:
    std::mutex mutex_;
    Clock::time_point window_start_{};
    bool started_ = false;
    int written_ = 0;  // in the current window
    std::uint64_t suppressed_ = 0;
};

// `message` with the count of the records a limiter held back before it.
std::string with_suppressed(std::string message, std::uint64_t suppressed);

}  // namespace tarvik::log

#define TARVIK_LOG(level, target, ...)                                                   \
    do {                                                                                \
        if (::tarvik::log::level_passes(level) && ::tarvik::log::enabled(level, target)) \
            ::tarvik::log::write(level, target, ::tarvik::format(__VA_ARGS__));          \
    } while (0)

// The check of the limiter comes before the message is formatted: a record
// held back costs no formatting.
#define TARVIK_LOG_LIMITED(level, target, ...)                                                             \
    do {                                                                                                  \
        if (::tarvik::log::level_passes(level) && ::tarvik::log::enabled(level, target)) {                \
            static ::tarvik::log::RateLimit tarvik_log_limit_;                                            \
            std::uint64_t tarvik_log_suppressed_ = 0;                                                     \
            if (tarvik_log_limit_.admit(::tarvik::log::RateLimit::Clock::now(), tarvik_log_suppressed_)) \
                ::tarvik::log::write(level, target,                                                       \
                                     ::tarvik::log::with_suppressed(::tarvik::format(__VA_ARGS__),        \
                                                                    tarvik_log_suppressed_));             \
        }                                                                                                 \
    } while (0)

#define TLOG_ERROR_LIMITED(target, ...) TARVIK_LOG_LIMITED(::tarvik::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN_LIMITED(target, ...) TARVIK_LOG_LIMITED(::tarvik::log::Level::Warn, target, __VA_ARGS__)

#define TLOG_ERROR(target, ...) TARVIK_LOG(::tarvik::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TARVIK_LOG(::tarvik::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TARVIK_LOG(::tarvik::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TARVIK_LOG(::tarvik::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TARVIK_LOG(::tarvik::log::Level::Trace, target, __VA_ARGS__)
