#pragma once
// The completion cell behind every request handle: a slot filled exactly once
// (first settle wins) plus an event that wakes every waiter. A reader that sees
// the slot filled sees the whole value, without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/futex.hpp"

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
    // every waiter either way. Returns whether this call filled the slot;
    // either way the cell is settled when it returns.
    bool settle(V value) {
        auto stamp = std::chrono::system_clock::now();
        for (;;) {
            if (!(state_.fetch_or(kClaimed, std::memory_order_acquire) & kClaimed)) break;
            // Another settle is filling it: its value stands.
            if (wait_while_claimed()) return false;
        }
        try {
            value_.emplace(std::move(value));
        } catch (...) {
            // Left empty for the next settle.
            if (state_.fetch_and(~kClaimed, std::memory_order_release) & kWaiters) platform::wake_word(state_);
            throw;
        }
        settled_at_ = stamp;
        // Without a lock the settling thread never waits for a waiter (nor
        // a waiter for it); the kernel is called only when someone sleeps.
        if (state_.fetch_or(kSet, std::memory_order_acq_rel) & kWaiters) platform::wake_word(state_);
        return true;
    }

    bool is_set() const { return state_.load(std::memory_order_acquire) & kSet; }

    // The settled value, or nullptr while unsettled. Never changes once set.
    const V* peek() const { return is_set() ? &*value_ : nullptr; }

    std::chrono::system_clock::time_point settled_at() const { return settled_at_; }

    // Waits until the cell is settled or `deadline` passes; true when settled.
    // A waiter marks itself before it sleeps on the state word, and sleeps
    // only while the word is what it marked: a settle between its last look
    // and its sleep changes the word, so the sleep does not begin.
    bool wait_until(Clock::time_point deadline) const {
        for (;;) {
            uint32_t s = state_.load(std::memory_order_acquire);
            if (s & kSet) return true;
            if (Clock::now() >= deadline) return false;
            if (!(s & kWaiters)) {
                if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_acquire)) continue;
                s |= kWaiters;
            }
            platform::wait_on_word(state_, s, deadline);
        }
    }

    // Zero (or negative) duration: checks once without blocking.
    bool wait_for(std::chrono::nanoseconds duration) const {
        if (is_set()) return true;
        if (duration <= std::chrono::nanoseconds::zero()) return false;
        return wait_until(Clock::now() + duration);
    }

private:
    static constexpr uint32_t kSet = 1;      // the value is there
    static constexpr uint32_t kWaiters = 2;  // someone may sleep on the word
    static constexpr uint32_t kClaimed = 4;  // a settle is filling the value

    // True once settled; false when the settle that claimed the cell gave up.
    bool wait_while_claimed() const {
        for (;;) {
            uint32_t s = state_.load(std::memory_order_acquire);
            if (s & kSet) return true;
            if (!(s & kClaimed)) return false;
            if (!(s & kWaiters)) {
                if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_acquire)) continue;
                s |= kWaiters;
            }
            platform::wait_on_word(state_, s, Clock::time_point::max());
        }
    }

    mutable std::atomic<uint32_t> state_{0};
    std::optional<V> value_;
    std::chrono::system_clock::time_point settled_at_{};
};

}  // namespace tarvik
