#include "hmi/handle.hpp"

#include <algorithm>
#include <thread>

#include "core/thread_util.hpp"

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

namespace {

// The first few microseconds watch the cell without a system call; after
// that each look yields the CPU, in case the runner or the peer needs it.
bool spin_then_wait(const HmiHandleGeneric& cell, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto watch_end = std::min(until, now + std::chrono::microseconds(10));
    const auto spin_end = std::min(until, now + std::chrono::microseconds(200));
    while (!cell.is_set()) {
        for (int i = 0; i < 16; ++i) {
            if (cell.is_set()) return true;
            cpu_relax();
        }
        if (Clock::now() >= watch_end) break;
    }
    while (!cell.is_set()) {
        if (Clock::now() >= spin_end) return cell.wait_until(until);
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

bool HmiHandleGeneric::wait(Clock::time_point deadline, const Waiter& waiter) const {
    if (is_set()) return true;
    return waiter.wait([&](Clock::time_point until) { return spin_then_wait(*this, until); }, deadline);
}

}  // namespace tarvik::hmi
