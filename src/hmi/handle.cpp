#include "hmi/handle.hpp"


namespace tarvik::hmi {

Result<proto::Message> HmiHandleGeneric::get() const {
    const Outcome* v = cell_.peek();
    if (!v) return HmiError::not_fulfilled();
    if (v->index() == 1) return std::get<1>(*v).copy();
    return std::get<0>(*v);
}

Result<proto::Message> HmiHandleGeneric::wait_timeout(std::chrono::nanoseconds duration) const {
    if (!cell_.wait_for(duration)) return HmiError::timeout();
    return get();
}

bool HmiHandleGeneric::wait(Clock::time_point deadline, const Waiter& waiter) const {
    if (is_set()) return true;
    return waiter.wait(
        [&](Clock::time_point until) {
            if (lease_ && lease_->serve(until, [&] { return is_set(); }) && is_set()) return true;
            return cell_.wait_until(until);
        },
        deadline);
}

}  // namespace tarvik::hmi
