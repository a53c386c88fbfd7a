#pragma once
// The HMI driver: connection lifecycle, the port reads and writes, the ASG
// registrations, and every runtime policy of them (the connect claim, the
// registration lock, the bounded disconnect, the in-use mark). No Python
// here: the bindings (hmi/py/) convert arguments and pass a Waiter that
// releases the interpreter lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/waiter.hpp"
#include "hmi/asg.hpp"
#include "hmi/casters.hpp"
#include "hmi/error.hpp"
#include "hmi/handle.hpp"
#include "hmi/proto/ports.hpp"
#include "hmi/proto/wire.hpp"
#include "hmi/runner.hpp"
#include "platform/socket.hpp"
#include "core/thread_util.hpp"

namespace tarvik::hmi {

inline constexpr std::uint16_t kHmiPort = 60008;
inline constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";

struct HmiConnection {
    ThreadHandle thread_handle;  // owner copy: dropping it stops and joins the runner
    std::shared_ptr<platform::Waker> waker;
    std::shared_ptr<RunnerChannel> sender;
    std::shared_ptr<std::atomic<bool>> errored;
    std::shared_ptr<SocketLease> lease;
    RunnerLink* link;  // used only through the lease

    HmiConnection(ThreadHandle th, std::shared_ptr<platform::Waker> w, std::shared_ptr<RunnerChannel> s,
                  std::shared_ptr<std::atomic<bool>> e, std::shared_ptr<SocketLease> l, RunnerLink* k)
        : thread_handle(std::move(th)), waker(std::move(w)), sender(std::move(s)), errored(std::move(e)),
          lease(std::move(l)), link(k) {}
};

// What connect() ends with.
struct ConnectOutcome {
    std::optional<HmiError> error;        // the handshake's failure
    std::optional<platform::OsError> os;  // socket or thread start: the matching OSError
    bool ok() const { return !error && !os; }
};

class HmiDriver {
public:
    explicit HmiDriver(platform::SocketAddr addr);
    ~HmiDriver();
    HmiDriver(const HmiDriver&) = delete;
    HmiDriver& operator=(const HmiDriver&) = delete;

    // ---- lifecycle -----------------------------------------------------
    // The handshake: init frame (acknowledged), setup frame, "CLRASG"; all
    // three answers within `timeout`. A failed or interrupted handshake
    // ends the new connection before returning (or rethrowing).
    // Two connects on one driver never overlap: the second waits for the
    // first. A waiter that throws (Ctrl-C) leaves no connection behind.
    ConnectOutcome connect(std::chrono::nanoseconds timeout, std::optional<ThreadConfig> config,
                           const Waiter& waiter);
    // Queues the shutdown, wakes the runner and waits for it (the runner
    // fails every outstanding request with "Not connected"). The runner
    // leaves at its next loop turn whatever the peer sends; the wait is
    // bounded (kDisconnectBound), and a runner not waited for ends alone.
    Result<Unit> disconnect(const Waiter& waiter = Waiter::plain());
    static constexpr std::chrono::seconds kDisconnectBound{5};
    bool is_connected() const;
    bool has_connection_errored() const;

