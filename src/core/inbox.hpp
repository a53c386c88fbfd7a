#pragma once
// A runner's inbox: a multi-producer queue with a closed state, like Channel,
// but drained in one step. The runner swaps the whole queue for its own
// (emptied) vector, so a busy connection takes the lock once per batch
// rather than once per request, and neither side allocates once the two
// vectors have grown. A send after the runner's end fails at once.
//
// `wake_pending` spares senders a wake-up system call while the runner is
// awake: a sender wakes the runner only when it turns the flag from false to
// true; the runner sets it whenever it is awake and clears it (then drains
// the queue once more) just before it goes to sleep. `kStartsAwake` is its
// value before the runner's first turn.
#include <atomic>
#include <mutex>
#include <vector>

#include "core/channel.hpp"

namespace tarvik {

template <class Message, bool kStartsAwake = false>
class alignas(64) Inbox {
public:
    // Shares the cache line of the lock: a sender touches both.
    std::atomic<bool> wake_pending{kStartsAwake};

    // The runner, awake: marks it, writing only when it is not marked yet.
    void mark_awake() {
        if (!wake_pending.load(std::memory_order_relaxed)) wake_pending.store(true);
    }
    // A sender: whether it must wake the runner.
    bool claim_wake() { return !wake_pending.exchange(true); }

    // On Closed the message is left in `value`.
    SendStatus try_send(Message& value) {
        std::lock_guard lock(mutex_);
        if (closed_) return SendStatus::Closed;
        queue_.push_back(std::move(value));
        queued_.store(true);
        return SendStatus::Ok;
    }
    SendStatus try_send(Message&& value) { return try_send(value); }

    // A hint without the lock: something may be queued; take_all() is what
    // counts.
    bool maybe_queued() const { return queued_.load(); }

    // Appends everything queued to `out`, in order: `out` is expected empty
    // and is swapped in, so its capacity is kept for the senders.
    void take_all(std::vector<Message>& out) {
        std::lock_guard lock(mutex_);
        out.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
    }

    // Closes and hands back everything still queued, in one step.
    std::vector<Message> close_and_drain() {
        std::vector<Message> out;
        std::lock_guard lock(mutex_);
        closed_ = true;
        out.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
        return out;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Message> queue_;
    // Its own line: looked at on every turn, it must not pull the lock's
    // line away from a sender.
    alignas(64) std::atomic<bool> queued_{false};
    bool closed_ = false;
};

}  // namespace tarvik
