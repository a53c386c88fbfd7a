#pragma once
// The process-wide logger: records carry a target (the module path that wrote
// them) and a level; the filter comes from TARVIK_LOG, the colour choice from
// TARVIK_LOG_STYLE. Nothing is written before `install`.
#include <atomic>
#include <string>
#include <string_view>

#include "format.hpp"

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

}  // namespace tarvik::log

#define TARVIK_LOG(level, target, ...)                                                   \
    do {                                                                                \
        if (::tarvik::log::level_passes(level) && ::tarvik::log::enabled(level, target)) \
            ::tarvik::log::write(level, target, ::tarvik::format(__VA_ARGS__));          \
    } while (0)

#define TLOG_ERROR(target, ...) TARVIK_LOG(::tarvik::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TARVIK_LOG(::tarvik::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TARVIK_LOG(::tarvik::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TARVIK_LOG(::tarvik::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TARVIK_LOG(::tarvik::log::Level::Trace, target, __VA_ARGS__)
