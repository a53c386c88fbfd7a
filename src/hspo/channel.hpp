#pragma once
// A bounded packet channel with one sending end (the broker thread) and any
// number of receiving ends (the Python receiver and its channel objects).
//
// The broker never blocks on it: when the buffer is full the oldest packet
// is discarded to make room for the newest. With capacity 0 nothing is
// buffered: a packet is handed over only to a receiver that is blocked in a
// wait at that moment. When the sending end is closed the receivers drain what
// is buffered and then see the end.
#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/poller.hpp"

namespace tarvik::hspo {

// Lets a receiver that is about to block do the sending end's work itself
// while it waits (see Intake): serve returns once `ready()` holds, `wake` is
// raised or `until` passes, or declines at once when it cannot serve.
class WaitAssist {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Served, Declined };

    virtual ~WaitAssist() = default;
    virtual Outcome serve(Clock::time_point until, platform::Signal& wake, const std::function<bool()>& ready) = 0;
};

template <class T>
class PacketChannel {
public:
    using Clock = std::chrono::steady_clock;

    explicit PacketChannel(std::size_t capacity) : capacity_(capacity) {}

    PacketChannel(const PacketChannel&) = delete;
    PacketChannel& operator=(const PacketChannel&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // ---- sending end (broker thread) ----

    // Offers a packet without blocking, discarding the oldest buffered packet
    // when the buffer is full. Returns false when the packet could not be
    // delivered (capacity 0 and nobody waiting, or the channel is closed).
    bool offer(const T& packet) noexcept {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (capacity_ == 0) {
                // hand-over only: one pending packet per blocked waiter
                if (waiting_ <= count_) return false;
            } else if (count_ == capacity_) {
                pop_front_locked();
            }
            if (!push_back_locked(packet)) return false;
            wake = waiting_ > 0;
            // Raised under the lock: the serving waiter clears it under the
            // same lock, so the descriptor is still its own. Only when the
            // channel stops being empty: the waiter looks at the channel
            // after every wake-up, so later packets need no system call.
            if (serving_ && count_ == 1) serving_->raise();
        }
        if (wake) cv_.notify_one();
        return true;
    }

