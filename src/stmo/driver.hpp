#pragma once
// The StreamMotionDriver record and its operations, free of Python: the
// connection lifecycle, commanding, the driver-side buffers of received
// packets, the movement-limit fetch and the control-loop primitives. Blocking
// waits go through a Waiter so the bindings can release the interpreter lock
// and check for signals between slices.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/joints.hpp"
#include "core/thread_util.hpp"
#include "core/waiter.hpp"
#include "platform/socket.hpp"
#include "stmo/proto/limits.hpp"
#include "stmo/runner.hpp"

namespace tarvik::stmo {

using Clock = std::chrono::steady_clock;

// The borrow rule of a driver shared by several callers: calls that change
// the driver take it exclusively, queries share it; a call that cannot have
// it fails at once (BorrowError) instead of waiting. Waits release the
// interpreter lock, so another Python thread may call in meanwhile.
struct BorrowError : std::exception {
    bool exclusive;
    explicit BorrowError(bool e) : exclusive(e) {}
    const char* what() const noexcept override { return exclusive ? "Already borrowed" : "Already mutably borrowed"; }
};

class Driver;

// -1 exclusive, n > 0 shared.
using BorrowFlag = int;

class Borrow {
public:
    Borrow(BorrowFlag& flag, Driver& driver, bool exclusive) : flag_(flag), driver_(driver), exclusive_(exclusive) {
        if (exclusive) {
            if (flag != 0) throw BorrowError(true);
            flag = -1;
        } else {
            if (flag < 0) throw BorrowError(false);
            ++flag;
        }
    }
    ~Borrow() { flag_ = exclusive_ ? 0 : flag_ - 1; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Driver& operator*() { return driver_; }
    Driver* operator->() { return &driver_; }

private:
    BorrowFlag& flag_;
    Driver& driver_;
    bool exclusive_;
};

// The thread could not be started at all.
struct SpawnError : std::exception {
    platform::OsError error;
    explicit SpawnError(platform::OsError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return "failed to start the stream motion thread"; }
};

struct RxStorage {
    std::deque<proto::RobotStatusPacket> status_packets;
    std::deque<proto::CommandPositionResponsePacket> command_positions;
    std::deque<proto::ThresholdTableResponsePacket> threshold_responses;
    void clear() {
        status_packets.clear();
        command_positions.clear();
        threshold_responses.clear();
    }
};

struct Connection {
    std::shared_ptr<StmoShared> shared;
    bool started = false;
    ThreadHandle thread;  // destroyed first: stops and joins the thread before the rest goes

    Connection(std::shared_ptr<StmoShared> s, ThreadHandle t) : shared(std::move(s)), thread(std::move(t)) {}
    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;
};

class Driver {
public:
    Driver(platform::SocketAddr remote, bool send_last_command);
    ~Driver();

    // Lifecycle.
    void connect(std::optional<ThreadConfig> config, const Waiter& waiter);
    void start(std::chrono::nanoseconds timeout, float timeout_secs, const Waiter& waiter);
    void stop();
    void disconnect(const Waiter& waiter);

    bool is_connected() const;
    bool is_started() const { return conn_ && conn_->started; }
    bool has_connection_errored() const;
    std::string remote_text() const { return remote_.ip_string(); }
    std::string text() const;

    // Commanding and received data.
    HandlePtr command_motion(std::vector<proto::MotionCommandPacket> motions);
    void command_motion_single(const proto::MotionCommandPacket& motion);
    void refresh();
    std::vector<proto::RobotStatusPacket> pull_states();
    std::vector<proto::CommandPositionResponsePacket> pull_command_positions();
    std::optional<proto::CommandPositionResponsePacket> wait_for_command_position(std::chrono::nanoseconds timeout,
                                                                                 const Waiter& waiter);
    JointMovementLimits fetch_movement_limits(uint8_t extra_axis, const Waiter& waiter);

    // Control loop.
    void loop_enter();
    void loop_exit();
    void loop_send(const proto::MotionCommandPacket& motion);
    // Checks the loop may wait and returns the connection's shared state.
    std::shared_ptr<StmoShared> loop_wait_target();
    // Waits for the control loop's next notification, without the driver
    // (the caller holds no borrow meanwhile): NotConnected when the thread
    // ended first, Timeout when `timeout` passed.
    static void loop_wait(const std::shared_ptr<StmoShared>& shared, std::chrono::nanoseconds timeout,
                          const Waiter& waiter);
    // After a notification: the newest buffered status packet (Timeout if none).
    proto::RobotStatusPacket loop_newest_status();

    // Hands one message to the thread and wakes it; a message the thread can
    // no longer take fails its handle at once.
    void send_packet(ToThreadMessage message);

    // Overall bound of fetch_movement_limits.
    static constexpr std::chrono::seconds kFetchDeadline{5};

private:
    void require_started() const;

    std::optional<Connection> conn_;
    RxStorage storage_;
    std::optional<JointMovementLimits> limits_;
    platform::SocketAddr remote_;
    bool send_last_command_;
};

// Nine FANUC-degree angles converted to `format` in single precision.
std::array<float, 9> joints_in_format(const std::array<float, 9>& fanuc_deg, JointFormat format,
                                      const JointTemplate& axes);

// The command record of `joints` given in `format` (converted to FANUC degrees).
proto::MotionCommandPacket command_from_joints(JointFormat format, const JointTemplate& axes,
                                               std::vector<double> joints);

}  // namespace tarvik::stmo
