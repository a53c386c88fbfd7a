#include "hmi/driver.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "json/number.hpp"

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

Result<CellPtr> HmiDriver::send_message(const proto::Message& message, bool for_waiter) {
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
    SendRequest req{Frame::encode(message), message.sequence_key(), std::make_shared<HmiHandleGeneric>(conn->lease)};
    CellPtr cell = req.cell;
    RunnerChannel& inbox = *conn->sender;
    // An idle connection takes the frame at once on this thread, so the
    // runner sleeps through the exchange.
    if (!for_waiter && inbox.maybe_idle() &&
        conn->lease->try_with_lock([&] { return conn->link->send_now_locked(req); }))
        return cell;
    RunnerMessage msg(std::move(req));
    if (inbox.try_send(msg) != SendStatus::Ok) {
        return HmiError::io("sending on a closed channel", platform::ErrorKind::BrokenPipe);
    }
    if (!inbox.usable()) {
        // Still connecting: only the runner can send it.
        if (!inbox.wake_pending.exchange(true)) (void)conn->waker->wake();
    } else if (!inbox.wake_pending.load() && inbox.claim_delayed_wake()) {
        // Sent ahead: an awake runner takes it before it sleeps again; a
        // sleeping one is woken later, unless a wait or a look has sent it
        // by then (a sliding window of requests then runs on its caller's
        // thread alone). Arming the timer makes no thread runnable now.
        if (conn->waker->wake_after(kSendAheadBound)) (void)conn->waker->wake();
    }
    return cell;
}

Result<HmiHandle<std::vector<std::int16_t>>> HmiDriver::read_array(std::uint64_t index, std::uint64_t count,
                                                                   bool for_waiter) {
    const proto::ReadPlan p = proto::plan_register_array(index, count);
    if (p.error != proto::PlanError::None) return plan_error(p.error);
    proto::Message m = proto::make_read_request(p.segment, p.offset, p.count_field);
    proto::set_sequence(m, next_sequence());
    Result<CellPtr> cell = send_message(m, for_waiter);
    if (!cell) return std::move(cell.error());
    return HmiHandle<std::vector<std::int16_t>>{std::move(cell.value()), &caster_word_array, p.first, p.count};
}

Result<HmiDriver::PortRead> HmiDriver::read_port(proto::PortKind port, std::uint64_t index, std::uint64_t count,
                                                 bool for_waiter) {
    if (port == proto::PortKind::Command) return HmiError::other("Unsupported port for read");
    if (port == proto::PortKind::Register && count >= 2) {
        // Same checks as the general plan, in the same order.
        if (count > 0xFFFF || index > 0xFFFF) return HmiError::value(kOutOfRangeText);
        auto h = read_array(index, count, for_waiter);
        if (!h) return std::move(h.error());
        return PortRead{std::move(h.value().cell), h.value().arg0, h.value().arg1};
    }
    const proto::ReadPlan p = proto::plan_read(port, index, count);
    if (p.error != proto::PlanError::None) return plan_error(p.error);
    proto::Message m = proto::make_read_request(p.segment, p.offset, p.count_field);
    proto::set_sequence(m, next_sequence());
    Result<CellPtr> cell = send_message(m, for_waiter);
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
                                     float multiply, std::chrono::nanoseconds timeout, const Waiter& waiter) {
    const std::string text = "SETASG " + std::to_string(start) + " " + std::to_string(size) + " " + name + " " +
                             format_multiply(multiply);
    TLOG_DEBUG(kTarget, "Sending ASG command: {}", text);
    Result<HmiHandle<Unit>> h = write(text);
    if (!h) return std::move(h.error());
    const CellPtr& cell = h.value().cell;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!cell->wait(deadline, waiter)) return HmiError::timeout();
    Result<proto::Message> r = cell->get();
    if (!r) return std::move(r.error());
    return Unit{};
}

// ------------------------------------------------------------- ASG variables

