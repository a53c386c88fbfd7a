#include "hmi/driver.hpp"

#include "json/number.hpp"
#include "core/log.hpp"

namespace tarvik::hmi {

namespace {

constexpr const char* kTarget = "tarvik::hmi";
constexpr const char* kWireTarget = "tarvik::hmi::proto::wire";

HmiError plan_error(proto::PlanError e) {
    switch (e) {
        case proto::PlanError::ZeroIndex: return HmiError::zero_index();
        case proto::PlanError::ZeroCount: return HmiError::value("Count must be positive");
        default: return HmiError::value(kOutOfRangeText);
    }
}

}  // namespace

WaitStatus native_wait(const HmiHandleGeneric& cell, std::chrono::steady_clock::time_point deadline) {
    return cell.wait_until(deadline) ? WaitStatus::Settled : WaitStatus::TimedOut;
}

std::string format_multiply(float value) { return json::plain(value); }

HmiDriver::HmiDriver(platform::SocketAddr addr) : addr_(addr) { addr_.set_port(kHmiPort); }

HmiDriver::~HmiDriver() {
    // Dropping the connection asks the runner to stop (it is woken) and joins
    // it; replies still outstanding get the runner's grace period.
    std::shared_ptr<HmiConnection> conn = take_connection();
    if (conn) conn->thread_handle.request_stop();
    conn.reset();
}

std::shared_ptr<HmiConnection> HmiDriver::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

std::shared_ptr<HmiConnection> HmiDriver::take_connection() {
    std::lock_guard lock(mutex_);
    return std::move(connection_);
}

bool HmiDriver::is_connected() const {
    auto c = connection();
    return c && c->thread_handle.running();
}

bool HmiDriver::has_connection_errored() const {
    auto c = connection();
    return c && c->errored->load();
}

Result<CellPtr> HmiDriver::send_message(const proto::Message& message) {
    std::shared_ptr<HmiConnection> conn = connection();
    if (!conn) return HmiError::not_connected();
    if (!conn->thread_handle.running()) {
        TLOG_ERROR(kTarget, "HMI runner thread is dead, connection to {} lost", addr_text());
        return HmiError::not_connected();
    }
    if (message.header.payload_length != message.data().size() &&
        !std::holds_alternative<proto::ShortBody>(message.body)) {
        return HmiError::encoding("payload length does not match the payload");
    }
    SendRequest req{Frame::encode(message), message.sequence_key(), std::make_shared<HmiHandleGeneric>()};
    CellPtr cell = req.cell;
    RunnerMessage msg(std::move(req));
    if (conn->sender->try_send(msg) != SendStatus::Ok) {
        return HmiError::io("sending on a closed channel", platform::ErrorKind::BrokenPipe);
    }
    if (!conn->sender->wake_pending.exchange(true)) (void)conn->waker->wake();
    return cell;
}

Result<HmiHandle<std::vector<std::int16_t>>> HmiDriver::read_array(std::uint64_t index, std::uint64_t count) {
    const proto::ReadPlan p = proto::plan_register_array(index, count);
    if (p.error != proto::PlanError::None) return plan_error(p.error);
    proto::Message m = proto::make_read_request(p.segment, p.offset, p.count_field);
    proto::set_sequence(m, next_sequence());
    Result<CellPtr> cell = send_message(m);
    if (!cell) return std::move(cell.error());
    return HmiHandle<std::vector<std::int16_t>>{std::move(cell.value()), &caster_word_array, p.first, p.count};
}

Result<HmiDriver::PortRead> HmiDriver::read_port(proto::PortKind port, std::uint64_t index, std::uint64_t count) {
    if (port == proto::PortKind::Command) return HmiError::other("Unsupported port for read");
    if (port == proto::PortKind::Register && count >= 2) {
        // Same checks as the general plan, in the same order.
        if (count > 0xFFFF || index > 0xFFFF) return HmiError::value(kOutOfRangeText);
        auto h = read_array(index, count);
        if (!h) return std::move(h.error());
        return PortRead{std::move(h.value().cell), h.value().arg0, h.value().arg1};
    }
    const proto::ReadPlan p = proto::plan_read(port, index, count);
    if (p.error != proto::PlanError::None) return plan_error(p.error);
    proto::Message m = proto::make_read_request(p.segment, p.offset, p.count_field);
    proto::set_sequence(m, next_sequence());
    Result<CellPtr> cell = send_message(m);
    if (!cell) return std::move(cell.error());
    return PortRead{std::move(cell.value()), p.first, p.count};
}

Result<HmiHandle<Unit>> HmiDriver::send_write(proto::WritePlan plan) {
    if (plan.error != proto::PlanError::None) return plan_error(plan.error);
    proto::set_sequence(plan.message, next_sequence());
    if (plan.message.header.payload_length > 0) {
        TLOG_DEBUG(kWireTarget, "Extended write payload size: {} bytes", plan.message.header.payload_length);
    }
    Result<CellPtr> cell = send_message(plan.message);
    if (!cell) return std::move(cell.error());
    return HmiHandle<Unit>{std::move(cell.value()), &caster_null, 0, 0};
}

Result<HmiHandle<Unit>> HmiDriver::write_bits(proto::PortKind port, std::uint64_t index,
                                              std::span<const bool> values) {
    return send_write(proto::plan_write_bits(port, index, values));
}

Result<HmiHandle<Unit>> HmiDriver::write_words(proto::PortKind port, std::uint64_t index,
                                               std::span<const std::int16_t> values) {
    return send_write(proto::plan_write_words(port, index, values));
}

Result<HmiHandle<Unit>> HmiDriver::write_text(proto::PortKind port, std::uint64_t index,
                                              std::span<const std::string> parts) {
    return send_write(proto::plan_write_text(port, index, parts));
}

Result<HmiHandle<Unit>> HmiDriver::write(const std::string& text) {
    if (text.size() > 0xFFFF) return HmiError::value(kOutOfRangeText);
    const std::string parts[] = {text};
    proto::Message m = proto::new_write_req(next_sequence(), 0, parts);
    if (m.header.payload_length > 0) {
        TLOG_DEBUG(kWireTarget, "Extended write payload size: {} bytes", m.header.payload_length);
    }
    Result<CellPtr> cell = send_message(m);
    if (!cell) return std::move(cell.error());
    return HmiHandle<Unit>{std::move(cell.value()), &caster_null, 0, 0};
}

Result<Unit> HmiDriver::send_asg_cmd(std::uint16_t start, std::uint16_t size, const std::string& name,
                                     float multiply, std::chrono::nanoseconds timeout, const Waiter& wait) {
    const std::string text = "SETASG " + std::to_string(start) + " " + std::to_string(size) + " " + name + " " +
                             format_multiply(multiply);
    TLOG_DEBUG(kTarget, "Sending ASG command: {}", text);
    Result<HmiHandle<Unit>> h = write(text);
    if (!h) return std::move(h.error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const WaitStatus st = wait(*h.value().cell, deadline);
    if (st == WaitStatus::Interrupted) return HmiError::other("interrupted");
    if (st == WaitStatus::TimedOut && !h.value().cell->is_set()) return HmiError::timeout();
    Result<proto::Message> r = h.value().cell->get();
    if (!r) return std::move(r.error());
    return Unit{};
}

ConnectOutcome HmiDriver::connect(std::chrono::nanoseconds timeout, std::optional<ThreadConfig> config,
                                  const Waiter& wait, const Blocking& blocking) {
    auto run_blocking = [&](const std::function<void()>& step) {
        if (blocking) blocking(step);
        else step();
    };
    ConnectOutcome out;
    TLOG_INFO(kTarget, "Attempting to connect HmiDriver to {}", addr_text());
    if (timeout.count() == 0) {
        out.error = HmiError::other("Timeout must be positive");
        return out;
    }
    {
        std::shared_ptr<HmiConnection> existing = connection();
        if (existing && existing->thread_handle.running()) return out;
    }
    // A connection whose runner has ended is replaced: end it first.
    if (auto stale = take_connection()) run_blocking([&] { stale.reset(); });

    auto channel = std::make_shared<RunnerChannel>();
    ThreadHandle owner = ThreadHandle::create();
    StartOutcome started;
    run_blocking([&] { started = start_runner(addr_, owner.to_pass_in(), channel, config); });
    if (started.error) {
        if (auto* os = std::get_if<platform::OsError>(&*started.error)) out.os = *os;
        else out.error = std::get<HmiError>(*started.error);
        return out;
    }
    owner.set_handle(std::move(started.started->thread));
    // Stored in the owner copy too, so that a stop request (drop) wakes it.
    owner.set_poll_waker(started.started->waker);
    auto conn = std::make_shared<HmiConnection>(std::move(owner), started.started->waker, channel,
                                                started.started->errored);
    {
        std::lock_guard lock(mutex_);
        sequence_.store(0);
        connection_ = conn;
    }
    conn.reset();

    // Until the handshake has succeeded, leaving (by an error or by an
    // exception from the waiter) ends the new connection.
    struct EndUnlessDone {
        HmiDriver& driver;
        std::function<void(const std::function<void()>&)> run;
        bool done = false;
        ~EndUnlessDone() {
            if (done) return;
            std::shared_ptr<HmiConnection> c = driver.take_connection();
            if (!c) return;
            RunnerMessage shutdown{ShutdownRequest{}};
            (void)c->sender->try_send(shutdown);
            (void)c->waker->wake();
            run([&] { c.reset(); });
        }
    } guard{*this, run_blocking};

    const auto budget_end = std::chrono::steady_clock::now() + timeout;
    // Waits for the answer to one handshake frame within what is left of the
    // budget.
    auto exchange = [&](Result<CellPtr> cell) -> std::optional<proto::Message> {
        if (!cell) {
            // A runner that already ended (a refused connection) reports
            // why, rather than only that it is gone.
            std::optional<HmiError> ended = channel->end_error();
            out.error = ended ? std::move(*ended) : std::move(cell.error());
            return std::nullopt;
        }
        const WaitStatus st = wait(*cell.value(), budget_end);
        if (st == WaitStatus::Interrupted) {
            out.interrupted = true;
            return std::nullopt;
        }
        if (!cell.value()->is_set()) {
            out.error = HmiError::timeout();
            return std::nullopt;
        }
        Result<proto::Message> reply = cell.value()->get();
        if (!reply) {
            out.error = std::move(reply.error());
            return std::nullopt;
        }
        return std::move(reply.value());
    };

    // Init frame (sequence 0), answered by the acknowledgement.
    next_sequence();
    std::optional<proto::Message> reply = exchange(send_message(proto::init_frame()));
    if (reply && !proto::is_init_ack(*reply)) {
        TLOG_ERROR(kTarget, "Failed to connect HmiDriver to {}: did not receive expected ACKs", addr_text());
        out.error = HmiError::other("Failed to receive ACK for INIT");
        reply.reset();
    }
    // Setup frame (sequence 1); its answer is not examined.
    if (reply) {
        next_sequence();
        reply = exchange(send_message(proto::setup_frame()));
    }
    // "CLRASG" (sequence 2): the controller drops every ASG assignment.
    if (reply) {
        Result<HmiHandle<Unit>> clr = write("CLRASG");
        reply = exchange(clr ? Result<CellPtr>(clr.value().cell) : Result<CellPtr>(std::move(clr.error())));
    }
    if (!reply) return out;
    guard.done = true;
    TLOG_INFO(kTarget, "HmiDriver connected to {}", addr_text());
    return out;
}

Result<std::shared_ptr<HmiConnection>> HmiDriver::begin_disconnect() {
    std::shared_ptr<HmiConnection> conn = take_connection();
    if (!conn) return HmiError::not_connected();
    TLOG_INFO(kTarget, "HmiDriver disconnecting from {}", addr_text());
    RunnerMessage shutdown{ShutdownRequest{}};
    (void)conn->sender->try_send(shutdown);
    (void)conn->waker->wake();
    TLOG_INFO(kTarget, "HmiDriver disconnected from {}", addr_text());
    return conn;
}

Result<Unit> HmiDriver::disconnect() {
    Result<std::shared_ptr<HmiConnection>> conn = begin_disconnect();
    if (!conn) return std::move(conn.error());
    conn.value().reset();  // joins the runner
    return Unit{};
}

}  // namespace tarvik::hmi
