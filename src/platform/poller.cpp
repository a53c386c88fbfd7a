/*
 * Puts sockets and wake-up descriptors behind one readiness interface: Poller registers
 * descriptors under a caller-chosen 64-bit token and reports them back as Event records, Waker
 * makes a poller's wait return with its token from another thread, and Signal plus poll_until and
 * wait_readable serve a single thread blocked in poll(2). Linux uses epoll, eventfd and timerfd;
 * macOS uses kqueue, EVFILT_USER and a pipe. A runner waits on the poller, sees a waker's token,
 * and must call Waker::reset before the next wake can show up as a new edge on Linux.
 */
#include "platform/poller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace tarvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)
int timeout_ms(std::optional<std::chrono::nanoseconds> left) {
    if (!left) return -1;
    if (*left <= std::chrono::nanoseconds::zero()) return 0;
    // Round up so a short positive wait is not turned into a busy poll.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    // Spans longer than INT_MAX milliseconds are capped, and the caller's loop computes the time
    // left again after each return.
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}
#endif

}  // namespace

#if defined(__linux__)

std::unique_ptr<Poller> Poller::create(OsError& error) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        error = OsError::last();
        return nullptr;
    }
    return std::unique_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { close(fd_); }

// EPOLLET makes every registration edge-triggered, and EPOLLRDHUP reports a peer's half-close;
// with interest 0 the descriptor still reports errors and hangups, which epoll always delivers.
static uint32_t epoll_flags(unsigned interest) {
    uint32_t flags = EPOLLET | EPOLLRDHUP;
    if (interest & Readable) flags |= EPOLLIN;
    if (interest & Writable) flags |= EPOLLOUT;
    return flags;
}

static std::optional<OsError> epoll_change(int epfd, int op, int fd, uint64_t token, unsigned interest) {
    epoll_event ev{};
    ev.events = epoll_flags(interest);
    // The token travels in the event's data and comes back unchanged in Event::token, which is how
    // the runner tells sources apart.
    ev.data.u64 = token;
    if (epoll_ctl(epfd, op, fd, &ev) != 0) return OsError::last();
    return std::nullopt;
}

std::optional<OsError> Poller::add(int fd, uint64_t token, unsigned interest) {
    return epoll_change(fd_, EPOLL_CTL_ADD, fd, token, interest);
}

std::optional<OsError> Poller::modify(int fd, uint64_t token, unsigned interest) {
    return epoll_change(fd_, EPOLL_CTL_MOD, fd, token, interest);
}

std::optional<OsError> Poller::remove(int fd) {
    if (epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return OsError::last();
    return std::nullopt;
}

std::optional<OsError> Poller::wait(std::span<Event> out, std::optional<std::chrono::nanoseconds> timeout,
                                    size_t& count) {
    count = 0;
    if (out.empty()) return std::nullopt;
    // At most 64 events are taken per call, whatever the size of `out`; the rest stay queued for
    // the next wait.
    epoll_event raw[64];
    int max = static_cast<int>(out.size() < 64 ? out.size() : 64);
    // The deadline is fixed once, so a wait resumed after EINTR only gets the time that remains,
    // not the full timeout again.
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        std::optional<std::chrono::nanoseconds> left;
        if (deadline) left = *deadline - Clock::now();
        int n = epoll_wait(fd_, raw, max, timeout_ms(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return OsError::last();
        }
        for (int i = 0; i < n; ++i) {
            Event& e = out[static_cast<size_t>(i)];
            e.token = raw[i].data.u64;
            // Urgent data (EPOLLPRI) counts as readable, and a read-side hangup (EPOLLRDHUP)
            // counts as hangup just like a full one.
            e.readable = raw[i].events & (EPOLLIN | EPOLLPRI);
            e.writable = raw[i].events & EPOLLOUT;
            e.error = raw[i].events & EPOLLERR;
            e.hangup = raw[i].events & (EPOLLHUP | EPOLLRDHUP);
        }
        count = static_cast<size_t>(n);
        return std::nullopt;
    }
}

// On any failure every descriptor made so far is closed before nullptr is returned, so a failed
// create leaves nothing registered open.
std::shared_ptr<Waker> Waker::create(Poller& poller, uint64_t token, OsError& error, bool delayed) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = OsError::last();
        return nullptr;
    }
    if (auto e = poller.add(fd, token, Readable)) {
        error = *e;
        close(fd);
        return nullptr;
    }
    int timer = -1;
    if (delayed) {
        // The timer is registered under the waker's own token, so its expiry reaches the runner
        // exactly like an immediate wake.
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        std::optional<OsError> e;
        if (timer < 0) e = OsError::last();
        else e = poller.add(timer, token, Readable);
        if (e) {
            error = *e;
            if (timer >= 0) close(timer);
            close(fd);
            return nullptr;
        }
    }
    return std::shared_ptr<Waker>(new Waker(fd, poller.native_handle(), token, timer));
}

