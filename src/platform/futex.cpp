#include "platform/futex.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tarvik::platform {

namespace detail {

namespace {

struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
};

constexpr size_t kSlots = 64;

// Never destroyed: a runner may still wake a word while the process exits.
Slot* slots() {
    static Slot* table = new Slot[kSlots];
    return table;
}

Slot& slot_of(const void* word) { return slots()[(reinterpret_cast<uintptr_t>(word) >> 4) % kSlots]; }

}  // namespace

void table_wait_on_word(const std::atomic<uint32_t>& word, uint32_t expected,
                        std::chrono::steady_clock::time_point deadline) {
    Slot& s = slot_of(&word);
    std::unique_lock lock(s.mutex);
    // Looked at under the slot's lock, which a waker takes after changing
    // the word: a change made before this look is seen, one made after it
    // finds this thread waiting.
    if (word.load(std::memory_order_acquire) != expected) return;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        s.cv.wait(lock);
    } else {
        s.cv.wait_until(lock, deadline);
    }
}

void table_wake_word(const std::atomic<uint32_t>& word) {
    Slot& s = slot_of(&word);
    { std::lock_guard lock(s.mutex); }
    s.cv.notify_all();
}

}  // namespace detail

#if defined(__linux__)

namespace {

uint32_t* address(const std::atomic<uint32_t>& word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void wait_on_word(const std::atomic<uint32_t>& word, uint32_t expected,
                  std::chrono::steady_clock::time_point deadline) {
    // The steady clock is CLOCK_MONOTONIC, the clock of a FUTEX_WAIT_BITSET
    // deadline: no conversion, no drift.
    timespec at{};
    const timespec* until = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto ns = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
        at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        until = &at;
    }
    // EAGAIN (the word changed), ETIMEDOUT, EINTR: the caller looks again.
    (void)syscall(SYS_futex, address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, until, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
}

void wake_word(const std::atomic<uint32_t>& word) {
    (void)syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

#else

void wait_on_word(const std::atomic<uint32_t>& word, uint32_t expected,
                  std::chrono::steady_clock::time_point deadline) {
    detail::table_wait_on_word(word, expected, deadline);
}

void wake_word(const std::atomic<uint32_t>& word) { detail::table_wake_word(word); }

#endif

}  // namespace tarvik::platform
