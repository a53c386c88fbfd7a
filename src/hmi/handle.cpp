#include "hmi/handle.hpp"


namespace tarvik::hmi {

HmiHandleGeneric::~HmiHandleGeneric() {
    // Gone from the inbox by now (the inbox holds a share of the cell).
    release_hold(true);
}

void HmiHandleGeneric::release_hold(bool sent) const noexcept {
    if (!holding_.load(std::memory_order_acquire) || !holding_.exchange(false)) return;
    if (sent) hold_->release_sent();
    else hold_->release_unsent();
}

bool HmiHandleGeneric::look() const {
    if (is_set()) {
        release_hold(true);
        return true;
    }
    // A look without a wait sends nothing itself.
    release_hold(false);
    attend();
    return is_set();
}

Result<proto::Message> HmiHandleGeneric::get() const {
    const Outcome* v = cell_.peek();
    if (!v && look()) v = cell_.peek();
    if (!v) return HmiError::not_fulfilled();
    if (v->index() == 1) return std::get<1>(*v).copy();
    return std::get<0>(*v);
}

Result<proto::Message> HmiHandleGeneric::wait_timeout(std::chrono::nanoseconds duration) const {
    if (!wait(deadline_after(duration), Waiter::plain())) return HmiError::timeout();
    return get();
}

bool HmiHandleGeneric::wait(Clock::time_point deadline, const Waiter& waiter) const {
    if (is_set()) {
        release_hold(true);
        return true;
    }
    bool attended = false;
    struct Attend {
        const HmiHandleGeneric& h;
        bool& attended;
        // However the wait ends unsettled (a time-out, Ctrl-C), the reply
        // is left to the runner.
        ~Attend() {
            try {
                if (!attended && !h.is_set()) h.look();
            } catch (...) {
                // Out of memory recording a failure: the runner's next
                // time-out hears the socket anyway.
            }
        }
    } on_exit{*this, attended};
    return waiter.wait(
        [&](Clock::time_point until) {
            if (lease_) {
                // The first look comes after a round of the connection's
                // I/O, which took a held request out of the inbox.
                const bool served = lease_->serve(until, [&] {
                    release_hold(true);
                    return is_set();
                });
                // Declined, or the connection is ending: the runner sends it.
                release_hold(false);
                if (served && is_set()) return true;
            } else {
                release_hold(false);
            }
            // Declined (or given back unsettled): the runner must hear it.
            if (!attended) {
                attended = true;
                attend();
            }
            return cell_.wait_until(until);
        },
        deadline);
}

}  // namespace tarvik::hmi
