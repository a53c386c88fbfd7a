#pragma once
// The HMI completion cell and the native typed handle. The runner settles a
// cell once with the decoded reply or an HmiError; readers get copies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "core/completion.hpp"
#include "core/socket_lease.hpp"
#include "core/waiter.hpp"
#include "hmi/error.hpp"
#include "hmi/proto/wire.hpp"
#include "platform/poller.hpp"

namespace tarvik::hmi {

// A request left in the runner's inbox for its caller, who sends it from the
// wait that follows, with the interpreter lock released. Sent while the
// caller holds the lock, a request keeps every other thread out for the
// whole send, which on a local connection also runs the peer's receive side
// and wakes it. One request of a connection at a time; the runner's delayed
// wake sends it if its caller does not wait soon.
class SendHold {
public:
    // How late a request of a caller that does not wait goes out at most.
    static constexpr std::chrono::microseconds kBound{200};

    explicit SendHold(std::shared_ptr<platform::Waker> waker) : waker_(std::move(waker)) {}
    bool try_take() {
        bool free = false;
        return taken_.compare_exchange_strong(free, true);
    }
    // The request has left the inbox: the delayed wake is not needed. The
    // timer is disarmed before the hold is free, so it never disarms the
    // wake of a later holder.
    void release_sent() noexcept {
        waker_->cancel_delayed();
        taken_.store(false);
    }
    // The caller will not send it: the runner must, now.
    void release_unsent() noexcept {
        (void)waker_->wake();
        taken_.store(false);
    }
    platform::Waker& waker() { return *waker_; }

private:
    std::shared_ptr<platform::Waker> waker_;
    std::atomic<bool> taken_{false};
};

class HmiHandleGeneric {
public:
    using Clock = std::chrono::steady_clock;

    HmiHandleGeneric() = default;
    // `lease`: the connection's socket, which a waiting caller may serve.
    explicit HmiHandleGeneric(std::shared_ptr<SocketLease> lease) : lease_(std::move(lease)) {}
    ~HmiHandleGeneric();
    HmiHandleGeneric(const HmiHandleGeneric&) = delete;
    HmiHandleGeneric& operator=(const HmiHandleGeneric&) = delete;

    // The request is held for this handle's waiter (see SendHold); set
    // before the request is queued.
    void hold(std::shared_ptr<SendHold> hold) {
        hold_ = std::move(hold);
        holding_.store(true);
    }

    void settle_reply(proto::Message reply) { cell_.settle(Outcome(std::in_place_index<0>, std::move(reply))); }
    void set_error(HmiError error) { cell_.settle(Outcome(std::in_place_index<1>, std::move(error))); }

    bool is_set() const { return cell_.is_set(); }
    // The runner hears the socket for this request's reply until it comes:
    // a look or a wait then needs no word to the runner (SocketLease::attend
    // takes the connection lock, which the runner holds while it works).
    void mark_heard() { heard_.store(true, std::memory_order_release); }
    // A caller's look: when unsettled, the runner is asked to hear the
    // socket (nobody may be reading the reply otherwise).
    bool look() const;
    // Never blocks: a copy of the reply, a copy of the error, or
    // NotFulfilled (after a look).
    Result<proto::Message> get() const;
    // The settled reply in place, or nullptr (unsettled, or settled with an
    // error): a pipelined caller converts it without copying it.
    const proto::Message* settled_reply() const {
        const Outcome* v = cell_.peek();
        return v && v->index() == 0 ? &std::get<0>(*v) : nullptr;
    }
    // Blocks up to `deadline`; true once settled. Callers on Python threads
    // wait in slices through the interruptible wait helper instead.
    bool wait_until(Clock::time_point deadline) const { return cell_.wait_until(deadline); }
    // Native wait with a duration: zero checks once; time-out -> Timeout.
    Result<proto::Message> wait_timeout(std::chrono::nanoseconds duration) const;
    // The wait of a handle's caller, up to `deadline`; true once settled.
    // While nobody else serves the connection's socket the caller serves it
    // itself (reading its own reply saves the runner's wake-up); otherwise
    // it sleeps on the cell.
    bool wait(Clock::time_point deadline, const Waiter& waiter) const;

private:
    using Outcome = std::variant<proto::Message, HmiError>;
    // Ends the hold once: `sent` when the request has left the inbox.
    void release_hold(bool sent) const noexcept;

    CompletionCell<Outcome> cell_;
    std::shared_ptr<SocketLease> lease_;
    std::shared_ptr<SendHold> hold_;
    mutable std::atomic<bool> holding_{false};
    std::atomic<bool> heard_{false};

    // Asks the runner to hear the socket unless it does already.
    void attend() const {
        if (lease_ && !heard_.load(std::memory_order_acquire)) lease_->attend();
    }
};

using CellPtr = std::shared_ptr<HmiHandleGeneric>;

// Converter of a reply into a value of a typed handle.
template <class T>
using Caster = Result<T> (*)(const proto::Message&, std::uint16_t, std::uint16_t);

// Native typed handle: the cell, its converter and the converter arguments.
template <class T>
struct HmiHandle {
    CellPtr cell;
    Caster<T> caster = nullptr;
    std::uint16_t arg0 = 0;
    std::uint16_t arg1 = 0;

    Result<T> wait_timeout(std::chrono::nanoseconds duration) const {
        Result<proto::Message> r = cell->wait_timeout(duration);
        if (!r) return std::move(r.error());
        return caster(r.value(), arg0, arg1);
    }
};

}  // namespace tarvik::hmi
