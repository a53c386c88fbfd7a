/*
 * Runs one stream-motion connection from the caller's side. connect binds a local UDP socket,
 * connects it to the controller's fixed port and spawns the runner thread with a fresh StmoShared,
 * then blocks until the thread hands back its waker through a one-shot channel. Outgoing work goes
 * onto shared->to_thread through send_packet, which also wakes the thread. Incoming packets wait
 * in shared->rx until refresh drains them into the bounded deques of storage_, which the pull,
 * wait and fetch calls then read. Blocking waits go through the Waiter, and disconnect clears
 * storage_ so data from one connection never reaches the next.
 */
#include "stmo/driver.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/log.hpp"

namespace tarvik::stmo {

namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "tarvik::stmo::driver";
// Bind tries made when the chosen port is taken between the probe and the bind; any other bind
// error fails at once.
constexpr int kBindAttempts = 16;

// Drops from the front, where refresh has put the oldest entries, until at most n remain: 12
// entries with n = 10 lose the two oldest.
template <class D>
void keep_newest(D& d, size_t n) {
    while (d.size() > n) d.pop_front();
}

}  // namespace

// Only records the address; no socket or thread exists until connect.
Driver::Driver(platform::SocketAddr remote, bool send_last_command)
    : remote_(remote), send_last_command_(send_last_command) {}

// A live connection is stopped and its thread joined before the driver's members go.
Driver::~Driver() {
    if (conn_) {
        disconnect(Waiter::plain());
    }
}

// A connection whose thread has ended stays in conn_ but reports false here, so connect will
// replace it.
bool Driver::is_connected() const { return conn_ && conn_->thread.running(); }

bool Driver::has_connection_errored() const { return conn_ && conn_->shared->connection_errored.load(); }

std::string Driver::text() const {
    return "StreamMotionDriver(remote_addr: " + remote_text() + ", connected: " + (is_connected() ? "true" : "false") +
           ")";
}

// Returns without error when the thread is already running; an ended connection is rebuilt from
// scratch.
void Driver::connect(std::optional<ThreadConfig> config, const Waiter& waiter) {
    TLOG_INFO(kTarget, "Attempting to connect StreamMotionDriver to {}", remote_text());
    if (conn_ && conn_->thread.running()) return;

    platform::OsError error;
    platform::Socket socket;
    // Each try probes for a free port again; a port lost to another process is no longer free on
    // the next probe.
    for (int attempt = 1;; ++attempt) {
        socket = bind_local(remote_, choose_local_port(), error);
        if (socket.valid()) break;
        // Another process may take the port between the probe and the
        // bind: probe again (the port is no longer free then).
        if (error.kind() != platform::ErrorKind::AddrInUse || attempt == kBindAttempts) {
            throw StreamMotionError::io(error);
        }
    }
    // The controller is always reached on kControllerPort; the port held in remote_ is not used.
    platform::SocketAddr remote = remote_;
    remote.set_port(kControllerPort);
    if (auto e = connect_remote(socket.fd(), remote)) throw StreamMotionError::io(*e);

    auto shared = std::make_shared<StmoShared>();
    auto handback = std::make_shared<WakerHandback>();
    ThreadHandle owner = ThreadHandle::create();
    RunnerArgs args{owner.to_pass_in(), config, shared, handback, std::move(socket), send_last_command_};
    // The lambda captures a shared_ptr, so copies of it share one RunnerArgs, which the mutable
    // body moves into run_runner a single time.
    auto body = std::make_shared<RunnerArgs>(std::move(args));
    platform::Thread thread = spawn_runner(
        kThreadName, [body]() mutable { run_runner(std::move(*body)); }, error);
    // A thread that is not joinable was never started; the OS error is carried in SpawnError.
    if (!thread.joinable()) throw SpawnError(error);

    std::optional<std::shared_ptr<platform::Waker>> waker;
    try {
        // An exception here comes from the waiter, for instance an interruption while the thread
        // is still setting up.
        waker = handback->wait(thread, waiter);
    } catch (...) {
        // Interrupted while the thread sets up: stop it before giving up.
        owner.set_handle(std::move(thread));
        owner.join();
        throw;
    }
    // No waker, or a null one, means the thread's set-up failed; the thread is detached rather
    // than joined.
    if (!waker || !*waker) {
        thread.detach();
        throw StreamMotionError(ErrorKind::NotConnected);
    }
    // The waker lets owner rouse the thread from its poller, as send_packet does through
    // thread.wake().
    owner.set_poll_waker(*waker);
    owner.set_handle(std::move(thread));
    conn_.reset();  // an ended thread: joins at once
    // Only now does conn_ become the new connection; any earlier throw leaves conn_ unchanged.
    conn_.emplace(std::move(shared), std::move(owner));
    TLOG_INFO(kTarget, "StreamMotionDriver connected to {}", remote_text());
}

