// Poller, waker, sockets and thread spawning on the host OS.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "check.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"

using namespace tarvik::platform;
using namespace std::chrono_literals;

// A check inside a table of cases: names the case when it fails.
#define CHECK_CASE(cond, name) CHECK((cond) || std::fprintf(stderr, "  case: %s\n", name) < 0)

TEST(waker_wakes_a_blocked_wait_from_another_thread) {
    OsError err;
    auto poller = Poller::create(err);
    CHECK(poller != nullptr);
    // The waker is registered on the poller under token 7, which the wait reports back as the
    // event's token.
    auto waker = Waker::create(*poller, 7, err);
    CHECK(waker != nullptr);
    std::thread t([&] {
        // Sleeps so the main thread is already blocked in wait before the wake arrives.
        std::this_thread::sleep_for(20ms);
        CHECK(!waker->wake().has_value());
    });
    Event events[4];
    size_t n = 0;
    auto start = std::chrono::steady_clock::now();
    CHECK(!poller->wait(events, 5s, n).has_value());
    t.join();
    CHECK_EQ(n, 1u);
    CHECK_EQ(events[0].token, 7u);
    // The wait has a 5 s timeout, so returning under 2 s shows the wake ended it and not the
    // timeout.
    CHECK(std::chrono::steady_clock::now() - start < 2s);
    // After a reset, the next wait times out unless woken again.
    waker->reset();
    // After reset, a 10 ms wait times out with n set to 0.
    CHECK(!poller->wait(events, 10ms, n).has_value());
    CHECK_EQ(n, 0u);
    // Two wakes before one wait show up as a single event.
    waker->wake();
    waker->wake();
    CHECK(!poller->wait(events, 1s, n).has_value());
    CHECK_EQ(n, 1u);
}

TEST(delayed_wake_comes_late_or_not_at_all) {
    struct Case {
        const char* name;
        bool delayed;
        bool cancel;
        std::chrono::milliseconds delay;
        bool woken;                       // within the wait below
        std::chrono::milliseconds no_sooner;
    };
    // A delayed waker fires no sooner than about its delay; a cancelled one stays silent for the
    // whole 150 ms wait; a waker made without a timer treats wake_after as an immediate wake.
    const Case cases[] = {
        {"fires after its delay", true, false, 30ms, true, 20ms},
        {"cancelled before it fires", true, true, 30ms, false, 0ms},
        {"no timer: wakes at once", false, false, 30ms, true, 0ms},
    };
    // Each case builds a fresh poller and waker, so a timer left armed in one case can't reach the
    // next.
    for (const Case& c : cases) {
        OsError err;
        auto poller = Poller::create(err);
        CHECK(poller != nullptr);
        auto waker = Waker::create(*poller, 9, err, c.delayed);
        CHECK(waker != nullptr);
        const auto start = std::chrono::steady_clock::now();
        CHECK(!waker->wake_after(c.delay).has_value());
        if (c.cancel) waker->cancel_delayed();
        Event events[4];
        size_t n = 0;
        CHECK(!poller->wait(events, 150ms, n).has_value());
        CHECK_CASE(n == (c.woken ? 1u : 0u), c.name);
        if (c.woken) {
            CHECK_EQ(events[0].token, 9u);
            // The lower bound is 20 ms for a 30 ms delay, a margin under the delay.
            CHECK_CASE(std::chrono::steady_clock::now() - start >= c.no_sooner, c.name);
            // Seen and reset: quiet until armed again, and it can be.
            waker->reset();
            CHECK(!poller->wait(events, 50ms, n).has_value());
            CHECK_CASE(n == 0u, c.name);
            CHECK(!waker->wake_after(5ms).has_value());
            CHECK(!poller->wait(events, 1s, n).has_value());
            CHECK_CASE(n == 1u, c.name);
        }
    }
}

TEST(wait_times_out_without_events) {
    OsError err;
    auto poller = Poller::create(err);
    Event events[4];
    // Preset to 99 so the check proves a timeout writes 0.
    size_t n = 99;
    auto start = std::chrono::steady_clock::now();
    CHECK(!poller->wait(events, 30ms, n).has_value());
    CHECK_EQ(n, 0u);
    CHECK(std::chrono::steady_clock::now() - start >= 30ms);
}

// An empty handler: the default action for SIGUSR1 ends the process, this one only interrupts the
// wait.
static void on_usr1(int) {}

// sa_flags is left zero, so there is no SA_RESTART and the blocked call sees EINTR; wait must go
// on to its full 80 ms with no error and no events.
TEST(wait_survives_a_signal) {
    // A signal that interrupts the wait must not end it early with an error.
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    OsError err;
    auto poller = Poller::create(err);
    pthread_t self = pthread_self();
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        pthread_kill(self, SIGUSR1);
    });
    Event events[4];
    size_t n = 0;
    auto start = std::chrono::steady_clock::now();
    auto e = poller->wait(events, 80ms, n);
    t.join();
    CHECK(!e.has_value());
    CHECK_EQ(n, 0u);
    CHECK(std::chrono::steady_clock::now() - start >= 80ms);
}

