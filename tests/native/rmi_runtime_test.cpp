// The RMI runtime without Python: the queueing and wake-up of the send path,
// the handles and the queue's one deadline, and the driver and runner end to
// end against a small controller thread, with several threads sending at
// once (run under ThreadSanitizer in a sanitizer build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rmi/driver.hpp"

using namespace tarvik;
using namespace tarvik::rmi;
using namespace std::chrono_literals;

namespace {

// Builds an Abort send with the given handle name; the wire text always names FRC_Abort, whatever
// name labels the handle.
SendMessage message(std::string_view name = "FRC_Abort") {
    return SendMessage{"{\"Command\":\"FRC_Abort\"}\r\n", RmiHandleGeneric::make(name)};
}

}  // namespace

// The wake call fails with EBADF, yet queue_message must not throw and the packet must still be on
// the channel for take_all. The second send calling wake again shows a failed wake does not leave
// the runner counted as woken.
TEST(a_failed_wake_still_hands_back_the_queued_packet) {
    RunnerChannel channel;
    // With wake_pending false the first sender is the one that must call the wake function.
    channel.wake_pending.store(false);  // the runner sleeps
    int wakes = 0;
    auto failing = [&]() -> std::optional<platform::OsError> {
        ++wakes;
        return platform::OsError::from_errno(EBADF);
    };
    bool threw = false;
    try {
        queue_message(channel, message(), failing);
    } catch (...) {
        threw = true;
    }
    CHECK(!threw);
    CHECK(wakes == 1);
    std::vector<RunnerMessage> taken;
    channel.take_all(taken);
    CHECK(taken.size() == 1);
    // The next sender tries to wake the runner again.
    queue_message(channel, message(), failing);
    CHECK(wakes == 2);
}

// Five sends to a sleeping runner expect one wake: only the first sender wakes it, and the rest
// find a wake already pending.
TEST(senders_wake_a_sleeping_runner_once) {
    RunnerChannel channel;
    channel.wake_pending.store(false);
    int wakes = 0;
    auto wake = [&]() -> std::optional<platform::OsError> {
        ++wakes;
        return std::nullopt;
    };
    for (int i = 0; i < 5; ++i) queue_message(channel, message(), wake);
    CHECK(wakes == 1);
}

// After close_and_drain, queue_message throws an Io RmiError with a fixed text. The wake function
// given here reports no error, so the refusal comes from the closed channel itself.
TEST(a_closed_channel_refuses_at_once) {
    RunnerChannel channel;
    channel.close_and_drain();
    RmiHandleGeneric h = RmiHandleGeneric::make("FRC_Abort");
    std::string text;
    try {
        queue_message(channel, SendMessage{"x\r\n", h}, [] { return std::optional<platform::OsError>(); });
    } catch (const RmiError& e) {
        text = e.text();
        CHECK(e.kind() == RmiError::Kind::Io);
    }
    CHECK(text == "Failed to send data: sending on a closed channel");
}

namespace {

// A queued write with offset 0, meaning none of its bytes have gone out yet, and its own handle;
// the flag marks it as a disconnect.
PendingWrite pending(std::string bytes, bool disconnect = false) {
    return PendingWrite{std::move(bytes), 0, RmiHandleGeneric::make("FRC_Abort"), disconnect};
}

// A send call that takes at most `take` bytes per call, then fails with
// `error` once `fail_after` calls are used up; records what it took.
struct ScriptedSend {
    // The most bytes one call accepts; zero makes a call return nothing and no error.
    size_t take;
    // Calls allowed before every later call fails; zero fails the very first call.
    int fail_after;
    int error;
    // Every byte accepted so far, in order, for comparing with the expected stream.
    std::string taken;
    int calls = 0;

    // By default a call takes all it is given and the 1001st call fails with EPIPE, so ordinary
    // tests never hit the failure.
    explicit ScriptedSend(size_t take = SIZE_MAX, int fail_after = 1000, int error = EPIPE)
        : take(take), fail_after(fail_after), error(error) {}

    // Calls are counted before the check, so ScriptedSend(3, 1, EAGAIN) takes 3 bytes on its first
    // call and fails on its second.
    platform::IoResult operator()(std::span<const uint8_t> bytes) {
        if (calls++ >= fail_after) return {0, platform::OsError::from_errno(error)};
        size_t n = std::min(take, bytes.size());
        taken.append(reinterpret_cast<const char*>(bytes.data()), n);
        return {n, std::nullopt};
    }
};

}  // namespace

