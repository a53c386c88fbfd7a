/*
 * Reads a command handle's completion cell, either at once or after waiting through a Waiter, and
 * throws StreamMotionError if it is unsettled or failed.
 */
#include "stmo/handle.hpp"

namespace tarvik::stmo {

void check_handle(const HandleCell& cell) {
    const HandleOutcome* o = cell.peek();
    if (!o) throw StreamMotionError(ErrorKind::ResponseNotFulfilled);
    if (o->error) throw *o->error;
}

void wait_handle(const HandleCell& cell, std::optional<std::chrono::steady_clock::time_point> deadline,
                 const Waiter& waiter) {
    if (!waiter.wait([&](std::chrono::steady_clock::time_point until) { return cell.wait_until(until); }, deadline)) {
        throw StreamMotionError(ErrorKind::Timeout);
    }
    // A successful wait only means the cell is settled; this rethrows any error it holds.
    check_handle(cell);
}

}  // namespace tarvik::stmo
