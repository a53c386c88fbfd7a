#pragma once
// The RMI driver: the connect handshake, the send path, the full reset, the
// disconnect and the state of the session. No Python here: the bindings
// (rmi/py/driver.cpp) convert arguments and errors and pass a waiter that
// releases the interpreter lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/os_error.hpp"
#include "rmi/config.hpp"
#include "rmi/proto/communication.hpp"
#include "rmi/proto/envelope.hpp"
#include "rmi/proto/send.hpp"
#include "rmi/handle.hpp"
#include "rmi/runner.hpp"
#include "core/thread_util.hpp"

namespace tarvik::rmi {

inline constexpr uint16_t kHandshakePort = 16001;
// The handshake reply is one short line; a controller that sends this much
// without a CR LF is not answering the handshake.
inline constexpr size_t kMaxHandshakeReply = 4096;

// A connected driver's live session.
struct RmiConnection {
    ThreadHandle thread_handle;  // owner copy: releasing it stops and joins the runner
    std::shared_ptr<RunnerChannel> channel;
    std::shared_ptr<std::atomic<bool>> errored;
    std::shared_ptr<SocketLease> lease;
    RunnerLink* link;  // used only through the lease
    std::shared_ptr<CallerPace> pace = std::make_shared<CallerPace>();

    RmiConnection(ThreadHandle th, std::shared_ptr<RunnerChannel> c, std::shared_ptr<std::atomic<bool>> e,
                  std::shared_ptr<SocketLease> l, RunnerLink* k)
        : thread_handle(std::move(th)), channel(std::move(c)), errored(std::move(e)), lease(std::move(l)), link(k) {}
    // The runner is stopped and joined before anything else goes.
    ~RmiConnection() { thread_handle.join(); }
};

// Puts a message on the runner's channel and wakes the runner when it
// sleeps. Throws RmiError::Io "sending on a closed channel" when the runner
// has ended. A failed wake is logged, not thrown: the packet is queued and
// goes out at the runner's next turn, so the caller must get its handle.
void queue_message(RunnerChannel& channel, RunnerMessage message,
                   const std::function<std::optional<platform::OsError>()>& wake);

class RmiDriver {
public:
    explicit RmiDriver(RmiDriverConfig config) : config_(std::move(config)) {}
    // Stops and joins a runner still running (no FRC_Disconnect is sent).
    ~RmiDriver() = default;
    RmiDriver(const RmiDriver&) = delete;
    RmiDriver& operator=(const RmiDriver&) = delete;

    // The handshake on port 16001 and the start of the runner on the
    // session port it names; every step bounded by the configured time-out.
    // Throws RmiError (or whatever `wait` throws; nothing is left behind).
    proto::FrcConnectResponse connect(std::optional<ThreadConfig> thread_config, const Waiter& wait);

    // Sends FRC_Disconnect ahead of every packet not yet begun and waits
    // for the runner to end: after the reply, or when the configured
    // time-out has passed. Returns the FRC_Disconnect handle, settled.
    RmiHandleGeneric disconnect(const Waiter& wait);

    // The send path: checks, gates, numbering (after every check), framing,
    // queueing. Throws RmiError.
    RmiHandleGeneric send(proto::SendPacket packet);

    // FRC_Reset, FRC_Abort (each waited for, up to the configured time-out,
    // its result dropped), then FRC_Reset, whose handle is returned.
    RmiHandleGeneric send_full_reset(const Waiter& wait);

    // Logs at ERROR when the runner has ended while the connection is kept.
    bool is_connected() const;
    // The runner failed to set up, or ended with an error.
    bool has_connection_errored() const;
    std::optional<std::pair<uint8_t, uint8_t>> version() const;
    const RmiDriverConfig& config() const { return config_; }
    std::string address_text() const { return config_.address.ip_string(); }
    proto::SequenceCounter& sequence_counter() { return counter_; }

private:
    std::shared_ptr<RmiConnection> connection() const {
        std::lock_guard lock(mutex_);
        return connection_;
    }
    // Takes the lifecycle lock in slices of `wait`, so a second connect or
    // disconnect waits for the first without blocking Python.
    std::unique_lock<std::timed_mutex> lock_lifecycle(const Waiter& wait);

    RmiDriverConfig config_;
    std::timed_mutex lifecycle_;  // one connect or disconnect at a time
    mutable std::mutex mutex_;    // guards the fields below; never held across a wait
    std::shared_ptr<RmiConnection> connection_;
    uint8_t robot_major_ = 0;
    uint8_t robot_minor_ = 0;
    // Held from numbering to queueing, so SequenceIDs reach the runner in order.
    std::mutex send_mutex_;
    proto::SequenceCounter counter_;
};

}  // namespace tarvik::rmi