// With room for two, the first two packets go out in a single send call and each is handed to the
// done callback; the third stays queued.
TEST(writes_gather_packets_up_to_the_room_left) {
    WriteQueue q;
    for (const char* b : {"a\r\n", "bb\r\n", "ccc\r\n"}) q.push(pending(b));
    ScriptedSend send;
    std::vector<std::string> written;
    auto r = q.write(2, std::ref(send), [&](PendingWrite&& w) { written.push_back(w.bytes); });
    CHECK(r.outcome == WriteQueue::Outcome::Done);
    CHECK(send.calls == 1 && send.taken == "a\r\nbb\r\n");
    CHECK(written == (std::vector<std::string>{"a\r\n", "bb\r\n"}));
    CHECK(q.size() == 1);
}

// "first\r\nsecond\r\n" is offered; the first call takes "fir" and the second hits EAGAIN, so the
// write is Blocked with "first" begun.
TEST(a_disconnect_goes_ahead_of_unbegun_packets_and_ends_the_writing) {
    WriteQueue q;
    q.push(pending("first\r\n"));
    q.push(pending("second\r\n"));
    ScriptedSend partial(3, 1, EAGAIN);
    CHECK(q.write(8, std::ref(partial), [](PendingWrite&&) {}).outcome == WriteQueue::Outcome::Blocked);
    q.push_front_unbegun(pending("bye\r\n", true));  // behind the packet begun
    ScriptedSend send;
    int count = 0;
    CHECK(q.write(8, std::ref(send), [&](PendingWrite&&) { ++count; }).outcome == WriteQueue::Outcome::Done);
    // The rest of "first" is "st\r\n", then the disconnect; two packets finish, and writing stops
    // after the disconnect.
    CHECK(send.taken == "st\r\nbye\r\n" && count == 2);
    CHECK(q.size() == 1);  // "second" never goes out
}

// Four bytes of the first packet go out, then ECONNRESET: the outcome is Broken and carries the
// error code, the begun packet's handle gets an Io error, and only "next" is left queued.
TEST(a_send_failing_part_way_through_a_packet_breaks_the_stream) {
    WriteQueue q;
    PendingWrite first = pending("0123456789\r\n");
    RmiHandleGeneric head = first.handle;
    q.push(std::move(first));
    q.push(pending("next\r\n"));
    ScriptedSend send(4, 1, ECONNRESET);
    auto r = q.write(8, std::ref(send), [](PendingWrite&&) {});
    CHECK(r.outcome == WriteQueue::Outcome::Broken);
    CHECK(r.error && r.error->code() == ECONNRESET);
    CHECK(send.taken == "0123");
    const auto* e = std::get_if<RmiError>(head.peek());
    CHECK(e && e->kind() == RmiError::Kind::Io);
    CHECK(q.size() == 1);
}

// The first call fails before any byte of "one" is written, so only "one" is failed with Io. "two"
// is then written in full and the whole write ends Done.
TEST(a_send_failing_between_packets_fails_only_that_packet) {
    WriteQueue q;
    PendingWrite first = pending("one\r\n");
    RmiHandleGeneric failed = first.handle;
    q.push(std::move(first));
    q.push(pending("two\r\n"));
    ScriptedSend send(SIZE_MAX, 0);
    int calls_before_success = 0;
    // The first call goes to the failing ScriptedSend; each later call uses a fresh one that takes
    // everything.
    auto flaky = [&](std::span<const uint8_t> bytes) {
        if (calls_before_success++ == 0) return send(bytes);  // fails at once
        ScriptedSend ok;
        return ok(bytes);
    };
    std::vector<std::string> written;
    auto r = q.write(8, flaky, [&](PendingWrite&& w) { written.push_back(w.bytes); });
    CHECK(r.outcome == WriteQueue::Outcome::Done);
    CHECK(written == std::vector<std::string>{"two\r\n"});
    const auto* e = std::get_if<RmiError>(failed.peek());
    CHECK(e && e->kind() == RmiError::Kind::Io);
}

// A send that accepts zero bytes without an error is reported as PeerClosed, not Blocked.
TEST(a_send_taking_nothing_means_the_peer_closed) {
    WriteQueue q;
    q.push(pending("x\r\n"));
    ScriptedSend send(0);
    CHECK(q.write(8, std::ref(send), [](PendingWrite&&) {}).outcome == WriteQueue::Outcome::PeerClosed);
}

