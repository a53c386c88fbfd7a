#include "rmi/handle.hpp"

#include <algorithm>

namespace tarvik::rmi {

Outcome RmiHandleGeneric::get() const {
    if (const Outcome* o = peek()) return *o;
    return RmiError::not_fulfilled();
}

Outcome RmiHandleGeneric::wait_until(Clock::time_point deadline, const Waiter& wait) const {
    if (is_set()) return get();
    const Cell& c = *cell;
    if (!wait.wait([&c](Clock::time_point until) { return c.wait_until(until); }, deadline)) return RmiError::timeout();
    return get();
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
    for (const auto& h : handles) {
        if (!h.is_set()) {
            const Cell& c = *h.cell;
            if (!wait.wait([&c](Clock::time_point until) { return c.wait_until(until); }, deadline)) {
                return RmiError::timeout();
            }
        }
        // Settled cells never change: the pointer stays valid while the
        // caller holds the handles.
        const Outcome& o = *h.peek();
        if (const auto* e = std::get_if<RmiError>(&o)) return *e;
        replies.push_back(&std::get<proto::ResponsePacket>(o));
    }
    return replies;
}

std::optional<RmiError> RmiQueueGeneric::first_error(const std::vector<RmiHandleGeneric>& handles) {
    for (const auto& h : handles) {
        const Outcome* o = h.peek();
        if (!o) return std::nullopt;
        if (const auto* e = std::get_if<RmiError>(o)) return *e;
    }
    return std::nullopt;
}

}  // namespace tarvik::rmi
