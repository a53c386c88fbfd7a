#pragma once
// The broker's receiving path: its socket, the routing of what arrives on it,
// and the lock under which routing happens.
//
// A packet normally reaches a waiting Python thread through two wake-ups: the
// broker thread wakes for the datagram, routes it, and wakes the waiter. On
// virtual machines a wake-up of an idle CPU costs tens of microseconds, so
// while a receiver blocks on an empty channel it takes the socket over: the
// broker's poller stops listening to the socket, and the waiting thread
// receives and routes datagrams itself (for every registration, under the
// same lock), one wake-up per packet. When the wait ends the socket goes back
// to the broker, whose poller then also reports whatever is still queued.
// One thread serves at a time; the others wait on their channels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hspo/channel.hpp"
#include "hspo/router.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"

namespace tarvik::hspo {

// New registrations on their way to the broker thread. Once the thread has
// ended the queue is closed and hands registrations back.
class RegistrationQueue {
public:
    // Returns nothing when queued, the registration itself when the thread is gone.
    std::unique_ptr<RobotSender> push(std::unique_ptr<RobotSender> reg);
    // Moves every waiting registration into `out` (kept by the caller to reuse its storage).
    void take_all(std::vector<std::unique_ptr<RobotSender>>& out);
    // Refuses further registrations and ends those still waiting.
    void close();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<RobotSender>> pending_;
    bool open_ = true;
};

class Intake final : public WaitAssist {
public:
    // Borrows the broker's socket, poller and router: the broker calls
    // close() before any of them goes away.
    Intake(int socket_fd, platform::Poller& poller, uint64_t socket_token, Router& router,
           std::shared_ptr<RegistrationQueue> registrations);
    ~Intake() override;

    // The lock routing happens under; the broker thread holds it for each
    // round of its loop.
    std::unique_lock<std::mutex> lock_routing() { return std::unique_lock(routing_mutex_); }

    // Adds the registrations that have arrived to the router. The caller
    // holds the routing lock.
    void admit_locked();
    // Receives and routes datagrams until the socket would block, after
    // admitting new registrations (a packet sent right after registering is
    // routed to it). Stops early once a waiting receiver has taken the
    // socket over: it receives the rest itself. Stops too after a bounded
    // number of batches, so that no flood keeps the broker from its shutdown
    // flag and its sweep: it then returns true, and the broker (whose socket
    // is edge-triggered) comes back without waiting. The caller holds the
    // routing lock.
    bool drain_locked();

    // Ends serving: a thread serving is woken, and this returns once it has
    // let go of the socket. Nothing here is used afterwards.
    void close() noexcept;

    Outcome serve(Clock::time_point until, platform::Signal& wake, const std::function<bool()>& ready) override;

    // Whether a waiting thread is serving the socket now.
    bool serving() const;

private:
    struct Slots;

    // Receives and routes up to `max_batches` batches, stopping when the
    // socket would block or, with `yield`, once it is lent. Returns whether
    // the socket ran dry.
    bool receive_locked(std::size_t max_batches, bool yield);

    const int fd_;
    platform::Poller& poller_;
    const uint64_t token_;
    Router& router_;
    std::shared_ptr<RegistrationQueue> registrations_;
    std::vector<std::unique_ptr<RobotSender>> arrived_;
    std::unique_ptr<Slots> slots_;  // used under the routing lock, by whoever drains

    std::mutex routing_mutex_;

    mutable std::mutex state_mutex_;
    std::condition_variable released_;
    platform::Signal* holder_ = nullptr;  // the serving thread's wake signal
    bool closed_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<bool> lent_{false};  // a waiting thread receives: the broker stops between batches
};

}  // namespace tarvik::hspo
