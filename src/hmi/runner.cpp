#include "hmi/runner.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <exception>
#include <utility>

#include "core/log.hpp"

namespace tarvik::hmi {

namespace {

constexpr const char* kTarget = "tarvik::hmi::runner";
constexpr std::uint64_t kSocketToken = 0;
constexpr std::uint64_t kWakerToken = 1;
// A whole window of replies (64 short ones are 3.5 KiB) in one receive.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxBatchBytes = 16 * 1024;
// Chunks read in one go before the loop looks at its stop request and queue
// again: a peer that sends without pause must not hold up a disconnect.
constexpr std::size_t kReadsPerTurn = 64;

using WakerChannel = StartHandshake<std::shared_ptr<platform::Waker>>;

struct PendingWrite {
    Frame frame;
    std::size_t written = 0;
    std::uint8_t seq = 0;
    CellPtr cell;
    bool heard = false;  // the runner hears the socket until its reply comes
};

// The text a request gets when the controller refuses it: the same as the
// decoder's error for a frame of that type, so callers see one error.
const std::string& refusal_text() {
    static const std::string text = [] {
        proto::DecodeError e;
        e.kind = proto::DecodeError::Kind::UnexpectedType;
        e.found = static_cast<std::uint8_t>(proto::MsgTyp::ErrorReply);
        return e.text();
    }();
    return text;
}

HmiError io_error(const platform::OsError& e) { return HmiError::io(e.text(), e.kind()); }

class HmiRunner final : public RunnerLink, public SocketLease::Peer {
public:
    HmiRunner(platform::Socket socket, ThreadHandle handle, std::shared_ptr<RunnerChannel> channel,
              std::shared_ptr<std::atomic<bool>> errored)
        : socket_(std::move(socket)), handle_(std::move(handle)), channel_(std::move(channel)),
          errored_(std::move(errored)) {
        read_buffer_.reserve(kChunk);
        out_buffer_.reserve(kMaxBatchBytes + 1024);
    }

    ~HmiRunner() {
        // Every way out closes it first; this covers a thread that never ran.
        if (lease_) lease_->close();
    }

    void run(const std::optional<ThreadConfig>& config, const std::shared_ptr<WakerChannel>& waker_tx) {
        if (config) config->configure_this_thread_print_failure();
        if (auto failure = set_up(waker_tx)) {
            // Ends start()'s wait for the waker.
            waker_tx->fail();
            TLOG_ERROR(kTarget, "HMI runner thread setup failed: {}", failure->debug());
            errored_->store(true);
            finish_quietly();
            return;
        }
        // An exception must not end the thread with requests left unsettled.
        try {
            serve();
        } catch (const std::exception& e) {
            finish(HmiError::other(e.what()));
        } catch (...) {
            finish(HmiError::other("unexpected fault in the HMI runner"));
        }
    }

    // ---- on a caller's thread, under the connection lock ----

    bool send_now_locked(SendRequest& req) override {
        if (!connected_ || failure_ || shutdown_ || awaiting_count_ != 0 || !pending_.empty() || pipelined_ ||
            channel_->maybe_queued())
            return false;
        pending_.push_back(PendingWrite{std::move(req.frame), 0, req.seq, std::move(req.cell), false});
        if (auto e = write_from_queue()) fail_locked(std::move(*e));
        note_idle();
        return true;
    }

    SocketLease::Next pump(bool readable) override {
        const SocketLease::Next next = pump_steps(readable);
        note_idle();
        return next;
    }

    SocketLease::Next pump_steps(bool readable) {
        using Next = SocketLease::Next;
        if (!connected_ || failure_ || shutdown_) return Next::Stop;
        // What callers sent ahead goes out in one write. Not heard: a caller
        // serves the socket for it, and one who waits without serving asks
        // the runner to hear it (attend).
        drain_channel(/*heard=*/false);
        if (shutdown_) {
            // Taken from the channel here: the runner must still see it.
            (void)waker_->wake();
            return Next::Stop;
        }
        if (auto e = write_if_connected()) {
            fail_locked(std::move(*e));
            return Next::Stop;
        }
        if (readable) {
            const platform::IoResult r = platform::recv_bytes(socket_.fd(), chunk_);
            if (r.error && r.error->kind() != platform::ErrorKind::WouldBlock) {
                TLOG_ERROR(kTarget, "HMI TCP read error: {}", r.error->text());
                fail_locked(io_error(*r.error));
                return Next::Stop;
            }
            if (!r.error && r.bytes == 0) {
                TLOG_ERROR(kTarget, "HMI TCP read returned 0, connection lost");
                fail_locked(HmiError::not_connected());
                return Next::Stop;
            }
            if (!r.error) {
                read_buffer_.insert(read_buffer_.end(), chunk_.begin(), chunk_.begin() + r.bytes);
                if (auto e = consume_frames()) {
                    fail_locked(std::move(*e));
                    return Next::Stop;
                }
                // Not read to the end: the socket is level-polled here, and
                // re-armed for the runner when given back.
                if (r.bytes == chunk_.size()) return Next::Again;
            }
        }
        // Kept for the give-back.
        if (auto e = update_interest()) {
            fail_locked(std::move(*e));
            return Next::Stop;
        }
        return want_writable_ ? Next::Writable : Next::Readable;
    }

