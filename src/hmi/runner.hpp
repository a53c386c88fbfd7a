#pragma once
// The HMI runner thread ("fanuc-hmi-runner"): owns the TCP connection to the
// controller, writes queued request frames, matches replies to requests by
// their 8-bit sequence number and settles the requests' cells. It never
// touches Python.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "hmi/error.hpp"
#include "hmi/hmi_handle.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "thread_util.hpp"

namespace tarvik::hmi {

struct SendRequest {
    std::vector<std::uint8_t> frame;
    std::uint8_t seq = 0;
    CellPtr cell;
};
struct ShutdownRequest {};
using RunnerMessage = std::variant<SendRequest, ShutdownRequest>;
// The runner's inbox. `wake_pending` spares senders a wake-up system call
// while the runner already has one coming or is polling without sleeping: a
// sender wakes the runner only when it turns the flag from false to true;
// the runner clears it before it drains the channel or goes to sleep.
struct RunnerChannel : Channel<RunnerMessage> {
    std::atomic<bool> wake_pending{false};

    // The error the runner ended with, if any (set once, as it ends).
    std::optional<HmiError> end_error() const {
        std::lock_guard lock(end_mutex_);
        return end_error_;
    }
    void set_end_error(const HmiError& e) {
        std::lock_guard lock(end_mutex_);
        end_error_ = e.copy();
    }

private:
    mutable std::mutex end_mutex_;
    std::optional<HmiError> end_error_;
};

// How long a runner asked to stop (driver dropped) keeps waiting for replies
// still outstanding before it fails them with "Not connected".
inline constexpr std::chrono::milliseconds kStopGrace{1000};
// Poll timeout of one loop turn.
inline constexpr std::chrono::milliseconds kPollTimeout{96};
// After any traffic the runner keeps polling without blocking for this long,
// so that the next request or reply is picked up without a thread wake-up.
inline constexpr std::chrono::microseconds kBusyPoll{500};

struct RunnerStarted {
    platform::Thread thread;
    std::shared_ptr<platform::Waker> waker;
    std::shared_ptr<std::atomic<bool>> errored;
};

// Failure of start(): an OS error of the connect or the spawn (raised as the
// matching OSError subclass), or an HmiError (set-up failure of the thread).
using StartError = std::variant<platform::OsError, HmiError>;

struct StartOutcome {
    std::optional<RunnerStarted> started;
    std::optional<StartError> error;
};

// Opens the non-blocking connection and spawns the runner; returns once the
// runner has handed back its waker or has failed its set-up. Blocking but
// short: callers on Python threads release the interpreter lock around it.
StartOutcome start_runner(const platform::SocketAddr& addr, ThreadHandle thread_handle,
                          std::shared_ptr<RunnerChannel> channel, std::optional<ThreadConfig> config);

}  // namespace tarvik::hmi
