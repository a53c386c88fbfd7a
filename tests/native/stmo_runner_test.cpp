// The stream-motion runner thread and what it shares with the driver, driven
// over a local datagram socket pair: handle outcomes, the bounded received
// queues and the socket set-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "check.hpp"
#include "core/log.hpp"
#include "stmo/runner.hpp"

using namespace tarvik;
using namespace tarvik::stmo;
using namespace std::chrono_literals;

namespace {

// Smallest status the decoder takes: 132 bytes, type 0, version 3, big-endian seq at 8..11 and the
// status byte at 12, all else zero.
std::vector<uint8_t> status_datagram(uint32_t seq, uint8_t status) {
    std::vector<uint8_t> b(132, 0);
    b[3] = 0;
    b[7] = 3;
    b[8] = uint8_t(seq >> 24);
    b[9] = uint8_t(seq >> 16);
    b[10] = uint8_t(seq >> 8);
    b[11] = uint8_t(seq);
    b[12] = status;
    return b;
}

// A runner on one end of a datagram socket pair; the test plays the controller.
struct Runner {
    // Holds what the runner thread and the test share: the to_thread message channel and the
    // received queues in rx.
    std::shared_ptr<StmoShared> shared = std::make_shared<StmoShared>();
    ThreadHandle owner = ThreadHandle::create();
    // The test's end of the socket pair, playing the controller; the runner's end goes into
    // RunnerArgs.
    int peer = -1;

    // Counts the 8-byte filler datagrams queued when fill_peer is set, so a test can read back
    // exactly that many.
    size_t prefilled = 0;

    explicit Runner(bool break_sending = false, bool fill_peer = false) {
        int fds[2];
        CHECK(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0);
        // The runner's end is non-blocking, so a full peer queue shows up as would-block on send.
        platform::set_nonblocking(fds[0], true);
        if (break_sending) ::shutdown(fds[0], SHUT_WR);  // every send fails
        if (fill_peer) {  // the controller's queue is full: every send would block
            uint8_t filler[8] = {};
            while (::send(fds[0], filler, sizeof filler, MSG_DONTWAIT) == ssize_t(sizeof filler)) ++prefilled;
        }
        peer = fds[1];
        // The runner hands its waker back once running. It is installed as the owner's poll waker
        // before the handle, so owner.wake() can reach the thread's poll.
        auto handback = std::make_shared<WakerHandback>();
        auto args = std::make_shared<RunnerArgs>(
            RunnerArgs{owner.to_pass_in(), std::nullopt, shared, handback, platform::Socket(fds[0]), false});
        platform::OsError error;
        // The lambda moves the arguments out of the shared RunnerArgs, so run_runner owns them.
        platform::Thread t = platform::spawn_thread(kThreadName, [args]() mutable { run_runner(std::move(*args)); }, error);
        CHECK(t.joinable());
        std::optional<std::shared_ptr<platform::Waker>> waker = handback->wait(t, Waiter::plain());
        CHECK(waker.has_value());
        owner.set_poll_waker(*waker);
        owner.set_handle(std::move(t));
    }
    // owner.join() stops and joins the thread, as the handle test below relies on; only then is
    // the test's end closed.
    ~Runner() {
        owner.join();
        ::close(peer);
    }
    // Messages reach the runner only through the channel; wake() lets a thread waiting in its poll
    // notice one without a datagram arriving.
    void send(ToThreadMessage m) {
        CHECK(shared->to_thread.try_send(m) == SendStatus::Ok);
        owner.wake();
    }
    void controller_sends(const std::vector<uint8_t>& d) { CHECK(::send(peer, d.data(), d.size(), 0) == ssize_t(d.size())); }
    // SO_RCVTIMEO bounds the blocking recv. A timeout gives a negative result, which the tests use
    // to show that nothing was sent.
    ssize_t controller_reads(uint8_t* buf, size_t n, int timeout_ms = 1000) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return ::recv(peer, buf, n, 0);
    }
};