Waker::~Waker() {
    close(fd_);
    if (timer_fd_ >= 0) close(timer_fd_);
}

// A waker without a timer, or a delay of zero or less, wakes at once instead.
std::optional<OsError> Waker::wake_after(std::chrono::nanoseconds delay) {
    if (timer_fd_ < 0 || delay <= std::chrono::nanoseconds::zero()) return wake();
    const auto ns = delay.count();
    itimerspec spec{};
    // Splits the delay into whole seconds and the nanosecond rest, so 1.5 s becomes tv_sec 1 and
    // tv_nsec 500000000; it_interval stays zero, making the timer one-shot, and flags 0 make the
    // time relative to now.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // The flag is raised before arming, so a reset that follows the expiry always finds it set and
    // drains the timer.
    timer_armed_.store(true);
    if (timerfd_settime(timer_fd_, 0, &spec, nullptr) != 0) return OsError::last();
    return std::nullopt;
}

// An all-zero it_value disarms the timer; an expiry already counted is not removed by this.
void Waker::cancel_delayed() noexcept {
    if (timer_fd_ < 0) return;
    itimerspec off{};
    (void)timerfd_settime(timer_fd_, 0, &off, nullptr);
}

// Each write adds 1 to the eventfd counter and makes it readable, which produces a new edge for
// the edge-triggered registration.
std::optional<OsError> Waker::wake() {
    uint64_t one = 1;
    for (;;) {
        if (::write(fd_, &one, sizeof one) == sizeof one) return std::nullopt;
        if (errno == EINTR) continue;
        // A full counter means a wake is already pending: nothing is lost.
        if (errno == EAGAIN) return std::nullopt;
        return OsError::last();
    }
}

