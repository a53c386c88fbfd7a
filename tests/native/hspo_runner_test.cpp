// The broker thread without Python: start, deliver, stop, start again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "check.hpp"
#include "hspo_send.hpp"
#include "hspo/runner.hpp"

using namespace tarvik::hspo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// A free UDP port on 127.0.0.1 (bound once and released).
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // sin_port stays zero from the value-initialisation, so bind asks the kernel for any free
    // port, and getsockname reads back the one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The socket is already closed here, so the port is free for the broker to bind, and the
    // number comes back in host byte order.
    return ntohs(a.sin_port);
}

void send_joint(uint16_t port, uint32_t index, uint32_t clock) { send_joint_from("127.0.0.1", port, index, clock); }

// A fresh Waiter is made on each call; if nothing arrives before now + within, out stays empty,
// and callers treat that empty result as a timeout.
std::optional<tarvik::hspo::proto::JointAnglesPacket> next(JointChannel& ch, std::chrono::milliseconds within) {
    JointChannel::Waiter w(ch);
    std::optional<tarvik::hspo::proto::JointAnglesPacket> out;
    w.wait_until(Steady::now() + within, out);
    return out;
}

// shared must be declared before end, because end is built from shared.joint and
// shared.receiving_ends, and members are initialised in declaration order.
struct Registered {
    ReceiverShared shared = ReceiverShared::make(256);
    tarvik::hspo::ChannelReceiver<tarvik::hspo::proto::JointAnglesPacket> end{shared.joint, shared.receiving_ends};
};

// The thread gets 2 s to finish after the request; it is joined only if it finished, so a thread
// that never ends cannot hang the test, and the caller checks the returned flag.
bool stop(std::unique_ptr<Broker> b) {
    b->request_shutdown();
    bool finished = b->wait_finished_until(Steady::now() + 2s);
    if (finished) b->join_and_report();
    return finished;
}

}  // namespace

// Three rounds on one port show that stopping a broker releases its socket, so the next start can
// bind the same address again.
TEST(start_deliver_stop_and_start_again_on_the_same_address) {
    uint16_t port = free_port();
    auto addr = parse_listen_on("127.0.0.1:" + std::to_string(port));
    CHECK(addr.has_value());
    if (!addr) return;
    for (int round = 0; round < 3; ++round) {
        auto broker = Broker::start(*addr, std::nullopt);
        CHECK(broker != nullptr);
        if (!broker) return;
        Registered r;
        auto back = broker->register_receiver(
            std::make_unique<RobotSender>(*IpAddr::parse("127.0.0.1"), Duration{5, 0}, r.shared));
        // A null return means the broker took ownership of the registration; the test for a
        // finished thread expects a non-null return instead.
        CHECK(back == nullptr);
        // the registration is picked up at the waker's event; send until it is
        std::optional<tarvik::hspo::proto::JointAnglesPacket> first;
        // The registration takes effect in the broker thread only later, so index-0 packets are
        // resent every 20 ms, up to 100 times (about 2 s), until one is delivered.
        for (int i = 0; i < 100 && !first; ++i) {
            send_joint(port, 0, 1000);
            first = next(*r.shared.joint, 20ms);
        }
        CHECK(first.has_value());
        std::vector<tarvik::hspo::proto::JointAnglesPacket> stale;
        // Warm-up packets that were resent before the first one was noticed are drained here, so
        // they do not count as part of the run below.
        r.shared.joint->drain_into(stale);
        // All 200 packets are sent back to back with indices 1 to 200, so the receiving loop can
        // check their order.
        for (uint32_t i = 1; i <= 200; ++i) send_joint(port, i, 1000 + i);
        uint32_t last = 0;
        for (int got = 0; got < 200;) {
            auto p = next(*r.shared.joint, 1000ms);
            if (!p) break;
            // A late index-0 packet from the warm-up is skipped; each later index must be larger
            // than the last. A lost packet only costs a 1 s wait, but the last index seen must be
            // 200.
            if (p->index > 0) {
                CHECK(p->index > last);
                last = p->index;
                ++got;
            }
        }
        CHECK_EQ(last, 200u);
        CHECK(r.shared.connected->load());
        CHECK(!broker->errored());
        CHECK(stop(std::move(broker)));
        // Once the broker has stopped, the receiver's joint channel is expected to be closed.
        CHECK(r.shared.joint->closed());
    }
}

// While the first broker holds the port, a second start on the same address must return null;
// after the first broker stops, a new start must succeed.
TEST(a_busy_address_fails_to_start) {
    uint16_t port = free_port();
    auto addr = parse_listen_on("127.0.0.1:" + std::to_string(port));
    auto first = Broker::start(*addr, std::nullopt);
    CHECK(first != nullptr);
    CHECK(Broker::start(*addr, std::nullopt) == nullptr);
    CHECK(stop(std::move(first)));
    auto again = Broker::start(*addr, std::nullopt);
    CHECK(again != nullptr);
    if (again) CHECK(stop(std::move(again)));
}