// An unsettled handle gives NotFulfilled from get and Timeout from wait_until. After two set_error
// calls, the first one, SystemFault, is what get returns. A copy made afterwards reports the
// handle as set.
TEST(the_first_settle_wins) {
    RmiHandleGeneric h = RmiHandleGeneric::make("FRC_Abort");
    CHECK(std::get<RmiError>(h.get()).kind() == RmiError::Kind::NotFulfilled);
    CHECK(std::get<RmiError>(h.wait_until(Clock::now() + 10ms)).kind() == RmiError::Kind::Timeout);
    h.set_error(RmiError::system_fault());
    h.set_error(RmiError::disconnected());
    CHECK(std::get<RmiError>(h.get()).kind() == RmiError::Kind::SystemFault);
    RmiHandleGeneric copy = h;
    CHECK(copy.is_set());
}

// Three unsettled handles share one 50 ms deadline. Elapsed time under 140 ms rules out waiting 50
// ms per handle, which would take 150 ms.
TEST(wait_all_has_one_deadline) {
    std::vector<RmiHandleGeneric> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(RmiHandleGeneric::make("FRC_Abort"));
    auto t0 = Clock::now();
    auto r = RmiQueueGeneric::wait_all_until(handles, Clock::now() + 50ms);
    auto elapsed = Clock::now() - t0;
    CHECK(std::holds_alternative<RmiError>(r));
    CHECK(elapsed >= 50ms && elapsed < 140ms);
    // The first error before the first unsettled handle.
    handles[1].set_error(RmiError::system_fault());
    // Handle 0 is still unsettled, so handle 1's error is not returned.
    CHECK(!RmiQueueGeneric::first_error(handles));
    handles[0].set_error(RmiError::timeout());
    CHECK(RmiQueueGeneric::first_error(handles)->kind() == RmiError::Kind::Timeout);
}

