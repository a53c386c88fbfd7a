#include "hmi/handle.hpp"


namespace tarvik::hmi {

bool HmiHandleGeneric::look() const {
    if (is_set()) return true;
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
    if (is_set()) return true;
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
            // Serving, the first round of the connection's I/O sends what
            // was sent ahead.
            if (lease_) {
                const bool served = lease_->serve(until, [&] { return is_set(); });
                if (served && is_set()) return true;
            }
            // Declined (or given back unsettled): the request goes out now if
            // it has not, and the runner must hear its reply.
            if (!attended) {
                attended = true;
                attend();
            }
            return cell_.wait_until(until);
        },
        deadline);
}

}  // namespace tarvik::hmi