    // ---- core operations ---------------------------------------------
    // Queues one encoded frame (its sequence number already stamped). On an
    // idle connection the caller writes it at once; otherwise it is sent
    // ahead: left in the runner's inbox for whoever takes it next (the
    // caller's own wait, usually), within kSendAheadBound.
    // `for_waiter`: the caller waits for the reply at once and holds a lock
    // that other threads want meanwhile (the interpreter lock): the frame is
    // sent ahead also on an idle connection, for that wait to write with the
    // lock released.
    Result<CellPtr> send_message(const proto::Message& message, bool for_waiter = false);
    // count registers from register `index` (numbered from 1).
    Result<HmiHandle<std::vector<std::int16_t>>> read_array(std::uint64_t index, std::uint64_t count,
                                                            bool for_waiter = false);
    // Writes to one port, from `index` in the port's numbering; no
    // writability check.
    Result<HmiHandle<Unit>> write_bits(proto::PortKind port, std::uint64_t index, std::span<const bool> values);
    Result<HmiHandle<Unit>> write_words(proto::PortKind port, std::uint64_t index,
                                        std::span<const std::int16_t> values);
    Result<HmiHandle<Unit>> write_text(proto::PortKind port, std::uint64_t index,
                                       std::span<const std::string> parts);
    // One text command at offset 0 ("CLRASG", "CLRALM").
    Result<HmiHandle<Unit>> write(const std::string& text);
    // "SETASG start size name multiply", then waits for the answer.
    Result<Unit> send_asg_cmd(std::uint16_t start, std::uint16_t size, const std::string& name, float multiply,
                              std::chrono::nanoseconds timeout, const Waiter& waiter);

    // ---- ASG variables ---------------------------------------------------
    // Registers a variable (or finds it registered) within `timeout`, the
    // wait for another registration on this driver included: plans its run
    // of registers against this driver's registrations and assigns a new
    // one with SETASG. Refusals: ValueError texts, OutOfRange as Overflow.
    Result<std::shared_ptr<AsgEntry>> register_asg(std::string name, const AsgForm& form,
                                                   const std::optional<asg::Range>& range, std::size_t count,
                                                   std::chrono::nanoseconds timeout, const Waiter& waiter);
    // Other if `entry` is not the variable's assignment on this connection
    // (an interface made before a reconnect, whose "CLRASG" removed it).
    Result<Unit> check_asg_registered(const AsgEntry& entry) const;

    // A port read (not Command): the cell and the converter arguments
    // (first element, count).
    struct PortRead {
        CellPtr cell;
        std::uint16_t first = 0;
        std::uint16_t count = 0;
    };
    Result<PortRead> read_port(proto::PortKind port, std::uint64_t index, std::uint64_t count,
                               bool for_waiter = false);

    std::uint8_t next_sequence() { return sequence_.fetch_add(1, std::memory_order_acq_rel); }
    const platform::SocketAddr& addr() const { return addr_; }
    std::string addr_text() const { return addr_.ip_string(); }

private:
    std::shared_ptr<HmiConnection> connection() const;
    std::shared_ptr<HmiConnection> take_connection();
    Result<HmiHandle<Unit>> send_write(proto::WritePlan plan);
    // The steps of connect.
    void claim_connect(const Waiter& waiter);
    ConnectOutcome start_connection(std::optional<ThreadConfig> config, const Waiter& waiter);
    std::optional<HmiError> handshake(std::chrono::steady_clock::time_point deadline, const Waiter& waiter);
    Result<proto::Message> exchange(Result<CellPtr> cell, std::chrono::steady_clock::time_point deadline,
                                    const Waiter& waiter);
    void end_connection(const Waiter& waiter);
    // Takes the connection and asks its runner to end.
    Result<std::shared_ptr<HmiConnection>> begin_disconnect();

    // Registered ASG variables by name. Emptied before a new connection,
    // whose "CLRASG" removes every assignment on the controller.
    AsgMap asg_map_;
    // Held by a registration from its plan to its end (across the SETASG
    // wait), so that two registrations never plan the same registers.
    // Registrations plan only from this driver's map, so other drivers need
    // not wait for it.
    std::timed_mutex asg_registration_;
    // Set while a connect runs; another connect on the driver waits on the
    // variable for it (claim_connect).
    std::mutex connect_claim_mutex_;
    std::condition_variable connect_claimed_;
    bool connecting_ = false;

    platform::SocketAddr addr_;
    std::atomic<std::uint8_t> sequence_{0};
    mutable std::mutex mutex_;  // guards connection_ only; never held across a wait
    std::shared_ptr<HmiConnection> connection_;
};

// Text of the multiply field: shortest round-trip decimal, no exponent.
std::string format_multiply(float value);

}  // namespace tarvik::hmi