TEST(tcp_loopback_edge_triggered_readiness) {
    OsError err;
    // Port 0 lets the OS choose a free port; getsockname then writes the real port back into
    // server_addr.
    auto server_addr = *SocketAddr::parse("127.0.0.1", 0);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    CHECK(::bind(listener, server_addr.raw(), server_addr.length) == 0);
    CHECK(::listen(listener, 1) == 0);
    // The length is an in/out argument to getsockname, so it is reset to the full storage size
    // first.
    server_addr.length = sizeof server_addr.storage;
    getsockname(listener, server_addr.raw(), &server_addr.length);

    Socket client = tcp_connect(server_addr, 2s, err);
    CHECK(client.valid());
    int accepted = ::accept(listener, nullptr, nullptr);
    CHECK(accepted >= 0);

    auto poller = Poller::create(err);
    // Registered under token 1 for both directions; a freshly connected socket is writable at
    // once.
    CHECK(!poller->add(client.fd(), 1, Readable | Writable).has_value());
    Event events[4];
    size_t n = 0;
    CHECK(!poller->wait(events, 1s, n).has_value());
    CHECK(n >= 1 && events[0].writable);

    const uint8_t msg[] = {1, 2, 3};
    CHECK_EQ(::send(accepted, msg, 3, 0), 3);
    // Edge-triggered: only the newly arrived three bytes produce the next event, a single readable
    // one.
    CHECK(!poller->wait(events, 1s, n).has_value());
    CHECK(n == 1 && events[0].readable);
    uint8_t buf[8];
    auto r = recv_bytes(client.fd(), buf);
    CHECK(!r.error && r.bytes == 3);
    // Reading the drained socket again gives WouldBlock, so recv_bytes never blocks on this
    // socket.
    r = recv_bytes(client.fd(), buf);
    CHECK(r.error && r.error->kind() == ErrorKind::WouldBlock);

    ::close(accepted);
    CHECK(!poller->wait(events, 1s, n).has_value());
    // Closing the peer shows up as a hangup, and the next read returns 0 bytes, end of stream,
    // with no error.
    CHECK(n == 1 && events[0].hangup);
    r = recv_bytes(client.fd(), buf);
    CHECK(!r.error && r.bytes == 0);
    // Writing to a closed peer reports an error instead of raising SIGPIPE.
    uint8_t big[4096] = {};
    bool failed = false;
    // The first sends to the closed peer can still go through; up to 100 tries give the peer's
    // reset time to make one fail.
    for (int i = 0; i < 100 && !failed; ++i) failed = send_bytes(client.fd(), big).error.has_value();
    CHECK(failed);
    ::close(listener);
}

TEST(refused_connect_reports_the_os_error) {
    OsError err;
    auto addr = *SocketAddr::parse("127.0.0.1", 1);
    // Nothing is expected to listen on loopback port 1, so the connect is refused, and the error's
    // text carries the OS error.
    Socket s = tcp_connect(addr, 2s, err);
    CHECK(!s.valid());
    CHECK(err.kind() == ErrorKind::ConnectionRefused);
    CHECK(err.text().find("os error") != std::string::npos);
}

TEST(socket_addresses) {
    // to_string writes an IPv4 address as ip:port and an IPv6 one in brackets; wildcard keeps the
    // family.
    auto v4 = SocketAddr::parse("127.0.0.5", 60008);
    CHECK(v4.has_value());
    CHECK_EQ(v4->to_string(), std::string("127.0.0.5:60008"));
    auto v6 = SocketAddr::parse("::1", 60015);
    CHECK(v6.has_value());
    CHECK_EQ(v6->to_string(), std::string("[::1]:60015"));
    CHECK_EQ(v6->wildcard().ip_string(), std::string("::"));
    // parse takes only a literal IP, no host name and no address with a port attached.
    CHECK(!SocketAddr::parse("localhost", 1).has_value());
    CHECK(!SocketAddr::parse("1.2.3.4:5", 1).has_value());
    // same_ip ignores the port while == compares it too.
    CHECK(v4->same_ip(*SocketAddr::parse("127.0.0.5", 1)));
    CHECK(!(*v4 == *SocketAddr::parse("127.0.0.5", 1)));
}

TEST(spawned_thread_is_named_blocks_signals_and_survives_exceptions) {
    OsError err;
    std::atomic<bool> usr1_blocked{false};
    std::string name;
    // The body records its signal mask and its OS name, then throws; spawn_thread must keep the
    // exception from ending the process.
    Thread t = spawn_thread(
        "fanuc-hmi-runner-with-a-long-name",
        [&] {
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            // The flag records that SIGINT is blocked while SIGSEGV is not.
            usr1_blocked = sigismember(&mask, SIGINT) && !sigismember(&mask, SIGSEGV);
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            throw std::runtime_error("boom");
        },
        err);
    CHECK(t.joinable());
    CHECK(t.wait_finished_until(std::chrono::steady_clock::now() + 5s));
    t.join();
    CHECK(usr1_blocked.load());
    // Linux allows thread names of at most 15 characters plus the terminator, so the long name
    // comes back cut to its first 15.
    CHECK_EQ(name, std::string("fanuc-hmi-runne"));
    CHECK_EQ(name.size(), 15u);
}

TEST(os_thread_names_are_cut_on_a_character_boundary) {
    CHECK_EQ(os_thread_name("hspo_server"), std::string("hspo_server"));
    // The two bytes after position 14 form one UTF-8 character that a 15-byte cut would split, so
    // the name stops before it at 14.
    CHECK_EQ(os_thread_name("abcdefghijklmn\xc3\xa9xyz"), std::string("abcdefghijklmn"));
}

TEST(stack_size_comes_from_the_environment) {
    unsetenv("TARVIK_MIN_STACK");
    // Unset or unparsable, the stack size is 2 MiB; a numeric value is used as given.
    CHECK_EQ(runner_stack_size(), size_t(2 * 1024 * 1024));
    setenv("TARVIK_MIN_STACK", "8388608", 1);
    CHECK_EQ(runner_stack_size(), size_t(8388608));
    setenv("TARVIK_MIN_STACK", "junk", 1);
    CHECK_EQ(runner_stack_size(), size_t(2 * 1024 * 1024));
    // Unset again so later tests see the default.
    unsetenv("TARVIK_MIN_STACK");
}

TEST_MAIN()
