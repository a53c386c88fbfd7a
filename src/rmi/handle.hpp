#pragma once
// The completion handle of one RMI packet: the reply it awaits and the cell
// the runner settles with that reply or an error. The queue holds many of
// them and waits for all under one deadline. No Python here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/completion.hpp"
#include "core/socket_lease.hpp"
#include "core/waiter.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/envelope.hpp"

namespace tarvik::rmi {

using Clock = std::chrono::steady_clock;

// What a cell is settled with: the reply, or the error that took its place.
using Outcome = std::variant<proto::ResponsePacket, RmiError>;
using Cell = CompletionCell<Outcome>;
using CellPtr = std::shared_ptr<Cell>;

// How a caller blocks: see core/waiter.hpp (native callers pass
// Waiter::plain(), the bindings py::waiter()).
using Slice = Waiter::Slice;

// How the caller paces a connection: whether it waited for the last packet
// it sent before sending the next. A caller that does (one packet at a time)
// has its packet written on its own thread when the connection is idle, the
// runner sleeping through the exchange; one that sends ahead leaves the
// writing to the runner, so that its own thread makes no write call per
// packet. Only a hint: both ways are correct.
struct CallerPace {
    std::atomic<const void*> last_sent{nullptr};
    std::atomic<const void*> last_waited{nullptr};

    bool waits_each() const {
        return last_sent.load(std::memory_order_relaxed) == last_waited.load(std::memory_order_relaxed);
    }
};

struct RmiHandleGeneric {
    // The FRC name the reply must carry (a static text).
    std::string_view expected_reply;
    // An instruction's SequenceID, which its acknowledgement must carry; 0
    // for every other packet.
    uint32_t sequence_id = 0;
    // Shared by every copy of the handle and by the runner.
    CellPtr cell;
    // The connection's socket, which a waiting caller may serve itself;
    // none for a handle made outside a connection.
    std::shared_ptr<SocketLease> lease;
    // The connection's; none outside a connection.
    std::shared_ptr<CallerPace> pace;

    static RmiHandleGeneric make(std::string_view expected_reply, uint32_t sequence_id = 0,
                                 std::shared_ptr<SocketLease> lease = nullptr,
                                 std::shared_ptr<CallerPace> pace = nullptr) {
        return {expected_reply, sequence_id, std::make_shared<Cell>(), std::move(lease), std::move(pace)};
    }

    // The runner's copy: what matching and settling need, without the
    // connection's shares, which the caller's thread keeps touching.
    RmiHandleGeneric for_runner() const { return {expected_reply, sequence_id, cell, nullptr, nullptr}; }

    // The caller looks for this packet's reply (see CallerPace).
    void note_waited() const {
        if (pace) pace->last_waited.store(cell.get(), std::memory_order_relaxed);
    }

    bool is_set() const { return cell->is_set(); }
    // The settled value, or nullptr while unsettled.
    const Outcome* peek() const { return cell->peek(); }
    // A copy of the reply or of the error; NotFulfilled while unsettled.
    Outcome get() const;
    // Settles with an error unless settled already; wakes every waiter.
    void set_error(RmiError error) const { cell->settle(Outcome(std::move(error))); }
    void settle(Outcome outcome) const { cell->settle(std::move(outcome)); }

    // `get` once settled, Timeout when `deadline` passes first. While nobody
    // else serves the connection's socket the caller serves it itself
    // (reading its own reply spares the runner's wake-up); otherwise it
    // sleeps on the cell.
    Outcome wait_until(Clock::time_point deadline, const Waiter& wait = Waiter::plain()) const;
    // The wait itself: true once settled by `deadline`.
    bool wait_settled(Clock::time_point deadline, const Waiter& wait) const;
};

// The handles of a batch, oldest first.
class RmiQueueGeneric {
public:
    void push(RmiHandleGeneric handle) { entries_.push_back(std::move(handle)); }
    void clear() { entries_.clear(); }
    // Keeps the unsettled handles, in their order.
    void prune();
    bool all_set() const;
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::deque<RmiHandleGeneric>& entries() const { return entries_; }

    // Waits for every handle in order under one deadline. The first error
    // (a handle's own, or Timeout once the deadline has passed) ends it; on
    // success the settled handles' replies, in queue order.
    static std::variant<std::vector<const proto::ResponsePacket*>, RmiError> wait_all_until(
        const std::vector<RmiHandleGeneric>& handles, Clock::time_point deadline, const Waiter& wait = Waiter::plain());

    // The first handle's error before the first unsettled handle, if any.
    static std::optional<RmiError> first_error(const std::vector<RmiHandleGeneric>& handles);

    // The oldest unsettled handle, if any.
    std::optional<RmiHandleGeneric> first_unsettled() const;

    std::vector<RmiHandleGeneric> snapshot() const { return {entries_.begin(), entries_.end()}; }

private:
    std::deque<RmiHandleGeneric> entries_;
};

}  // namespace tarvik::rmi
