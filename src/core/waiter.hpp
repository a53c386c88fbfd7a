#pragma once
// How a driver blocks: every wait of a driver (a reply, a handshake, a join,
// a lock, a sleep) goes through a Waiter, so that the same driver code waits
// plainly for native callers and, for Python callers, with the interpreter
// lock released, in slices, checking for Ctrl-C between them
// (py::waiter() in src/py/toolkit.hpp).
#include <chrono>
#include <functional>
#include <optional>

namespace tarvik {

// Now plus `d`, saturated instead of overflowing (now for `d` <= 0).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    if (d <= std::chrono::nanoseconds::zero()) return now;
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

struct Waiter {
    using Clock = std::chrono::steady_clock;
    // One slice of a wait: blocks until its condition holds or `until`
    // passes, and tells whether the condition holds.
    using Slice = std::function<bool(Clock::time_point)>;

    // Waits in slices until the condition holds (true) or `deadline` passes
    // (false; none: no limit). May throw (the Python waiter does on Ctrl-C).
    std::function<bool(const Slice&, std::optional<Clock::time_point>)> wait;
    // Sleeps `d` the same way.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Runs a short blocking step that has no condition to wait on (a thread
    // start, a join): the Python waiter releases the interpreter lock for it.
    std::function<void(const std::function<void()>&)> blocking;

    // Blocks on the calling thread as it is.
    static const Waiter& plain();
};

}  // namespace tarvik
