#include "rmi/runner.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <exception>

#include "core/log.hpp"
#include "core/socket_lease.hpp"
#include "rmi/proto/framing.hpp"

namespace tarvik::rmi {

namespace {

constexpr const char* kTarget = "tarvik::rmi::driver";
constexpr const char* kHandleTarget = "tarvik::rmi::rmi_handle";
constexpr uint64_t kSocketToken = 0;
constexpr uint64_t kWakerToken = 1;
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxEvents = 16;
// Chunks read in one go before the loop looks at its stop request, its
// channel and its writes again: a peer that sends without pause must hold
// up neither a disconnect nor the packets waiting to go out.
constexpr size_t kReadsPerTurn = 16;

using WakerChannel = StartHandshake<std::shared_ptr<platform::Waker>>;

// The unanswered packets, oldest first; never more than buffer_cnt, so a
// ring of that size holds them without allocating per packet.
class InFlight {
public:
    explicit InFlight(size_t capacity) : slots_(capacity) {}
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void push(RmiHandleGeneric h) {
        slots_[(head_ + count_) % slots_.size()] = std::move(h);
        ++count_;
    }
    const RmiHandleGeneric& front() const { return slots_[head_]; }
    RmiHandleGeneric pop() {
        RmiHandleGeneric h = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return h;
    }

private:
    std::vector<RmiHandleGeneric> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// How a step ends the runner: in order (no error) or with an error.
struct End {
    std::optional<RmiError> error;
};

class RmiRunner final : public RunnerLink, public SocketLease::Peer {
public:
    RmiRunner(platform::Socket socket, ThreadHandle handle, std::shared_ptr<RunnerChannel> channel,
              std::shared_ptr<std::atomic<bool>> errored, uint8_t buffer_cnt)
        : socket_(std::move(socket)),
          handle_(std::move(handle)),
          channel_(std::move(channel)),
          errored_(std::move(errored)),
          buffer_cnt_(buffer_cnt == 0 ? 1 : buffer_cnt),
          in_flight_(buffer_cnt_) {}

    ~RmiRunner() {
        // Every way out closes it first; this covers a thread that never ran.
        if (lease_) lease_->close();
    }

    void run(const std::optional<ThreadConfig>& config, const std::shared_ptr<WakerChannel>& waker_tx) {
        if (config) config->configure_this_thread_print_failure();
        if (auto failure = set_up(waker_tx)) {
            waker_tx->fail();  // ends start_runner's wait
            TLOG_ERROR(kTarget, "RMI runner thread setup failed: {}", failure->debug());
            if (lease_) lease_->close();
            errored_->store(true);
            handle_.set_running(false);
            settle_all(channel_->close_and_drain());
            return;
        }
        // Nothing may leave the thread with a handle unsettled.
        try {
            serve();
        } catch (const std::exception& e) {
            finish(End{RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, e.what()))});
        } catch (...) {
            finish(End{RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, "unexpected fault"))});
        }
    }

    std::shared_ptr<SocketLease> lease() const { return lease_; }

    // ---- on a caller's thread, under the connection lock ----

    bool send_now_locked(SendMessage& message) override {
        // A fault here must not leave the connection half-updated on the
        // caller's thread: the runner ends with it and settles everything.
        try {
            return send_now(message);
        } catch (...) {
            fail_locked(End{fault_error()});
            // A packet taken is settled by the ending; one not taken here.
            if (message.handle.cell) message.handle.set_error(fault_error());
            return true;
        }
    }

    SocketLease::Next pump(bool readable) override {
        try {
            return pump_once(readable);
        } catch (...) {
            fail_locked(End{fault_error()});
            return SocketLease::Next::Stop;
        }
    }

    bool send_now(SendMessage& message) {
        // Only on an idle connection. With packets outstanding the runner
        // keeps the order and writes and reads in parallel with the caller:
        // the caller's own write calls would serialise a pipeline.
        if (!idle()) return false;
        writes_.push(PendingWrite{std::move(message.bytes), 0, std::move(message.handle), false});
        if (auto end = write_step()) {
            fail_locked(std::move(*end));
        } else if (update_hint(); auto e = update_interest()) {
            fail_locked(std::move(*e));
        }
        return true;
    }

    SocketLease::Next pump_once(bool readable) {
        using Next = SocketLease::Next;
        if (!usable()) return Next::Stop;
        if (drain_channel() && disconnect_) {
            // The runner writes it and waits for its reply.
            (void)waker_->wake();
            return Next::Stop;
        }
        write_blocked_ = false;  // the borrower polls for write room itself
        if (auto end = write_step()) {
            fail_locked(std::move(*end));
            return Next::Stop;
        }
        if (readable) {
            bool full = false;
            if (auto end = read_chunk(full)) {
                fail_locked(std::move(*end));
                return Next::Stop;
            }
            if (handle_.stop_requested()) {
                (void)waker_->wake();
                return Next::Stop;
            }
            // Replies free places for packets waiting to go.
            if (auto end = write_step()) {
                fail_locked(std::move(*end));
                return Next::Stop;
            }
            // Not read to the end: looked at again at once; what is left
            // when the socket goes back is reported to the runner.
            if (full) return Next::Again;
        }
        update_hint();
        // Kept for the give-back.
        if (auto e = update_interest()) {
            fail_locked(std::move(*e));
            return Next::Stop;
        }
        return write_blocked_ ? Next::Writable : Next::Readable;
    }

    // A caller serves the socket only for a single outstanding packet (its
    // own): a pipeline is left to the runner, which works in parallel with
    // the caller.
    bool lendable() override {
        return usable() && in_flight_.size() <= 1 && writes_.empty() && !channel_->maybe_queued();
    }

    // The runner hears the socket whenever it is not lent: nothing to do.
    void attend() override {}

    void rearm_failed(const platform::OsError& error) noexcept override {
        std::lock_guard io(lease_->connection_mutex());
        if (!failure_) failure_ = End{RmiError::io(error)};
        (void)waker_->wake();
    }

