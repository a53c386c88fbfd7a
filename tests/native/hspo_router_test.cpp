// The broker's routing core driven directly: datagrams in, channels, flags
// and clocks out, with the monotonic and wall clocks under the test's control.
#include <bit>
#include <cmath>
#include <chrono>
#include <memory>
#include <vector>

#include "check.hpp"
#include "hspo/router.hpp"

using namespace tarvik::hspo;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

// Sizes follow the three layouts, and any other type gets 54 bytes; the header is big-endian with
// version 1, and all remaining bytes are zero.
std::vector<uint8_t> datagram(uint16_t type, uint32_t clock, uint32_t index = 0) {
    std::size_t size = type == 1 ? 48 : type == 4 ? 60 : 54;
    std::vector<uint8_t> d(size, 0);
    auto put32 = [&](std::size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[off + i] = uint8_t(v >> (24 - 8 * i));
    };
    put32(0, 1);
    put32(4, index);
    put32(8, clock);
    d[12] = uint8_t(type >> 8);
    d[13] = uint8_t(type);
    return d;
}

// Callers pass only texts that parse; the result is dereferenced without a check.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Holds one receiver's shared state plus one receiving end per channel; the router's sweep drops a
// registration once its ends are gone.
struct Receiver {
    ReceiverShared shared;
    std::vector<ChannelReceiver<proto::JointAnglesPacket>> joint_ends;
    std::vector<ChannelReceiver<proto::TcpCartesianPositionPacket>> tcp_ends;
    std::vector<ChannelReceiver<proto::VariablesPacket>> var_ends;

    explicit Receiver(std::size_t capacity) : shared(ReceiverShared::make(capacity)) {
        joint_ends.emplace_back(shared.joint, shared.receiving_ends);
        tcp_ends.emplace_back(shared.tcp, shared.receiving_ends);
        var_ends.emplace_back(shared.var, shared.receiving_ends);
    }
    // Dropping every end lets the next sweep remove this receiver's registration.
    void release() {
        joint_ends.clear();
        tcp_ends.clear();
        var_ends.clear();
    }
    bool connected() const { return shared.connected->load(); }
    // The first element of the clock pair is the extended microsecond count; the second is
    // wall-clock microseconds.
    uint64_t micros() const { return shared.clock->read().first; }
    // Drains the joint channel, so a second call returns only packets that arrived in between.
    std::vector<uint32_t> joint_indices() {
        std::vector<uint32_t> out;
        while (auto p = shared.joint->try_recv()) out.push_back(p->index);
        return out;
    }
};

struct Fixture {
    // The router reads wall time through this lambda, so changing wall moves the router's clock;
    // because the lambda captures this, the fixture must stay where it was built.
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
    Router router{[this] { return wall; }};
    // Monotonic time is passed explicitly to handle_datagram and sweep, and tests advance it by
    // hand.
    Steady::time_point now = Steady::now();

    Receiver& add(Receiver& r, const char* addr, double timeout = 0.016) {
        router.add(std::make_unique<RobotSender>(ip(addr), *Duration::from_secs(timeout), r.shared));
        return r;
    }
    bool send(const char* from, uint16_t type, uint32_t clock, uint32_t index = 0) {
        auto d = datagram(type, clock, index);
        // Returns whether the datagram was delivered, which is false when it is rejected or no
        // registration matches the address.
        return router.handle_datagram(ip(from), d.data(), d.size(), now);
    }
};

}  // namespace

TEST(packets_reach_only_the_receivers_of_their_sender) {
    Fixture f;
    Receiver a(8), b(8), a2(8);
    f.add(a, "127.0.0.2");
    f.add(b, "127.0.0.3");
    f.send("127.0.0.2", 4, 100, 1);
    f.send("127.0.0.3", 4, 100, 2);
    CHECK(!f.send("127.0.0.4", 4, 100, 3));  // nobody listens
    f.add(a2, "127.0.0.2");
    f.send("127.0.0.2", 4, 200, 4);
    CHECK(a.joint_indices() == std::vector<uint32_t>({1, 4}));
    CHECK(b.joint_indices() == std::vector<uint32_t>({2}));
    CHECK(a2.joint_indices() == std::vector<uint32_t>({4}));
    // a later receiver's clock starts from the whole stamp, then both move alike
    CHECK_EQ(a.micros(), 200u);
    CHECK_EQ(a2.micros(), 200u);
    f.send("127.0.0.2", 4, 4294967000u);
    f.send("127.0.0.2", 4, 150);
    CHECK_EQ(a.micros() - 200, a2.micros() - 200);
}