Result<std::shared_ptr<AsgEntry>> HmiDriver::register_asg(std::string name, const AsgForm& form,
                                                          const std::optional<asg::Range>& range, std::size_t count,
                                                          std::chrono::nanoseconds timeout, const Waiter& waiter) {
    // The time-out covers the whole call, the wait for another registration
    // on this driver included.
    const auto deadline = deadline_after(timeout);
    std::unique_lock lock(asg_registration_, std::defer_lock);
    if (!waiter.wait([&](std::chrono::steady_clock::time_point until) { return lock.try_lock_until(until); },
                     deadline)) {
        return HmiError::timeout();
    }
    AsgPlan plan = plan_registration(asg_map_, std::move(name), form, range, count);
    switch (plan.refusal) {
        case AsgPlan::Refusal::None: break;
        case AsgPlan::Refusal::OutOfRange: return HmiError::overflow(plan.message);
        default: return HmiError::value(plan.message);
    }
    std::shared_ptr<AsgEntry> entry = plan.existing;
    if (!entry) {
        entry = std::make_shared<AsgEntry>(std::move(*plan.fresh));
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        Result<Unit> sent = send_asg_cmd(entry->start, entry->size, entry->name, entry->multiply,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(left), waiter);
        if (!sent) return std::move(sent.error());
        asg_map_.emplace(entry->name, entry);
    }
    return entry;
}

namespace {

// An interface made on an earlier connection (whose "CLRASG" removed the
// assignment) names registers that no longer hold the variable. Any driver
// whose current assignment of the variable is the same run serves it.
bool same_assignment(const AsgEntry& a, const AsgEntry& b) {
    return a.name == b.name && a.start == b.start && a.size == b.size && a.kind == b.kind &&
           a.range_start == b.range_start && a.element_words == b.element_words && a.multiply == b.multiply;
}

}  // namespace

Result<Unit> HmiDriver::check_asg_registered(const AsgEntry& entry) const {
    auto it = asg_map_.find(entry.name);
    if (it == asg_map_.end() || !same_assignment(*it->second, entry)) {
        return HmiError::other("ASG variable '" + entry.name +
                               "' is not registered on this connection of the driver; register it again");
    }
    return Unit{};
}

// ----------------------------------------------------------------- connect

ConnectOutcome HmiDriver::connect(std::chrono::nanoseconds timeout, std::optional<ThreadConfig> config,
                                  const Waiter& waiter) {
    claim_connect(waiter);
    struct Release {
        HmiDriver& driver;
        ~Release() {
            {
                std::lock_guard lock(driver.connect_claim_mutex_);
                driver.connecting_ = false;
            }
            driver.connect_claimed_.notify_all();
        }
    } release{*this};
    // A new connection starts without ASG assignments ("CLRASG").
    if (!is_connected()) asg_map_.clear();

    TLOG_INFO(kTarget, "Attempting to connect HmiDriver to {}", addr_text());
    if (timeout.count() == 0) return ConnectOutcome{HmiError::other("Timeout must be positive"), std::nullopt};
    {
        std::shared_ptr<HmiConnection> existing = connection();
        if (existing && existing->thread_handle.running()) return {};
    }
    ConnectOutcome out = start_connection(config, waiter);
    if (!out.ok()) return out;

    // Until the handshake has succeeded, leaving (by an error or by an
    // exception from the waiter) ends the new connection.
    struct EndUnlessDone {
        HmiDriver& driver;
        const Waiter& waiter;
        bool done = false;
        ~EndUnlessDone() {
            if (!done) driver.end_connection(waiter);
        }
    } guard{*this, waiter};
    out.error = handshake(std::chrono::steady_clock::now() + timeout, waiter);
    if (out.error) return out;
    guard.done = true;
    TLOG_INFO(kTarget, "HmiDriver connected to {}", addr_text());
    return out;
}

void HmiDriver::claim_connect(const Waiter& waiter) {
    // Taken in one step, without the interpreter lock: two connects that
    // both saw it free would each start a connection, the second replacing
    // the first under its handshake.
    waiter.wait(
        [&](std::chrono::steady_clock::time_point until) {
            std::unique_lock lock(connect_claim_mutex_);
            return connect_claimed_.wait_until(lock, until, [&] { return !std::exchange(connecting_, true); });
        },
        std::nullopt);
}

