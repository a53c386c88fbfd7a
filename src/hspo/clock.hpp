#pragma once
// The receiver's cumulative microsecond clock, advanced from the 32-bit
// microsecond clock stamped on every HSPO packet. Pure logic, no threads.
#include <cstdint>

namespace tarvik::hspo {

// Follows one controller's 32-bit clock across packets.
//
// The first packet contributes its whole clock value. After that, the step to
// a new stamp is read modulo 2^32: a stamp up to half the range ahead of the
// newest one seen is progress (including a wrap from 4294967295 to 0), a stamp
// behind it belongs to a datagram that UDP delivered late and adds nothing.
// Reading a late stamp as a wrap would add about 4295 s to the clock for good.
class ClockTracker {
public:
    // Microseconds to add to the cumulative clock for a packet stamped `stamp`.
    uint64_t step(uint32_t stamp) noexcept {
        if (!seen_) {
            seen_ = true;
            last_ = stamp;
            return stamp;
        }
        uint32_t ahead = stamp - last_;  // modulo 2^32
        if (ahead == 0 || ahead >= kHalfRange) return 0;  // repeat or late datagram
        last_ = stamp;
        return ahead;
    }

    // The newest stamp seen (0 before the first packet).
    uint32_t last_clock() const noexcept { return last_; }

private:
    static constexpr uint32_t kHalfRange = uint32_t{1} << 31;
    uint32_t last_ = 0;
    bool seen_ = false;
};

}  // namespace tarvik::hspo
