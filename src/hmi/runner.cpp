#include "hmi/runner.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <exception>

#include "core/log.hpp"

namespace tarvik::hmi {

namespace {

constexpr const char* kTarget = "tarvik::hmi::runner";
constexpr std::uint64_t kSocketToken = 0;
constexpr std::uint64_t kWakerToken = 1;
constexpr std::size_t kChunk = 2048;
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

class HmiRunner {
public:
    HmiRunner(platform::Socket socket, ThreadHandle handle, std::shared_ptr<RunnerChannel> channel,
              std::shared_ptr<std::atomic<bool>> errored)
        : socket_(std::move(socket)), handle_(std::move(handle)), channel_(std::move(channel)),
          errored_(std::move(errored)) {
        read_buffer_.reserve(kChunk);
        out_buffer_.reserve(kMaxBatchBytes + 1024);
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

private:
    std::optional<GeneralThreadError> set_up(const std::shared_ptr<WakerChannel>& waker_tx) {
        platform::OsError error;
        poller_ = platform::Poller::create(error);
        if (!poller_) return GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll);
        if (poller_->add(socket_.fd(), kSocketToken, platform::Readable | platform::Writable))
            return GeneralThreadError::of(ThreadErrorKind::FailedSocketRegistry);
        waker_ = platform::Waker::create(*poller_, kWakerToken, error);
        if (!waker_) return GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation);
        if (!waker_tx->hand_back(waker_)) return GeneralThreadError::of(ThreadErrorKind::ChannelSend);
        return std::nullopt;
    }

    void serve() {
        std::array<platform::Event, kMaxEvents> events;
        std::optional<std::chrono::steady_clock::time_point> stop_deadline;
        for (;;) {
            drain_channel();
            if (shutdown_) return finish(std::nullopt);
            if (auto e = write_if_connected()) return finish(e);
            if (wrote_) {
                // A peer on the same host often answers while the request is
                // being sent: look for the reply before going to the poller.
                wrote_ = false;
                if (auto e = read_procedure()) return finish(e);
            }
            std::size_t n = 0;
            if (more_to_read_) {
                // The socket (edge-triggered) still holds data that no new
                // event will announce.
                if (auto e = read_procedure()) return finish(e);
            }
            // Poll without blocking for a moment after traffic, but only while
            // no reply is awaited: the runner then sleeps, so the peer's
            // thread can run on this CPU and its reply wakes us here. Data
            // left unread is read on without sleeping.
            const bool busy =
                more_to_read_ || (awaiting_count_ == 0 && std::chrono::steady_clock::now() < busy_until_);
            if (busy) {
                // Polling anyway: senders need not wake us.
                channel_->mark_awake();
                // Nothing is awaited or waiting for the socket: watch the
                // channel for a moment and send what comes at once; the poll
                // follows otherwise.
                if (!more_to_read_ && pending_.empty() && !handle_.stop_requested() && watch_channel()) continue;
            } else if (channel_->wake_pending.exchange(false)) {
                // About to sleep: from here on senders wake us; whatever came
                // before that is taken now.
                const std::size_t before = pending_.size();
                drain_channel();
                if (shutdown_ || pending_.size() != before) continue;
            }
            const std::chrono::nanoseconds timeout = busy ? std::chrono::nanoseconds(0) : kPollTimeout;
            if (auto e = poller_->wait(events, timeout, n)) return finish(HmiError::from_os(*e));
            // Awake until the next sleep, which drains the channel first:
            // senders need not wake us meanwhile (a caller whose reply is
            // settled below sends its next request without a system call).
            channel_->mark_awake();
            for (std::size_t i = 0; i < n; ++i) {
                const platform::Event& ev = events[i];
                if (ev.token == kSocketToken) {
                    if (!connected_ && (ev.writable || ev.error || ev.hangup)) {
                        if (auto e = complete_connect()) return finish(e);
                    }
                    if (connected_ && (ev.readable || ev.hangup || ev.error)) {
                        if (auto e = read_procedure()) return finish(e);
                    }
                    drain_channel();
                } else if (ev.token == kWakerToken) {
                    // Consume the wake, then drain. The flag stays set: it
                    // is cleared on the way to the next sleep.
                    waker_->reset();
                    drain_channel();
                }
            }
            if (auto e = write_if_connected()) return finish(e);
            if (shutdown_) return finish(std::nullopt);
            if (handle_.stop_requested()) {
                // Replies still outstanding get a bounded grace period.
                if (pending_.empty() && awaiting_count_ == 0) return finish(std::nullopt);
                const auto now = std::chrono::steady_clock::now();
                if (!stop_deadline) stop_deadline = now + kStopGrace;
                else if (now >= *stop_deadline) return finish(std::nullopt);
            }
        }
    }