// Runs `body` with stderr going to a file and returns what was written.
template <class F>
std::string capture_stderr(F body) {
    // Flushes before and after the redirect, so stdio text lands on the side of the redirect it
    // was written on.
    std::fflush(stderr);
    char path[] = "/tmp/tarvik-stmo-log-XXXXXX";
    int fd = ::mkstemp(path);
    // Keeps the real stderr in saved, points descriptor 2 at the temporary file while body runs,
    // then restores it.
    int saved = ::dup(2);
    ::dup2(fd, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char chunk[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    ::close(fd);
    ::unlink(path);
    return text;
}

// A joint-format command with only the first joint set, so commands differ by j1.
proto::MotionCommandPacket cmd(double j1) {
    std::array<double, 9> j{};
    j[0] = j1;
    return proto::MotionCommandPacket::from_joints(j);
}

}  // namespace

TEST(handle_settles_after_its_command_went_out) {
    Runner r;
    HandlePtr h = new_handle();
    // One group of two commands settled by one handle.
    r.send(CommandMsg{{cmd(2), cmd(1)}, h});
    r.controller_sends(status_datagram(10, 0x05));
    uint8_t buf[256];
    CHECK_EQ(r.controller_reads(buf, sizeof buf), 64);  // version unknown: single form
    // After the first of two commands the group is not done, so its handle stays unset.
    CHECK(!h->is_set());
    r.controller_sends(status_datagram(11, 0x05));
    CHECK_EQ(r.controller_reads(buf, sizeof buf), 64);
    // The handle settles only after the second status sends the group's last command.
    CHECK(h->wait_for(1s));
    CHECK(!h->peek()->error);
}

TEST(an_empty_group_settles_at_the_next_ready_status_which_still_sends_the_next_command) {
    Runner r;
    HandlePtr empty = new_handle();
    HandlePtr next = new_handle();
    // An empty group has nothing to send, and its handle stays unset until a status arrives.
    r.send(CommandMsg{{}, empty});
    r.send(CommandMsg{{cmd(5)}, next});
    std::this_thread::sleep_for(20ms);
    CHECK(!empty->is_set());
    r.controller_sends(status_datagram(21, 0x05));
    uint8_t buf[256];
    CHECK_EQ(r.controller_reads(buf, sizeof buf), 64);
    CHECK_EQ(buf[11], 21);  // the status packet's sequence number
    // That one status both settles the empty group and sends the next group's command, which
    // echoes the status's seq 21.
    CHECK(empty->wait_for(1s) && !empty->peek()->error);
    CHECK(next->wait_for(1s) && !next->peek()->error);
}

TEST(status_packets_after_a_stop_draw_no_commands) {
    Runner r;
    r.send(CommandMsg{{cmd(3), cmd(2), cmd(1)}, new_handle()});
    // Status 0x07 has the three low flags set and draws the first command.
    r.controller_sends(status_datagram(10, 0x07));
    uint8_t buf[256];
    CHECK_EQ(r.controller_reads(buf, sizeof buf), 64);
    r.send(StopMsg{});
    CHECK_EQ(r.controller_reads(buf, sizeof buf), 8);  // the Stop packet
    // Status packets already on their way when the Stop went out: neither the
    // queued commands nor a hold may follow the Stop.
    r.controller_sends(status_datagram(11, 0x07));
    r.controller_sends(status_datagram(12, 0x07));
    // 200 ms with no datagram: the recv times out and returns negative.
    CHECK(r.controller_reads(buf, sizeof buf, 200) < 0);
}

TEST(a_command_that_could_not_be_sent_fails_its_handle) {
    // break_sending shuts down the runner's write side, so the send drawn by the status cannot go
    // out and the handle gets an Io error.
    Runner r(true);
    HandlePtr h = new_handle();
    r.send(CommandMsg{{cmd(1)}, h});
    r.controller_sends(status_datagram(7, 0x05));
    CHECK(h->wait_for(2s));
    CHECK(h->peek()->error.has_value());
    CHECK(h->peek()->error->kind() == ErrorKind::Io);
}

TEST(a_threshold_request_that_would_block_is_logged_and_not_repeated) {
    // Lets warnings from tarvik::stmo through for the capture; set to off afterwards so later
    // tests print nothing.
    log::set_filter_for_tests("tarvik::stmo=warn");
    // The controller's queue is full before the runner starts, so its first send would block.
    Runner r(false, true);
    CHECK(r.prefilled > 0);
    std::string out = capture_stderr([&] {
        r.send(ThresholdMsg{1, 0});
        std::this_thread::sleep_for(50ms);
    });
    log::set_filter_for_tests("off");
    CHECK(out.find("WARN  tarvik::stmo::driver] STMO send would block and no timeout configured\n") != std::string::npos);
    // The first and last positions of "would block" match only when it was logged once.
    CHECK_EQ(out.find("would block"), out.rfind("would block"));
    // Only the filler is queued, and nothing follows once there is room again.
    uint8_t buf[64];
    // Reading back exactly the filler count shows that the threshold request was never queued,
    // even once room appeared.
    for (size_t i = 0; i < r.prefilled; ++i) CHECK_EQ(r.controller_reads(buf, sizeof buf), 8);
    CHECK(r.controller_reads(buf, sizeof buf, 100) < 0);
}

TEST(queued_and_later_handles_fail_when_the_thread_ends) {
    // Held by unique_ptr so the runner can be destroyed mid-test, while shared is kept alive by
    // its own copy.
    auto r = std::make_unique<Runner>();
    HandlePtr queued = new_handle();
    r->send(CommandMsg{{cmd(1), cmd(2)}, queued});
    // Lets the runner take the group before it ends; with no status arriving, nothing from the
    // group goes out.
    std::this_thread::sleep_for(20ms);
    std::shared_ptr<StmoShared> shared = r->shared;
    r.reset();  // stops and joins the thread
    CHECK(queued->is_set() && queued->peek()->error.has_value());
    CHECK_EQ(queued->peek()->error->text(), discarded_error().text());
    // The channel is closed: a later message comes back to its sender.
    ToThreadMessage late = CommandMsg{{cmd(3)}, new_handle()};
    CHECK(shared->to_thread.try_send(late) == SendStatus::Closed);
    // The received-packet queues are closed as well when the thread ends.
    CHECK(shared->rx.closed());
}

TEST(a_flood_of_datagrams_does_not_hold_up_the_stop) {
    // Four senders, 64 datagrams a system call, outrun the thread over UDP
    // (each status packet also draws a hold command from it): it always
    // finds another datagram, and still ends soon after it is asked to.
    int ours = ::socket(AF_INET, SOCK_DGRAM, 0);
    int flood = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    CHECK(::bind(ours, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    CHECK(::bind(flood, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    sockaddr_in ours_addr{}, flood_addr{};
    ::getsockname(ours, reinterpret_cast<sockaddr*>(&ours_addr), &len);
    // getsockname overwrote len, so it is reset before the second call.
    len = sizeof flood_addr;
    ::getsockname(flood, reinterpret_cast<sockaddr*>(&flood_addr), &len);
    CHECK(::connect(ours, reinterpret_cast<sockaddr*>(&flood_addr), sizeof flood_addr) == 0);
    CHECK(::connect(flood, reinterpret_cast<sockaddr*>(&ours_addr), sizeof ours_addr) == 0);
    // A deep queue: a sender's pause does not let the thread run dry.
    const int deep = 4 << 20;
    ::setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &deep, sizeof deep);
    // Non-blocking, as the runner's end is in Runner.
    platform::set_nonblocking(ours, true);

    auto shared = std::make_shared<StmoShared>();
    ThreadHandle owner = ThreadHandle::create();
    auto handback = std::make_shared<WakerHandback>();
    auto args = std::make_shared<RunnerArgs>(
        RunnerArgs{owner.to_pass_in(), std::nullopt, shared, handback, platform::Socket(ours), false});
    platform::OsError error;
    platform::Thread t = platform::spawn_thread(kThreadName, [args]() mutable { run_runner(std::move(*args)); }, error);
    std::optional<std::shared_ptr<platform::Waker>> waker = handback->wait(t, Waiter::plain());
    CHECK(waker.has_value());
    owner.set_poll_waker(*waker);
    owner.set_handle(std::move(t));

    // The first command has no handle, and status 0x03 draws it.
    ToThreadMessage first = CommandMsg{{cmd(1)}, nullptr};
    CHECK(shared->to_thread.try_send(first) == SendStatus::Ok);
    owner.wake();
    // Cleared only after the wait, so datagrams keep coming the whole time the stop is pending.
    std::atomic<bool> flooding{true};
    // Ready, command received: after the first command each one draws a hold.
    std::vector<uint8_t> d = status_datagram(1, 0x03);
    std::vector<std::thread> floods;
    for (int i = 0; i < 4; ++i) {
        // Each thread sends batches of 64 copies of one status datagram with sendmmsg until
        // flooding is cleared; its result is ignored, so a full queue does not stop the loop.
        floods.emplace_back([&] {
            std::array<iovec, 64> iov;
            std::array<mmsghdr, 64> msgs{};
            for (size_t k = 0; k < msgs.size(); ++k) {
                iov[k] = {d.data(), d.size()};
                msgs[k].msg_hdr.msg_iov = &iov[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            while (flooding.load()) ::sendmmsg(flood, msgs.data(), msgs.size(), 0);
        });
    }
    std::this_thread::sleep_for(200ms);
    // Waits at most one second for the thread to finish. ended is checked only after the senders
    // are joined, so no sender is left running.
    owner.request_stop();
    const bool ended = owner.wait_finished_until(std::chrono::steady_clock::now() + 1s);
    flooding = false;
    for (auto& f : floods) f.join();
    owner.join();
    ::close(flood);
    CHECK(ended);
}

TEST(received_queues_are_bounded_per_kind) {
    RxQueues q;
    // Pushes 200 of each kind. Only the newest statuses survive, 151 through 200, so the oldest
    // are dropped first.
    for (uint32_t i = 1; i <= 200; ++i) {
        proto::RobotStatusPacket s;
        s.seq = i;
        q.push(s);
        q.push(proto::CommandPositionResponsePacket{i, {}, {}});
    }
    // The size counts both kinds, each at its own cap.
    CHECK_EQ(q.size(), kKeepStatus + kKeepPositions);
    std::vector<uint32_t> seqs;
    // drain takes one callback per received kind and empties the queues.
    q.drain([&](const proto::RobotStatusPacket& s) { seqs.push_back(s.seq); },
            [](const proto::CommandPositionResponsePacket&) {}, [](const proto::ThresholdTableResponsePacket&) {});
    CHECK_EQ(seqs.size(), kKeepStatus);
    CHECK_EQ(seqs.front(), 151u);
    CHECK_EQ(seqs.back(), 200u);
    CHECK_EQ(q.size(), 0u);
}

TEST(a_version_response_discards_what_came_before_it) {
    RxQueues q;
    proto::RobotStatusPacket s;
    s.seq = 1;
    q.push(s);
    // A version response drops every packet queued before it; status 2, pushed after it, survives.
    q.push(proto::VersionResponse{3});
    s.seq = 2;
    q.push(s);
    // The version is already queued, so a deadline of now is enough.
    CHECK(q.take_version_until(std::chrono::steady_clock::now()));
    std::vector<uint32_t> seqs;
    q.drain([&](const proto::RobotStatusPacket& p) { seqs.push_back(p.seq); },
            [](const proto::CommandPositionResponsePacket&) {}, [](const proto::ThresholdTableResponsePacket&) {});
    CHECK(seqs == std::vector<uint32_t>{2});
    // The version has been taken, so a second take waits until its deadline and returns false.
    CHECK(!q.take_version_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(only_the_controllers_datagrams_are_read) {
    // The "controller" and a stranger on loopback.
    platform::OsError error;
    // Port 0 lets the system pick a free port for each socket.
    auto any = *platform::SocketAddr::parse("127.0.0.1", 0);
    platform::Socket controller = platform::udp_bind(any, error);
    platform::Socket stranger = platform::udp_bind(any, error);
    sockaddr_storage st{};
    socklen_t len = sizeof st;
    ::getsockname(controller.fd(), reinterpret_cast<sockaddr*>(&st), &len);
    platform::SocketAddr remote;
    remote.storage = st;
    remote.length = len;

    uint16_t port = 0;
    platform::Socket ours;
    // Tries ports 41000..41099 until bind_local succeeds; port keeps the one that worked.
    for (uint16_t p = 41000; p < 41100 && !ours.valid(); ++p) {
        ours = bind_local(remote, p, error);
        port = p;
    }
    CHECK(ours.valid());
    // Something arrives between bind and connect.
    platform::SocketAddr to = *platform::SocketAddr::parse("127.0.0.1", port);
    uint8_t junk[132] = {};
    // The stranger's datagram arrives while ours is bound but not yet connected.
    CHECK(platform::send_to(stranger.fd(), junk, to).bytes == sizeof junk);
    std::this_thread::sleep_for(10ms);
    // The check expects no error from connect_remote.
    CHECK(!connect_remote(ours.fd(), remote));
    uint8_t buf[256];
    auto r = platform::recv_bytes(ours.fd(), buf);
    // After connecting, the stranger's datagram is not readable: the read finds nothing and
    // reports WouldBlock.
    CHECK(r.error && r.error->kind() == platform::ErrorKind::WouldBlock);
    // The controller's own datagrams still come through.
    CHECK(platform::send_to(controller.fd(), junk, to).bytes == sizeof junk);
    std::this_thread::sleep_for(10ms);
    // The controller's datagram is read in full.
    CHECK_EQ(platform::recv_bytes(ours.fd(), buf).bytes, sizeof junk);
}

TEST(local_port_is_in_the_probed_range) {
    // The chosen port must fall in 57000..60000 inclusive.
    uint16_t p = choose_local_port();
    CHECK(p >= 57000 && p <= 60000);
}

TEST_MAIN()
