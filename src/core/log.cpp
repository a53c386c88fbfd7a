/*
 * Implements the logger: it parses the TARVIK_LOG text into per-target directives and an optional
 * message regex, picks colour from the environment, and writes each record as one line to stderr.
 * install runs once per process; it and the test hook publish a fresh filter under the mutex,
 * together with the most verbose level any directive allows. The header's macros check that level
 * first and call enabled only if it passes. enabled and write each take their own shared copy of
 * the current filter, so a filter swapped in meanwhile does not disturb a record in progress.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

namespace tarvik::log {

// Starts at Off, so the cheap level check rejects every record until a filter is activated.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {

struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;  // longest target first
    std::optional<std::regex> message_regex;
    bool colour = false;
};

// The filter is written at install (or by tests) and read by every record;
// it is swapped as a whole under the mutex.
std::mutex g_mutex;
std::shared_ptr<const Filter> g_filter;
bool g_installed = false;

// Matching ignores case, so "WARN" and "warn" both give Warn; any other word gives nothing.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The comma list comes before an optional '/', and the regex after it. A bare level name sets the
// level for every target, any other bare item enables that target at Trace, and target=level sets
// that target's level. Example: "warn,net=debug/timeout" lets net through at Debug and everything
// else at Warn, and only writes messages containing a match for timeout.
std::shared_ptr<Filter> parse_filter(std::string_view spec) {
    auto filter = std::make_shared<Filter>();
    std::string_view list = spec;
    auto slash = spec.find('/');
    if (slash != std::string_view::npos) {
        list = spec.substr(0, slash);
        std::string pattern(spec.substr(slash + 1));
        try {
            filter->message_regex.emplace(pattern);
        } catch (const std::regex_error&) {
            // An unusable pattern filters nothing rather than everything.
        }
    }
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        // Items left empty by ",," or a trailing comma are skipped.
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter->directives.push_back({"", *level});
            } else {
                filter->directives.push_back({std::string(item), Level::Trace});
            }
        } else {
            auto level = parse_level(trim(item.substr(eq + 1)));
            if (!level) continue;  // a directive we cannot read is skipped
            filter->directives.push_back({std::string(trim(item.substr(0, eq))), *level});
        }
    }
    // A spec with no usable directive, including an empty or unset TARVIK_LOG, falls back to
    // errors only for every target.
    if (filter->directives.empty()) {
        filter->directives.push_back({"", Level::Error});
    }
    // Sorting longest target first makes enabled's first prefix match the most specific one. The
    // stable sort keeps written order among equal lengths, and the empty catch-all sorts last.
    std::stable_sort(filter->directives.begin(), filter->directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool want_colour() {
    const char* style = std::getenv("TARVIK_LOG_STYLE");
    std::string s = style ? style : "auto";
    if (s == "always") return true;
    if (s == "never") return false;
    // "auto" (and anything unrecognised): a terminal, unless the usual
    // colour switches say otherwise.
    if (const char* force = std::getenv("CLICOLOR_FORCE"); force && *force && std::string(force) != "0") return true;
    if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
    if (const char* cli = std::getenv("CLICOLOR"); cli && std::string(cli) == "0") return false;
    if (const char* term = std::getenv("TERM"); term && std::string(term) == "dumb") return false;
    return isatty(STDERR_FILENO) == 1;
}

// The cached level is the highest of all directives, so level_passes rejects a record only when no
// directive could accept it.
void activate(std::shared_ptr<Filter> filter) {
    int max_level = 0;
    for (const auto& d : filter->directives) max_level = std::max(max_level, static_cast<int>(d.level));
    std::lock_guard lock(g_mutex);
    g_filter = std::move(filter);
    g_max_level.store(max_level, std::memory_order_relaxed);
}

std::shared_ptr<const Filter> current() {
    std::lock_guard lock(g_mutex);
    return g_filter;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "OFF  ";
    }
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[36m";
    }
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    auto filter = current();
    if (!filter) return false;
    for (const auto& d : filter->directives) {
        // This is a plain string-prefix test, so directive "net" also matches target "network".
        // The first match decides alone, even when it is stricter than the catch-all.
        if (target.substr(0, d.target.size()) == d.target) {
            return static_cast<int>(level) <= static_cast<int>(d.level);
        }
    }
    return false;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto filter = current();
    if (!filter) return;
    // regex_search accepts a match anywhere in the message, not only one covering the whole
    // message.
    if (filter->message_regex) {
        std::string text(message);
        if (!std::regex_search(text, *filter->message_regex)) return;
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The stamp is UTC to the second; gmtime_r fills the caller's own tm rather than a shared one.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

    std::string line;
    line.reserve(message.size() + target.size() + 48);
    if (filter->colour) {
        line += "\x1b[2m[\x1b[0m";
        line += stamp;
        line += ' ';
        line += level_colour(level);
        line += level_name(level);
        line += "\x1b[0m ";
        line += target;
        line += "\x1b[2m]\x1b[0m ";
    } else {
        line += '[';
        line += stamp;
        line += ' ';
        line += level_name(level);
        line += ' ';
        line += target;
        line += "] ";
    }
    // Each line after a newline in the message is indented by four spaces, so it is not mistaken
    // for a new record's header.
    for (char c : message) {
        line += c;
        if (c == '\n') line += "    ";
    }
    line += '\n';
    // One write per record so records from several threads never interleave.
    std::lock_guard lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The flag is set before parsing, so a second call fails even while the first is still parsing.
bool install(std::string& error) {
    {
        std::lock_guard lock(g_mutex);
        if (g_installed) {
            error = "attempted to set a logger after the logging system was already initialized";
            return false;
        }
        g_installed = true;
    }
    const char* spec = std::getenv("TARVIK_LOG");
    auto filter = parse_filter(spec ? spec : "");
    filter->colour = want_colour();
    activate(std::move(filter));
    return true;
}

void set_filter_for_tests(std::string_view spec) { activate(parse_filter(spec)); }

// Windows are fixed, kWindow long, and each opens at the first call after the previous one
// expires. Example: with six records in one second, five pass and the sixth raises suppressed_ to
// 1. The next window's first record passes, reports suppressed = 1, and resets the count.
bool RateLimit::admit(Clock::time_point now, std::uint64_t& suppressed) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= kWindow) {
        started_ = true;
        window_start_ = now;
        written_ = 0;
    }
    if (written_ >= kPerWindow) {
        ++suppressed_;
        return false;
    }
    ++written_;
    suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

std::string with_suppressed(std::string message, std::uint64_t suppressed) {
    if (suppressed == 0) return message;
    message += format(" ({} similar records suppressed)", suppressed);
    return message;
}

}  // namespace tarvik::log