TEST(packet_kinds_go_to_their_own_channels) {
    Fixture f;
    Receiver r(8);
    f.add(r, "10.0.0.1");
    f.send("10.0.0.1", 1, 1);
    f.send("10.0.0.1", 16, 2);
    f.send("10.0.0.1", 16, 3);
    CHECK_EQ(r.shared.tcp->buffered(), std::size_t{1});
    CHECK_EQ(r.shared.joint->buffered(), std::size_t{0});
    CHECK_EQ(r.shared.var->buffered(), std::size_t{2});
}

TEST(ipv4_and_ipv6_keys_differ) {
    Fixture f;
    Receiver v4(4), mapped(4), v6(4);
    f.add(v4, "127.0.0.1");
    // An IPv4-mapped IPv6 address is a key separate from the plain IPv4 address it maps.
    f.add(mapped, "::ffff:127.0.0.1");
    f.add(v6, "::1");
    f.send("127.0.0.1", 4, 1, 1);
    f.send("::ffff:127.0.0.1", 4, 1, 2);
    f.send("::1", 4, 1, 3);
    CHECK(v4.joint_indices() == std::vector<uint32_t>({1}));
    CHECK(mapped.joint_indices() == std::vector<uint32_t>({2}));
    CHECK(v6.joint_indices() == std::vector<uint32_t>({3}));
}

TEST(rejected_datagrams_leave_receivers_untouched) {
    Fixture f;
    Receiver r(8);
    f.add(r, "127.0.0.2", 0.5);
    // Empty, shorter than the header, and (after the edit below) an unknown type; a joint datagram
    // one byte short is added next.
    std::vector<std::vector<uint8_t>> junk = {{}, std::vector<uint8_t>(13, 0), datagram(4, 77)};
    // Only the low type byte changes: 00 05 gives type 5.
    junk.back()[13] = 5;  // unknown packet type
    auto short_joint = datagram(4, 77);
    short_joint.pop_back();
    junk.push_back(short_joint);
    for (auto& d : junk) CHECK(!f.router.handle_datagram(ip("127.0.0.2"), d.data(), d.size(), f.now));
    CHECK(!r.connected());
    CHECK_EQ(r.micros(), 0u);
    // Both halves of the clock pair are still zero, so no rejected datagram reached the clock.
    CHECK(r.shared.clock->read() == std::make_pair(uint64_t{0}, uint64_t{0}));
    // a rejected datagram does not count as contact: the flag still falls on time
    f.send("127.0.0.2", 4, 10);
    CHECK(r.connected());
    f.now += 400ms;
    // Type 2 is rejected; had it counted as contact at 400 ms, the 0.5 s deadline would move to
    // 900 ms and the sweep at 501 ms would leave the flag up.
    auto d = datagram(2, 11);
    f.router.handle_datagram(ip("127.0.0.2"), d.data(), d.size(), f.now);
    f.now += 101ms;
    f.router.sweep(f.now);
    CHECK(!r.connected());
    CHECK_EQ(r.micros(), 10u);
}

TEST(drop_oldest_per_channel) {
    Fixture f;
    Receiver r(3);
    f.add(r, "127.0.0.2");
    // Capacity 3 with indices 0 to 4 drops the two oldest, and only this channel is affected.
    for (uint32_t i = 0; i < 5; ++i) f.send("127.0.0.2", 4, 1000 * (i + 1), i);
    CHECK(r.joint_indices() == std::vector<uint32_t>({2, 3, 4}));
    CHECK(r.joint_indices().empty());
}

TEST(connection_flag_follows_the_timeout) {
    Fixture f;
    Receiver r(4);
    f.add(r, "127.0.0.2", 0.016);
    // A sender never heard from stays disconnected.
    f.router.sweep(f.now);
    CHECK(!r.connected());
    for (int i = 0; i < 5; ++i) {
        f.send("127.0.0.2", 4, 8000 * i);
        CHECK(r.connected());
        f.now += 8ms;
        f.router.sweep(f.now);
        CHECK(r.connected());
    }
    // The timeout is inclusive: the flag falls only once elapsed time exceeds 16 ms, as the 1 µs
    // step below shows.
    f.now += 8ms;  // exactly 16 ms after the last packet: still connected
    f.router.sweep(f.now);
    CHECK(r.connected());
    f.now += 1us;
    f.router.sweep(f.now);
    CHECK(!r.connected());
    f.router.sweep(f.now + 1s);
    CHECK(!r.connected());
    // a monotonic "now" before the last packet counts as no time passed
    f.send("127.0.0.2", 4, 99999);
    // f.now already lies 16 ms and 1 µs past the earlier packets; this packet is stamped at f.now,
    // and a sweep one second earlier must not drop it.
    f.router.sweep(f.now - 1s);
    CHECK(r.connected());
}