// The thread has already finished, so register_receiver has to hand the RobotSender back
// (non-null), and join_and_report is still called afterwards.
TEST(registering_after_the_thread_ended_hands_the_registration_back) {
    uint16_t port = free_port();
    auto addr = parse_listen_on("127.0.0.1:" + std::to_string(port));
    auto broker = Broker::start(*addr, std::nullopt);
    CHECK(broker != nullptr);
    if (!broker) return;
    broker->request_shutdown();
    CHECK(broker->wait_finished_until(Steady::now() + 2s));
    Registered r;
    auto back = broker->register_receiver(
        std::make_unique<RobotSender>(*IpAddr::parse("127.0.0.1"), Duration{1, 0}, r.shared));
    CHECK(back != nullptr);
    broker->join_and_report();
}

TEST(a_flood_of_datagrams_does_not_hold_up_the_shutdown) {
    // Four senders, 64 datagrams a system call, outrun the broker (each
    // datagram is routed to a receiver): it always finds another one, and
    // still ends soon after it is asked to.
    uint16_t port = free_port();
    auto broker = Broker::start(*parse_listen_on("127.0.0.1:" + std::to_string(port)), std::nullopt);
    CHECK(broker != nullptr);
    if (!broker) return;
    Registered r;
    CHECK(broker->register_receiver(
              std::make_unique<RobotSender>(*IpAddr::parse("127.0.0.1"), Duration{5, 0}, r.shared)) == nullptr);
    using tarvik::hspo::proto::JointAnglesPacket;
    JointAnglesPacket p;
    p.packet_type = tarvik::core::Fields<JointAnglesPacket>::packet_type;
    // One packet with default field values is encoded once; every flooding thread sends this same
    // buffer.
    uint8_t d[tarvik::hspo::proto::wire_size<JointAnglesPacket>()];
    tarvik::hspo::proto::encode_record(p, d);
    int flood = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is connected, so sendmmsg needs no address per message; msg_name stays null from
    // the value-initialised msgs.
    CHECK(::connect(flood, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (int i = 0; i < 4; ++i) {
        floods.emplace_back([&] {
            std::array<iovec, 64> iov;
            std::array<mmsghdr, 64> msgs{};
            for (std::size_t k = 0; k < msgs.size(); ++k) {
                // All 64 entries point at the same datagram, so one sendmmsg call queues 64 copies
                // of it.
                iov[k] = {d, sizeof d};
                msgs[k].msg_hdr.msg_iov = &iov[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            while (flooding.load()) ::sendmmsg(flood, msgs.data(), msgs.size(), 0);
        });
    }
    std::this_thread::sleep_for(200ms);
    broker->request_shutdown();
    // Flooding goes on while this 1 s deadline runs, so the broker has to end under full load; the
    // senders stop only afterwards.
    const bool ended = broker->wait_finished_until(Steady::now() + 1s);
    flooding = false;
    for (auto& f : floods) f.join();
    ::close(flood);
    CHECK(ended);
    // The longer second wait lets the thread be joined even when the 1 s check above failed.
    if (broker->wait_finished_until(Steady::now() + 10s)) broker->join_and_report();
}

// Each case gives a thread config and whether intake() is expected to be non-null; only the third
// config is expected to turn it off, even when the OS refuses it.
TEST(waiting_receivers_serve_the_socket_unless_the_broker_runs_at_a_real_time_priority) {
    struct Case {
        std::optional<tarvik::ThreadConfig> config;
        bool lends;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {tarvik::ThreadConfig{0, 0}, true},
        {tarvik::ThreadConfig{1, std::nullopt}, false},  // kept even when the OS refuses the priority
    };
    for (const auto& c : cases) {
        auto addr = parse_listen_on("127.0.0.1:" + std::to_string(free_port()));
        auto broker = Broker::start(*addr, c.config);
        CHECK(broker != nullptr);
        if (!broker) continue;
        CHECK_EQ(broker->intake() != nullptr, c.lends);
        CHECK(stop(std::move(broker)));
    }
}

TEST(listen_addresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown = nullptr;  // the logged form, when it differs from the text
    };
    const Case cases[] = {
        {"127.0.0.1:0", true},      {"0.0.0.0:65535", true},  {"[::1]:80", true},
        {"[fe80::1%2]:80", true},   {"[::1%0]:80", true, "[::1]:80"},
        {"[0:0::1]:80", true, "[::1]:80"},  {"[::1.2.3.4]:80", true, "[::102:304]:80"},
        {"[::ffff:1.2.3.4]:80", true},
        {"127.0.0.1", false},       {"127.0.0.1:65536", false},
        {"localhost:80", false},    {"[::1]", false},         {"::1:80", false},
        {"[127.0.0.1]:80", false},  {"1.2.3.4:+80", false},   {"1.2.3.4: 80", false},
        {"[::1]:80x", false},       {"[fe80::1%]:80", false}, {"", false},
    };
    for (const auto& c : cases) {
        auto addr = parse_listen_on(c.text);
        // The input is printed first, because a failing CHECK_EQ on two booleans would not say
        // which address failed.
        if (addr.has_value() != c.ok) std::fprintf(stderr, "  listen_on %s\n", c.text);
        CHECK_EQ(addr.has_value(), c.ok);
        if (addr && c.ok) CHECK_EQ(listen_on_text(*addr), std::string(c.shown ? c.shown : c.text));
    }
    using namespace std::string_view_literals;
    // These string_view literals carry an embedded NUL, so the parser must treat it as part of the
    // text and reject the input, not stop early at the NUL.
    CHECK(!parse_listen_on("127.0.0.1\0x:80"sv).has_value());
    CHECK(!parse_listen_on("[::1\0x]:80"sv).has_value());
}

TEST_MAIN()
