#pragma once
// Sleeping on a 32-bit word until another thread changes it: the kernel's
// futex on Linux, a table of condition variables elsewhere. For the
// completion cells, which then need no lock between the thread that settles
// and the thread that waits.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarvik::platform {

// Sleeps while `word` holds `expected`, until a wake, a signal or `deadline`
// (steady clock; time_point::max() for none). May return early for no
// reason: the caller looks at the word again.
void wait_on_word(const std::atomic<uint32_t>& word, uint32_t expected,
                  std::chrono::steady_clock::time_point deadline);

// Wakes every thread sleeping on `word`; call after changing it.
void wake_word(const std::atomic<uint32_t>& word);

namespace detail {
// The portable way, compiled everywhere (and tested on Linux too).
void table_wait_on_word(const std::atomic<uint32_t>& word, uint32_t expected,
                        std::chrono::steady_clock::time_point deadline);
void table_wake_word(const std::atomic<uint32_t>& word);
}  // namespace detail

}  // namespace tarvik::platform
