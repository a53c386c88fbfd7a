#pragma once
// The HMI completion cell and the native typed handle. The runner settles a
// cell once with the decoded reply or an HmiError; readers get copies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "core/completion.hpp"
#include "core/socket_lease.hpp"
#include "core/waiter.hpp"
#include "hmi/error.hpp"
#include "hmi/proto/wire.hpp"

namespace tarvik::hmi {

class HmiHandleGeneric {
public:
    using Clock = std::chrono::steady_clock;

    HmiHandleGeneric() = default;
    // `lease`: the connection's socket, which a waiting caller may serve.
    explicit HmiHandleGeneric(std::shared_ptr<SocketLease> lease) : lease_(std::move(lease)) {}

    void settle_reply(proto::Message reply) { cell_.settle(Outcome(std::in_place_index<0>, std::move(reply))); }
    void set_error(HmiError error) { cell_.settle(Outcome(std::in_place_index<1>, std::move(error))); }

    bool is_set() const { return cell_.is_set(); }
    // A caller's look: when unsettled, the runner is asked to hear the
    // socket (nobody may be reading the reply otherwise).
    bool look() const;
    // Never blocks: a copy of the reply, a copy of the error, or
    // NotFulfilled (after a look).
    Result<proto::Message> get() const;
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