    bool lendable() override {
        // Also with other requests in flight: the caller then reads their
        // replies in batches too, and measured no slower than leaving them
        // to the runner (a thread hand-over per batch).
        return connected_ && !failure_ && !shutdown_;
    }

    void attend() override {
        if (!connected_ || failure_) return;
        // Whatever was sent ahead goes out now: whoever would have sent it
        // may be neither waiting nor serving.
        drain_channel(/*heard=*/true);
        if (shutdown_) {
            (void)waker_->wake();
            return;
        }
        mark_all_heard();
        const bool settled_before = std::exchange(settled_, false);
        std::optional<HmiError> e = write_if_connected();
        if (!e) e = update_interest();
        // A cell failed by the write: the borrower sleeps on the socket.
        if (settled_) lease_->wake_borrower();
        settled_ = settled_ || settled_before;
        note_idle();
        if (e) fail_locked(std::move(*e));
    }

    void rearm_failed(const platform::OsError& error) noexcept override {
        std::lock_guard io(lease_->connection_mutex());
        if (!failure_) failure_ = HmiError::from_os(error);
        (void)waker_->wake();
    }

    std::shared_ptr<SocketLease> lease() const { return lease_; }

private:
    // The runner ends: with an error, or cleanly (none).
    using End = std::optional<HmiError>;

    std::optional<GeneralThreadError> set_up(const std::shared_ptr<WakerChannel>& waker_tx) {
        platform::OsError error;
        poller_ = platform::Poller::create(error);
        if (!poller_) return GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll);
        // Writable until connected: that is how the connect's outcome shows.
        if (poller_->add(socket_.fd(), kSocketToken, platform::Readable | platform::Writable))
            return GeneralThreadError::of(ThreadErrorKind::FailedSocketRegistry);
        waker_ = platform::Waker::create(*poller_, kWakerToken, error, /*delayed=*/true);
        if (!waker_) return GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation);
        lease_ = std::make_shared<SocketLease>(socket_.fd(), *poller_, kSocketToken,
                                               platform::Readable | platform::Writable, *this);
        if (!waker_tx->hand_back(waker_)) return GeneralThreadError::of(ThreadErrorKind::ChannelSend);
        return std::nullopt;
    }

    void serve() {
        std::array<platform::Event, kMaxEvents> events;
        for (;;) {
            std::optional<End> end;
            std::chrono::nanoseconds timeout = kPollTimeout;
            bool settled = false;
            {
                std::lock_guard io(lease_->connection_mutex());
                end = turn();
                if (!end && more_to_read_) timeout = std::chrono::nanoseconds(0);
                else if (!end && relying_on_replies_) timeout = kReplyGrace;
                settled = std::exchange(settled_, false);
            }
            if (end) return finish(std::move(*end));
            // A waiting caller may have borrowed the socket meanwhile.
            if (settled) lease_->wake_borrower();
            std::size_t n = 0;
            if (auto e = poller_->wait(events, timeout, n)) return finish(HmiError::from_os(*e));
            // No reply within the grace: senders wake us again until one comes.
            if (n == 0 && relying_on_replies_) replies_stalled_ = true;
            // Awake until the next sleep, which drains the channel first:
            // senders need not wake us meanwhile.
            channel_->mark_awake();
            for (std::size_t i = 0; i < n; ++i) {
                const platform::Event& ev = events[i];
                if (ev.token == kSocketToken) {
                    connect_event_ = connect_event_ || ev.writable || ev.error || ev.hangup;
                    socket_readable_ = socket_readable_ || ev.readable || ev.hangup || ev.error;
                    peer_ended_ = peer_ended_ || ev.hangup || ev.error;
                } else if (ev.token == kWakerToken) {
                    // Consume the wake; the flag is cleared on the way to the next sleep.
                    waker_->reset();
                }
            }
        }
    }

