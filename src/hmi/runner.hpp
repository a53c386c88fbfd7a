#pragma once
// The HMI runner thread ("fanuc-hmi-runner"): owns the TCP connection to the
// controller, writes queued request frames, matches replies to requests by
// their 8-bit sequence number and settles the requests' cells. It never
// touches Python.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/inbox.hpp"
#include "core/socket_lease.hpp"
#include "hmi/error.hpp"
#include "hmi/handle.hpp"
#include "hmi/proto/wire.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "core/thread_util.hpp"

namespace tarvik::hmi {

// An encoded request frame. The 56-byte forms (every read, every short
// write) are held inline, so queueing a request allocates nothing for its
// bytes and the runner frees nothing that the caller's thread allocated;
// longer frames keep their bytes on the heap.
class Frame {
public:
    static constexpr std::size_t kInline = proto::kFrameBaseSize;

    Frame() = default;
    Frame(std::span<const std::uint8_t> bytes) {
        if (bytes.size() <= kInline) {
            std::copy(bytes.begin(), bytes.end(), inline_.begin());
            inline_size_ = static_cast<std::uint8_t>(bytes.size());
        } else {
            heap_.assign(bytes.begin(), bytes.end());
        }
    }
    Frame(std::vector<std::uint8_t>&& bytes) {
        if (bytes.size() <= kInline) *this = Frame(std::span<const std::uint8_t>(bytes));
        else heap_ = std::move(bytes);
    }
    // The frame of a message, encoded through a per-thread scratch buffer.
    static Frame encode(const proto::Message& m) {
        thread_local std::vector<std::uint8_t> scratch;
        scratch.clear();
        proto::encode_into(m, scratch);
        return Frame(std::span<const std::uint8_t>(scratch));
    }

    const std::uint8_t* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    const std::uint8_t* end() const { return begin() + size(); }
    std::size_t size() const { return heap_.empty() ? inline_size_ : heap_.size(); }

private:
    std::array<std::uint8_t, kInline> inline_{};
    std::uint8_t inline_size_ = 0;
    std::vector<std::uint8_t> heap_;
};

struct SendRequest {
    Frame frame;
    std::uint8_t seq = 0;
    CellPtr cell;
};
struct ShutdownRequest {};
using RunnerMessage = std::variant<SendRequest, ShutdownRequest>;
// The runner's inbox (core/inbox.hpp), which also keeps the error the
// runner ended with.
class RunnerChannel : public Inbox<RunnerMessage> {
public:
    // Whether the connection may be idle (nothing queued or awaited), kept
    // by whoever works on it under the connection lock. A sender looks at
    // it without the lock before trying to write at once: in a pipeline
    // that spares it the connection lock, which the runner keeps busy. A
    // stale answer costs only a look under the lock, or a request queued
    // for the runner.
    bool maybe_idle() const { return idle_hint_.load(std::memory_order_relaxed); }
    void set_idle_hint(bool idle) {
        if (idle_hint_.load(std::memory_order_relaxed) != idle) idle_hint_.store(idle, std::memory_order_relaxed);
    }

    // Whether the connection is established (set once by the runner): until
    // then a request is left to the runner at once, nobody else can send it.
    bool usable() const { return usable_.load(std::memory_order_acquire); }
    void set_usable() { usable_.store(true, std::memory_order_release); }

    // Requests left in the inbox while the runner sleeps (sent ahead) are
    // taken by whoever takes the inbox next: a waiting caller's round of
    // I/O, a look, or the runner, whose delayed wake (kSendAheadBound) is
    // armed once per batch so that nothing waits longer than that.
    // A sender: whether it must arm the delayed wake.
    // Looked at after queueing, in the total order of the drainer's clearing
    // and its look at the queue: one of the two sees the other.
    bool claim_delayed_wake() { return !delayed_armed_.load() && !delayed_armed_.exchange(true); }
    // Whoever takes the inbox, under the connection lock and before taking
    // it: whether the delayed wake was armed. Disarmed before the mark is
    // cleared, so that a sender who arms it afresh is never disarmed; a wake
    // delivered anyway only costs the runner a look.
    bool take_delayed_wake(platform::Waker& waker) {
        if (!delayed_armed_.load(std::memory_order_relaxed)) return false;
        waker.cancel_delayed();
        delayed_armed_.store(false);
        return true;
    }

    // The error the runner ended with, if any (set once, as it ends).
    std::optional<HmiError> end_error() const {
        std::lock_guard lock(end_mutex_);
        return end_error_;
    }
    void set_end_error(const HmiError& e) {
        std::lock_guard lock(end_mutex_);
        end_error_ = e.copy();
    }

private:
    alignas(64) std::atomic<bool> idle_hint_{true};
    std::atomic<bool> usable_{false};
    alignas(64) std::atomic<bool> delayed_armed_{false};
    mutable std::mutex end_mutex_;
    std::optional<HmiError> end_error_;
};

// How long a runner asked to stop (driver dropped) keeps waiting for replies
// still outstanding before it fails them with "Not connected".
inline constexpr std::chrono::milliseconds kStopGrace{1000};
// Poll timeout of one loop turn.
inline constexpr std::chrono::milliseconds kPollTimeout{96};
// The longest a request queued behind a stream of replies waits for the
// runner, when the replies stop (see replies_will_wake in runner.cpp).
inline constexpr std::chrono::milliseconds kReplyGrace{1};
// How late a request sent ahead goes out at most when its caller neither
// waits nor looks (see RunnerChannel::claim_delayed_wake).
inline constexpr std::chrono::microseconds kSendAheadBound{200};

// What a caller's thread does on the connection itself. Reached only through
// the connection's SocketLease (try_with_lock), which guarantees the runner
// is alive and holds the connection lock meanwhile.
class RunnerLink {
public:
    // Writes the request at once when the connection is idle (nothing queued
    // or awaited): the runner then sleeps through the whole exchange. False
    // leaves the request in `req`, to be queued for the runner.
    virtual bool send_now_locked(SendRequest& req) = 0;

protected:
    ~RunnerLink() = default;
};

struct RunnerStarted {
    platform::Thread thread;
    std::shared_ptr<platform::Waker> waker;
    std::shared_ptr<std::atomic<bool>> errored;
    // Lent to waiting callers; the link is valid under its connection lock.
    std::shared_ptr<SocketLease> lease;
    RunnerLink* link = nullptr;
};

// Failure of start(): an OS error of the connect or the spawn (raised as the
// matching OSError subclass), or an HmiError (set-up failure of the thread).
using StartError = std::variant<platform::OsError, HmiError>;

struct StartOutcome {
    std::optional<RunnerStarted> started;
    std::optional<StartError> error;
};

// Opens the non-blocking connection and spawns the runner; returns once the
// runner has handed back its waker or has failed its set-up. Blocking but
// short: callers on Python threads release the interpreter lock around it.
StartOutcome start_runner(const platform::SocketAddr& addr, ThreadHandle thread_handle,
                          std::shared_ptr<RunnerChannel> channel, std::optional<ThreadConfig> config);

}  // namespace tarvik::hmi
