/*
 * Reads and waits on a handle's completion cell, and carries out the queue's batch helpers. A
 * caller waits through wait_settled, which slices the deadline through the Waiter. In each slice
 * it either serves the connection's socket through the lease or sleeps on the cell. get and peek
 * only read what has already been settled.
 */
#include "rmi/handle.hpp"

#include <algorithm>

namespace tarvik::rmi {

Outcome RmiHandleGeneric::get() const {
    if (const Outcome* o = peek()) return *o;
    return RmiError::not_fulfilled();
}

Outcome RmiHandleGeneric::wait_until(Clock::time_point deadline, const Waiter& wait) const {
    if (!wait_settled(deadline, wait)) return RmiError::timeout();
    return get();
}

bool RmiHandleGeneric::wait_settled(Clock::time_point deadline, const Waiter& wait) const {
    // Recorded before the early return, so the pace hint counts a wait even on a handle that is
    // already settled.
    note_waited();
    if (is_set()) return true;
    const Cell& c = *cell;
    return wait.wait(
        [&](Clock::time_point until) {
            // Declined, or given back unsettled: the runner, which hears the
            // socket whenever it is not lent, settles the cell.
            if (lease && lease->serve(until, [&c] { return c.is_set(); }) && c.is_set()) return true;
            return c.wait_until(until);
        },
        deadline);
}

void RmiQueueGeneric::prune() {
    std::erase_if(entries_, [](const RmiHandleGeneric& h) { return h.is_set(); });
}

bool RmiQueueGeneric::all_set() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const RmiHandleGeneric& h) { return h.is_set(); });
}

std::optional<RmiHandleGeneric> RmiQueueGeneric::first_unsettled() const {
    for (const auto& h : entries_)
        if (!h.is_set()) return h;
    return std::nullopt;
}

std::variant<std::vector<const proto::ResponsePacket*>, RmiError> RmiQueueGeneric::wait_all_until(
    const std::vector<RmiHandleGeneric>& handles, Clock::time_point deadline, const Waiter& wait) {
    std::vector<const proto::ResponsePacket*> replies;
    replies.reserve(handles.size());
    // All handles share one deadline, so each later handle gets only the time the earlier ones
    // left over.
    for (const auto& h : handles) {
        if (!h.wait_settled(deadline, wait)) return RmiError::timeout();
        // Settled cells never change: the pointer stays valid while the
        // caller holds the handles.
        const Outcome& o = *h.peek();
        if (const auto* e = std::get_if<RmiError>(&o)) return *e;
        replies.push_back(&std::get<proto::ResponsePacket>(o));
    }
    return replies;
}

// Stops at the first unsettled handle: for handles [settled ok, unsettled, settled error] it
// returns nothing, although a later handle failed.
std::optional<RmiError> RmiQueueGeneric::first_error(const std::vector<RmiHandleGeneric>& handles) {
    for (const auto& h : handles) {
        const Outcome* o = h.peek();
        if (!o) return std::nullopt;
        if (const auto* e = std::get_if<RmiError>(o)) return *e;
    }
    return std::nullopt;
}

}  // namespace tarvik::rmi