private:
    static RmiError fault_error() {
        return RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, "unexpected fault"));
    }

    bool usable() const { return connected_ && !failure_ && !disconnect_ && !handle_.stop_requested(); }
    bool idle() const { return usable() && in_flight_.empty() && writes_.empty() && !channel_->maybe_queued(); }

    std::optional<GeneralThreadError> set_up(const std::shared_ptr<WakerChannel>& waker_tx) {
        platform::OsError error;
        poller_ = platform::Poller::create(error);
        if (!poller_) return GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll);
        // Writable until connected: that is how the connect's outcome shows.
        if (poller_->add(socket_.fd(), kSocketToken, platform::Readable | platform::Writable))
            return GeneralThreadError::of(ThreadErrorKind::FailedSocketRegistry);
        waker_ = platform::Waker::create(*poller_, kWakerToken, error);
        if (!waker_) return GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation);
        lease_ = std::make_shared<SocketLease>(socket_.fd(), *poller_, kSocketToken,
                                               platform::Readable | platform::Writable, *this);
        auto shared = waker_;
        if (!waker_tx->hand_back(shared)) return GeneralThreadError::of(ThreadErrorKind::ChannelSend);
        return std::nullopt;
    }

    void serve() {
        std::array<platform::Event, kMaxEvents> events;
        for (;;) {
            std::optional<End> end;
            std::optional<std::chrono::nanoseconds> timeout;
            bool settled = false;
            {
                std::lock_guard io(lease_->connection_mutex());
                end = turn();
                settled = std::exchange(settled_, false);
                // No periodic wake-up: only the socket, a sender, a stop
                // request or the end of a disconnect's time allowance wake
                // the runner.
                if (more_to_read_) {
                    timeout = std::chrono::nanoseconds::zero();
                } else if (disconnect_) {
                    timeout = std::max(disconnect_deadline_ - Clock::now(), Clock::duration::zero());
                }
            }
            if (end) return finish(std::move(*end));
            // A waiting caller may have borrowed the socket meanwhile: it
            // sleeps on the socket, not on its cell.
            if (settled) lease_->wake_borrower();
            size_t n = 0;
            if (auto e = poller_->wait(events, timeout, n)) return finish(End{RmiError::io(*e)});
            channel_->wake_pending.store(true);
            for (size_t i = 0; i < n; ++i) {
                const platform::Event& ev = events[i];
                if (ev.token == kWakerToken) {
                    waker_->reset();
                } else if (ev.token == kSocketToken) {
                    connect_event_ = connect_event_ || ev.writable || ev.readable || ev.error || ev.hangup;
                    connect_ok_ = connect_ok_ || ev.writable || ev.readable;
                    if (ev.writable) write_blocked_ = false;
                    socket_readable_ = socket_readable_ || ev.readable || ev.hangup || ev.error;
                    socket_ending_ = socket_ending_ || ev.hangup || ev.error;
                }
            }
        }
    }

    // One round of work, under the connection lock. A value when the runner ends.
    std::optional<End> turn() {
        if (failure_) return std::move(*failure_);
        if (handle_.stop_requested()) return End{};
        if (!connected_ && connect_event_) {
            if (auto end = complete_connect()) return end;
        }
        connect_event_ = false;
        drain_channel();
        if (connected_) {
            // Replies first: they free places for the packets waiting to go,
            // which then leave in one write with those queued meanwhile.
            if (socket_readable_ || more_to_read_) {
                socket_readable_ = false;
                if (auto end = read_step(!socket_ending_)) return end;
                if (handle_.stop_requested()) return End{};
                drain_channel();
            }
            if (auto end = write_step()) return end;
        }
        if (disconnect_ && (disconnect_->is_set() || Clock::now() >= disconnect_deadline_)) return End{};
        if (!more_to_read_) {
            // About to sleep: from here a sender must wake us. Whatever it
            // queued before it saw the flag cleared is taken now.
            channel_->wake_pending.store(false);
            if (drain_channel() && connected_) {
                if (auto end = write_step()) return end;
            }
        }
        if (connected_) {
            update_hint();
            if (auto e = update_interest()) return e;
        }
        return std::nullopt;
    }

    std::optional<End> complete_connect() {
        // The first event tells how the connection attempt ended.
        if (auto e = platform::take_socket_error(socket_.fd())) return End{RmiError::io(*e)};
        if (!connect_ok_) return End{RmiError::disconnected()};
        if (platform::set_nodelay(socket_.fd(), true)) {
            return End{RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, "Failed to set TCP_NODELAY"))};
        }
        connected_ = true;
        write_blocked_ = false;
        // Write room is asked for only while a write waits for it: an
        // always-writable socket would wake the runner on every re-arm.
        if (auto e = update_interest()) return e;
        lease_->open();
        return std::nullopt;
    }

    // Records an ending met on a caller's thread and wakes the runner,
    // which ends the connection. Under the connection lock.
    void fail_locked(End end) {
        if (!failure_) failure_ = std::move(end);
        (void)waker_->wake();
    }

    void update_hint() { lease_->set_lendable_hint(in_flight_.size() <= 1 && writes_.empty()); }

    // The runner's poller interest: always the socket's input, since a line
    // that comes unasked while nothing is outstanding must be read as such
    // at once (left unread, it would answer the next packet); write room
    // only while a write waits for it, as an always-writable socket would
    // wake the runner on every re-arm.
    std::optional<End> update_interest() {
        const unsigned wanted = platform::Readable | (write_blocked_ ? platform::Writable : 0u);
        if (auto e = lease_->set_interest(wanted)) return End{RmiError::io(*e)};
        return std::nullopt;
    }

    // True when messages were taken.
    bool drain_channel() {
        if (!channel_->maybe_queued()) return false;
        channel_->take_all(inbox_);
        const bool any = !inbox_.empty();
        for (RunnerMessage& m : inbox_) {
            if (auto* send = std::get_if<SendMessage>(&m)) {
                writes_.push(PendingWrite{std::move(send->bytes), 0, std::move(send->handle), false});
                continue;
            }
            auto& d = std::get<DisconnectMessage>(m);
            disconnect_ = d.handle;
            disconnect_deadline_ = d.deadline;
            writes_.push_front_unbegun(PendingWrite{std::move(d.bytes), 0, std::move(d.handle), true});
        }
        inbox_.clear();
        return any;
    }

    // Writes while the controller may take more packets.
    std::optional<End> write_step() {
        if (disconnect_written_ || write_blocked_ || writes_.empty()) return std::nullopt;
        const int fd = socket_.fd();
        WriteQueue::Result r = writes_.write(
            buffer_cnt_ - in_flight_.size(), [fd](std::span<const uint8_t> bytes) { return platform::send_bytes(fd, bytes); },
            [this](PendingWrite&& w) {
                in_flight_.push(std::move(w.handle));
                if (w.disconnect) {
                    disconnect_written_ = true;
                    // Sends from here on are refused at once.
                    handle_.set_running(false);
                    TLOG_INFO(kTarget, "Disconnect sent, terminating runner");
                }
            });
        // A failed write settles its packet's handle.
        settled_ = true;
        switch (r.outcome) {
            case WriteQueue::Outcome::Done: return std::nullopt;
            case WriteQueue::Outcome::Blocked: write_blocked_ = true; return std::nullopt;
            case WriteQueue::Outcome::PeerClosed:
                TLOG_ERROR(kTarget, "RMI TCP stream write returned 0, peer closed connection");
                return End{};
            case WriteQueue::Outcome::Broken: return End{RmiError::io(*r.error)};
        }
        return std::nullopt;
    }

    // Reads until the socket would block, or, where `short_read_drains`,
    // until a read returns less than it could take; kReadsPerTurn chunks at
    // most, `more_to_read_` telling the loop to come back without waiting.
    std::optional<End> read_step(bool short_read_drains) {
        more_to_read_ = false;
        for (size_t k = 0; k < kReadsPerTurn; ++k) {
            bool full = false;
            bool dry = false;
            if (auto end = read_chunk(full, &dry)) return end;
            if (dry) return std::nullopt;
            // Between packets: a stop request or the disconnect's reply
            // ends the runner before anything else is read.
            if (handle_.stop_requested() || (disconnect_ && disconnect_->is_set())) return std::nullopt;
            if (short_read_drains && !full) return std::nullopt;
        }
        more_to_read_ = true;
        return std::nullopt;
    }

    // One read and the lines it completes, whoever reads. `full`: the read
    // filled the buffer; `dry`: the socket had nothing.
    std::optional<End> read_chunk(bool& full, bool* dry = nullptr) {
        platform::IoResult r = platform::recv_bytes(socket_.fd(), read_buf_);
        if (r.error) {
            if (r.error->kind() == platform::ErrorKind::WouldBlock) {
                if (dry) *dry = true;
                return std::nullopt;
            }
            TLOG_ERROR(kTarget, "RMI TCP stream read error: {}", r.error->text());
            return End{RmiError::io(*r.error)};
        }
        if (r.bytes == 0) {
            // After FRC_Disconnect the controller closing is the expected end.
            if (disconnect_written_) return End{};
            TLOG_ERROR(kTarget, "RMI TCP stream read returned 0 bytes, connection lost");
            return End{RmiError::disconnected()};
        }
        full = r.bytes == read_buf_.size();
        if (!lines_.append(std::string_view(reinterpret_cast<const char*>(read_buf_.data()), r.bytes))) {
            return End{RmiError::packet_structure(
                format("a reply line grew beyond {} bytes without its CR LF", proto::LineSplitter::kMaxPartialLine))};
        }
        bool warned = false;
        while (auto line = lines_.next()) {
            handle_line(*line, warned);
            // Between packets: a stop request or the disconnect's reply ends
            // the runner before anything else is taken.
            if (handle_.stop_requested() || (disconnect_ && disconnect_->is_set())) break;
        }
        return std::nullopt;
    }

    void handle_line(const proto::LineSplitter::Line& line, bool& warned) {
        if (line.error) {
            RmiError error = RmiError::utf8(*line.error);
            TLOG_WARN_LIMITED(kTarget, "Failed to read RMI response: {}", error.text());
            // It answers the oldest packet all the same: dropping it would
            // shift every later reply onto the wrong handle.
            if (!in_flight_.empty()) {
                in_flight_.pop().set_error(std::move(error));
                settled_ = true;
            }
            return;
        }
        TLOG_DEBUG(kTarget, "RMI Runner received response:\n{}", line.text);
        if (in_flight_.empty()) {
            if (warned) return;
            if (is_touch_up(line.text)) return log_touch_up(line.text);
            TLOG_WARN_LIMITED(kTarget, "No response handle to match incoming response: {}", line.text);
            warned = true;
            return;
        }
        proto::Reply reply;
        try {
            reply = proto::decode_reply(line.text, in_flight_.front().expected_reply);
        } catch (const json::Error& e) {
            in_flight_.pop().set_error(RmiError::from_json(e));
            settled_ = true;
            return;
        }
        // A notice answers no packet: the oldest still awaits its own reply.
        if (std::holds_alternative<proto::TouchUpNotice>(reply)) return log_touch_up(line.text);
        RmiHandleGeneric target = in_flight_.pop();
        target.settle(judge(std::move(reply), target));
        settled_ = true;
    }

    static bool is_touch_up(std::string_view text) {
        try {
            return std::holds_alternative<proto::TouchUpNotice>(proto::decode_reply(text));
        } catch (const json::Error&) {
            return false;
        }
    }

    static void log_touch_up(std::string_view text) {
        TARVIK_LOG_LIMITED(::tarvik::log::Level::Info, kTarget,
                           "RMI received a touch-up notice, which answers no packet: {}", text);
    }

    static Outcome judge(proto::Reply&& reply, const RmiHandleGeneric& target) {
        std::string_view name = proto::packet_name(reply);
        auto judged = proto::judge_reply(std::move(reply), target.expected_reply);
        if (auto* failure = std::get_if<proto::CodecError>(&judged)) {
            RmiError error = RmiError::from_codec(*failure);
            if (error.kind() == RmiError::Kind::SystemFault) {
                TLOG_ERROR_LIMITED(kHandleTarget, "RMI received system fault/terminate: {}", name);
            } else if (error.kind() == RmiError::Kind::Protocol) {
                TLOG_ERROR_LIMITED(kHandleTarget, "RMI response error for {}: {}", target.expected_reply,
                                   error.protocol_error().text());
            }
            return error;
        }
        auto& packet = std::get<proto::ResponsePacket>(judged);
        if (target.sequence_id != 0) {
            if (const auto* ack = std::get_if<proto::InstructionResponse>(&packet)) {
                uint32_t got = std::visit([](const auto& a) { return a.sequence_id; }, *ack);
                if (got != target.sequence_id) {
                    TLOG_ERROR_LIMITED(kHandleTarget, "RMI response for {} carries SequenceID {}, expected {}",
                                       target.expected_reply, got, target.sequence_id);
                    return RmiError::packet_structure(format(
                        "reply SequenceID {} does not answer the instruction with SequenceID {}", got,
                        target.sequence_id));
                }
            }
        }
        return std::move(packet);
    }

    static void settle_all(std::vector<RunnerMessage> messages) {
        for (RunnerMessage& m : messages) {
            std::visit([](auto& msg) { msg.handle.set_error(RmiError::disconnected()); }, m);
        }
    }

    // Every ending: sends are refused from the first moment, and every
    // packet queued, in flight or still in the channel is settled (one
    // already answered keeps its reply), also those a borrowing caller
    // wrote. Called without the connection lock: a borrower gives the
    // socket back first.
    void finish(End end) {
        lease_->close();
        std::lock_guard io(lease_->connection_mutex());
        // Whoever sees a handle settled by this ending sees the state too.
        handle_.set_running(false);
        if (end.error) errored_->store(true);
        std::vector<RunnerMessage> leftovers = channel_->close_and_drain();
        while (!in_flight_.empty()) in_flight_.pop().set_error(RmiError::disconnected());
        for (PendingWrite& w : writes_.take_all()) w.handle.set_error(RmiError::disconnected());
        settle_all(std::move(inbox_));
        settle_all(std::move(leftovers));
        if (!end.error) {
            if (::shutdown(socket_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
                end.error = RmiError::io(platform::OsError::last());
            } else {
                TLOG_INFO(kTarget, "RMI Runner thread terminating");
            }
        }
        poller_.reset();
        socket_.reset();
        if (end.error) {
            errored_->store(true);  // also after a failed shut-down
            TLOG_ERROR(kTarget, "RMI runner terminated with error: {}", end.error->text());
        }
    }

    platform::Socket socket_;
    ThreadHandle handle_;
    std::shared_ptr<RunnerChannel> channel_;
    std::shared_ptr<std::atomic<bool>> errored_;
    size_t buffer_cnt_;
    std::unique_ptr<platform::Poller> poller_;
    std::shared_ptr<platform::Waker> waker_;
    std::shared_ptr<SocketLease> lease_;
    // Everything below is guarded by the lease's connection lock.
    InFlight in_flight_;
    WriteQueue writes_;
    std::vector<RunnerMessage> inbox_;
    proto::LineSplitter lines_;
    std::array<uint8_t, kReadChunk> read_buf_{};
    std::optional<End> failure_;  // met on a caller's thread; the runner ends with it
    bool connected_ = false;
    bool connect_event_ = false;   // the poller reported the socket since the last turn, before connected
    bool connect_ok_ = false;      // ... writable or readable (not only its end)
    bool socket_readable_ = false; // ... readable (or closed, or in error)
    bool socket_ending_ = false;   // ... closed or in error
    bool write_blocked_ = false;   // a packet waits for write room
    bool more_to_read_ = false;    // the last read stopped before the socket ran dry
    bool settled_ = false;         // a handle was settled since the last look
    std::optional<RmiHandleGeneric> disconnect_;
    Clock::time_point disconnect_deadline_{};
    bool disconnect_written_ = false;
};

}  // namespace

