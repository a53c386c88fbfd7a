#include "rmi/driver.hpp"

#include <algorithm>
#include <cerrno>
#include <span>

#include "json/reader.hpp"
#include "core/log.hpp"
#include "rmi/proto/framing.hpp"

namespace tarvik::rmi {

namespace {

constexpr const char* kTarget = "tarvik::rmi::driver";
// After the time allowed for a disconnect, the runner is asked to stop and
// given this long to do so before it is left to end on its own.
constexpr auto kStopGrace = std::chrono::seconds(1);

RmiError closed_channel() {
    return RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, "sending on a closed channel"));
}

// Waits until the socket is ready or `deadline` passes; a failed poll counts
// as ready, so that the next call on the socket reports the failure.
bool wait_socket(int fd, bool for_write, Clock::time_point deadline, const Waiter& wait) {
    return wait.wait(
        [fd, for_write](Clock::time_point until) {
            auto left = std::max(until - Clock::now(), Clock::duration::zero());
            platform::OsError error;
            if (platform::wait_fd(fd, for_write, std::chrono::duration_cast<std::chrono::nanoseconds>(left), error))
                return true;
            return error.kind() != platform::ErrorKind::TimedOut;
        },
        deadline);
}

void write_all(int fd, std::string_view bytes, Clock::time_point deadline, const Waiter& wait) {
    while (!bytes.empty()) {
        platform::IoResult r =
            platform::send_bytes(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (r.error) {
            if (r.error->kind() != platform::ErrorKind::WouldBlock) throw RmiError::io(*r.error);
            if (!wait_socket(fd, true, deadline, wait)) throw RmiError::io(platform::OsError::from_errno(ETIMEDOUT));
            continue;
        }
        bytes.remove_prefix(r.bytes);
    }
}

// The handshake reply: everything up to the first CR LF (a reply may come in
// several segments), the end of the stream or kMaxHandshakeReply bytes,
// whichever comes first.
std::string read_reply(int fd, Clock::time_point deadline, const Waiter& wait) {
    std::string reply;
    uint8_t chunk[kMaxHandshakeReply];
    while (reply.find(proto::kLineEnd) == std::string::npos && reply.size() < kMaxHandshakeReply) {
        platform::IoResult r = platform::recv_bytes(fd, std::span(chunk, kMaxHandshakeReply - reply.size()));
        if (r.error) {
            if (r.error->kind() != platform::ErrorKind::WouldBlock) throw RmiError::io(*r.error);
            if (!wait_socket(fd, false, deadline, wait)) {
                throw RmiError::io(platform::OsError::custom(platform::ErrorKind::TimedOut,
                                                             "no reply to FRC_Connect within the time-out"));
            }
            continue;
        }
        if (r.bytes == 0) break;
        reply.append(reinterpret_cast<const char*>(chunk), r.bytes);
    }
    return reply;
}

// Waits for the runner to end, by `deadline`; then asks it to stop and waits
// a little more; a runner that still runs is left to end on its own (it
// holds its own shares of everything it uses).
void end_session(std::shared_ptr<RmiConnection>& conn, Clock::time_point deadline, const Waiter& wait) {
    ThreadHandle& th = conn->thread_handle;
    auto finished = [&th](Clock::time_point until) { return th.wait_finished_until(until); };
    bool ended = wait.wait(finished, deadline);
    if (!ended) {
        th.request_stop();
        ended = wait.wait(finished, deadline_after(kStopGrace));
    }
    if (!ended) {
        TLOG_WARN(kTarget, "RMI runner did not end in time; it is left to end on its own");
        th.detach();
    }
    conn.reset();  // joins a runner that has ended
}

}  // namespace

void queue_message(RunnerChannel& channel, RunnerMessage message,
                   const std::function<std::optional<platform::OsError>()>& wake) {
    if (channel.try_send(message) == SendStatus::Closed) throw closed_channel();
    if (!channel.claim_wake()) return;  // the runner is awake and looks at its channel before it sleeps
    if (auto error = wake()) {
        // The next sender tries again; the packet is queued either way.
        channel.wake_pending.store(false);
        TLOG_WARN(kTarget, "Failed to wake the RMI runner, the packet goes out at its next turn: {}", error->text());
    }
}