    // Replies are streaming in and the runner hears them (or a caller who
    // serves the socket does, and takes the queue on every wake-up): it
    // sleeps with senders still counting it awake, and takes their requests
    // when the next reply wakes it. A caller issuing a pipeline of requests then costs
    // no wake-up system call, and its requests go out together rather than
    // one by one as the runner wakes. With a single reply outstanding a new
    // request goes out at once (the peer would otherwise sit idle), and
    // should replies stop, the sleep ends after kReplyGrace and senders wake
    // the runner again until the next reply: a request waits at most that
    // long, and a stalled connection costs one wake-up, not a poll.
    bool replies_will_wake() const {
        return awaiting_count_ >= 2 && heard_awaiting_.any() && !replies_stalled_;
    }

    // The runner hears the socket while a reply it must read is outstanding
    // (see update_interest), and while a write waits for room: a peer that
    // cannot send its replies may stop reading ours.
    bool hearing() const { return heard_count_ > 0 || want_writable_; }

    // Every request outstanding becomes the runner's to hear.
    void mark_all_heard() {
        if (heard_count_ == pending_.size() + awaiting_count_) return;
        for (PendingWrite& w : pending_) {
            if (!w.heard) {
                w.heard = true;
                ++heard_count_;
            }
        }
        for (std::size_t k = 0; k < awaiting_.size(); ++k) {
            if (awaiting_[k] && !heard_awaiting_.test(k)) {
                heard_awaiting_.set(k);
                ++heard_count_;
                awaiting_[k]->mark_heard();
            }
        }
    }

    // Idle, and not between two batches of a pipeline: a caller may write at
    // once. A pipeline's next batch is sent ahead even when the last one is
    // all answered, so that it leaves in one write from the caller's wait.
    void note_idle() { channel_->set_idle_hint(awaiting_count_ == 0 && pending_.empty() && !pipelined_); }

    // One round of work, under the connection lock. A value when the runner ends.
    std::optional<End> turn() {
        std::optional<End> end = turn_steps();
        note_idle();
        return end;
    }

    std::optional<End> turn_steps() {
        if (failure_) return End(*failure_);
        if (!connected_ && connect_event_) {
            if (auto e = complete_connect()) return End(std::move(e));
        }
        connect_event_ = false;
        // Requests the runner sends itself may have no waiter: it hears
        // their replies. So it does for everything outstanding once asked
        // to stop, to end within the grace.
        drain_channel(/*heard=*/true);
        if (shutdown_) return End();
        if (handle_.stop_requested()) mark_all_heard();
        if (auto e = write_if_connected()) return End(std::move(e));
        // A socket nobody asked the runner to hear (see update_interest) is
        // read whenever the runner is awake and no caller serves it: what
        // came unasked, and the replies of requests nobody waits for, at the
        // latest at the periodic time-out.
        if (connected_ && (socket_readable_ || more_to_read_ || (!hearing() && !lease_->lent()))) {
            socket_readable_ = false;
            if (auto e = read_procedure()) return End(std::move(e));
        }
        if (handle_.stop_requested()) {
            // Replies still outstanding get a bounded grace period.
            if (pending_.empty() && awaiting_count_ == 0) return End();
            const auto now = std::chrono::steady_clock::now();
            if (!stop_deadline_) stop_deadline_ = now + kStopGrace;
            else if (now >= *stop_deadline_) return End();
        }
        relying_on_replies_ = !more_to_read_ && replies_will_wake();
        if (!more_to_read_ && !relying_on_replies_ && channel_->wake_pending.exchange(false)) {
            // About to sleep: from here on senders wake us; whatever came
            // before that is taken now.
            drain_channel(/*heard=*/true);
            if (shutdown_) return End();
            if (auto e = write_if_connected()) return End(std::move(e));
        }
        if (connected_) {
            if (auto e = update_interest()) return End(std::move(e));
        }
        return std::nullopt;
    }

