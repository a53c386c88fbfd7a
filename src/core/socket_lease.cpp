#include "core/socket_lease.hpp"

#include <poll.h>

namespace tarvik {

SocketLease::SocketLease(int fd, platform::Poller& poller, uint64_t token, unsigned interest, Peer& peer)
    : fd_(fd), poller_(poller), token_(token), peer_(peer), interest_(interest), applied_(interest) {}

std::optional<platform::OsError> SocketLease::set_interest(unsigned interest) {
    std::lock_guard lock(state_);
    interest_ = interest;
    if (holder_ || applied_ == interest) return std::nullopt;
    applied_ = interest;
    return poller_.modify(fd_, token_, interest);
}

void SocketLease::attend() {
    std::lock_guard io(io_);
    if (open_.load(std::memory_order_acquire) && !closed_.load(std::memory_order_acquire)) peer_.attend();
}

void SocketLease::close() noexcept {
    {
        std::unique_lock lock(state_);
        closed_.store(true, std::memory_order_release);
        if (holder_) holder_->raise();
        released_.wait(lock, [&] { return holder_ == nullptr; });
    }
    // A caller that found the lease open under the connection lock may still
    // be calling the peer (try_with_lock, attend, the lendable() question):
    // the peer may go only once that call is over. Every later one sees
    // `closed_` under the lock and leaves the peer alone.
    std::lock_guard io(io_);
}

void SocketLease::wake_borrower() noexcept {
    std::lock_guard lock(state_);
    if (holder_) holder_->raise();
}

bool SocketLease::lent() const {
    std::lock_guard lock(state_);
    return holder_ != nullptr;
}

void SocketLease::give_back() noexcept {
    std::optional<platform::OsError> error;
    {
        std::lock_guard lock(state_);
        // Re-arming reports what is still unread (or a write room the runner
        // waits for) as a fresh event.
        if (!closed_.load(std::memory_order_relaxed) && applied_ != interest_) {
            applied_ = interest_;
            error = poller_.modify(fd_, token_, interest_);
        }
    }
    // Told while this thread still holds the socket: close() waits for the
    // give-back, so the peer is alive for the call.
    if (error) peer_.rearm_failed(*error);
    {
        std::lock_guard lock(state_);
        holder_ = nullptr;
    }
    released_.notify_all();
}

bool SocketLease::serve(Clock::time_point until, const std::function<bool()>& ready) {
    if (!open_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) return false;
    if (!lendable_hint_.load(std::memory_order_relaxed)) return false;
    // A look without waiting: not worth taking the socket.
    if (Clock::now() >= until) return false;
    platform::Signal* wake = platform::Signal::for_this_thread();
    if (!wake) return false;
    {
        std::lock_guard io(io_);
        // Looked at again under the lock: once closed, the peer may be gone.
        if (closed_.load(std::memory_order_acquire) || !peer_.lendable()) return false;
        std::lock_guard lock(state_);
        if (closed_.load(std::memory_order_relaxed) || holder_) return false;
        // From here the socket's readiness wakes only this thread.
        if (applied_ != 0) {
            if (poller_.modify(fd_, token_, 0)) return false;
            applied_ = 0;
        }
        holder_ = wake;
    }
    struct GiveBack {
        SocketLease& lease;
        ~GiveBack() { lease.give_back(); }
    } on_exit{*this};
    // A raise left over from an earlier loan costs one more look, not a
    // system call on every loan.
    //
    // The first round reads before any poll while that finds the reply:
    // when the peer runs on this CPU (or answers faster than a poll call
    // returns) the reply is already there, and the poll would only say so.
    // A miss costs one empty read; after one, only every kEagerRetry-th
    // loan tries again.
    const unsigned skip = eager_skip_.load(std::memory_order_relaxed);
    bool readable = skip == 0;
    bool first = true;
    for (;;) {
        Next next;
        {
            std::lock_guard io(io_);
            next = peer_.pump(readable);
        }
        if (next == Next::Stop || closed_.load(std::memory_order_acquire) || ready() || Clock::now() >= until)
            break;
        if (first) {
            // About to wait for the reply: the read before it missed.
            first = false;
            eager_skip_.store(readable ? kEagerRetry : skip - 1, std::memory_order_relaxed);
        }
        if (next == Next::Again) {
            readable = true;
            continue;
        }
        pollfd fds[2] = {{wake->fd(), POLLIN, 0},
                         {fd_, static_cast<short>(POLLIN | (next == Next::Writable ? POLLOUT : 0)), 0}};
        if (platform::poll_until(fds, until) <= 0) break;
        if (fds[0].revents) wake->clear();
        readable = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
    return true;
}

}  // namespace tarvik