void Waker::reset() {
    uint64_t value;
    // One read of an eventfd returns the whole counter and sets it back to zero, so any number of
    // wakes since the last reset are consumed together; being non-blocking, the read fails with
    // EAGAIN when nothing is pending.
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
    // An expiry left unread here is harmless: the next one is reported
    // afresh, and arming again clears the count.
    if (timer_fd_ >= 0 && timer_armed_.exchange(false)) {
        while (::read(timer_fd_, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
}

#elif defined(__APPLE__)

std::unique_ptr<Poller> Poller::create(OsError& error) {
    int fd = kqueue();
    if (fd < 0) {
        error = OsError::last();
        return nullptr;
    }
    // kqueue gives no close-on-exec flag at creation, so it is set afterwards.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { close(fd_); }

// Each call sends both filters: a filter that is wanted is added with EV_CLEAR (edge-triggered,
// like EPOLLET), and one that is not wanted is deleted, so add and modify come to the same thing
// and remove passes remove_all.
static std::optional<OsError> kq_change(int kq, int fd, uint64_t token, unsigned interest, bool remove_all) {
    struct kevent changes[2];
    int n = 0;
    uint16_t read_flags = (remove_all || !(interest & Readable)) ? EV_DELETE : (EV_ADD | EV_CLEAR);
    uint16_t write_flags = (remove_all || !(interest & Writable)) ? EV_DELETE : (EV_ADD | EV_CLEAR);
    // The token is stored in udata, and EV_RECEIPT makes kevent return one receipt per change,
    // with its errno in data, instead of reporting pending events.
    EV_SET(&changes[n++], fd, EVFILT_READ, read_flags | EV_RECEIPT, 0, 0, reinterpret_cast<void*>(token));
    EV_SET(&changes[n++], fd, EVFILT_WRITE, write_flags | EV_RECEIPT, 0, 0, reinterpret_cast<void*>(token));
    struct kevent receipts[2];
    int got = kevent(kq, changes, n, receipts, n, nullptr);
    if (got < 0) return OsError::last();
    for (int i = 0; i < got; ++i) {
        // ENOENT is ignored because deleting a filter that was never added is an expected outcome
        // here; any other nonzero receipt is the call's error.
        if ((receipts[i].flags & EV_ERROR) && receipts[i].data != 0 && receipts[i].data != ENOENT) {
            return OsError::from_errno(static_cast<int>(receipts[i].data));
        }
    }
    return std::nullopt;
}

std::optional<OsError> Poller::add(int fd, uint64_t token, unsigned interest) {
    return kq_change(fd_, fd, token, interest, false);
}
std::optional<OsError> Poller::modify(int fd, uint64_t token, unsigned interest) {
    return kq_change(fd_, fd, token, interest, false);
}
std::optional<OsError> Poller::remove(int fd) { return kq_change(fd_, fd, 0, 0, true); }

std::optional<OsError> Poller::wait(std::span<Event> out, std::optional<std::chrono::nanoseconds> timeout,
                                    size_t& count) {
    count = 0;
    struct kevent raw[64];
    // As on Linux, at most 64 events are read per call.
    int max = static_cast<int>(out.size() < 64 ? out.size() : 64);
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (deadline) {
            auto left = *deadline - Clock::now();
            // A deadline already passed becomes a zero timeout, a plain check; with no deadline
            // tsp stays null and kevent waits without limit.
            if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = ns / 1000000000;
            ts.tv_nsec = ns % 1000000000;
            tsp = &ts;
        }
        int n = kevent(fd_, nullptr, 0, raw, max, tsp);
        if (n < 0) {
            if (errno == EINTR) continue;
            return OsError::last();
        }
        for (int i = 0; i < n; ++i) {
            Event& e = out[static_cast<size_t>(i)];
            // Each kevent reports a single filter, so the event is cleared first; a socket ready
            // for both reading and writing arrives as two events with the same token.
            e = Event{};
            e.token = reinterpret_cast<uint64_t>(raw[i].udata);
            // The waker's EVFILT_USER event counts as readable, so runners handle a waker's token
            // the same way on both systems.
            e.readable = raw[i].filter == EVFILT_READ || raw[i].filter == EVFILT_USER;
            e.writable = raw[i].filter == EVFILT_WRITE;
            e.hangup = raw[i].flags & EV_EOF;
            e.error = (raw[i].flags & EV_ERROR) != 0;
        }
        count = static_cast<size_t>(n);
        return std::nullopt;
    }
}

std::shared_ptr<Waker> Waker::create(Poller& poller, uint64_t token, OsError& error, bool) {
    struct kevent ev;
    // The user event is added with EV_CLEAR, so it resets itself once delivered; that is why
    // reset() has nothing to do on macOS.
    EV_SET(&ev, 0, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, reinterpret_cast<void*>(token));
    if (kevent(poller.native_handle(), &ev, 1, nullptr, 0, nullptr) < 0) {
        error = OsError::last();
        return nullptr;
    }
    // Our own descriptor of the kqueue, so a wake after the runner closed its
    // poller can never hit a reused descriptor number.
    int kq = fcntl(poller.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (kq < 0) {
        error = OsError::last();
        return nullptr;
    }
    // No eventfd and no timer on this path: fd_ is -1, and the duplicated kqueue descriptor is
    // what wake() and the destructor use.
    return std::shared_ptr<Waker>(new Waker(-1, kq, token));
}

Waker::~Waker() { close(poll_fd_); }

std::optional<OsError> Waker::wake() {
    struct kevent ev;
    // NOTE_TRIGGER fires the user event, and EV_RECEIPT returns the result as a receipt so a
    // failure shows up in receipt.data.
    EV_SET(&ev, 0, EVFILT_USER, EV_ADD | EV_RECEIPT, NOTE_TRIGGER, 0, reinterpret_cast<void*>(token_));
    struct kevent receipt;
    if (kevent(poll_fd_, &ev, 1, &receipt, 1, nullptr) < 0) return OsError::last();
    if ((receipt.flags & EV_ERROR) && receipt.data != 0) return OsError::from_errno(static_cast<int>(receipt.data));
    return std::nullopt;
}

// No timer here: a delayed wake is given at once.
std::optional<OsError> Waker::wake_after(std::chrono::nanoseconds) { return wake(); }

void Waker::cancel_delayed() noexcept {}

void Waker::reset() {}

#endif

// ---- signal ---------------------------------------------------------------------------

std::unique_ptr<Signal> Signal::create(OsError& error) {
#if defined(__linux__)
    // An eventfd serves as both the read and the write end.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = OsError::last();
        return nullptr;
    }
    return std::unique_ptr<Signal>(new Signal(fd, fd));
#else
    // Without eventfd a pipe is used, and both ends are made non-blocking so that raise() on a
    // full pipe and clear() on an empty one return instead of blocking.
    int fds[2];
    if (pipe(fds) != 0) {
        error = OsError::last();
        return nullptr;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return std::unique_ptr<Signal>(new Signal(fds[0], fds[1]));
#endif
}

// With an eventfd both fields hold the same descriptor, so it is closed only once.
Signal::~Signal() {
    close(read_fd_);
    if (write_fd_ != read_fd_) close(write_fd_);
}

// Only EINTR is retried; a failed write because the counter or the pipe is full is dropped, since
// the descriptor is already readable then.
void Signal::raise() noexcept {
#if defined(__linux__)
    uint64_t one = 1;
    while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
#else
    char one = 1;
    // a full pipe already reads as raised
    while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {
    }
#endif
}

void Signal::clear() noexcept {
    char buf[64];
    for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of a whole buffer may leave more bytes in a pipe, so it loops; a short read, or a
        // failure such as EAGAIN on an empty descriptor, ends it.
        if (n < static_cast<ssize_t>(sizeof buf)) return;  // emptied (an eventfd reads 8 bytes at once)
    }
}

// The lambda runs once per thread; if create fails the pointer stays null for the rest of that
// thread's life, and no retry is made.
Signal* Signal::for_this_thread() noexcept {
    thread_local std::unique_ptr<Signal> mine = [] {
        OsError error;
        return create(error);
    }();
    return mine.get();
}

// The time left is computed again on each pass, and a negative rest is treated as zero, which
// gives a single non-blocking check.
int poll_until(std::span<pollfd> fds, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto left = until - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
#if defined(__linux__)
        // ppoll takes nanoseconds; plain poll takes milliseconds, rounded up and capped at
        // INT_MAX.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        int r = ppoll(fds.data(), fds.size(), &ts, nullptr);
#else
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
#endif
        if (r < 0 && errno == EINTR) continue;
        // A time-out reported while `until` is still ahead, for example after rounding, waits
        // again for the rest instead of returning 0 early.
        if (r == 0 && Clock::now() < until) continue;
        return r;
    }
}

// Only the first four descriptors are polled; any more in `fds` are not watched. The result of
// poll_until is not returned.
void wait_readable(std::span<const int> fds, std::chrono::steady_clock::time_point until) {
    pollfd polled[4];
    std::size_t n = fds.size() < 4 ? fds.size() : 4;
    for (std::size_t i = 0; i < n; ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
    poll_until(std::span(polled, n), until);
}

}  // namespace tarvik::platform