    // Ends the channel: receivers take what is buffered, then see the end.
    void close() noexcept {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (serving_) serving_->raise();
        }
        cv_.notify_all();
    }

    // ---- receiving ends ----

    // Takes the oldest buffered packet without blocking.
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return std::nullopt;  // hand-overs belong to blocked waiters
        return take_locked();
    }

    // Moves every buffered packet, oldest first, to the end of `out` under one
    // lock, so a reader draining a busy channel does not contend with the
    // broker once per packet. Returns how many were moved.
    std::size_t drain_into(std::vector<T>& out) {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return 0;
        std::size_t n = count_;
        for (std::size_t i = 0; i < n; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
        head_ = n ? (head_ + n) % ring_.size() : head_;
        count_ = 0;
        return n;
    }

    // Outcome of one slice of a blocking receive.
    enum class Wait { Packet, Ended, TimedOut };

    // A blocking receive split into slices, so that the caller can do other
    // work (such as checking for signals) between them. The waiter counts as
    // blocked from construction to destruction, which is what a capacity 0
    // channel hands packets over to.
    class Waiter {
    public:
        explicit Waiter(PacketChannel& ch) : ch_(ch) {
            std::lock_guard lock(ch_.mutex_);
            ++ch_.waiting_;
        }
        ~Waiter() {
            std::lock_guard lock(ch_.mutex_);
            --ch_.waiting_;
            // a hand-over that found this waiter gone is not kept
            if (ch_.capacity_ == 0)
                while (ch_.count_ > ch_.waiting_) ch_.pop_front_locked();
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        // Waits until a packet is there, the channel has ended, or `until`.
        // Buffered packets are always returned before the end is reported.
        // With `assist`, the wait is spent serving it when it lets this
        // thread (one waiter of the channel at a time).
        Wait wait_until(Clock::time_point until, std::optional<T>& out, WaitAssist* assist = nullptr) {
            std::unique_lock lock(ch_.mutex_);
            for (;;) {
                if ((out = ch_.take_locked())) return Wait::Packet;
                if (ch_.closed_) return Wait::Ended;
                if (assist && !ch_.serving_ && Clock::now() < until) {
                    if (platform::Signal* wake = platform::Signal::for_this_thread()) {
                        ch_.serving_ = wake;
                        lock.unlock();
                        WaitAssist::Outcome outcome;
                        try {
                            outcome = assist->serve(until, *wake, [this] {
                                std::lock_guard l(ch_.mutex_);
                                return ch_.count_ > 0 || ch_.closed_;
                            });
                        } catch (...) {
                            // the signal goes with this thread: never left behind
                            lock.lock();
                            ch_.serving_ = nullptr;
                            throw;
                        }
                        lock.lock();
                        ch_.serving_ = nullptr;
                        if (outcome == WaitAssist::Outcome::Served) {
                            if ((out = ch_.take_locked())) return Wait::Packet;
                            if (ch_.closed_) return Wait::Ended;
                            if (Clock::now() >= until) return Wait::TimedOut;
                            continue;
                        }
                    }
                    assist = nullptr;  // blocks on the channel alone for the rest of this call
                }
                if (ch_.cv_.wait_until(lock, until) == std::cv_status::timeout) {
                    if ((out = ch_.take_locked())) return Wait::Packet;
                    return ch_.closed_ ? Wait::Ended : Wait::TimedOut;
                }
            }
        }

    private:
        PacketChannel& ch_;
    };

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t buffered() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    // Ring buffer grown on demand up to the capacity, so that a large
    // capacity costs nothing until packets pile up and steady delivery
    // allocates nothing.
    bool push_back_locked(const T& packet) noexcept {
        if (count_ == ring_.size()) {
            // with capacity 0 a hand-over is held for each blocked waiter
            std::size_t limit = capacity_ ? capacity_ : std::max<std::size_t>(waiting_, 1);
            std::size_t grown = std::min(limit, std::max<std::size_t>(16, ring_.size() * 2));
            if (grown <= ring_.size()) return false;
            try {
                std::vector<T> next;
                next.reserve(grown);
                for (std::size_t i = 0; i < count_; ++i) next.push_back(ring_[(head_ + i) % ring_.size()]);
                next.resize(grown);
                ring_.swap(next);
            } catch (...) {
                return false;  // out of memory: the packet is dropped, the broker goes on
            }
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = packet;
        ++count_;
        return true;
    }

    void pop_front_locked() noexcept {
        if (count_ == 0) return;
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }

    std::optional<T> take_locked() {
        if (count_ == 0) return std::nullopt;
        std::optional<T> out(ring_[head_]);
        pop_front_locked();
        return out;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    platform::Signal* serving_ = nullptr;  // a waiter serving its assist, raised on every change
};

// A receiving end held by Python-side objects. The broker drops a
// registration once no receiving end of its channels is left.
template <class T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<PacketChannel<T>> ch, std::shared_ptr<std::atomic<std::size_t>> ends,
                             std::shared_ptr<WaitAssist> assist = nullptr)
        : ch_(std::move(ch)), ends_(std::move(ends)), assist_(std::move(assist)) {
        ends_->fetch_add(1, std::memory_order_relaxed);
    }
    ChannelReceiver(const ChannelReceiver& o) : ChannelReceiver(o.ch_, o.ends_, o.assist_) {}
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { ends_->fetch_sub(1, std::memory_order_release); }

    PacketChannel<T>& channel() const noexcept { return *ch_; }
    // What a blocking receive on this end may serve while it waits.
    WaitAssist* assist() const noexcept { return assist_.get(); }

private:
    std::shared_ptr<PacketChannel<T>> ch_;
    std::shared_ptr<std::atomic<std::size_t>> ends_;
    std::shared_ptr<WaitAssist> assist_;
};

}  // namespace tarvik::hspo
