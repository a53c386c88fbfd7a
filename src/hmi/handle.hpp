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

class HmiHandleGeneric {
public:
    using Clock = std::chrono::steady_clock;

    HmiHandleGeneric() = default;
    // `lease`: the connection's socket, which a waiting caller may serve.
    explicit HmiHandleGeneric(std::shared_ptr<SocketLease> lease) : lease_(std::move(lease)) {}
    HmiHandleGeneric(const HmiHandleGeneric&) = delete;
    HmiHandleGeneric& operator=(const HmiHandleGeneric&) = delete;

    void settle_reply(proto::Message reply) { cell_.settle(Outcome(std::in_place_index<0>, std::move(reply))); }
    void set_error(HmiError error) { cell_.settle(Outcome(std::in_place_index<1>, std::move(error))); }

    bool is_set() const { return cell_.is_set(); }
    // The runner hears the socket for this request's reply until it comes:
    // a look or a wait then needs no word to the runner (SocketLease::attend
    // takes the connection lock, which the runner holds while it works).
    void mark_heard() { heard_.store(true, std::memory_order_release); }
    // A caller's look: when unsettled, the runner is asked to hear the
    // socket (nobody may be reading the reply otherwise), and whatever was
    // sent ahead goes out.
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

    CompletionCell<Outcome> cell_;
    std::shared_ptr<SocketLease> lease_;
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