void Driver::start(std::chrono::nanoseconds timeout, float timeout_secs, const Waiter& waiter) {
    // The deadline is fixed before the Start message goes, so sending it counts against the
    // timeout.
    auto deadline = Clock::now() + timeout;
    if (!conn_) throw StreamMotionError(ErrorKind::NotConnected);
    send_packet(StartMsg{});
    std::shared_ptr<StmoShared> shared = conn_->shared;
    bool got = false;
    // A zero or negative timeout skips the wait and always ends in Timeout.
    if (timeout > std::chrono::nanoseconds::zero()) {
        got = waiter.wait([&](Clock::time_point until) { return shared->rx.take_version_until(until); }, deadline);
    }
    if (got) {
        conn_->started = true;
        TLOG_INFO(kTarget, "StreamMotionDriver started on {}", remote_text());
        return;
    }
    // timeout_secs is used only for the message: 2.0 is logged as "2.0s".
    char secs[64];
    std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(timeout_secs));
    TLOG_ERROR(kTarget, "STMO start timed out after {}s waiting for version response", secs);
    throw StreamMotionError(ErrorKind::Timeout);
}

void Driver::stop() {
    if (!conn_) return;
    // The started flag is left as it was; the refresh pulls in whatever has arrived.
    send_packet(StopMsg{});
    refresh();
}

void Driver::disconnect(const Waiter& waiter) {
    // The connection is moved out first, so conn_ is empty even when the wait below throws.
    std::optional<Connection> conn = std::move(conn_);
    // A moved-from std::optional still holds a (moved-from) value, so it has to be reset
    // explicitly.
    conn_.reset();
    if (conn) {
        TLOG_INFO(kTarget, "StreamMotionDriver disconnecting from {}", remote_text());
        ToThreadMessage stop = StopMsg{};
        // The result of try_send is ignored; request_stop asks the thread to end in any case.
        conn->shared->to_thread.try_send(stop);
        conn->thread.request_stop();
        try {
            // No deadline: only the waiter's own interruption ends this wait early.
            waiter.wait([&](Clock::time_point until) { return conn->thread.wait_finished_until(until); },
                        std::nullopt);
        } catch (...) {
            // Interrupted: the thread still ends on its own; wait for it
            // plainly so nothing outlives the driver.
            conn->thread.join();
            storage_.clear();
            throw;
        }
        conn->thread.join();
        TLOG_INFO(kTarget, "StreamMotionDriver disconnected from {}", remote_text());
    }
    // Every path clears the buffered packets; the cached limits_ are not touched.
    storage_.clear();
}

// A message that cannot be handed over fails its handle, with NotConnected or with
// discarded_error, rather than being lost silently. The thread is woken whenever a connection
// exists, even after a failed send.
void Driver::send_packet(ToThreadMessage message) {
    if (!conn_) {
        fail_message(message, StreamMotionError(ErrorKind::NotConnected));
        return;
    }
    if (conn_->shared->to_thread.try_send(message) != SendStatus::Ok) {
        TLOG_ERROR(kTarget, "Error sending packet to thread: {}", "SendError { .. }");
        fail_message(message, discarded_error());
    }
    conn_->thread.wake();
}