void WriteQueue::push_front_unbegun(PendingWrite w) {
    auto at = queue_.begin();
    if (at != queue_.end() && at->written > 0) ++at;
    queue_.insert(at, std::move(w));
}

WriteQueue::Result WriteQueue::write(size_t room, const Send& send, const Written& written) {
    while (!queue_.empty() && room > 0) {
        out_.clear();
        size_t gathered = 0;
        for (const PendingWrite& w : queue_) {
            if (gathered == room || (gathered > 0 && out_.size() + w.bytes.size() > kMaxBatchBytes)) break;
            out_.append(w.bytes, w.written, std::string::npos);
            ++gathered;
            if (w.disconnect) break;
        }
        platform::IoResult r = send(std::span(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
        if (r.error) {
            if (r.error->kind() == platform::ErrorKind::WouldBlock) return {Outcome::Blocked, std::nullopt};
            TLOG_ERROR_LIMITED(kTarget, "RMI TCP stream write error: {}", r.error->text());
            PendingWrite head = std::move(queue_.front());
            queue_.pop_front();
            head.handle.set_error(RmiError::io(*r.error));
            // Part of the packet is on the wire: whatever followed would be
            // read as the rest of it.
            if (head.written > 0) return {Outcome::Broken, r.error};
            continue;
        }
        if (r.bytes == 0) return {Outcome::PeerClosed, std::nullopt};
        size_t n = r.bytes;
        while (n > 0) {
            PendingWrite& w = queue_.front();
            const size_t left = w.bytes.size() - w.written;
            if (n < left) {
                w.written += n;
                break;
            }
            n -= left;
            PendingWrite done = std::move(w);
            queue_.pop_front();
            --room;
            const bool last = done.disconnect;
            written(std::move(done));
            if (last) return {Outcome::Done, std::nullopt};
        }
    }
    return {Outcome::Done, std::nullopt};
}

RunnerStarted start_runner(const platform::SocketAddr& session, ThreadHandle& owner,
                           std::shared_ptr<RunnerChannel> channel, uint8_t buffer_cnt,
                           std::optional<ThreadConfig> config, const Waiter& wait) {
    platform::OsError error;
    platform::Socket socket = platform::tcp_connect_start(session, error);
    if (!socket.valid()) throw RmiError::io(error);
    auto waker_tx = std::make_shared<WakerChannel>();
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_shared<RmiRunner>(std::move(socket), owner.to_pass_in(), std::move(channel), errored,
                                              buffer_cnt);
    platform::Thread thread = spawn_runner(
        "fanuc-rmi-runner",
        [runner, config, waker_tx]() mutable {
            runner->run(config, waker_tx);
            runner.reset();
        },
        error);
    if (!thread.joinable()) throw RmiError::io(error);
    // Short: the thread hands its waker back once set up. The owner keeps
    // the thread whatever the wait ends with (Ctrl-C included), so that the
    // driver's clean-up can stop and join it.
    std::optional<std::shared_ptr<platform::Waker>> waker;
    try {
        waker = waker_tx->wait(thread, wait);
    } catch (...) {
        owner.set_handle(std::move(thread));
        throw;
    }
    owner.set_handle(std::move(thread));
    if (!waker || !*waker) {
        throw RmiError::io(platform::OsError::custom(platform::ErrorKind::Other, "receiving on a closed channel"));
    }
    // The runner is alive here (it handed back its waker), and the lease
    // keeps the link valid for as long as it is open.
    return RunnerStarted{std::move(*waker), std::move(errored), runner->lease(), runner.get()};
}

}  // namespace tarvik::rmi
