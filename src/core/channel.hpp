#pragma once
// A multi-producer channel, bounded or unbounded, with a closed state: once
// closed, sends fail and hand the value back, so whoever closed it can drain
// the leftovers and settle them instead of losing them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tarvik {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Ok, Empty, TimedOut, Closed };

template <class T>
class Channel {
public:
    // capacity 0: unbounded.
    explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

    // On Full or Closed the value is left in `value`.
    SendStatus try_send(T& value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendStatus::Closed;
            if (capacity_ != 0 && queue_.size() >= capacity_) return SendStatus::Full;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return SendStatus::Ok;
    }
    SendStatus try_send(T&& value) { return try_send(value); }

    // Bounded channels: makes room by dropping the oldest entry. Returns
    // false only when the channel is closed; `dropped` tells whether an
    // entry was discarded.
    bool send_drop_oldest(T&& value, bool& dropped) {
        dropped = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (capacity_ != 0) {
                while (queue_.size() >= capacity_) {
                    queue_.pop_front();
                    dropped = true;
                }
            }
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // Takes the next value, waiting until `deadline`. Values queued before
    // the channel closed are still handed out.
    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
        if (!queue_.empty()) {
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            return RecvStatus::Ok;
        }
        return closed_ ? RecvStatus::Closed : RecvStatus::TimedOut;
    }

    // Waits until a value is queued, the channel closes or `deadline` passes,
    // without taking anything.
    void wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::deque<T> drain() {
        std::lock_guard lock(mutex_);
        std::deque<T> out;
        out.swap(queue_);
        return out;
    }

    // Closes and hands back everything still queued, in one step.
    std::deque<T> close_and_drain() {
        std::deque<T> out;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            out.swap(queue_);
        }
        cv_.notify_all();
        return out;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    size_t capacity_;
    bool closed_ = false;
};

}  // namespace tarvik
