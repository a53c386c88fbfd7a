#pragma once
// The HMI driver record and its core operations. No Python here: the
// bindings (hmi/py.cpp) convert arguments and errors.
//
// Used by the ASG variables code (keep these declarations stable):
//   HmiDriver::asg_map            registered variables by name
//   HmiDriver::read_array()       one register read for a variable's run
//   HmiDriver::write_words()      with PortKind::Register, for ASG writes
//   HmiDriver::send_asg_cmd()     SETASG and the wait for its answer
//   HmiDriver::send_message()     the one send path
//   HmiHandle<T>, CellPtr         (hmi/hmi_handle.hpp)
//   Waiter                        how a blocking wait is done (the bindings
//                                 pass one that releases the interpreter
//                                 lock and honours Ctrl-C)
// and, on the Python side, hmi/hmi_py.hpp (make_handle, raise_hmi,
// driver_arg, send_asg_cmd).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hmi/proto/casters.hpp"
#include "hmi/error.hpp"
#include "hmi/handle.hpp"
#include "hmi/proto/ports.hpp"
#include "hmi/proto/wire.hpp"
#include "hmi/runner.hpp"
#include "platform/socket.hpp"
#include "core/thread_util.hpp"

namespace tarvik::hmi {

// One registered ASG variable; defined by the ASG variables code.
struct AsgEntry;

inline constexpr std::uint16_t kHmiPort = 60008;
inline constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";

enum class WaitStatus { Settled, TimedOut, Interrupted };
// Waits until the cell is settled or the deadline passes. A waiter may also
// throw (the Python one does on Ctrl-C); callers stay exception-safe.
using Waiter = std::function<WaitStatus(const HmiHandleGeneric&, std::chrono::steady_clock::time_point)>;
// Runs a short blocking step (thread start, join); the bindings release the
// interpreter lock around it. Empty: run it as it is.
using Blocking = std::function<void(const std::function<void()>&)>;
// A plain blocking wait, for native callers.
WaitStatus native_wait(const HmiHandleGeneric& cell, std::chrono::steady_clock::time_point deadline);

struct HmiConnection {
    ThreadHandle thread_handle;  // owner copy: dropping it stops and joins the runner
    std::shared_ptr<platform::Waker> waker;
    std::shared_ptr<RunnerChannel> sender;
    std::shared_ptr<std::atomic<bool>> errored;

    HmiConnection(ThreadHandle th, std::shared_ptr<platform::Waker> w, std::shared_ptr<RunnerChannel> s,
                  std::shared_ptr<std::atomic<bool>> e)
        : thread_handle(std::move(th)), waker(std::move(w)), sender(std::move(s)), errored(std::move(e)) {}
};

// What connect() ends with.
struct ConnectOutcome {
    std::optional<HmiError> error;           // raised as Part of HmiError's conversion
    std::optional<platform::OsError> os;     // socket or thread start: the matching OSError
    bool interrupted = false;                // the waiter was interrupted (Python error pending)
    bool ok() const { return !error && !os && !interrupted; }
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
    ConnectOutcome connect(std::chrono::nanoseconds timeout, std::optional<ThreadConfig> config,
                           const Waiter& wait, const Blocking& blocking = {});
    // Queues the shutdown, wakes the runner and joins it (the runner fails
    // every outstanding request with "Not connected").
    Result<Unit> disconnect();
    // The same in two steps, for callers that wait their own way: takes the
    // connection and asks its runner to end (NotConnected when there is
    // none). The caller waits on its thread handle, then drops the record
    // (which joins) or detaches the thread.
    Result<std::shared_ptr<HmiConnection>> begin_disconnect();
    bool is_connected() const;
    bool has_connection_errored() const;

    // ---- core operations ---------------------------------------------
    // Queues one encoded frame (its sequence number already stamped).
    Result<CellPtr> send_message(const proto::Message& message);
    // count registers from register `index` (numbered from 1).
    Result<HmiHandle<std::vector<std::int16_t>>> read_array(std::uint64_t index, std::uint64_t count);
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
                              std::chrono::nanoseconds timeout, const Waiter& wait);
    // A port read (not Command): the cell and the converter arguments
    // (first element, count).
    struct PortRead {
        CellPtr cell;
        std::uint16_t first = 0;
        std::uint16_t count = 0;
    };
    Result<PortRead> read_port(proto::PortKind port, std::uint64_t index, std::uint64_t count);

    std::uint8_t next_sequence() { return sequence_.fetch_add(1, std::memory_order_acq_rel); }
    const platform::SocketAddr& addr() const { return addr_; }
    std::string addr_text() const { return addr_.ip_string(); }

    // Registered ASG variables by name (filled by the ASG registration).
    // Touched only with the interpreter lock held; the bindings empty it
    // before a new connection, whose "CLRASG" removes every assignment on
    // the controller.
    std::map<std::string, std::shared_ptr<AsgEntry>> asg_map;
    // Held by a registration from its plan to its end (across the SETASG
    // wait, which releases the interpreter lock), so that two registrations
    // never plan the same registers. Registrations plan only from this
    // driver's map, so other drivers need not wait for it.
    std::timed_mutex asg_registration;

private:
    std::shared_ptr<HmiConnection> connection() const;
    std::shared_ptr<HmiConnection> take_connection();
    Result<HmiHandle<Unit>> send_write(proto::WritePlan plan);

    platform::SocketAddr addr_;
    std::atomic<std::uint8_t> sequence_{0};
    mutable std::mutex mutex_;  // guards connection_ only; never held across a wait
    std::shared_ptr<HmiConnection> connection_;
};

// Text of the multiply field: shortest round-trip decimal, no exponent.
std::string format_multiply(float value);

}  // namespace tarvik::hmi