void Driver::require_started() const {
    if (!conn_) throw StreamMotionError(ErrorKind::NotConnected);
    if (!conn_->started) throw StreamMotionError(ErrorKind::NotStarted);
}

// An empty list settles its handle at once and sends nothing.
HandlePtr Driver::command_motion(std::vector<proto::MotionCommandPacket> motions) {
    require_started();
    HandlePtr handle = new_handle();
    if (motions.empty()) {
        handle->settle({});
        return handle;
    }
    // The thread receives the list reversed: [a, b, c] travels as [c, b, a].
    std::reverse(motions.begin(), motions.end());
    send_packet(CommandMsg{std::move(motions), handle});
    refresh();
    return handle;
}

void Driver::command_motion_single(const proto::MotionCommandPacket& motion) {
    require_started();
    // No handle, so no completion is reported for this command.
    send_packet(CommandMsg{{motion}, nullptr});
    refresh();
}

// Moves each kind of received packet from the shared inbox into its deque, oldest first, then
// trims each deque to its own limit.
void Driver::refresh() {
    if (!conn_) return;
    conn_->shared->rx.drain([&](const proto::RobotStatusPacket& p) { storage_.status_packets.push_back(p); },
                            [&](const proto::CommandPositionResponsePacket& p) { storage_.command_positions.push_back(p); },
                            [&](const proto::ThresholdTableResponsePacket& p) { storage_.threshold_responses.push_back(p); });
    keep_newest(storage_.status_packets, kKeepStatus);
    keep_newest(storage_.command_positions, kKeepPositions);
    keep_newest(storage_.threshold_responses, kKeepThresholds);
}

// Returns every buffered status packet, oldest first, and empties the buffer.
std::vector<proto::RobotStatusPacket> Driver::pull_states() {
    refresh();
    std::vector<proto::RobotStatusPacket> out(storage_.status_packets.begin(), storage_.status_packets.end());
    storage_.status_packets.clear();
    return out;
}

std::vector<proto::CommandPositionResponsePacket> Driver::pull_command_positions() {
    refresh();
    std::vector<proto::CommandPositionResponsePacket> out(storage_.command_positions.begin(),
                                                          storage_.command_positions.end());
    storage_.command_positions.clear();
    return out;
}

// Returns the oldest buffered command position, or nullopt once timeout has passed since entry.
std::optional<proto::CommandPositionResponsePacket> Driver::wait_for_command_position(std::chrono::nanoseconds timeout,
                                                                                      const Waiter& waiter) {
    const auto start = Clock::now();
    const auto deadline = deadline_after(timeout);
    for (;;) {
        // Checked before any refresh, so a zero timeout returns nullopt without looking.
        if (Clock::now() - start >= timeout) return std::nullopt;
        refresh();
        if (!storage_.command_positions.empty()) {
            proto::CommandPositionResponsePacket p = storage_.command_positions.front();
            storage_.command_positions.pop_front();
            return p;
        }
        // Sleeps until the thread queues a position, rather than looking
        // every millisecond.
        if (!conn_) {
            // Without a connection nothing can arrive: it sleeps out the remaining time, and the
            // next pass returns nullopt.
            waiter.sleep(deadline - Clock::now());
            continue;
        }
        std::shared_ptr<StmoShared> shared = conn_->shared;
        (void)waiter.wait([&](Clock::time_point until) { return shared->rx.wait_position_until(until); }, deadline);
    }
}