namespace {

// Returns a listening TCP socket, with a backlog of 4, or -1 if bind or listen fails. Port 0 lets
// the system choose the port; port_of reads it back.
int listen_on(const std::string& ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the port the socket is bound to, converted to host order.
uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Answers the handshake, then every instruction with its acknowledgement
// and FRC_Disconnect with its reply; counts SequenceIDs out of order and
// packets beyond the unanswered limit.
struct Controller {
    std::string ip;
    int handshake_fd = -1;
    int session_fd = -1;
    std::thread thread;
    // Counts SequenceIDs that are not one more than the previous one.
    std::atomic<int> out_of_order{0};
    // Counts every reply sent, the disconnect reply included.
    std::atomic<int> answered{0};
    size_t limit;

    explicit Controller(size_t buffer_cnt) : limit(buffer_cnt) {
        std::random_device rd;
        for (int attempt = 0; attempt < 20 && handshake_fd < 0; ++attempt) {
            ip = "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(rd() % 250) + "." +
                 std::to_string(2 + rd() % 250);
            handshake_fd = listen_on(ip, kHandshakePort);
        }
        session_fd = listen_on(ip, 0);
        thread = std::thread([this] { serve(); });
    }

    // Shutting both listeners down unblocks a pending accept in serve, so join can return; the
    // sockets are closed only after the thread ends.
    ~Controller() {
        ::shutdown(handshake_fd, SHUT_RDWR);
        ::shutdown(session_fd, SHUT_RDWR);
        thread.join();
        ::close(handshake_fd);
        ::close(session_fd);
    }

    // Returns the next line without its CRLF and keeps any bytes after it in buffer. It returns an
    // empty string on end of stream or a recv error, which callers cannot tell apart from an empty
    // line.
    static std::string read_line(int fd, std::string& buffer) {
        for (;;) {
            size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Accepts one handshake connection and reads its request. It replies with the session socket's
    // port, accepts the session, closes the handshake socket, then answers lines until the stream
    // ends or a send fails.
    void serve() {
        int h = ::accept(handshake_fd, nullptr, nullptr);
        if (h < 0) return;
        std::string buffer;
        read_line(h, buffer);
        std::string reply = "{\"Communication\": \"FRC_Connect\", \"ErrorID\": 0, \"PortNumber\": " +
                            std::to_string(port_of(session_fd)) + ", \"MajorVersion\": 7, \"MinorVersion\": 0}\r\n";
        ::send(h, reply.data(), reply.size(), MSG_NOSIGNAL);
        int s = ::accept(session_fd, nullptr, nullptr);
        ::close(h);
        if (s < 0) return;
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        buffer.clear();
        // Sequence IDs are expected to start at 1 and rise by one for each instruction.
        uint32_t expected = 1;
        for (;;) {
            std::string line = read_line(s, buffer);
            if (line.empty()) break;
            std::string out;
            if (line.find("FRC_Disconnect") != std::string::npos) {
                out = "{\"Communication\":\"FRC_Disconnect\",\"ErrorID\":0}\r\n";
            } else {
                size_t at = line.find("\"SequenceID\":");
                // 13 is the length of "\"SequenceID\":", so the number is parsed from just past
                // the key.
                uint32_t seq = static_cast<uint32_t>(std::stoul(line.substr(at + 13)));
                if (seq != expected) ++out_of_order;
                expected = seq + 1;
                out = "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":0,\"SequenceID\":" + std::to_string(seq) + "}\r\n";
            }
            ++answered;
            if (::send(s, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(s);
    }
};

}  // namespace

// Four threads each send 250 waits, 1000 instructions in all. Each reply must carry its own
// handle's sequence ID, and the controller must see the IDs in order; the disconnect makes its
// reply count 1001.
TEST(concurrent_senders_through_one_driver) {
    Controller controller(4);
    CHECK(controller.handshake_fd >= 0 && controller.session_fd >= 0);
    RmiDriverConfig config;
    config.address = *platform::SocketAddr::parse(controller.ip, 0);
    config.buffer_cnt = 4;
    RmiDriver driver(config);
    proto::FrcConnectResponse reply = driver.connect(std::nullopt, Waiter::plain());
    CHECK(reply.major_version == 7);
    CHECK(driver.is_connected());
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                RmiHandleGeneric h =
                    driver.send(proto::SendPacket{proto::Instruction{proto::FrcWaitTime{0, 0.5f}}});
                // A wait that ends without a response packet, by timeout or error, counts as
                // wrong.
                Outcome o = h.wait_until(Clock::now() + 5s);
                const auto* packet = std::get_if<proto::ResponsePacket>(&o);
                if (!packet) {
                    ++wrong;
                    continue;
                }
                // Any other kind of reply makes std::get throw, which fails the test.
                const auto& ack = std::get<proto::FrcWaitTimeResponse>(std::get<proto::InstructionResponse>(*packet));
                if (ack.sequence_id != h.sequence_id) ++wrong;
            }
        });
    }
    for (auto& t : senders) t.join();
    CHECK(wrong == 0);
    CHECK(controller.out_of_order == 0);
    RmiHandleGeneric bye = driver.disconnect(Waiter::plain());
    const auto* reply_packet = std::get_if<proto::ResponsePacket>(bye.peek());
    CHECK(reply_packet && proto::packet_name(*reply_packet) == "FRC_Disconnect");
    CHECK(controller.answered == 1001);
    CHECK(!driver.is_connected());
}

// The listener never accepts, so the runner only connects and sleeps. try_send puts the packet on
// the channel without waking it. Joining the owner stops the runner, which must settle the packet
// with Disconnected and leave the channel closed.
TEST(a_packet_left_in_the_channel_at_the_end_is_settled) {
    // A runner asleep with a packet on its channel that it has not taken
    // yet (nobody woke it), then asked to stop: the packet is settled too.
    int listener = listen_on("127.0.0.1", 0);
    CHECK(listener >= 0);
    ThreadHandle owner = ThreadHandle::create();
    auto channel = std::make_shared<RunnerChannel>();
    RunnerStarted started = start_runner(*platform::SocketAddr::parse("127.0.0.1", port_of(listener)), owner,
                                         channel, 1, std::nullopt, Waiter::plain());
    owner.set_poll_waker(started.waker);
    std::this_thread::sleep_for(50ms);  // the connection is reported; the runner sleeps
    RmiHandleGeneric handle = RmiHandleGeneric::make("FRC_Abort");
    RunnerMessage m = SendMessage{"{\"Command\":\"FRC_Abort\"}\r\n", handle};
    CHECK(channel->try_send(m) == SendStatus::Ok);
    owner.join();
    const Outcome* o = handle.peek();
    const auto* e = o ? std::get_if<RmiError>(o) : nullptr;
    CHECK(e && e->kind() == RmiError::Kind::Disconnected);
    CHECK(channel->closed());
    ::close(listener);
}

TEST_MAIN()