ConnectOutcome HmiDriver::start_connection(std::optional<ThreadConfig> config, const Waiter& waiter) {
    ConnectOutcome out;
    // A connection whose runner has ended is replaced: end it first.
    if (auto stale = take_connection()) waiter.blocking([&] { stale.reset(); });

    auto channel = std::make_shared<RunnerChannel>();
    ThreadHandle owner = ThreadHandle::create();
    StartOutcome started;
    waiter.blocking([&] { started = start_runner(addr_, owner.to_pass_in(), channel, config); });
    if (started.error) {
        if (auto* os = std::get_if<platform::OsError>(&*started.error)) out.os = *os;
        else out.error = std::get<HmiError>(*started.error);
        return out;
    }
    owner.set_handle(std::move(started.started->thread));
    // Stored in the owner copy too, so that a stop request (drop) wakes it.
    owner.set_poll_waker(started.started->waker);
    auto conn = std::make_shared<HmiConnection>(std::move(owner), started.started->waker, channel,
                                                started.started->errored, started.started->lease,
                                                started.started->link);
    std::lock_guard lock(mutex_);
    sequence_.store(0);
    connection_ = std::move(conn);
    return out;
}

// The handshake: init frame (sequence 0, answered by the acknowledgement),
// setup frame (sequence 1, its answer not examined), "CLRASG" (sequence 2:
// the controller drops every ASG assignment); all within `deadline`.
std::optional<HmiError> HmiDriver::handshake(std::chrono::steady_clock::time_point deadline, const Waiter& waiter) {
    next_sequence();
    Result<proto::Message> reply = exchange(send_message(proto::init_frame()), deadline, waiter);
    if (!reply) return std::move(reply.error());
    if (!proto::is_init_ack(reply.value())) {
        TLOG_ERROR(kTarget, "Failed to connect HmiDriver to {}: did not receive expected ACKs", addr_text());
        return HmiError::other("Failed to receive ACK for INIT");
    }
    next_sequence();
    reply = exchange(send_message(proto::setup_frame()), deadline, waiter);
    if (!reply) return std::move(reply.error());
    Result<HmiHandle<Unit>> clr = write("CLRASG");
    reply = exchange(clr ? Result<CellPtr>(clr.value().cell) : Result<CellPtr>(std::move(clr.error())), deadline,
                     waiter);
    if (!reply) return std::move(reply.error());
    return std::nullopt;
}

// Waits for the answer to one handshake frame within what is left of the
// budget.
Result<proto::Message> HmiDriver::exchange(Result<CellPtr> cell, std::chrono::steady_clock::time_point deadline,
                                           const Waiter& waiter) {
    if (!cell) {
        // A runner that already ended (a refused connection) reports why,
        // rather than only that it is gone.
        std::shared_ptr<HmiConnection> conn = connection();
        std::optional<HmiError> ended = conn ? conn->sender->end_error() : std::nullopt;
        return ended ? std::move(*ended) : std::move(cell.error());
    }
    const CellPtr& c = cell.value();
    if (!c->wait(deadline, waiter)) return HmiError::timeout();
    return c->get();
}

void HmiDriver::end_connection(const Waiter& waiter) {
    std::shared_ptr<HmiConnection> c = take_connection();
    if (!c) return;
    RunnerMessage shutdown{ShutdownRequest{}};
    (void)c->sender->try_send(shutdown);
    (void)c->waker->wake();
    waiter.blocking([&] { c.reset(); });
}

// -------------------------------------------------------------- disconnect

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

Result<Unit> HmiDriver::disconnect(const Waiter& waiter) {
    Result<std::shared_ptr<HmiConnection>> taken = begin_disconnect();
    if (!taken) return std::move(taken.error());
    std::shared_ptr<HmiConnection> conn = std::move(taken.value());
    // A runner not waited for ends alone: it holds its own shares of everything.
    bool ended = false;
    try {
        ended = waiter.wait(
            [&](std::chrono::steady_clock::time_point until) { return conn->thread_handle.wait_finished_until(until); },
            deadline_after(kDisconnectBound));
    } catch (...) {
        conn->thread_handle.detach();
        throw;
    }
    if (!ended) conn->thread_handle.detach();
    waiter.blocking([&] { conn.reset(); });  // joins a runner that has ended
    return Unit{};
}

}  // namespace tarvik::hmi
