#pragma once
// Readiness poller with a cross-thread waker: epoll + eventfd on Linux,
// kqueue + EVFILT_USER on macOS. Sockets are registered edge-triggered, so a
// runner must read or write until the call would block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <poll.h>

#include "platform/os_error.hpp"

namespace tarvik::platform {

enum Interest : unsigned { Readable = 1u, Writable = 2u };

struct Event {
    uint64_t token = 0;
    bool readable = false;
    bool writable = false;
    bool error = false;   // the socket has a pending error
    bool hangup = false;  // the peer closed (read side or both)
};

class Poller {
public:
    // Returns nullptr and fills `error` when the OS refuses.
    static std::unique_ptr<Poller> create(OsError& error);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    std::optional<OsError> add(int fd, uint64_t token, unsigned interest);
    std::optional<OsError> modify(int fd, uint64_t token, unsigned interest);
    std::optional<OsError> remove(int fd);

    // Waits for events until `timeout` passes (nullopt: no limit). A wait cut
    // short by a signal is resumed for the time that is left, so callers never
    // see EINTR. Returns the number of events written to `out`, or an error.
    std::optional<OsError> wait(std::span<Event> out, std::optional<std::chrono::nanoseconds> timeout,
                                size_t& count);

    int native_handle() const { return fd_; }

private:
    explicit Poller(int fd) : fd_(fd) {}
    int fd_;
};

// Makes a poller's wait return with an event carrying `token`. Shared between
// the runner that owns the poller and the threads that wake it; it must not
// outlive the poller's use (the runner keeps both alive together).
class Waker {
public:
    // `delayed`: the waker can also wake later (wake_after), through a timer
    // of its own that reports the same token.
    static std::shared_ptr<Waker> create(Poller& poller, uint64_t token, OsError& error, bool delayed = false);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    std::optional<OsError> wake();
    // Wakes once `delay` has passed unless cancelled first; arming again moves
    // the time. It makes no thread runnable now, so it is cheap to arm for a
    // wake that is usually not needed. Without a timer it wakes at once.
    std::optional<OsError> wake_after(std::chrono::nanoseconds delay);
    // Disarms wake_after (a wake already delivered stays delivered).
    void cancel_delayed() noexcept;
    // Called by the runner after it saw the waker's token, so the next wake
    // shows up as a fresh event.
    void reset();
    uint64_t token() const { return token_; }

private:
    Waker(int fd, int poll_fd, uint64_t token, int timer_fd = -1)
        : fd_(fd), poll_fd_(poll_fd), timer_fd_(timer_fd), token_(token) {}
    int fd_;        // eventfd on Linux; unused on macOS
    int poll_fd_;   // kqueue descriptor on macOS
    int timer_fd_;  // timerfd on Linux (delayed wakers only)
    uint64_t token_;
    // Armed since the last reset: only then does reset() read the timer, so
    // that a runner woken for other reasons pays no extra system call.
    std::atomic<bool> timer_armed_{false};
};

// A descriptor that turns readable when raised, for waking one thread out of
// wait_readable: eventfd on Linux, a non-blocking pipe on macOS.
class Signal {
public:
    static std::unique_ptr<Signal> create(OsError& error);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    int fd() const { return read_fd_; }
    void raise() noexcept;
    // Makes the descriptor unreadable again; raises that come later still count.
    void clear() noexcept;

    // The calling thread's own signal, made on first use and kept for the
    // thread's life; nullptr when the OS refuses one.
    static Signal* for_this_thread() noexcept;

private:
    Signal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    int read_fd_;
    int write_fd_;  // the same descriptor as read_fd_ for an eventfd
};

// poll(2) on `fds` until one is ready or `until` passes; a wait cut short by a
// signal handler resumes for the time that is left. Returns how many are
// ready (0: the time passed), or -1 with errno set.
int poll_until(std::span<pollfd> fds, std::chrono::steady_clock::time_point until);

// Waits until one of `fds` is readable (or in error) or `until` passes.
void wait_readable(std::span<const int> fds, std::chrono::steady_clock::time_point until);

}  // namespace tarvik::platform
