// The receiver's cumulative clock, fed with stamp sequences.
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "hspo/clock.hpp"

using tarvik::hspo::ClockTracker;

namespace {

// Cumulative clock after each stamp of the sequence.
std::vector<uint64_t> run(std::vector<uint32_t> stamps) {
    // Each step returns the increment of the cumulative clock, and out records the running total
    // after every stamp.
    ClockTracker t;
    uint64_t total = 0;
    std::vector<uint64_t> out;
    for (uint32_t s : stamps) out.push_back(total += t.step(s));
    return out;
}

}  // namespace

// A backward step smaller than 10,000,000 is a late packet and adds 0; one of 10,000,000 or more
// counts as a wrap. For example, 3000000000 then 2990000000 adds 2^32 - 10000000 = 4284967296,
// giving 7284967296. In "two wraps", 3000000100 then 200000000 adds 4294967296 - 2800000100 =
// 1494967196.
TEST(clock_sequences) {
    struct Case {
        const char* what;
        std::vector<uint32_t> stamps;
        std::vector<uint64_t> totals;
    };
    const Case cases[] = {
        {"first packet counts whole", {1000}, {1000}},
        {"first packet near the top", {4294967000u}, {4294967000u}},
        {"first packet of zero", {0, 10}, {0, 10}},
        {"in order", {1000, 9000, 17000}, {1000, 9000, 17000}},
        {"repeat adds nothing", {500, 500, 500}, {500, 500, 500}},
        {"wrap from the top", {4294967000u, 200}, {4294967000u, 4294967496u}},
        {"wrap by one", {4294967295u, 5}, {4294967295u, 4294967301u}},
        {"wrap to zero", {4294967295u, 0}, {4294967295u, 4294967296u}},
        {"two wraps", {4294967000u, 100, 1500000100u, 3000000100u, 200000000u},
         {4294967000u, 4294967396u, 5794967396u, 7294967396u, 8789934592u}},
        // a datagram that arrived late is not a wrap of the 32-bit clock
        {"late packet", {1000, 2000, 1500, 3000}, {1000, 2000, 2000, 3000}},
        {"late packet by one", {9000, 8999, 9001}, {9000, 9000, 9001}},
        {"several late packets", {5000, 8000, 6000, 7000, 9000}, {5000, 8000, 8000, 8000, 9000}},
        {"big step forward", {1000, 4294967295u, 5}, {1000, 4294967295u, 4294967301u}},
        {"ten seconds back is a wrap", {3000000000u, 2990000000u}, {3000000000u, 7284967296u}},
        {"just under ten seconds back is late", {3000000000u, 2990000001u}, {3000000000u, 3000000000u}},
        // a controller that restarted its clock counts on, it does not freeze
        {"clock restart", {1000000000u, 5000000u, 6000000u}, {1000000000u, 4299967296u, 4300967296u}},
        {"late packet right after the first", {3000000000u, 2999999000u, 3000001000u},
         {3000000000u, 3000000000u, 3000001000u}},
    };
    for (const auto& c : cases) {
        auto got = run(c.stamps);
        // The case name is printed only for a mismatch.
        if (got != c.totals) std::fprintf(stderr, "  case: %s\n", c.what);
        CHECK(got == c.totals);
    }
}

// A late stamp adds 0 and leaves last_clock at the newest stamp, so the next delta, 2500 - 2000 =
// 500, is measured from 2000.
TEST(late_packet_keeps_the_newest_stamp) {
    ClockTracker t;
    t.step(2000);
    CHECK_EQ(t.step(1000), 0u);
    CHECK_EQ(t.last_clock(), 2000u);
    CHECK_EQ(t.step(2500), 500u);
    CHECK_EQ(t.last_clock(), 2500u);
}

TEST_MAIN()