TEST(poll_timeout_follows_the_shortest_registered_timeout) {
    Fixture f;
    // With no registrations the poll time-out is 256 ms, and a longer registered time-out (1 s)
    // does not raise it; the shortest wins, down to zero.
    CHECK(f.router.poll_timeout() == (Duration{0, 256'000'000}));
    Receiver a(1), b(1), c(1);
    f.add(a, "127.0.0.2", 1.0);
    CHECK(f.router.poll_timeout() == (Duration{0, 256'000'000}));
    f.add(b, "127.0.0.2", 0.016);
    CHECK(f.router.poll_timeout() == (Duration{0, 16'000'000}));
    f.add(c, "127.0.0.3", 0.0);
    CHECK(f.router.poll_timeout() == (Duration{0, 0}));
    c.release();
    // Releasing the ends alone changes nothing; the sweep removes the registration and recomputes
    // the minimum.
    f.router.sweep(f.now);
    CHECK(f.router.poll_timeout() == (Duration{0, 16'000'000}));
    b.release();
    f.router.sweep(f.now);
    CHECK(f.router.poll_timeout() == (Duration{0, 256'000'000}));
}

TEST(addresses_without_registrations_are_forgotten) {
    // A crowd of receivers for distinct addresses, all dropped: the table and
    // the poll time-out return to where they started, so the idle broker's
    // sweeps cost what they did before.
    Fixture f;
    std::vector<std::unique_ptr<Receiver>> crowd;
    for (uint32_t i = 0; i < 100'000; ++i) {
        crowd.push_back(std::make_unique<Receiver>(1));
        // i fills the low three bytes, giving 100,000 distinct addresses 10.x.y.z; i = 1 is
        // 10.0.0.1.
        uint8_t b4[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        f.router.add(std::make_unique<RobotSender>(IpAddr::v4_from(b4), Duration{0, 16'000'000}, crowd.back()->shared));
    }
    Receiver kept(1);
    f.add(kept, "127.0.0.2", 1.0);
    CHECK_EQ(f.router.address_count(), std::size_t{100'001});
    // Destroying the receivers drops every end, so the sweep forgets all 100,000 addresses.
    crowd.clear();
    f.router.sweep(f.now);
    CHECK_EQ(f.router.address_count(), std::size_t{1});
    CHECK_EQ(f.router.registration_count(), std::size_t{1});
    CHECK(f.router.poll_timeout() == (Duration{0, 256'000'000}));
    CHECK(f.send("127.0.0.2", 4, 1, 1));
    CHECK(!f.send("10.0.0.1", 4, 1, 1));
    CHECK(kept.joint_indices() == std::vector<uint32_t>({1}));
}

TEST(sweep_removes_registrations_without_receiving_ends) {
    Fixture f;
    Receiver gone(4), kept(4);
    f.add(gone, "127.0.0.2");
    f.add(kept, "127.0.0.2");
    // a channel object outliving the receiver keeps the registration
    std::optional<ChannelReceiver<proto::JointAnglesPacket>> survivor(gone.joint_ends.front());
    gone.release();
    f.router.sweep(f.now);
    CHECK_EQ(f.router.registration_count(), std::size_t{2});
    f.send("127.0.0.2", 4, 1, 1);
    // The packet still lands in gone's joint channel, held by the surviving end.
    CHECK_EQ(gone.shared.joint->buffered(), std::size_t{1});
    survivor.reset();
    f.router.sweep(f.now);
    CHECK_EQ(f.router.registration_count(), std::size_t{1});
    // With its last end gone, the sweep removes the registration and closes its channel.
    CHECK(gone.shared.joint->closed());
    f.send("127.0.0.2", 4, 2, 2);
    CHECK(kept.joint_indices() == std::vector<uint32_t>({1, 2}));
}

TEST(clear_ends_every_channel) {
    Fixture f;
    Receiver r(4);
    f.add(r, "127.0.0.2");
    f.send("127.0.0.2", 4, 5, 1);
    f.router.clear();
    CHECK(r.shared.joint->closed() && r.shared.tcp->closed() && r.shared.var->closed());
    CHECK(r.joint_indices() == std::vector<uint32_t>({1}));  // buffered packets survive the end
    CHECK(r.connected());  // keeps the last value written
}

TEST(clock_updates_with_wall_time) {
    Fixture f;
    Receiver r(4);
    f.add(r, "127.0.0.2");
    f.send("127.0.0.2", 4, 1000);
    // Wall time is 1,700,000,000 s × 10^6 µs; the extended clock equals the stamp, 1000.
    CHECK(r.shared.clock->read() == std::make_pair(uint64_t{1000}, uint64_t{1'700'000'000'000'000}));
    f.wall += 5ms;
    f.send("127.0.0.2", 4, 4294967295u);
    f.send("127.0.0.2", 4, 5);
    // 4294967295 followed by 5 wraps: 2^32 + 5 = 4294967301, and the wall half moves by 5000 µs.
    CHECK(r.shared.clock->read() == std::make_pair(uint64_t{4294967301u}, uint64_t{1'700'000'000'005'000}));
    // a datagram delivered late does not count as a wrap
    f.send("127.0.0.2", 4, 3);
    CHECK_EQ(r.micros(), 4294967301u);
    f.send("127.0.0.2", 4, 8005);
    CHECK_EQ(r.micros(), 4294975301u);
}

TEST(wall_clock_micros_edges) {
    using Sys = std::chrono::system_clock;
    // The epoch gives 0, times before it clamp to 0, and a whole count of microseconds converts
    // exactly.
    CHECK_EQ(wall_clock_micros(Sys::time_point{}), 0u);
    CHECK_EQ(wall_clock_micros(Sys::time_point{} - 1s), 0u);
    CHECK_EQ(wall_clock_micros(Sys::time_point{std::chrono::microseconds(1'500'001)}), 1'500'001u);
}

TEST(durations_from_seconds) {
    struct Case {
        double secs;
        bool ok;
        Duration d;
    };
    // Seconds round to the nearest nanosecond (2.9999999999 → 3 s, 1e-10 → 0); -0.0 is accepted,
    // while negatives, NaN, infinity and 2^64 are rejected, and the largest double below 2^64 is
    // accepted.
    const Case cases[] = {
        {0.016, true, {0, 16'000'000}},
        {0.0, true, {0, 0}},
        {-0.0, true, {0, 0}},
        {1.5, true, {1, 500'000'000}},
        {2.9999999999, true, {3, 0}},
        {1e-10, true, {0, 0}},
        {18446744073709549568.0, true, {18446744073709549568ull, 0}},
        {18446744073709551616.0, false, {}},
        {-1e-9, false, {}},
        {std::nan(""), false, {}},
        {INFINITY, false, {}},
    };
    for (const auto& c : cases) {
        auto d = Duration::from_secs(c.secs);
        CHECK_EQ(d.has_value(), c.ok);
        if (d && c.ok) CHECK(*d == c.d);
    }
}

TEST(ip_texts) {
    struct Case {
        const char* text;
        bool ok;
        bool v6;
        const char* back;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1"},
        {"::1", true, true, "::1"},
        {"::ffff:10.0.0.1", true, true, "::ffff:10.0.0.1"},
        {"::1.2.3.4", true, true, "::102:304"},
        {"::1:0", true, true, "::1:0"},
        {"::", true, true, "::"},
        {"2001:DB8:0:0:1:0:0:1", true, true, "2001:db8::1:0:0:1"},
        {"fe80::1%1", false, false, ""},
        {"localhost", false, false, ""},
        {"127.0.0.256", false, false, ""},
        {"1.2.3", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        auto a = IpAddr::parse(c.text);
        CHECK_EQ(a.has_value(), c.ok);
        if (a && c.ok) {
            CHECK_EQ(a->v6, c.v6);
            CHECK_EQ(a->to_string(), std::string(c.back));
        }
    }
    // The whole 11-character string is parsed, so text after an embedded NUL makes it invalid
    // instead of being cut off.
    CHECK(!IpAddr::parse(std::string("127.0.0.1\0x", 11)).has_value());
}

TEST_MAIN()