// Requests the velocity, acceleration and jerk tables (types 0, 1, 2) of each axis until all have
// answered. With extra_axis = 2 that is n = 8 axes and 24 requests. Requests are repeated for the
// pairs still missing, and the result is cached in limits_ for later calls.
JointMovementLimits Driver::fetch_movement_limits(uint8_t extra_axis, const Waiter& waiter) {
    auto alive = [&] { return conn_ && conn_->thread.running(); };
    if (!alive()) throw StreamMotionError(ErrorKind::NotConnected);
    if (!conn_->started) throw StreamMotionError(ErrorKind::NotStarted);
    // The cache is consulted only after the connection and started checks.
    if (limits_) return *limits_;
    // At most 3 extra axes, since the tables hold 9 joints.
    if (extra_axis > 3) throw StreamMotionError::joint_data_size(9);
    const uint32_t n = 6u + extra_axis;
    bool marks[9][3] = {};
    JointMovementLimits result;
    auto now = Clock::now();
    // Set back 50 ms, so the first pass of requests goes out at once.
    auto last_pass = now - 50ms;
    // The controller may never answer (an axis it does not have, a lost
    // datagram each time): the whole fetch is bounded.
    auto deadline = now + kFetchDeadline;
    auto all_marked = [&] {
        for (uint32_t a = 0; a < n; ++a)
            for (int t = 0; t < 3; ++t)
                if (!marks[a][t]) return false;
        return true;
    };
    for (;;) {
        if (all_marked()) {
            // Even with every answer in hand, a thread that has ended fails the call.
            if (!alive()) throw StreamMotionError(ErrorKind::NotConnected);
            break;
        }
        if (!alive()) throw StreamMotionError(ErrorKind::NotConnected);
        if (Clock::now() >= deadline) throw StreamMotionError(ErrorKind::Timeout);
        // Axes are numbered from 1 on the wire. The 24 ms gap between requests makes a pass over
        // 18 missing pairs take about 432 ms.
        if (Clock::now() - last_pass >= 48ms) {
            for (uint32_t a = 1; a <= n; ++a) {
                for (uint32_t t = 0; t < 3; ++t) {
                    if (marks[a - 1][t]) continue;
                    send_packet(ThresholdMsg{a, t});
                    waiter.sleep(24ms);
                    if (!alive()) throw StreamMotionError(ErrorKind::NotConnected);
                }
            }
            last_pass = Clock::now();
        }
        refresh();
        while (!storage_.threshold_responses.empty()) {
            proto::ThresholdTableResponsePacket r = storage_.threshold_responses.front();
            storage_.threshold_responses.pop_front();
            TLOG_DEBUG(kTarget, "Received movement limit: axis {}, type {}, vmax {}", r.axis, r.type, r.vmax);
            // Skips answers of an unknown type, an axis outside 1..n, or a pair already filled, so
            // duplicates never overwrite.
            if (r.type > 2 || r.axis == 0 || r.axis > n || marks[r.axis - 1][r.type]) continue;
            // vmax is taken from the first answer accepted.
            if (result.vmax == 0) result.vmax = r.vmax;
            auto& slot = result.joints[r.axis - 1];
            if (!slot) slot.emplace();
            AxisMotionConstraint& c = r.type == 0 ? slot->velocity : (r.type == 1 ? slot->acceleration : slot->jerk);
            c.no_payload = r.no_payload;
            c.max_payload = r.max_payload;
            marks[r.axis - 1][r.type] = true;
        }
        waiter.sleep(25ms);
    }
    // Slots beyond the n axes stay empty in the result.
    limits_ = result;
    return result;
}

void Driver::loop_enter() {
    if (!conn_) throw StreamMotionError(ErrorKind::NotConnected);
    // Release ordering pairs with the acquire loads in loop_send and loop_wait_target.
    conn_->shared->control.active.store(true, std::memory_order_release);
}

void Driver::loop_exit() {
    if (conn_) conn_->shared->control.active.store(false, std::memory_order_release);
}

