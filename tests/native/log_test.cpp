// The logger's filter and line format, read back from a redirected stderr.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "check.hpp"
#include "core/log.hpp"
#include "core/thread_util.hpp"

using tarvik::log::Level;

namespace {

// Runs `body` with stderr going to a file and returns what was written.
template <class F>
std::string capture(F body) {
    // Flushes stderr before descriptor 2 is swapped, so text buffered by earlier writes goes to
    // the real stderr and not into the capture file.
    std::fflush(stderr);
    // mkstemp overwrites the trailing XXXXXX in place, so the path has to be a writable array that
    // ends in exactly those six characters.
    char path[] = "/tmp/tarvik-log-XXXXXX";
    int fd = mkstemp(path);
    // Keeps a duplicate of the original stderr so it can be put back after body runs, while dup2
    // points descriptor 2 at the temporary file.
    int saved = dup(2);
    dup2(fd, 2);
    body();
    // The second flush pushes what body wrote through the stdio buffer into the file before
    // descriptor 2 is switched back to the saved one.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    // The file is read back by its path once both descriptors are closed, and unlink afterwards
    // removes it from /tmp.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// Emits four levels under the hmi targets and an info and an error record under an rmi target;
// every filter case picks its expected substrings from these six messages.
void emit_all() {
    TLOG_ERROR("tarvik::hmi::runner", "e {}", 1);
    TLOG_WARN("tarvik::hmi::runner", "w");
    TLOG_INFO("tarvik::hmi", "i");
    TLOG_DEBUG("tarvik::hmi::runner", "d");
    TLOG_INFO("tarvik::rmi::driver", "rmi info");
    TLOG_ERROR("tarvik::rmi::driver", "rmi error");
}

// Restarts the search one character past each hit, so overlapping matches count too: "aa" in "aaa"
// counts 2.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

// Before install, an ERROR record must write nothing at all, not even a header.
TEST(nothing_is_written_before_install) {
    auto out = capture([] { TLOG_ERROR("tarvik::hmi", "x"); });
    CHECK(out.empty());
}

// Each case sets a filter spec, captures emit_all and needs one substring present and another
// absent. The "] " prefix ties a match to the message text just after the header's bracket, so "]
// w" finds the message "w" and never a target name.
TEST(filter_directives) {
    struct Case {
        const char* spec;
        const char* expect_present;
        const char* expect_absent;
    };
    Case cases[] = {
        {"", "] e 1", "] w"},                                   // default: errors only
        {"tarvik::hmi=info", "] w", "rmi"},                     // prefix target, other targets off
        {"tarvik::hmi=info", "] i", "] d"},
        {"warn,tarvik::hmi::runner=debug", "] d", "rmi info"},  // the longest match decides
        {"warn,tarvik::hmi::runner=debug", "rmi error", "] i"},
        {"TRACE", "rmi info", "nothing-such"},                  // level names in any case
        {"tarvik::rmi", "rmi info", "] e 1"},                   // a target alone: every level
        {"info/rmi", "rmi info", "] i"},                        // message regex
        {"off", "nothing-such", "] e 1"},
    };
    for (const auto& c : cases) {
        tarvik::log::set_filter_for_tests(c.spec);
        auto out = capture(emit_all);
        // "nothing-such" never occurs in the output, so as the present string it waives the check
        // and as the absent string it always passes.
        if (out.find(c.expect_present) == std::string::npos && std::string(c.expect_present) != "nothing-such") {
            std::fprintf(stderr, "spec '%s': missing '%s' in:\n%s\n", c.spec, c.expect_present, out.c_str());
            CHECK(false);
        }
        if (out.find(c.expect_absent) != std::string::npos) {
            std::fprintf(stderr, "spec '%s': unexpected '%s' in:\n%s\n", c.spec, c.expect_absent, out.c_str());
            CHECK(false);
        }
    }
}

TEST(line_format_and_continuation_lines) {
    // Filter at info, so both the INFO and the WARN record below are written.
    tarvik::log::set_filter_for_tests("info");
    auto out = capture([] {
        TLOG_INFO("tarvik::thread_util", "first\nsecond");
        TLOG_WARN("tarvik::hspo", "w");
    });
    // A header with a UTC timestamp to the second, the level padded to five characters and the
    // target, then the message; its second line gets a four-space indent and no header.
    std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tarvik::thread_util\] first\n    second\n)"
                    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  tarvik::hspo\] w\n)");
    CHECK(std::regex_match(out, line));
    // Three newlines: two for the INFO record, its continuation included, and one for the WARN
    // record, so no blank line is written.
    CHECK_EQ(count(out, "\n"), 3u);
}

