// A receiver blocked on an empty channel receives and routes datagrams
// itself while the broker's poller stays silent; no broker thread runs here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "hspo_send.hpp"
#include "hspo/intake.hpp"

using namespace tarvik;
using namespace tarvik::hspo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Joint = proto::JointAnglesPacket;

// Allocation failure on demand: once armed, the arming thread's next
// allocation throws. (GCC takes the replaced operators for the library's own
// and warns that malloc and free do not match them.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
thread_local bool fail_next_allocation = false;
}

void* operator new(std::size_t n) {
    if (fail_next_allocation) {
        fail_next_allocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint64_t kSocketToken = 7;

// What the broker thread owns, minus the thread.
struct Rig {
    platform::OsError error;
    std::unique_ptr<platform::Poller> poller = platform::Poller::create(error);
    platform::Socket sock = platform::udp_bind(*platform::SocketAddr::parse("127.0.0.1", 0), error);
    uint16_t port = 0;
    Router router;
    std::shared_ptr<RegistrationQueue> queue = std::make_shared<RegistrationQueue>();
    std::shared_ptr<Intake> intake;

    Rig() { init(); }
    // With a wall clock of the test's own, which can make routing slow.
    explicit Rig(Router::WallSource wall) : router(std::move(wall)) { init(); }
    void init() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        poller->add(sock.fd(), kSocketToken, platform::Readable);
        intake = std::make_shared<Intake>(sock.fd(), *poller, kSocketToken, router, queue);
    }
    ~Rig() { intake->close(); }

    // Registers a receiver for `ip`; it reaches the router on the next drain.
    ReceiverShared add(const char* ip) {
        ReceiverShared shared = ReceiverShared::make(16);
        queue->push(std::make_unique<RobotSender>(*IpAddr::parse(ip), Duration{5, 0}, shared));
        return shared;
    }

    void send_from(const char* source, uint32_t index) const { send_joint_from(source, port, index); }

    // How often a thread blocked in the broker's poller for `span` was woken
    // while `meanwhile` ran (Linux counts a thread's voluntary switches).
    long poller_wakeups(std::chrono::milliseconds span, const std::function<void()>& meanwhile) const {
        long woken = -1;
        std::thread sleeper([&] {
            long before = voluntary_switches();
            std::vector<platform::Event> events(4);
            std::size_t n = 0;
            poller->wait(events, span, n);
            woken = voluntary_switches() - before;
        });
        meanwhile();
        sleeper.join();
        return woken;
    }

    static long voluntary_switches() {
        std::ifstream status("/proc/thread-self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        return -1;
    }

    // Whether the broker's poller reports the socket within `within`.
    bool poller_hears_socket(std::chrono::milliseconds within) const {
        std::vector<platform::Event> events(4);
        std::size_t n = 0;
        poller->wait(events, within, n);
        for (std::size_t i = 0; i < n; ++i)
            if (events[i].token == kSocketToken) return true;
        return false;
    }
};

// A blocking receive with the intake as its assist, on a thread of its own.
struct Wait {
    std::optional<Joint> packet;
    JointChannel::Wait result = JointChannel::Wait::TimedOut;
    std::thread thread;

    Wait(JointChannel& ch, Intake& intake, std::chrono::milliseconds within) {
        thread = std::thread([&ch, &intake, within, this] {
            JointChannel::Waiter waiter(ch);
            result = waiter.wait_until(Steady::now() + within, packet, &intake);
        });
    }
    ~Wait() {
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }
};

bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 2000ms) {
    auto until = Steady::now() + within;
    while (Steady::now() < until) {
        if (what()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return what();
}

// A waiting thread has taken the socket over (however long it took to start).
bool serving(const Rig& rig) {
    return eventually([&] { return rig.intake->serving(); });
}

}  // namespace

TEST(a_waiting_receiver_routes_for_everyone_while_the_poller_is_silent) {
    Rig rig;
    auto a = rig.add("127.0.0.1");
    auto b = rig.add("127.0.0.2");
    {
        Wait waiting_b(*b.joint, *rig.intake, 5000ms);
        // a packet for another registration: routed by the waiting thread,
        // which goes on waiting for its own
        CHECK(serving(rig));
        rig.send_from("127.0.0.1", 1);
        CHECK(eventually([&] { return a.joint->buffered() == 1; }));
        CHECK(!rig.poller_hears_socket(50ms));
#if defined(__linux__)
        // datagrams wake only the serving thread, never the broker's poller
        long woken = rig.poller_wakeups(400ms, [&] {
            std::this_thread::sleep_for(20ms);
            for (uint32_t i = 100; i < 120; ++i) {
                rig.send_from("127.0.0.1", i);
                std::this_thread::sleep_for(5ms);
            }
        });
        CHECK(woken >= 0 && woken <= 2);
        CHECK(eventually([&] { return a.joint->buffered() == 16; }));  // the newest 16 of 21
#endif
        rig.send_from("127.0.0.2", 2);
        waiting_b.join();
        CHECK(waiting_b.result == JointChannel::Wait::Packet);
        CHECK(waiting_b.packet && waiting_b.packet->index == 2u);
    }
    // the wait is over: the socket is the broker's again, and what arrives
    // now is reported to its poller (and left to it)
    std::size_t routed = a.joint->buffered();
    rig.send_from("127.0.0.1", 3);
    CHECK(rig.poller_hears_socket(2000ms));
    CHECK_EQ(a.joint->buffered(), routed);
}

TEST(a_registration_is_routed_to_from_its_first_packet) {
    Rig rig;
    auto a = rig.add("127.0.0.1");
    Wait waiting(*a.joint, *rig.intake, 5000ms);
    CHECK(serving(rig));
    auto late = rig.add("127.0.0.3");  // queued while the wait is being served
    rig.send_from("127.0.0.3", 4);
    CHECK(eventually([&] { return late.joint->buffered() == 1; }));
    rig.send_from("127.0.0.1", 5);
    waiting.join();
    CHECK(waiting.packet && waiting.packet->index == 5u);
}

TEST(packets_queued_before_the_wait_are_not_lost) {
    Rig rig;
    auto a = rig.add("127.0.0.1");
    rig.send_from("127.0.0.1", 6);
    rig.send_from("127.0.0.1", 7);
    CHECK(rig.poller_hears_socket(2000ms));  // the broker was told, but has not read yet
    Wait waiting(*a.joint, *rig.intake, 2000ms);
    waiting.join();
    CHECK(waiting.packet && waiting.packet->index == 6u);
    CHECK_EQ(a.joint->buffered(), 1u);
}

TEST(close_wakes_the_serving_thread_and_returns_once_it_let_go) {
    Rig rig;
    auto a = rig.add("127.0.0.1");
    Wait waiting(*a.joint, *rig.intake, 10000ms);
    CHECK(serving(rig));
    auto t0 = Steady::now();
    rig.intake->close();
    CHECK(Steady::now() - t0 < 1s);
    // nothing served any more: the wait goes on on the channel alone and ends with it
    CHECK(rig.intake->serve(Steady::now() + 1s, *platform::Signal::for_this_thread(), [] { return false; }) ==
          WaitAssist::Outcome::Declined);
    a.joint->close();
    waiting.join();
    CHECK(waiting.result == JointChannel::Wait::Ended);
}

TEST(one_thread_serves_at_a_time) {
    Rig rig;
    auto a = rig.add("127.0.0.1");
    auto b = rig.add("127.0.0.2");
    Wait waiting_a(*a.joint, *rig.intake, 5000ms);
    CHECK(serving(rig));
    CHECK(rig.intake->serve(Steady::now() + 1s, *platform::Signal::for_this_thread(), [] { return false; }) ==
          WaitAssist::Outcome::Declined);
    // a second waiter blocks on its channel and still gets its packet
    Wait waiting_b(*b.joint, *rig.intake, 5000ms);
    rig.send_from("127.0.0.2", 8);
    waiting_b.join();
    CHECK(waiting_b.packet && waiting_b.packet->index == 8u);
    rig.send_from("127.0.0.1", 9);
    waiting_a.join();
    CHECK(waiting_a.packet && waiting_a.packet->index == 9u);
}

TEST(a_wait_ends_on_time_while_datagrams_keep_coming) {
    // Routing slower than the traffic keeps the socket from ever running dry:
    // a waiting thread must still be served and give the socket back at its
    // time-out, also when the broker is in the middle of a drain.
    for (bool broker_draining : {false, true}) {
        Rig rig([] {
            std::this_thread::sleep_for(1ms);
            return std::chrono::system_clock::now();
        });
        auto a = rig.add("127.0.0.1");
        auto b = rig.add("127.0.0.2");
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            auto give_up = Steady::now() + 4s;
            for (uint32_t i = 0; !stop.load() && Steady::now() < give_up; ++i) {
                rig.send_from("127.0.0.2", i);
                if (i % 10 == 9) std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(50ms);  // a backlog builds up
        std::thread broker;
        if (broker_draining) {
            // what the broker thread does with a readiness event
            broker = std::thread([&] {
                auto routing = rig.intake->lock_routing();
                rig.intake->drain_locked();
            });
            std::this_thread::sleep_for(20ms);
        }
        auto t0 = Steady::now();
        {
            Wait waiting(*a.joint, *rig.intake, 100ms);
            waiting.join();
            CHECK(waiting.result == JointChannel::Wait::TimedOut);
            CHECK(Steady::now() - t0 < 1500ms);
        }
        stop.store(true);
        sender.join();
        if (broker.joinable()) broker.join();
        CHECK(b.joint->buffered() > 0);  // routed for the others meanwhile
    }
}

TEST(a_failure_while_serving_gives_the_socket_and_the_channel_back) {
    // Routing may throw (out of memory): the waiting thread reports it, and
    // neither the socket nor the channel stays lent to a wait that is over.
    auto fail_next = std::make_shared<std::atomic<bool>>(false);
    auto* rig = new Rig([fail_next] {
        if (fail_next->exchange(false)) throw std::bad_alloc();
        return std::chrono::system_clock::now();
    });
    const int failures_before = check::failures();
    auto a = rig->add("127.0.0.1");
    fail_next->store(true);
    bool threw = false;
    std::thread failing([&] {
        JointChannel::Waiter waiter(*a.joint);
        std::optional<Joint> packet;
        try {
            waiter.wait_until(Steady::now() + 5s, packet, rig->intake.get());
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    });
    rig->send_from("127.0.0.1", 1);  // routed by the waiting thread, whenever it arrives
    failing.join();
    CHECK(threw);
    // a later wait on the same channel serves the socket and gets its packet
    {
        Wait again(*a.joint, *rig->intake, 2000ms);
        CHECK(serving(*rig));
        rig->send_from("127.0.0.1", 2);
        again.join();
        CHECK(again.packet && again.packet->index == 2u);
    }
    // and once it is over the broker hears its socket again
    rig->send_from("127.0.0.1", 3);
    CHECK(rig->poller_hears_socket(2000ms));
    if (check::failures() == failures_before) delete rig;  // else closing would wait for the lost holder forever
}

TEST(a_failed_admission_ends_its_registrations_and_leaves_nothing_behind) {
    // Adding to the router can run out of memory: the registrations taken in
    // that round end (their receivers see the end instead of waiting on a
    // registration nobody routes to), and later ones are admitted as usual.
    Rig rig;
    auto a = rig.add("127.0.0.1");
    auto b = rig.add("127.0.0.2");
    ReceiverShared c;
    bool threw = false;
    {
        auto routing = rig.intake->lock_routing();
        fail_next_allocation = true;
        try {
            rig.intake->admit_locked();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        fail_next_allocation = false;
        c = rig.add("127.0.0.3");
        rig.intake->admit_locked();
        rig.intake->admit_locked();
    }
    CHECK(threw);
    CHECK(a.joint->closed());
    CHECK(b.joint->closed());
    rig.send_from("127.0.0.3", 1);
    Wait waiting(*c.joint, *rig.intake, 2000ms);
    waiting.join();
    CHECK(waiting.packet && waiting.packet->index == 1u);
}

TEST_MAIN()