    std::optional<HmiError> complete_connect() {
        // The outcome of the non-blocking connect (refused, unreachable...).
        if (auto e = platform::take_socket_error(socket_.fd())) return io_error(*e);
        if (platform::set_nodelay(socket_.fd(), true)) return HmiError::io("Failed to set TCP_NODELAY");
        connected_ = true;
        channel_->set_usable();
        // Write room is asked for only while a write waits for it: an
        // always-writable socket would wake the runner on every re-arm.
        if (auto e = update_interest()) return e;
        lease_->open();
        return std::nullopt;
    }

    // Records a failure met on a caller's thread and wakes the runner, which
    // ends the connection. Under the connection lock.
    void fail_locked(HmiError e) {
        if (!failure_) failure_ = std::move(e);
        (void)waker_->wake();
    }

    // True when requests were taken; `heard`: the runner hears their replies.
    bool drain_channel(bool heard) {
        if (shutdown_) return false;
        (void)channel_->take_delayed_wake(*waker_);
        // The hint spares the lock on every empty look (a caller queueing
        // meanwhile would contend for it). A sender sets it before it decides
        // whether to wake us, and the way to sleep clears `wake_pending`
        // before draining, so a request is never left behind.
        if (!channel_->maybe_queued()) return false;
        inbox_.clear();
        channel_->take_all(inbox_);
        if (inbox_.empty()) return false;
        for (std::size_t i = 0; i < inbox_.size(); ++i) {
            if (auto* send = std::get_if<SendRequest>(&inbox_[i])) {
                pending_.push_back(
                    PendingWrite{std::move(send->frame), 0, send->seq, std::move(send->cell), heard});
                if (heard) ++heard_count_;
                continue;
            }
            shutdown_ = true;
            // What came after the shutdown is settled with everything else
            // the runner holds when it finishes.
            for (std::size_t j = i + 1; j < inbox_.size(); ++j) after_shutdown_.push_back(std::move(inbox_[j]));
            break;
        }
        inbox_.clear();
        return true;
    }

    std::optional<HmiError> write_if_connected() {
        if (pending_.empty() || !connected_) return std::nullopt;
        auto e = write_from_queue();
        // Write room matters only while a frame waits for it.
        const bool blocked = !pending_.empty() && !e;
        if (blocked != want_writable_) {
            want_writable_ = blocked;
            if (auto os = update_interest()) return os;
        }
        return e;
    }

    // The runner's poller interest. A socket whose replies callers read
    // themselves is not heard (the poller still reports its end): a caller
    // who writes a request at once and waits for it, or a pipeline whose
    // caller sends ahead and serves the socket in its waits, then costs no
    // poller change and no wake-up of the runner. Heard are the requests
    // the runner sends itself, and everything outstanding once a caller
    // looked without serving (attend) or the runner is asked to stop.
    std::optional<HmiError> update_interest() {
        const unsigned wanted = (hearing() ? platform::Readable : 0u) | (want_writable_ ? platform::Writable : 0u);
        if (auto e = lease_->set_interest(wanted)) return io_error(*e);
        return std::nullopt;
    }

    // Writes queued frames, several per system call: the frames that can go
    // now are gathered into one buffer and sent together.
    std::optional<HmiError> write_from_queue() {
        while (!pending_.empty()) {
            out_buffer_.clear();
            std::bitset<256> in_batch;
            std::size_t frames = 0;
            for (const PendingWrite& w : pending_) {
                // A request never goes out while an earlier one with the
                // same sequence number awaits its reply: the reply could not
                // be told apart. It waits at the head of the queue.
                if (awaiting_[w.seq] || in_batch.test(w.seq)) break;
                if (frames > 0 && out_buffer_.size() + (w.frame.size() - w.written) > kMaxBatchBytes) break;
                in_batch.set(w.seq);
                out_buffer_.insert(out_buffer_.end(), w.frame.begin() + w.written, w.frame.end());
                ++frames;
            }
            if (frames == 0) return std::nullopt;
            const platform::IoResult r = platform::send_bytes(socket_.fd(), out_buffer_);
            if (r.error) {
                if (r.error->kind() == platform::ErrorKind::WouldBlock) return std::nullopt;
                // The front frame is the one that could not be written.
                TLOG_ERROR_LIMITED(kTarget, "HMI TCP write error: {}", r.error->text());
                pending_.front().cell->set_error(io_error(*r.error));
                if (pending_.front().heard) --heard_count_;
                pending_.pop_front();
                settled_ = true;
                continue;
            }
            if (r.bytes == 0) {
                TLOG_ERROR(kTarget, "HMI TCP write returned 0, peer closed connection");
                return HmiError::not_connected();
            }
            std::size_t sent = r.bytes;
            while (sent > 0) {
                PendingWrite& w = pending_.front();
                const std::size_t step = std::min(sent, w.frame.size() - w.written);
                w.written += step;
                sent -= step;
                if (w.written < w.frame.size()) break;
                // Heard from now until it is answered: a caller who finds it
                // unsettled need not ask the runner to listen.
                if (w.heard) {
                    w.cell->mark_heard();
                    heard_awaiting_.set(w.seq);
                }
                awaiting_[w.seq] = std::move(w.cell);
                ++awaiting_count_;
                pending_.pop_front();
            }
            pipelined_ = awaiting_count_ >= 2;
            if (r.bytes < out_buffer_.size()) return std::nullopt;  // the socket is full
        }
        return std::nullopt;
    }