TEST(level_gate_is_the_most_verbose_directive) {
    // The default here is error, but one target directive asks for debug.
    tarvik::log::set_filter_for_tests("error,tarvik::stmo=debug");
    // level_passes is a coarse gate at the most verbose level any directive allows, debug here and
    // not trace; enabled then decides by target, where hmi falls to the default and stmo::driver
    // matches the stmo prefix.
    CHECK(tarvik::log::level_passes(Level::Debug));
    CHECK(!tarvik::log::level_passes(Level::Trace));
    CHECK(!tarvik::log::enabled(Level::Debug, "tarvik::hmi"));
    CHECK(tarvik::log::enabled(Level::Debug, "tarvik::stmo::driver"));
}

TEST(rate_limit_windows_and_the_count_of_what_was_held_back) {
    using tarvik::log::RateLimit;
    RateLimit limit;
    const auto t0 = RateLimit::Clock::now();
    // Starts at 99 so the checks prove that admit writes 0 and doesn't just leave the value.
    std::uint64_t held = 99;
    // The first kPerWindow records, 1 ms apart, are all admitted with nothing held back.
    for (int i = 0; i < RateLimit::kPerWindow; ++i) {
        CHECK(limit.admit(t0 + std::chrono::milliseconds(i), held));
        CHECK_EQ(held, std::uint64_t{0});
    }
    // All 1000 records at 500 ms are refused and counted.
    for (int i = 0; i < 1000; ++i) CHECK(!limit.admit(t0 + std::chrono::milliseconds(500), held));
    // The next window's first record carries the count, once.
    CHECK(limit.admit(t0 + RateLimit::kWindow, held));
    CHECK_EQ(held, std::uint64_t{1000});
    // A second admit in the new window reports 0, because the held-back count was handed to the
    // first one.
    CHECK(limit.admit(t0 + RateLimit::kWindow, held));
    CHECK_EQ(held, std::uint64_t{0});
    // with_suppressed leaves the message unchanged for a zero count and appends the count
    // otherwise.
    CHECK_EQ(tarvik::log::with_suppressed("m", 0), std::string("m"));
    CHECK_EQ(tarvik::log::with_suppressed("m", 7), std::string("m (7 similar records suppressed)"));
}

TEST(limited_records_of_one_call_site) {
    tarvik::log::set_filter_for_tests("warn");
    auto out = capture([] {
        // A burst of 100 records from one limited call site: only kPerWindow of them get through.
        for (int i = 0; i < 100; ++i) TLOG_WARN_LIMITED("tarvik::hmi::runner", "flood {}", i);
        // An unlimited record from the same target after the burst is not held back.
        TLOG_WARN("tarvik::hmi::runner", "plain");
    });
    CHECK_EQ(count(out, "flood "), std::size_t(tarvik::log::RateLimit::kPerWindow));
    CHECK_EQ(count(out, "plain"), 1u);
}

TEST(a_fault_that_ends_a_runner_thread_is_logged_with_its_full_name) {
    // Only errors pass, and the fault line is an ERROR record under the thread_util target.
    tarvik::log::set_filter_for_tests("error");
    struct Case {
        void (*body)();
        const char* line;
    };
    // A std::exception yields its what() text; a thrown int yields the unknown-fault line.
    const Case cases[] = {
        {[] { throw std::runtime_error("boom"); },
         "ERROR tarvik::thread_util] Thread fanuc-test-runner-long ended by a fault: boom\n"},
        {[] { throw 7; }, "ERROR tarvik::thread_util] Thread fanuc-test-runner-long ended by an unknown fault\n"},
    };
    for (const auto& c : cases) {
        auto out = capture([&] {
            tarvik::platform::OsError error;
            // The log line carries the full name given here, even though the OS thread name is cut
            // to fewer characters.
            tarvik::platform::Thread t = tarvik::spawn_runner("fanuc-test-runner-long", c.body, error);
            CHECK(t.joinable());
            t.join();
        });
        if (out.find(c.line) == std::string::npos) {
            std::fprintf(stderr, "missing '%s' in:\n%s\n", c.line, out.c_str());
            CHECK(false);
        }
    }
}

TEST(second_install_fails_with_the_facade_text) {
    std::string error;
    // The first install succeeds; the second fails and leaves the fixed message in error.
    CHECK(tarvik::log::install(error));
    CHECK(!tarvik::log::install(error));
    CHECK_EQ(error, std::string("attempted to set a logger after the logging system was already initialized"));
}

TEST_MAIN()