std::unique_lock<std::timed_mutex> RmiDriver::lock_lifecycle(const Waiter& wait) {
    std::unique_lock<std::timed_mutex> lock(lifecycle_, std::defer_lock);
    wait.wait([&lock](Clock::time_point until) { return lock.try_lock_until(until); }, std::nullopt);
    return lock;
}

proto::FrcConnectResponse RmiDriver::connect(std::optional<ThreadConfig> thread_config, const Waiter& wait) {
    const std::string address = address_text();
    TLOG_INFO(kTarget, "Attempting to connect RmiDriver to {}", address);
    auto lifecycle = lock_lifecycle(wait);
    if (connection()) {
        TLOG_WARN(kTarget, "RmiDriver::connect called but already connected to {}", address);
        throw RmiError::packet_structure("Driver already started");
    }
    const std::chrono::nanoseconds timeout = config_.timeout.as_duration();
    if (timeout <= std::chrono::nanoseconds::zero()) {
        throw RmiError::io(
            platform::OsError::custom(platform::ErrorKind::InvalidInput, "cannot set a 0 duration timeout"));
    }

    // The handshake: its connect, then its request and reply, each bounded.
    platform::SocketAddr handshake_addr = config_.address;
    handshake_addr.set_port(kHandshakePort);
    platform::OsError error;
    platform::Socket socket = platform::tcp_connect_start(handshake_addr, error);
    if (!socket.valid()) throw RmiError::io(error);
    if (!wait_socket(socket.fd(), true, deadline_after(timeout), wait))
        throw RmiError::io(platform::OsError::from_errno(ETIMEDOUT));
    if (auto e = platform::take_socket_error(socket.fd())) throw RmiError::io(*e);
    if (auto e = platform::set_nodelay(socket.fd(), true)) throw RmiError::io(*e);

    const Clock::time_point deadline = deadline_after(timeout);
    write_all(socket.fd(), proto::rmi_string_writer(proto::connect_json()), deadline, wait);
    proto::VariadicString lines;
    try {
        lines = proto::rmi_string_reader(read_reply(socket.fd(), deadline, wait));
    } catch (const proto::CodecError& e) {
        throw RmiError::from_codec(e);
    }
    TLOG_DEBUG(kTarget, "Connect response: {}", lines.display());
    if (lines.kind != proto::VariadicString::Kind::Single) {
        throw RmiError::packet_structure("Expected single response from FRC_Connect, got: " + lines.debug());
    }
    proto::FrcConnectResponse reply;
    try {
        reply = proto::read_connect_reply(lines.lines[0]);
    } catch (const json::Error& e) {
        throw RmiError::from_json(e);
    }
    if (reply.error_id != 0) {
        RmiProtocolError refusal(reply.error_id);
        TLOG_ERROR(kTarget, "RMI connect rejected by robot: {}", refusal.text());
        throw RmiError::protocol(refusal);
    }
    const auto major = static_cast<uint8_t>(reply.major_version & 0xff);
    const auto minor = static_cast<uint8_t>(reply.minor_version & 0xff);
    if (major < config_.expected_major_version) {
        TLOG_ERROR(kTarget, "RMI version mismatch: robot v{}.{} < expected v{}", major, minor,
                   config_.expected_major_version);
        throw RmiError::initialize(
            format("Robot major version {} is lower than expected {}", major, config_.expected_major_version));
    }

    ThreadHandle owner = ThreadHandle::create();
    auto channel = std::make_shared<RunnerChannel>();
    platform::SocketAddr session = config_.address;
    session.set_port(reply.port_number);
    RunnerStarted started = start_runner(session, owner, channel, config_.buffer_cnt, thread_config, wait);
    owner.set_poll_waker(started.waker);
    counter_.reset(0);
    {
        std::lock_guard lock(mutex_);
        connection_ = std::make_shared<RmiConnection>(std::move(owner), std::move(channel), started.errored,
                                                      started.lease, started.link);
        robot_major_ = major;
        robot_minor_ = minor;
    }
    TLOG_INFO(kTarget, "RmiDriver connected to {}", address);
    return reply;
}

