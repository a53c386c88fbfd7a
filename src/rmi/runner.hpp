#pragma once
// The RMI runner thread ("fanuc-rmi-runner"): owns the session socket,
// writes queued packets while fewer than `buffer_cnt` are unanswered, splits
// the controller's stream into CR LF lines and settles the oldest unanswered
// packet's handle with each reply, first in, first out. It sleeps in the
// poller until the socket or a sender wakes it, and never touches Python.
// An idle connection lets a sender write its packet itself and a waiting
// caller serve the socket (core/socket_lease.hpp), under the same rules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/inbox.hpp"
#include "core/socket_lease.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "rmi/handle.hpp"
#include "core/thread_util.hpp"

namespace tarvik::rmi {

// A framed packet for the write queue's tail.
struct SendMessage {
    std::string bytes;  // compact JSON and CR LF
    RmiHandleGeneric handle;
};

// The framed FRC_Disconnect: it goes ahead of every packet not yet begun.
// The runner ends once its reply has been read, or when `deadline` passes
// first (unanswered packets ahead of it can keep it from being written).
struct DisconnectMessage {
    std::string bytes;
    RmiHandleGeneric handle;
    Clock::time_point deadline;
};

using RunnerMessage = std::variant<SendMessage, DisconnectMessage>;

// The runner's inbox (core/inbox.hpp); the runner counts as awake until its
// first turn.
using RunnerChannel = Inbox<RunnerMessage, true>;

// A framed packet in the runner's write queue.
struct PendingWrite {
    std::string bytes;
    size_t written = 0;  // bytes already on the wire
    RmiHandleGeneric handle;
    bool disconnect = false;  // nothing behind it is written
};

// The packets waiting to be written, oldest first, gathered into as few
// sends as the unanswered-packet limit allows. No socket here: `write`
// gets the send call.
class WriteQueue {
public:
    // Most bytes gathered into one send.
    static constexpr size_t kMaxBatchBytes = 16 * 1024;

    using Send = std::function<platform::IoResult(std::span<const uint8_t>)>;
    // Takes each packet written whole, in order.
    using Written = std::function<void(PendingWrite&&)>;

    enum class Outcome {
        Done,        // nothing more may go now (queue empty, no room, or the disconnect written)
        Blocked,     // the socket takes no more bytes for now
        PeerClosed,  // the socket took zero bytes
        Broken,      // a send failed part-way through a packet (`error`): the stream is corrupt
    };
    struct Result {
        Outcome outcome = Outcome::Done;
        std::optional<platform::OsError> error;
    };

    void push(PendingWrite w) { queue_.push_back(std::move(w)); }
    // Ahead of every packet not yet begun; a packet partly written is
    // finished first, so that no packet's bytes are split.
    void push_front_unbegun(PendingWrite w);
    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    std::deque<PendingWrite> take_all() { return std::exchange(queue_, {}); }

    // Writes while `room` (places among the unanswered packets) lasts. A
    // send that fails on a packet's first byte fails that packet's handle
    // with the error and goes on with the next; one that fails part-way
    // fails the packet's handle and reports Broken.
    Result write(size_t room, const Send& send, const Written& written);

private:
    std::deque<PendingWrite> queue_;
    std::string out_;
};

// What a caller's thread does on the connection itself. Reached only through
// the connection's SocketLease (try_with_lock), which guarantees the runner
// is alive and holds the connection lock meanwhile.
class RunnerLink {
public:
    // Writes the packet at once when it is the next to go and has a place
    // among the unanswered packets: the runner then sleeps through the whole
    // exchange. False leaves the packet in `message`, to be queued for the
    // runner.
    virtual bool send_now_locked(SendMessage& message) = 0;

protected:
    ~RunnerLink() = default;
};

struct RunnerStarted {
    std::shared_ptr<platform::Waker> waker;
    // Set by the runner when its set-up fails or when it ends with an error.
    std::shared_ptr<std::atomic<bool>> errored;
    // Lent to waiting callers; the link is valid under its connection lock.
    std::shared_ptr<SocketLease> lease;
    RunnerLink* link = nullptr;
};

// Starts the non-blocking connection to the session address and spawns the
// runner, storing the thread in `owner` (so that unwinding joins it); returns
// once the runner has handed back its waker. Throws RmiError::Io when the
// connection or the thread cannot be started, or when the runner's set-up
// fails ("receiving on a closed channel"). The wait for the hand-over goes
// through `wait` (short; the bindings release the interpreter lock).
RunnerStarted start_runner(const platform::SocketAddr& session, ThreadHandle& owner,
                           std::shared_ptr<RunnerChannel> channel, uint8_t buffer_cnt,
                           std::optional<ThreadConfig> config, const Waiter& wait);

}  // namespace tarvik::rmi