    // Reads until the socket would block, or kReadsPerTurn chunks at most;
    // `more_to_read_` tells the loop to come back without waiting.
    std::optional<HmiError> read_procedure() {
        more_to_read_ = true;
        for (std::size_t reads = 0; reads < kReadsPerTurn; ++reads) {
            const platform::IoResult r = platform::recv_bytes(socket_.fd(), chunk_);
            if (r.error) {
                if (r.error->kind() == platform::ErrorKind::WouldBlock) {
                    more_to_read_ = false;
                    return std::nullopt;
                }
                TLOG_ERROR(kTarget, "HMI TCP read error: {}", r.error->text());
                return io_error(*r.error);
            }
            if (r.bytes == 0) {
                TLOG_ERROR(kTarget, "HMI TCP read returned 0, connection lost");
                return HmiError::not_connected();
            }
            read_buffer_.insert(read_buffer_.end(), chunk_.begin(), chunk_.begin() + r.bytes);
            if (auto e = consume_frames()) return e;
            // A short read emptied the socket, and whatever comes later is a
            // fresh edge for the poller: no receive just to hear it would
            // block. Not once the peer's end was reported: that edge has
            // passed, so the end must be read here.
            if (r.bytes < chunk_.size() && !peer_ended_) {
                more_to_read_ = false;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<HmiError> consume_frames() {
        std::size_t start = 0;
        std::optional<HmiError> failure;
        while (read_buffer_.size() - start >= proto::kHeaderSize) {
            const std::span<const std::uint8_t> avail(read_buffer_.data() + start, read_buffer_.size() - start);
            const std::size_t len = proto::frame_length(avail);
            if (avail.size() < len) break;
            proto::DecodeResult d = proto::decode(avail.first(len));
            if (!d.ok) {
                failure = HmiError::decoding(d.error.text());
                break;
            }
            start += len;
            dispatch(std::move(d.message));
        }
        // Keep the incomplete rest at the front, in order.
        read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(start));
        return failure;
    }

    void dispatch(proto::Message m) {
        const std::uint8_t key = m.sequence_key();
        if (CellPtr cell = std::move(awaiting_[key])) {
            --awaiting_count_;
            if (heard_awaiting_.test(key)) {
                heard_awaiting_.reset(key);
                --heard_count_;
            }
            replies_stalled_ = false;
            settled_ = true;
            if (m.is_refusal()) cell->set_error(HmiError::serialization(refusal_text()));
            else cell->settle_reply(std::move(m));
            return;
        }
        if (m.is_reply_form() || m.is_refusal()) {
            TLOG_ERROR_LIMITED(kTarget, "HMI runner received response with no awaiting handle: seq {}",
                               static_cast<int>(key));
        }
    }

    // Every ending settles everything the runner holds: the requests awaiting
    // replies, the queued ones and those still in the channel. Called without
    // the connection lock: a borrower gives the socket back first.
    void finish(std::optional<HmiError> error) {
        lease_->close();
        std::lock_guard io(lease_->connection_mutex());
        const HmiError e = error ? *error : HmiError::not_connected();
        if (error) {
            // Recorded before the channel closes, so a sender refused by the
            // closed channel finds the reason.
            channel_->set_end_error(e);
            errored_->store(true);
        }
        handle_.set_running(false);
        std::vector<RunnerMessage> leftovers = std::move(after_shutdown_);
        for (auto& m : channel_->close_and_drain()) leftovers.push_back(std::move(m));
        if (error) TLOG_ERROR(kTarget, "HMI runner terminated with error: {}", e.display());
        std::size_t n = awaiting_count_ + pending_.size();
        for (const auto& m : leftovers) n += std::holds_alternative<SendRequest>(m) ? 1 : 0;
        if (n > 0) TLOG_WARN(kTarget, "HMI runner failing {} pending requests: {}", n, e.display());
        for (auto& cell : awaiting_) {
            if (cell) cell->set_error(e.copy());
            cell.reset();
        }
        awaiting_count_ = 0;
        for (auto& w : pending_) w.cell->set_error(e.copy());
        pending_.clear();
        for (auto& m : leftovers) {
            if (auto* send = std::get_if<SendRequest>(&m)) send->cell->set_error(e.copy());
        }
        socket_.reset();
    }

    void finish_quietly() {
        if (lease_) lease_->close();
        handle_.set_running(false);
        for (auto& m : channel_->close_and_drain()) {
            if (auto* send = std::get_if<SendRequest>(&m)) send->cell->set_error(HmiError::not_connected());
        }
        socket_.reset();
    }

    platform::Socket socket_;
    ThreadHandle handle_;
    std::shared_ptr<RunnerChannel> channel_;
    std::shared_ptr<std::atomic<bool>> errored_;
    std::unique_ptr<platform::Poller> poller_;
    std::shared_ptr<platform::Waker> waker_;
    std::shared_ptr<SocketLease> lease_;
    // Everything below is guarded by the lease's connection lock.
    std::deque<PendingWrite> pending_;
    std::vector<RunnerMessage> inbox_;           // one batch taken from the channel
    std::vector<RunnerMessage> after_shutdown_;  // taken behind a shutdown; settled at the end
    std::array<CellPtr, 256> awaiting_{};
    std::size_t awaiting_count_ = 0;
    std::bitset<256> heard_awaiting_;  // awaited replies the runner hears
    std::size_t heard_count_ = 0;      // heard requests, queued or awaited
    std::vector<std::uint8_t> read_buffer_;
    std::array<std::uint8_t, kChunk> chunk_{};
    std::vector<std::uint8_t> out_buffer_;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
    std::optional<HmiError> failure_;  // met on a caller's thread; the runner ends with it
    bool connected_ = false;
    bool shutdown_ = false;
    bool connect_event_ = false;    // the poller reported the socket writable (or ended) since the last turn
    bool socket_readable_ = false;  // ... readable (or closed, or in error)
    bool more_to_read_ = false;     // the last read stopped before the socket ran dry
    bool want_writable_ = false;    // a frame waits for write room
    bool settled_ = false;          // a cell was settled since the last look
    bool pipelined_ = false;        // the last write left two or more replies awaited
    bool peer_ended_ = false;       // the poller reported the socket's end (hang-up or error)
    bool relying_on_replies_ = false;  // this sleep ends with a reply (or kReplyGrace): senders need not wake us
    bool replies_stalled_ = false;     // no reply came within the grace; cleared by the next one read
};

}  // namespace

StartOutcome start_runner(const platform::SocketAddr& addr, ThreadHandle thread_handle,
                          std::shared_ptr<RunnerChannel> channel, std::optional<ThreadConfig> config) {
    StartOutcome out;
    platform::OsError error;
    platform::Socket socket = platform::tcp_connect_start(addr, error);
    if (!socket.valid()) {
        out.error = StartError(std::in_place_index<0>, error);
        return out;
    }
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto waker_channel = std::make_shared<WakerChannel>();
    auto runner = std::make_shared<HmiRunner>(std::move(socket), std::move(thread_handle), std::move(channel), errored);
    platform::Thread thread = spawn_runner(
        "fanuc-hmi-runner",
        [runner, config, waker_channel]() mutable {
            runner->run(config, waker_channel);
            runner.reset();
        },
        error);
    if (!thread.joinable()) {
        out.error = StartError(std::in_place_index<0>, error);
        return out;
    }
    // Short: the thread hands its waker back once set up.
    std::optional<std::shared_ptr<platform::Waker>> waker = waker_channel->wait(thread, Waiter::plain());
    if (!waker) {
        thread.detach();
        out.error = StartError(std::in_place_index<1>, HmiError::io("receiving on a closed channel"));
        return out;
    }
    out.started = RunnerStarted{std::move(thread), std::move(*waker), std::move(errored), runner->lease(),
                                runner.get()};
    return out;
}

}  // namespace tarvik::hmi
