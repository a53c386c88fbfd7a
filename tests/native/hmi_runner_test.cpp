// The HMI runner's endings settle every request it holds, including those
// still waiting in its channel behind a shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "check.hpp"
#include "hmi/runner.hpp"

using namespace tarvik;
using namespace tarvik::hmi;

namespace {

// A listening socket on 127.0.0.1 and an ephemeral port; connections are
// accepted by the kernel's backlog and never served.
struct Listener {
    // Stays -1 until the socket call succeeds; the destructor closes whatever value it holds.
    int fd = -1;
    platform::SocketAddr addr;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Binding to port 0 lets the kernel choose the port; getsockname reads it back, and the
        // parse result is dereferenced without a check.
        addr = *platform::SocketAddr::parse("127.0.0.1", ntohs(a.sin_port));
    }
    ~Listener() { ::close(fd); }
};

// Converts a relative wait into the steady_clock deadline that wait_until takes; true means the
// handle settled before it.
bool settled_within(const HmiHandleGeneric& cell, std::chrono::milliseconds d) {
    return cell.wait_until(std::chrono::steady_clock::now() + d);
}

}  // namespace

TEST(requests_behind_a_shutdown_are_failed_not_lost) {
    Listener server;
    auto channel = std::make_shared<RunnerChannel>();
    auto behind = std::make_shared<HmiHandleGeneric>();
    // Both messages are queued before the runner starts, so the shutdown is already ahead of the
    // 56-byte send. The runner therefore ends before it could serve that send, and the test
    // expects the send to be settled as NotConnected rather than left pending.
    CHECK(channel->try_send(RunnerMessage{ShutdownRequest{}}) == SendStatus::Ok);
    CHECK(channel->try_send(RunnerMessage{SendRequest{std::vector<std::uint8_t>(56, 0), 0, behind}}) ==
          SendStatus::Ok);
    ThreadHandle owner = ThreadHandle::create();
    StartOutcome out = start_runner(server.addr, owner.to_pass_in(), channel, std::nullopt);
    CHECK(out.started.has_value());
    if (!out.started) return;
    owner.set_handle(std::move(out.started->thread));
    // The 2 s bound turns a request that is never settled into a failed check instead of a hung
    // test.
    CHECK(settled_within(*behind, std::chrono::milliseconds(2000)));
    const auto r = behind->get();
    CHECK(!r.ok());
    if (!r.ok()) CHECK(r.error().kind() == HmiError::Kind::NotConnected);
    owner.join();
    // After the end, a send is refused at once.
    CHECK(channel->try_send(RunnerMessage{ShutdownRequest{}}) == SendStatus::Closed);
    // Ending through a queued shutdown does not set the errored flag.
    CHECK(!out.started->errored->load());
}

TEST(stop_request_with_nothing_outstanding_ends_the_runner) {
    Listener server;
    auto channel = std::make_shared<RunnerChannel>();
    ThreadHandle owner = ThreadHandle::create();
    StartOutcome out = start_runner(server.addr, owner.to_pass_in(), channel, std::nullopt);
    CHECK(out.started.has_value());
    if (!out.started) return;
    owner.set_handle(std::move(out.started->thread));
    // The waker is handed to the owner before request_stop is called, and the check below expects
    // the stop to end the runner within 2 s.
    owner.set_poll_waker(out.started->waker);
    const auto started = std::chrono::steady_clock::now();
    owner.request_stop();
    // The deadline is measured from just before the stop request.
    CHECK(owner.wait_finished_until(started + std::chrono::seconds(2)));
    CHECK(!owner.running());
}

TEST_MAIN()
