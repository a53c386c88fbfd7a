#pragma once
// The stream-motion runner thread "fanuc-stmo-runner": owns the connection's
// UDP socket, forwards every decoded datagram to the driver and, paced by the
// controller's status packets, sends at most one queued command per ready
// status packet.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/thread_util.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "stmo/handle.hpp"
#include "stmo/proto/packets.hpp"

namespace tarvik::stmo {

// What the driver and its runner thread share: the messages to the thread,
// the bounded queues of received packets and the control-loop signal.

// ------------------------------------------------------------ messages

struct CommandMsg {
    // A group is stored last-first: the back element goes out first. A single
    // command is a group of one.
    std::vector<proto::MotionCommandPacket> packets;
    HandlePtr handle;  // may be null
};
struct StartMsg {};
struct StopMsg {};
struct ThresholdMsg {
    uint32_t axis = 0;
    uint32_t type = 0;
};
using ToThreadMessage = std::variant<CommandMsg, StartMsg, StopMsg, ThresholdMsg>;

// Fails the handle a message carries (if any).
inline void fail_message(ToThreadMessage& m, const StreamMotionError& error) {
    if (auto* c = std::get_if<CommandMsg>(&m); c && c->handle) c->handle->settle({error});
}

// ------------------------------------------------------ received packets

// Fixed-capacity ring that drops its oldest entry when full; no allocation.
template <class T, size_t N>
class Ring {
public:
    bool push(const T& v) {  // true when an entry was dropped
        bool dropped = size_ == N;
        if (dropped) pop();
        items_[(head_ + size_) % N] = v;
        ++size_;
        return dropped;
    }
    T& front() { return items_[head_]; }
    void pop() {
        head_ = (head_ + 1) % N;
        --size_;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }
    static constexpr size_t capacity() { return N; }

private:
    std::array<T, N> items_{};
    size_t head_ = 0, size_ = 0;
};

// Kept counts of the driver's buffers; the queues hold as many.
inline constexpr size_t kKeepStatus = 50;
inline constexpr size_t kKeepPositions = 10;
inline constexpr size_t kKeepThresholds = 25;
inline constexpr size_t kKeepVersions = 8;

template <class P>
struct Numbered {
    uint64_t number = 0;  // arrival order across kinds
    P packet{};
};

// The received packets on their way to the driver, one bounded queue per
// kind, so a driver that is never polled holds at most what it would keep.
class RxQueues {
public:
    void push(const proto::RxPacket& p) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            uint64_t n = ++counter_;
            std::visit(
                [&](const auto& v) {
                    using P = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<P, proto::RobotStatusPacket>) {
                        status_.push({n, v});
                    } else if constexpr (std::is_same_v<P, proto::CommandPositionResponsePacket>) {
                        positions_.push({n, v});
                    } else if constexpr (std::is_same_v<P, proto::ThresholdTableResponsePacket>) {
                        thresholds_.push({n, v});
                    } else {
                        versions_.push({n, v});
                    }
                },
                p);
        }
        cv_.notify_all();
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

    // Moves everything queued into the sinks (each called with the packet).
    template <class FS, class FP, class FT>
    void drain(FS&& status, FP&& position, FT&& threshold) {
        std::lock_guard lock(mutex_);
        for (; !status_.empty(); status_.pop()) status(status_.front().packet);
        for (; !positions_.empty(); positions_.pop()) position(positions_.front().packet);
        for (; !thresholds_.empty(); thresholds_.pop()) threshold(thresholds_.front().packet);
        versions_.clear();
    }

    // Waits until a version response is queued or `until` passes; on one,
    // drops it together with every packet that arrived before it and
    // returns true.
    bool take_version_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        // A closed queue gets no more versions; waiting out the slice keeps a
        // caller that polls until its deadline from spinning.
        cv_.wait_until(lock, until, [&] { return !versions_.empty(); });
        if (versions_.empty()) return false;
        uint64_t n = versions_.front().number;
        versions_.pop();
        while (!status_.empty() && status_.front().number < n) status_.pop();
        while (!positions_.empty() && positions_.front().number < n) positions_.pop();
        while (!thresholds_.empty() && thresholds_.front().number < n) thresholds_.pop();
        return true;
    }

    // Waits until a command position is queued or `until` passes; tells
    // whether one is queued. A closed queue gets no more: the slice is
    // waited out, as above.
    bool wait_position_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, until, [&] { return !positions_.empty(); });
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return status_.size() + positions_.size() + thresholds_.size() + versions_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    uint64_t counter_ = 0;
    Ring<Numbered<proto::RobotStatusPacket>, kKeepStatus> status_;
    Ring<Numbered<proto::CommandPositionResponsePacket>, kKeepPositions> positions_;
    Ring<Numbered<proto::ThresholdTableResponsePacket>, kKeepThresholds> thresholds_;
    Ring<Numbered<proto::VersionResponse>, kKeepVersions> versions_;
};

// --------------------------------------------------------- control loop

// Loop mode flag and the event the thread notifies at each ready status
// packet that finds its queue empty while loop mode is on. A notification
// wakes one waiter registered at that moment; with none, it is lost.
class ControlLoopSignal {
public:
    std::atomic<bool> active{false};

    struct Listener {
        bool notified = false;
    };
    using ListenerRef = std::list<Listener>::iterator;

    ListenerRef listen() {
        std::lock_guard lock(mutex_);
        listeners_.emplace_back();
        return std::prev(listeners_.end());
    }
    // True when notified (or the connection's thread ended) before `until`.
    bool wait_until(ListenerRef l, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, until, [&] { return l->notified || closed_; });
    }
    // The thread has ended: no notification will come; waiters return at once.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool notified(ListenerRef l) {
        std::lock_guard lock(mutex_);
        return l->notified;
    }
    void forget(ListenerRef l) {
        std::lock_guard lock(mutex_);
        listeners_.erase(l);
    }
    void notify_one() {
        {
            std::lock_guard lock(mutex_);
            for (auto& l : listeners_) {
                if (!l.notified) {
                    l.notified = true;
                    break;
                }
            }
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Listener> listeners_;
    bool closed_ = false;
};

// ------------------------------------------------------- per connection

struct StmoShared {
    Channel<ToThreadMessage> to_thread;  // unbounded; closed by the thread when it ends
    RxQueues rx;
    ControlLoopSignal control;
    std::atomic<bool> connection_errored{false};
};


inline constexpr const char* kThreadName = "fanuc-stmo-runner";
inline constexpr uint16_t kControllerPort = 60015;

using WakerHandback = StartHandshake<std::shared_ptr<platform::Waker>>;

struct RunnerArgs {
    ThreadHandle handle;  // the thread's copy
    std::optional<ThreadConfig> config;
    std::shared_ptr<StmoShared> shared;
    std::shared_ptr<WakerHandback> handback;
    platform::Socket socket;                  // non-blocking, connected to the controller
    bool send_last_command = false;
};

// The thread body. Never throws.
void run_runner(RunnerArgs args) noexcept;

// Socket set-up. The local port: the first of 57000..59999 free for TCP and
// UDP on both wildcard addresses, else 60000.
uint16_t choose_local_port();
// A UDP socket bound to the wildcard address of the remote's family (so an
// IPv6 controller can be reached), non-blocking.
platform::Socket bind_local(const platform::SocketAddr& remote, uint16_t port, platform::OsError& error);
// Connects to the controller and throws away anything that arrived while the
// socket was bound but not yet connected: only the controller's datagrams
// may be taken for controller packets.
std::optional<platform::OsError> connect_remote(int fd, const platform::SocketAddr& remote);

}  // namespace tarvik::stmo
