/*
 * Builds the plain Waiter, which blocks on the calling thread: a single slice up to a given
 * deadline, or repeated 50 ms slices when there is none.
 */
#include "core/waiter.hpp"

#include <thread>

namespace tarvik {

const Waiter& Waiter::plain() {
    static const Waiter w{
        [](const Slice& slice, std::optional<Clock::time_point> deadline) {
            if (deadline) return slice(*deadline);
            while (!slice(Clock::now() + std::chrono::milliseconds(50))) {
            }
            return true;
        },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        [](const std::function<void()>& step) { step(); },
    };
    return w;
}

}  // namespace tarvik