    // True when something was queued within kChannelWatch.
    bool watch_channel() {
        if (!connected_) return false;
        const auto end = std::chrono::steady_clock::now() + kChannelWatch;
        for (;;) {
            for (int i = 0; i < 16; ++i) {
                if (channel_->maybe_queued()) return true;
                cpu_relax();
            }
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }

    std::optional<HmiError> complete_connect() {
        // The outcome of the non-blocking connect (refused, unreachable...).
        if (auto e = platform::take_socket_error(socket_.fd())) return io_error(*e);
        if (platform::set_nodelay(socket_.fd(), true)) return HmiError::io("Failed to set TCP_NODELAY");
        connected_ = true;
        return std::nullopt;
    }

    void drain_channel() {
        // The hint spares the lock on every empty look (a caller queueing
        // meanwhile would contend for it). A sender sets it before it decides
        // whether to wake us, and the way to sleep clears `wake_pending`
        // before draining, so a request is never left behind.
        if (shutdown_ || !channel_->maybe_queued()) return;
        inbox_.clear();
        channel_->take_all(inbox_);
        if (inbox_.empty()) return;
        busy_until_ = std::chrono::steady_clock::now() + kBusyPoll;
        for (std::size_t i = 0; i < inbox_.size(); ++i) {
            if (auto* send = std::get_if<SendRequest>(&inbox_[i])) {
                pending_.push_back(PendingWrite{std::move(send->frame), 0, send->seq, std::move(send->cell)});
                continue;
            }
            shutdown_ = true;
            // What came after the shutdown is settled with everything else
            // the runner holds when it finishes.
            for (std::size_t j = i + 1; j < inbox_.size(); ++j) after_shutdown_.push_back(std::move(inbox_[j]));
            break;
        }
        inbox_.clear();
    }

    std::optional<HmiError> write_if_connected() {
        if (pending_.empty() || !connected_) return std::nullopt;
        return write_from_queue();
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
                pending_.pop_front();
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
                awaiting_[w.seq] = std::move(w.cell);
                ++awaiting_count_;
                wrote_ = true;
                pending_.pop_front();
            }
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
            busy_until_ = std::chrono::steady_clock::now() + kBusyPoll;
            read_buffer_.insert(read_buffer_.end(), chunk_.begin(), chunk_.begin() + r.bytes);
            if (auto e = consume_frames()) return e;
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
    // replies, the queued ones and those still in the channel.
    void finish(std::optional<HmiError> error) {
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
    std::deque<PendingWrite> pending_;
    std::vector<RunnerMessage> inbox_;           // one batch taken from the channel
    std::vector<RunnerMessage> after_shutdown_;  // taken behind a shutdown; settled at the end
    std::array<CellPtr, 256> awaiting_{};
    std::size_t awaiting_count_ = 0;
    std::vector<std::uint8_t> read_buffer_;
    std::array<std::uint8_t, kChunk> chunk_{};
    std::vector<std::uint8_t> out_buffer_;
    std::chrono::steady_clock::time_point busy_until_{};
    bool connected_ = false;
    bool shutdown_ = false;
    bool wrote_ = false;  // a request went out since the last look for replies
    bool more_to_read_ = false;  // the last read stopped before the socket ran dry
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
    platform::Thread thread = platform::spawn_thread(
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
    out.started = RunnerStarted{std::move(thread), std::move(*waker), std::move(errored)};
    return out;
}

}  // namespace tarvik::hmi
