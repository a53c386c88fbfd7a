#pragma once
// The completion cell of a Stream Motion command group, settled once by the
// runner and read by the command's handle.
#include <chrono>
#include <memory>
#include <optional>

#include "core/completion.hpp"
#include "core/waiter.hpp"
#include "stmo/error.hpp"

namespace tarvik::stmo {

// Settled once: with no error when the group's last packet was sent, or with
// the reason it never will be (send failure, thread ended, message dropped).
struct HandleOutcome {
    std::optional<StreamMotionError> error;
};
using HandleCell = CompletionCell<HandleOutcome>;
using HandlePtr = std::shared_ptr<HandleCell>;

inline HandlePtr new_handle() { return std::make_shared<HandleCell>(); }

// The error of a command that will never be sent because its thread is gone.
inline StreamMotionError discarded_error() {
    return StreamMotionError::other("the stream motion thread ended before the command was sent");
}

// Waits until the cell is settled (Timeout when `deadline` passes first),
// then raises the error it was settled with, if any.
void wait_handle(const HandleCell& cell, std::optional<std::chrono::steady_clock::time_point> deadline,
                 const Waiter& waiter);
// Raises the settled error (ResponseNotFulfilled while unsettled).
void check_handle(const HandleCell& cell);

}  // namespace tarvik::stmo
