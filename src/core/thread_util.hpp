#pragma once
// What drivers and their runner threads share: scheduling settings, the
// control block (stop request, running flag, waker, join) and the set-up
// error of a runner.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.hpp"
#include "core/waiter.hpp"
#include "platform/os_error.hpp"
#include "platform/poller.hpp"
#include "platform/thread.hpp"

namespace tarvik {

using platform::OsError;

struct ThreadConfig {
    int32_t priority = 0;
    std::optional<size_t> cpu_affinity;

    // Applies the settings to the calling thread.
    std::optional<OsError> configure_this_thread() const;
    // Same, logging any failure at ERROR and carrying on.
    void configure_this_thread_print_failure() const;
};

// Starts a runner thread (platform::spawn_thread); a fault escaping `body`
// is logged at ERROR.
platform::Thread spawn_runner(std::string name, std::function<void()> body, OsError& error);

// The waker a driver can use to interrupt its runner's poll wait.
using TaskWaker = std::function<void()>;
struct WakerVariant {
    std::variant<std::shared_ptr<TaskWaker>, std::shared_ptr<platform::Waker>> waker;
};

class ThreadHandle {
public:
    // The owner copy: running, no stop request, no waker, no thread yet.
    static ThreadHandle create();
    // The thread's copy: shares the flags and the waker stored now.
    ThreadHandle to_pass_in() const;

    ThreadHandle(ThreadHandle&&) noexcept = default;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle();

    // Stores the spawned thread; a thread stored before is detached.
    void set_handle(platform::Thread thread);
    void set_poll_waker(std::shared_ptr<platform::Waker> waker);
    std::optional<OsError> wake() const;

    // Owner: requests the stop, wakes the thread and waits for it to end.
    // Non-owner: only lets go of the shares.
    void join();
    // Owner: requests the stop and wakes the thread without waiting.
    void request_stop();
    // Owner: lets the thread end on its own; nothing will join it.
    void detach();
    // Waits until the thread's body has returned or `deadline` passes; true
    // when it has (or when there is no thread). Lets callers wait in slices.
    bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;

    bool running() const { return running_ && running_->load(std::memory_order_relaxed); }
    void set_running(bool value) const {
        if (running_) running_->store(value, std::memory_order_relaxed);
    }
    bool stop_requested() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    bool is_owner() const { return is_owner_; }
    bool has_waker() const;

private:
    ThreadHandle() = default;
    void release();

    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<bool>> stop_;
    // The waker slot itself is shared, so a waker stored by the thread in its
    // own copy is seen by the owner too; the mutex makes store and wake safe
    // from any thread.
    struct WakerSlot {
        std::mutex mutex;
        std::optional<WakerVariant> waker;
    };
    std::shared_ptr<WakerSlot> waker_;
    std::optional<platform::Thread> thread_;
    bool is_owner_ = false;
};

// The start handshake of a runner thread: once set up, the thread hands back
// what its owner needs to reach it (its waker, ...); a thread whose set-up
// failed closes the handshake instead. Handed over once.
template <class T>
class StartHandshake {
public:
    // Thread side: false when the owner is gone.
    bool hand_back(T value) { return channel_.try_send(value) == SendStatus::Ok; }
    // Thread side: the set-up failed (harmless after hand_back).
    void fail() { channel_.close(); }

    // Owner side: waits until the value is handed back (it), or the set-up
    // failed or the thread ended without handing it (nothing). The thread's
    // end is seen within one slice of `waiter`.
    std::optional<T> wait(const platform::Thread& thread, const Waiter& waiter) {
        std::optional<T> out;
        waiter.wait(
            [&](std::chrono::steady_clock::time_point until) {
                const auto slice_end = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
                const RecvStatus st = channel_.recv_until(slice_end, out);
                if (st == RecvStatus::Ok || st == RecvStatus::Closed) return true;
                if (thread.finished()) {
                    out = channel_.try_recv();
                    return true;
                }
                return false;
            },
            std::nullopt);
        return out;
    }

private:
    Channel<T> channel_{1};
};

struct NoCustomError {};

enum class ThreadErrorKind {
    Io,
    FailedToCreatePoll,
    FailedSocketBinding,
    FailedSocketRegistry,
    FailedWakerCreation,
    ChannelSend,
    ChannelRecv,
    Custom,
};

struct GeneralThreadError {
    ThreadErrorKind kind;
    OsError io;  // only for Io

    static GeneralThreadError of(ThreadErrorKind kind) { return {kind, {}}; }
    static GeneralThreadError from_io(OsError error) { return {ThreadErrorKind::Io, std::move(error)}; }

    std::string text() const;   // display form
    std::string debug() const;  // debug form
};

}  // namespace tarvik
