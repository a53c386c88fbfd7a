#pragma once
// The completion cell behind every request handle: a slot filled exactly once
// (first settle wins) plus an event that wakes every waiter. A reader that sees
// the slot filled sees the whole value, without a lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tarvik {

// The shared error of a handle read before its request was answered.
struct ResponseNotFulfilled {
    static constexpr const char* text = "Response has not been fulfilled yet";
};

template <class V>
class CompletionCell {
public:
    using Clock = std::chrono::steady_clock;

    // Stamps the wall-clock time, fills the slot if it is empty and wakes
    // every waiter either way. Returns whether this call filled the slot.
    bool settle(V value) {
        auto stamp = std::chrono::system_clock::now();
        bool filled = false;
        {
            std::lock_guard lock(mutex_);
            if (!set_.load(std::memory_order_relaxed)) {
                value_.emplace(std::move(value));
                settled_at_ = stamp;
                set_.store(true, std::memory_order_release);
                filled = true;
            }
        }
        cv_.notify_all();
        return filled;
    }

    bool is_set() const { return set_.load(std::memory_order_acquire); }

    // The settled value, or nullptr while unsettled. Never changes once set.
    const V* peek() const { return is_set() ? &*value_ : nullptr; }

    std::chrono::system_clock::time_point settled_at() const { return settled_at_; }

    // Waits until the cell is settled or `deadline` passes; true when settled.
    // Checking under the mutex that settle takes means a settle between the
    // caller's last look and this wait still wakes it.
    bool wait_until(Clock::time_point deadline) const {
        if (is_set()) return true;
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return set_.load(std::memory_order_acquire); });
    }

    // Zero (or negative) duration: checks once without blocking.
    bool wait_for(std::chrono::nanoseconds duration) const {
        if (is_set()) return true;
        if (duration <= std::chrono::nanoseconds::zero()) return false;
        return wait_until(Clock::now() + duration);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::atomic<bool> set_{false};
    std::optional<V> value_;
    std::chrono::system_clock::time_point settled_at_{};
};

}  // namespace tarvik
