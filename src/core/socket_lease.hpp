#pragma once
// Lending a runner's socket to a caller that waits for a reply.
//
// A request through a runner thread costs two thread wake-ups besides the
// peer's: the runner wakes for the reply, settles the cell, then wakes the
// caller. On a loaded or virtual machine each wake-up of an idle CPU costs
// tens of microseconds. While a caller waits and no other thread serves the
// socket, it borrows the socket instead: the runner's poller stops hearing
// it, the caller sleeps in poll(2) on the socket and on its own wake signal,
// and reads and dispatches what arrives itself. One request, one wake-up.
//
// Contract:
// - The runner owns the socket and the poller. It makes the lease once the
//   socket is registered, opens it once the connection is usable, and calls
//   close() on every way out, before the socket or the poller goes and
//   without holding the connection lock. close() wakes a borrower and returns
//   once the socket is given back; afterwards every borrow is declined and
//   the peer is never called again.
// - The connection lock (connection_mutex()) guards the connection's state
//   (buffers, queues, the table of awaited replies). The runner holds it
//   while it works and releases it before sleeping in its poller; the lease
//   holds it around each Peer::pump; try_with_lock() runs a caller's step
//   under it. Nobody takes it while holding the lease's own state.
// - One borrower at a time; others are declined and wait on their cells (the
//   borrower, or the runner, settles them).
// - The runner sets its poller interest through set_interest(): while the
//   socket is lent the change is kept and applied when it is given back.
//   Giving back re-arms the socket, which reports whatever is still unread,
//   so a borrower may stop reading before the socket runs dry.
// - A borrower sleeps on the socket, not on its cell: when the runner settles
//   cells (it may have read a reply just before the socket was lent), it
//   calls wake_borrower().
// - A borrower that meets a failure of the connection records it in the
//   runner's state and wakes the runner, which ends the connection: the
//   runner stays the owner of the socket's lifetime.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/os_error.hpp"
#include "platform/poller.hpp"

namespace tarvik {

class SocketLease {
public:
    using Clock = std::chrono::steady_clock;

    // What a borrower waits for before pumping again.
    enum class Next {
        Again,     // more is there: pump again at once
        Readable,  // sleep until the socket is readable
        Writable,  // sleep until the socket is readable or writable
        Stop,      // the connection is ending (or not usable): give the socket back
    };

    // The protocol side, implemented by the runner.
    class Peer {
    public:
        // One round of the connection's I/O on the borrower's thread, with
        // the connection lock held. `readable`: poll reported the socket
        // readable (or in error) since the last round.
        virtual Next pump(bool readable) = 0;
        // Whether a waiting caller should serve the socket now, with the
        // connection lock held. A connection busy with other requests is
        // better left to the runner: it works in parallel with the caller.
        virtual bool lendable() = 0;
        // A caller found its reply missing and does not serve the socket
        // (a look without waiting, a wait that timed out): the runner must
        // hear the socket from now on. With the connection lock held.
        virtual void attend() = 0;
        // Giving the socket back failed to re-arm it: the runner would no
        // longer hear it. Called without the connection lock.
        virtual void rearm_failed(const platform::OsError& error) noexcept = 0;

    protected:
        ~Peer() = default;
    };

    // `interest` is the runner's poller interest in the socket now.
    SocketLease(int fd, platform::Poller& poller, uint64_t token, unsigned interest, Peer& peer);
    SocketLease(const SocketLease&) = delete;
    SocketLease& operator=(const SocketLease&) = delete;

    // ---- runner ----
    std::mutex& connection_mutex() { return io_; }
    // Borrowing is allowed from now on (the connection is established).
    void open() { open_.store(true, std::memory_order_release); }
    // The runner's poller interest: applied now, or on give-back while lent.
    std::optional<platform::OsError> set_interest(unsigned interest);
    // Ends lending for good; see the contract above.
    void close() noexcept;
    // The runner settled something while the socket may be lent: the
    // borrower sleeps on the socket, not on its cell, so it is woken to look.
    void wake_borrower() noexcept;
    // A hint read without the connection lock: false lets callers decline at
    // once instead of waiting for the lock to ask Peer::lendable(), which
    // would make them wait for whatever the runner does meanwhile. A stale
    // hint costs only that wait, or a borrow not taken. True until set.
    void set_lendable_hint(bool lendable) { lendable_hint_.store(lendable, std::memory_order_relaxed); }

    // ---- callers ----
    // Runs `step` under the connection lock when the lock is free at once and
    // the lease is open; returns what `step` returns, false otherwise. The
    // runner is alive for as long as `step` runs.
    template <class F>
    bool try_with_lock(F&& step) {
        std::unique_lock io(io_, std::try_to_lock);
        if (!io.owns_lock() || !open_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire))
            return false;
        return step();
    }
    // Serves the socket on the calling thread until `ready()` holds, `until`
    // passes, the peer stops or the runner closes the lease. False when
    // declined at once (not open, closed, or another thread serves).
    bool serve(Clock::time_point until, const std::function<bool()>& ready);
    // Whether a caller serves the socket now.
    bool lent() const;
    // See Peer::attend; nothing once closed.
    void attend();

private:
    void give_back() noexcept;

    const int fd_;
    platform::Poller& poller_;
    const uint64_t token_;
    Peer& peer_;
    std::mutex io_;

    mutable std::mutex state_;
    std::condition_variable released_;
    platform::Signal* holder_ = nullptr;  // the borrower's wake signal
    unsigned interest_;     // the runner's
    unsigned applied_;      // what the poller has now
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> lendable_hint_{true};
    // Loans left before a borrower reads again before its first poll (see
    // serve); 0: it does. Touched by the borrower only.
    static constexpr unsigned kEagerRetry = 16;
    std::atomic<unsigned> eager_skip_{0};
};

}  // namespace tarvik
