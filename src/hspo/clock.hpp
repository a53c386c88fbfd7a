#pragma once
// The receiver's cumulative microsecond clock, advanced from the 32-bit
// microsecond clock stamped on every HSPO packet. Pure logic, no threads.
#include <cstdint>

namespace tarvik::hspo {

// Follows one controller's 32-bit clock across packets.
//
// The newest stamp starts at 0, so the first packet contributes its whole
// clock value. A later stamp counts forward by its difference; a stamp below
// the newest one is either a datagram that UDP delivered late (it is less than
// ten seconds below: reordering on a network is far shorter than that), which
// adds nothing and leaves the newest stamp as it is, or a wrap of the 32-bit
// clock (the clock went past 4294967295 and restarted at 0; a controller that
// restarted its clock counts the same way). Reading a late datagram as a wrap
// would add about 4295 s to the clock for good; a wider window would freeze
// the clock of a controller that restarted within it.
class ClockTracker {
public:
    // Microseconds to add to the cumulative clock for a packet stamped `stamp`.
    uint64_t step(uint32_t stamp) noexcept {
        if (stamp == last_) return 0;
        if (stamp < last_ && last_ - stamp < kLateWindow) return 0;  // late datagram
        uint32_t ahead = stamp - last_;  // modulo 2^32: covers the wrap
        last_ = stamp;
        return ahead;
    }

    // The newest stamp seen (0 before the first packet).
    uint32_t last_clock() const noexcept { return last_; }

private:
    static constexpr uint32_t kLateWindow = 10'000'000;  // microseconds
    uint32_t last_ = 0;
};

}  // namespace tarvik::hspo