// Both an inactive loop and an unstarted connection report NotStarted.
void Driver::loop_send(const proto::MotionCommandPacket& motion) {
    if (!conn_) throw StreamMotionError(ErrorKind::NotConnected);
    if (!conn_->shared->control.active.load(std::memory_order_acquire)) throw StreamMotionError(ErrorKind::NotStarted);
    if (!conn_->started) throw StreamMotionError(ErrorKind::NotStarted);
    send_packet(CommandMsg{{motion}, nullptr});
    refresh();
}

std::shared_ptr<StmoShared> Driver::loop_wait_target() {
    if (!conn_) throw StreamMotionError(ErrorKind::NotConnected);
    if (!conn_->shared->control.active.load(std::memory_order_acquire)) throw StreamMotionError(ErrorKind::NotStarted);
    return conn_->shared;
}

// Static: it needs only the shared state, so the caller can wait without holding the driver. The
// listener is forgotten on every exit, including a throw from the waiter.
void Driver::loop_wait(const std::shared_ptr<StmoShared>& shared, std::chrono::nanoseconds timeout,
                       const Waiter& waiter) {
    ControlLoopSignal::ListenerRef listener = shared->control.listen();
    bool notified = false;
    try {
        notified = waiter.wait([&](Clock::time_point until) { return shared->control.wait_until(listener, until); },
                               deadline_after(timeout));
    } catch (...) {
        shared->control.forget(listener);
        throw;
    }
    // When the signal closed without notifying this listener, NotConnected is reported ahead of
    // Timeout.
    const bool ended = !shared->control.notified(listener) && shared->control.closed();
    shared->control.forget(listener);
    if (ended) throw StreamMotionError(ErrorKind::NotConnected);
    if (!notified) throw StreamMotionError(ErrorKind::Timeout);
}

// Takes only the newest packet; older ones stay buffered for pull_states.
proto::RobotStatusPacket Driver::loop_newest_status() {
    refresh();
    if (storage_.status_packets.empty()) throw StreamMotionError(ErrorKind::Timeout);
    proto::RobotStatusPacket p = storage_.status_packets.back();
    storage_.status_packets.pop_back();
    return p;
}

// Absolute formats add J2 to J3: J2 = 10 and J3 = 20 give 30. Radian formats convert only the
// rotary axes among the first min(axes.size(), 9): 90 becomes about 1.5708. Linear axes and any
// entries past the template keep their values.
std::array<float, 9> joints_in_format(const std::array<float, 9>& fanuc_deg, JointFormat format,
                                      const JointTemplate& axes) {
    std::array<float, 9> v = fanuc_deg;
    if (format == JointFormat::AbsRad || format == JointFormat::AbsDeg) v[2] = v[2] + v[1];
    if (format == JointFormat::AbsRad || format == JointFormat::FanucRad) {
        const float pi = 3.14159265358979323846f;
        size_t n = std::min<size_t>(axes.size(), 9);
        for (size_t i = 0; i < n; ++i) {
            if (axes[i] == JointType::Rotary) v[i] = v[i] / 180.0f * pi;
        }
    }
    return v;
}

proto::MotionCommandPacket command_from_joints(JointFormat format, const JointTemplate& axes,
                                               std::vector<double> joints) {
    // The vector passes through convert_joints before any count check.
    convert_joints(JointFormat::FanucDeg, format, axes, joints);
    size_t n = axes.size();
    // The template must have 4 to 9 axes.
    if (n < 4 || n > 9) throw StreamMotionError::invalid_joint_count(static_cast<uint8_t>(n));
    if (joints.size() < n) throw StreamMotionError::joint_data_size(joints.size());
    std::array<double, 9> out{};
    // Values past n are dropped and unused slots stay 0: 6 axes given 7 values ignore the seventh.
    for (size_t i = 0; i < n; ++i) out[i] = joints[i];
    return proto::MotionCommandPacket::from_joints(out);
}

}  // namespace tarvik::stmo
