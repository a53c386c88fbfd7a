// SocketLease: lending a runner's socket to a waiting caller, and giving it
// back so that the runner hears what is left.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "check.hpp"
#include "core/socket_lease.hpp"
#include "platform/poller.hpp"

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A connected pair: `ours` is the runner's socket in its poller, `theirs`
// the peer's end. The peer reads one byte per pump.
struct Rig final : SocketLease::Peer {
    int ours = -1, theirs = -1;
    std::unique_ptr<platform::Poller> poller;
    std::unique_ptr<SocketLease> lease;
    std::atomic<int> got{0};
    std::atomic<int> pumps{0};

    Rig() {
        int fds[2];
        CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        ours = fds[0];
        theirs = fds[1];
        ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
        platform::OsError error;
        poller = platform::Poller::create(error);
        CHECK(!poller->add(ours, 7, platform::Readable));
        lease = std::make_unique<SocketLease>(ours, *poller, 7, platform::Readable, *this);
    }
    ~Rig() {
        lease->close();
        ::close(ours);
        ::close(theirs);
    }

    SocketLease::Next pump(bool readable) override {
        ++pumps;
        char c;
        if (readable && ::recv(ours, &c, 1, 0) == 1) ++got;
        return SocketLease::Next::Readable;
    }
    std::atomic<int> asked{0};
    bool lendable() override {
        ++asked;
        return true;
    }
    void attend() override {}
    void rearm_failed(const platform::OsError&) noexcept override {}

    // Events the runner's poller reports for the socket now.
    int runner_hears() {
        std::array<platform::Event, 4> events;
        std::size_t n = 0;
        CHECK(!poller->wait(events, 0ns, n));
        return static_cast<int>(n);
    }
};

}  // namespace

TEST(borrowing_is_declined_until_open_and_after_close) {
    Rig rig;
    CHECK(!rig.lease->serve(Clock::now() + 10ms, [] { return true; }));
    rig.lease->open();
    CHECK(rig.lease->serve(Clock::now() + 10ms, [] { return true; }));
    CHECK(!rig.lease->lent());
    rig.lease->close();
    CHECK(!rig.lease->serve(Clock::now() + 10ms, [] { return true; }));
    bool ran = false;
    CHECK(!rig.lease->try_with_lock([&] { return ran = true; }));
    CHECK(!ran);
}

TEST(a_hint_of_not_lendable_declines_without_waiting_for_the_connection_lock) {
    Rig rig;
    rig.lease->open();
    std::unique_lock io(rig.lease->connection_mutex());  // the runner at work
    rig.lease->set_lendable_hint(false);
    std::atomic<int> served{-1};
    std::thread caller([&] { served = rig.lease->serve(Clock::now() + 10s, [] { return true; }) ? 1 : 0; });
    caller.join();  // would hang on the lock without the hint
    CHECK(served.load() == 0);
    CHECK(rig.pumps.load() == 0);
    io.unlock();
    rig.lease->set_lendable_hint(true);
    CHECK(rig.lease->serve(Clock::now() + 10ms, [] { return true; }));
    CHECK(rig.pumps.load() == 1);
}

TEST(the_borrower_reads_and_the_runner_hears_the_rest_on_give_back) {
    Rig rig;
    rig.lease->open();
    std::thread borrower([&] {
        rig.lease->serve(Clock::now() + 5s, [&] { return rig.got.load() >= 1; });
    });
    while (!rig.lease->lent()) std::this_thread::sleep_for(1ms);
    CHECK(::send(rig.theirs, "ab", 2, 0) == 2);
    borrower.join();
    CHECK_EQ(rig.got.load(), 1);
    // Lent, the socket woke only the borrower; given back, the byte it left
    // is reported to the runner.
    CHECK_EQ(rig.runner_hears(), 1);
}

TEST(close_ends_a_loan_in_progress) {
    Rig rig;
    rig.lease->open();
    const auto started = Clock::now();
    std::thread borrower([&] { rig.lease->serve(Clock::now() + 10s, [] { return false; }); });
    while (!rig.lease->lent()) std::this_thread::sleep_for(1ms);
    rig.lease->close();
    CHECK(!rig.lease->lent());
    borrower.join();
    CHECK(Clock::now() - started < 5s);
}

TEST(wake_borrower_makes_it_look_again) {
    // A cell settled by the runner while the socket is lent: the borrower
    // sleeps on the socket and must be woken to see it.
    Rig rig;
    rig.lease->open();
    std::atomic<bool> settled{false};
    const auto started = Clock::now();
    std::thread borrower([&] { rig.lease->serve(Clock::now() + 10s, [&] { return settled.load(); }); });
    while (!rig.lease->lent()) std::this_thread::sleep_for(1ms);
    settled = true;
    rig.lease->wake_borrower();
    borrower.join();
    CHECK(Clock::now() - started < 5s);
}

TEST(interest_set_while_lent_applies_on_give_back) {
    Rig rig;
    rig.lease->open();
    std::atomic<bool> done{false};
    std::thread borrower([&] { rig.lease->serve(Clock::now() + 10s, [&] { return done.load(); }); });
    while (!rig.lease->lent()) std::this_thread::sleep_for(1ms);
    // The runner now waits for write room too; the idle socket has it.
    CHECK(!rig.lease->set_interest(platform::Readable | platform::Writable));
    CHECK_EQ(rig.runner_hears(), 0);
    done = true;
    rig.lease->wake_borrower();
    borrower.join();
    CHECK_EQ(rig.runner_hears(), 1);
}

// The runner frees the peer once close() returns: a caller's step under the
// connection lock that began before must be over by then, and nothing after
// it may reach the peer.
TEST(close_waits_out_a_callers_step_and_the_peer_is_left_alone_after) {
    Rig rig;
    rig.lease->open();
    std::atomic<bool> in_step{false}, finish{false}, closed{false};
    std::thread caller([&] {
        rig.lease->try_with_lock([&] {
            in_step = true;
            while (!finish) std::this_thread::sleep_for(1ms);
            return true;
        });
    });
    while (!in_step) std::this_thread::sleep_for(1ms);
    std::thread closer([&] {
        rig.lease->close();
        closed = true;
    });
    std::this_thread::sleep_for(50ms);
    CHECK(!closed);
    finish = true;
    caller.join();
    closer.join();
    CHECK(closed);
    const int asked = rig.asked;
    const int pumps = rig.pumps;
    CHECK(!rig.lease->serve(Clock::now() + 100ms, [] { return false; }));
    CHECK(!rig.lease->try_with_lock([] { return true; }));
    rig.lease->attend();
    CHECK_EQ(rig.asked.load(), asked);
    CHECK_EQ(rig.pumps.load(), pumps);
}

TEST_MAIN()