RmiHandleGeneric RmiDriver::disconnect(const Waiter& wait) {
    auto lifecycle = lock_lifecycle(wait);
    std::shared_ptr<RmiConnection> conn;
    {
        std::lock_guard lock(mutex_);
        conn = std::move(connection_);
        connection_.reset();
    }
    if (!conn) throw RmiError::disconnected();
    const std::string address = address_text();
    TLOG_INFO(kTarget, "RmiDriver disconnecting from {}", address);

    const proto::SendPacket packet{proto::Communication{proto::FrcDisconnect{}}};
    std::string bytes = proto::packet_text(packet, proto::kWireStyle);
    bytes += proto::kLineEnd;
    RmiHandleGeneric handle = RmiHandleGeneric::make(proto::packet_name(packet));
    // One allowance for the whole: a place among the unanswered packets,
    // the write and the reply.
    const Clock::time_point deadline = deadline_after(config_.timeout.as_duration());
    RunnerMessage message = DisconnectMessage{std::move(bytes), handle, deadline};
    if (conn->channel->try_send(message) == SendStatus::Closed) {
        end_session(conn, deadline, wait);
        throw closed_channel();
    }
    (void)conn->thread_handle.wake();
    end_session(conn, deadline, wait);
    TLOG_INFO(kTarget, "RmiDriver disconnected from {}", address);
    return handle;
}

RmiHandleGeneric RmiDriver::send(proto::SendPacket packet) {
    std::shared_ptr<RmiConnection> conn;
    uint8_t major = 0;
    {
        std::lock_guard lock(mutex_);
        conn = connection_;
        major = robot_major_;
    }
    if (!conn) throw RmiError::disconnected();
    if (!conn->thread_handle.running()) {
        TLOG_ERROR(kTarget, "RMI runner thread is dead, connection to {} lost", address_text());
        throw RmiError::disconnected();
    }
    std::lock_guard order(send_mutex_);
    const bool debug = log::level_passes(log::Level::Debug) && log::enabled(log::Level::Debug, kTarget);
    std::optional<proto::SendPacket> shown;
    if (debug) shown = packet;
    proto::Outgoing out;
    try {
        out = proto::build_outgoing(std::move(packet), proto::GateInput{major, config_.software_options}, counter_);
    } catch (const proto::CodecError& e) {
        throw RmiError::from_codec(e);
    }
    if (debug) {
        if (auto* instruction = std::get_if<proto::Instruction>(&*shown)) {
            std::visit([&](auto& p) { p.sequence_id = out.sequence_id; }, *instruction);
        }
        TLOG_DEBUG(kTarget, "Sending packet to runner: {}", proto::packet_text(*shown, proto::kPrettyWireStyle));
    }
    RmiHandleGeneric handle = RmiHandleGeneric::make(out.expected_reply, out.sequence_id, conn->lease, conn->pace);
    const bool waits_each = conn->pace->waits_each();
    conn->pace->last_sent.store(handle.cell.get(), std::memory_order_relaxed);
    SendMessage message{std::move(out.bytes), handle.for_runner()};
    // An idle connection takes the packet of a caller who waits for each
    // reply at once, on this thread: the runner sleeps through the exchange.
    // A caller who sends ahead hands its packets to the runner, which
    // writes them while the caller goes on.
    if (waits_each && conn->lease->try_with_lock([&] { return conn->link->send_now_locked(message); }))
        return handle;
    queue_message(*conn->channel, std::move(message), [&conn] { return conn->thread_handle.wake(); });
    return handle;
}

RmiHandleGeneric RmiDriver::send_full_reset(const Waiter& wait) {
    const auto timeout = config_.timeout.as_duration();
    auto command = [](auto c) { return proto::SendPacket{proto::Command{c}}; };
    // The first two results are not looked at: a reset may be refused while
    // a program runs, which the abort then ends.
    (void)send(command(proto::FrcReset{})).wait_until(deadline_after(timeout), wait);
    (void)send(command(proto::FrcAbort{})).wait_until(deadline_after(timeout), wait);
    return send(command(proto::FrcReset{}));
}

bool RmiDriver::is_connected() const {
    std::shared_ptr<RmiConnection> conn = connection();
    if (!conn) return false;
    if (conn->thread_handle.running()) return true;
    TLOG_ERROR(kTarget, "RMI runner thread is dead, connection to {} lost", address_text());
    return false;
}

bool RmiDriver::has_connection_errored() const {
    std::shared_ptr<RmiConnection> conn = connection();
    return conn && conn->errored->load();
}

std::optional<std::pair<uint8_t, uint8_t>> RmiDriver::version() const {
    std::lock_guard lock(mutex_);
    if (!connection_) return std::nullopt;
    return std::pair{robot_major_, robot_minor_};
}

}  // namespace tarvik::rmi
