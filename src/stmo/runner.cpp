/*
 * Runs the Stream Motion I/O thread. run_runner registers the UDP socket (token 0) and a waker
 * (token 1) with a poller, hands the waker back to the driver, then runs Runner. Runner's loop
 * reads bursts of datagrams, pushes each decoded packet to the shared rx channel and answers each
 * status packet with the next queued command or a hold. On a waker event it drains driver
 * messages: commands, Start, Stop and threshold requests. Every send has a time budget and is
 * retried while the socket would block. When the loop ends, finish closes the message channel, may
 * send a last Stop and fails every pending handle; choose_local_port, bind_local and
 * connect_remote prepare the socket beforehand.
 */
#include "stmo/runner.hpp"

#include <chrono>
#include <deque>
#include <span>
#include <thread>

#include <poll.h>

#include "core/log.hpp"

namespace tarvik::stmo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OsKind = platform::ErrorKind;
using platform::OsError;

// Log target used for every record written from this file.
constexpr const char* kTarget = "tarvik::stmo::driver";
// Send budgets for retrying while the socket would block: 24 ms for Start, VersionRequest and
// Stop, 6 ms for commands and holds, 2 ms for position requests.
constexpr auto kStartBudget = 24ms;
constexpr auto kStopBudget = 24ms;
constexpr auto kCommandBudget = 6ms;
constexpr auto kPositionBudget = 2ms;
// Position requests go out at most once per 128 ms.
constexpr auto kPositionEvery = 128ms;
// Maximum number of events taken from one poller wait.
constexpr size_t kMaxEvents = 64;
// Datagrams read in one go before the loop looks at its stop request and
// messages again: a controller (or anyone) sending faster than we read must
// not hold up a disconnect.
constexpr size_t kReadsPerBurst = 64;

// The packets are stored last-first so that pop_back yields the next packet to send; the handle is
// settled when the final packet goes out.
struct Entry {
    std::vector<proto::MotionCommandPacket> packets;  // last-first
    HandlePtr handle;
};

class Runner {
public:
    // position_timer_ is set one interval in the past, so the first burst after the version is
    // detected can send a position request at once.
    Runner(RunnerArgs& a, std::unique_ptr<platform::Poller> poller, std::shared_ptr<platform::Waker> waker)
        : handle_(std::move(a.handle)),
          shared_(std::move(a.shared)),
          socket_(std::move(a.socket)),
          send_last_command_(a.send_last_command),
          poller_(std::move(poller)),
          waker_(std::move(waker)) {
        position_timer_ = Clock::now() - kPositionEvery;
    }

    void run() {
        // finish always runs after the loop, whether the loop ended on a stop request or on a poll
        // failure.
        bool stopped = loop();
        finish(stopped);
    }

private:
    // Returns true when the driver asked for the stop, false on a poll failure.
    bool loop() {
        std::array<platform::Event, kMaxEvents> events;
        for (;;) {
            // The stop request is checked before every wait, including the zero-timeout waits
            // between bursts.
            if (handle_.stop_requested()) return true;
            size_t count = 0;
            // Datagrams left unread (the socket is edge-triggered, so no new
            // event announces them): look for other events without waiting,
            // then read on.
            const std::optional<std::chrono::nanoseconds> timeout =
                more_to_read_ ? std::optional<std::chrono::nanoseconds>(0) : std::nullopt;
            // An interrupted wait is retried. Any other poller error ends the loop with false, and
            // finish then treats it as a failure.
            if (auto e = poller_->wait(events, timeout, count)) {
                if (e->kind() == OsKind::Interrupted) continue;
                TLOG_ERROR(kTarget, "STMO poll error, breaking event loop: {}", e->text());
                return false;
            }
            bool read = false;
            for (size_t i = 0; i < count; ++i) {
                // Token 0 is the socket and token 1 is the waker, matching their registration in
                // run_runner.
                if (events[i].token == 0) {
                    read = true;
                } else if (events[i].token == 1) {
                    // The waker is reset before draining, so a message posted while draining wakes
                    // the next wait instead of being missed.
                    waker_->reset();
                    drain_messages();
                }
            }
            if (read || more_to_read_) read_burst();
        }
    }

    void finish(bool stopped) {
        // Nothing may be queued once we are gone: later sends fail at once.
        std::deque<ToThreadMessage> left = shared_->to_thread.close_and_drain();
        if (stopped) {
            // A Stop the driver queued right before asking us to end still
            // goes out, even when the request found us busy with a datagram.
            for (auto& m : left) {
                // One Stop is sent for each StopMsg found in the leftovers.
                if (std::holds_alternative<StopMsg>(m)) send(proto::Stop{}, kStopBudget, false);
            }
            TLOG_INFO(kTarget, "StreamMotionContext exited");
        } else if (detected_version_ != 0) {
            if (auto e = retry_sending(proto::Stop{}, kStopBudget, detected_version_)) {
                TLOG_ERROR(kTarget, "Error sending stop packet during shutdown: {}", e->debug());
            }
            TLOG_INFO(kTarget, "StreamMotionContext exited");
        } else {
            TLOG_INFO(kTarget, "StreamMotionContext exiting (never started)");
        }
        // Every leftover message and every queued command entry is failed with this same error.
        StreamMotionError gone = discarded_error();
        for (auto& m : left) fail_message(m, gone);
        for (auto& entry : queue_) {
            if (entry.handle) entry.handle->settle({gone});
        }
        queue_.clear();
        // The running flag is cleared, then the rx and control channels are closed.
        handle_.set_running(false);
        shared_->rx.close();
        shared_->control.close();
    }

    // ---- receiving ----

    // Reads until the socket would block, or kReadsPerBurst datagrams at
    // most; `more_to_read_` brings the loop back without waiting.
    void read_burst() {
        // The flag is cleared only when recv reports an error, normally would-block. Stopping
        // after kReadsPerBurst reads leaves it set, so the next wait uses a zero timeout.
        more_to_read_ = true;
        for (size_t reads = 0; reads < kReadsPerBurst; ++reads) {
            platform::IoResult r = platform::recv_bytes(socket_.fd(), recv_buf_);
            if (r.error) {
                if (r.error->kind() != OsKind::WouldBlock) {
                    // Errors other than would-block are logged with a rate limit and also end the
                    // burst.
                    TLOG_ERROR_LIMITED(kTarget, "Error receiving packet: {}", r.error->debug());
                }
                more_to_read_ = false;
                break;
            }
            if (r.bytes == 0) {
                // An empty datagram: more may be queued behind it.
                TLOG_WARN_LIMITED(kTarget, "Received empty packet");
                continue;
            }
            proto::Decoded d = proto::decode(recv_buf_.data(), r.bytes);
            if (d.issue != proto::DecodeIssue::None) log_issue(d, r.bytes);
            if (!d.packet) continue;
            // Every decoded packet is pushed to rx before it is handled here, including version
            // responses.
            shared_->rx.push(*d.packet);
            if (auto* s = std::get_if<proto::RobotStatusPacket>(&*d.packet)) {
                on_status(*s);
            } else if (auto* v = std::get_if<proto::VersionResponse>(&*d.packet)) {
                detected_version_ = v->version;
                TLOG_INFO(kTarget, "Detected Stream Motion protocol version {}", v->version);
            }
        }
        // Checked once per burst: after the version is known, position requests go out at most
        // every kPositionEvery.
        if (detected_version_ != 0 && Clock::now() - position_timer_ >= kPositionEvery) {
            send(proto::CommandPositionRequest{}, kPositionBudget, false);
            position_timer_ = Clock::now();
        }
    }

    // The records of a datagram that did not decode cleanly: written
    // together, rate-limited per kind of issue (one per datagram).
    void log_issue(const proto::Decoded& d, size_t n) {
        // The filter runs before the rate limit, so records that would not be written do not use
        // up the limit.
        if (!log::level_passes(log::Level::Warn)) return;
        static std::array<log::RateLimit, 8> limits;
        // The issue kind modulo 8 picks the limiter; kinds with the same index share one limit.
        log::RateLimit& limit = limits[static_cast<size_t>(d.issue) % limits.size()];
        uint64_t suppressed = 0;
        // The count of suppressed records is attached only to the first record written.
        if (!limit.admit(log::RateLimit::Clock::now(), suppressed)) return;
        for (const auto& rec : proto::describe_issue(d, recv_buf_.data(), n)) {
            if (!log::enabled(log::Level::Warn, rec.target)) continue;
            log::write(log::Level::Warn, rec.target, log::with_suppressed(rec.text, suppressed));
            suppressed = 0;
        }
    }

    void on_status(const proto::RobotStatusPacket& s) {
        // Commands are sent only when bit 0x01 of the status byte is set.
        if (!(s.status & 0x01)) return;
        // After a Stop, status packets that were already on their way must
        // not draw commands: the controller has left streaming.
        if (stop_sent_) return;
        // The high nibble holds the packet rate; it is logged only when non-zero, that is when
        // status is 16 or more.
        if (s.status >= 16) TLOG_DEBUG(kTarget, "Robot status packet rate: {}", s.status >> 4);
        proto::MotionCommandPacket packet;
        HandlePtr settle;
        // An entry with two or more packets gives up one and stays queued. An entry with one
        // packet is removed and its handle settled after the send. An empty entry is settled at
        // once as a success and the loop moves on. For stored packets [c, b, a], a goes out on
        // this status, b on the next, then c with the settle.
        for (;;) {
            if (queue_.empty()) {
                hold(s);
                return;
            }
            Entry& front = queue_.front();
            if (front.packets.size() >= 2) {
                packet = front.packets.back();
                front.packets.pop_back();
                break;
            }
            Entry entry = std::move(front);
            queue_.pop_front();
            if (entry.packets.size() == 1) {
                packet = entry.packets.front();
                settle = std::move(entry.handle);
                break;
            }
            if (entry.handle) entry.handle->settle({});
        }
        // Each command echoes the sequence number of the status packet it answers.
        packet.seq = s.seq;
        std::optional<StreamMotionError> result = send(packet, kCommandBudget, false);
        // The last joints and format are recorded even if the send failed, so a hold repeats them.
        last_joints_ = packet.joints;
        last_joint_format_ = packet.joint_format;
        have_last_ = true;
        // A command that did not go out fails its handle with the reason.
        if (settle) settle->settle({std::move(result)});
    }

    // With bit 0x02 set, no active control loop and an earlier command, the last command is
    // resent. With an active control loop, one waiter is notified instead. Otherwise nothing
    // happens.
    void hold(const proto::RobotStatusPacket& s) {
        bool active = shared_->control.active.load(std::memory_order_acquire);
        if ((s.status & 0x02) && !active && have_last_) {
            proto::MotionCommandPacket p;
            p.seq = s.seq;
            // The held packet's last_command flag comes from the runner's send_last_command_
            // setting.
            p.last_command = send_last_command_;
            // The hold repeats the last command in its own format: pose values
            // must never go out marked as joint angles.
            p.joint_format = last_joint_format_;
            p.joints = last_joints_;
            send(p, kCommandBudget, false);
        } else if (active) {
            shared_->control.notify_one();
        }
    }

    // ---- messages ----

    void drain_messages() {
        // try_recv is called until the channel is empty, handling every message queued since the
        // last wake.
        while (auto m = shared_->to_thread.try_recv()) {
            std::visit(
                [&](auto& msg) {
                    using M = std::decay_t<decltype(msg)>;
                    if constexpr (std::is_same_v<M, CommandMsg>) {
                        queue_.push_back(Entry{std::move(msg.packets), std::move(msg.handle)});
                    } else if constexpr (std::is_same_v<M, StartMsg>) {
                        // Start clears stop_sent_ so that status packets draw commands again.
                        // Start and VersionRequest go out with kForcedVersion because no version
                        // has been detected yet.
                        stop_sent_ = false;
                        send(proto::Start{}, kStartBudget, true);
                        send(proto::VersionRequest{}, kStartBudget, true);
                    } else if constexpr (std::is_same_v<M, StopMsg>) {
                        send(proto::Stop{}, kStopBudget, false);
                        stop_sent_ = true;
                    } else {
                        // With no budget, a threshold request that would block fails at once with
                        // Timeout.
                        send(proto::ThresholdTableRequest{msg.axis, msg.type}, std::nullopt, false);
                        TLOG_INFO(kTarget, "Sent ThresholdTableRequest");
                    }
                },
                *m);
        }
    }

    // ---- sending ----

    std::optional<StreamMotionError> send(const proto::TxPacket& packet, std::optional<std::chrono::nanoseconds> budget,
                                          bool force_version_3) {
        // force_version_3 overrides the detected version; otherwise detected_version_ is used,
        // which is 0 until a VersionResponse arrives.
        uint32_t version = force_version_3 ? proto::kForcedVersion : detected_version_;
        auto n = proto::encode_into(packet, version, send_buf_.data(), send_buf_.size());
        // A packet that does not fit or encode becomes EncodingError, and nothing is sent.
        if (!n) return StreamMotionError(stmo::ErrorKind::EncodingError);
        platform::IoResult r = platform::send_bytes(socket_.fd(), {send_buf_.data(), *n});
        if (!r.error) return std::nullopt;
        // Would-block and interruption get retried within the budget; any other error is logged
        // and returned as an Io error.
        if (r.error->kind() == OsKind::WouldBlock || r.error->kind() == OsKind::Interrupted) {
            if (!budget) {
                TLOG_WARN(kTarget, "STMO send would block and no timeout configured");
                return StreamMotionError(stmo::ErrorKind::Timeout);
            }
            return retry_sending(packet, *budget, version);
        }
        TLOG_ERROR(kTarget, "STMO UDP send error: {}", r.error->text());
        return StreamMotionError::io(*r.error);
    }

    std::optional<StreamMotionError> retry_sending(const proto::TxPacket& packet, std::chrono::nanoseconds budget,
                                                   uint32_t version) {
        // The start time is taken before encoding, so the budget covers the whole retry, encoding
        // included.
        auto start = Clock::now();
        auto n = proto::encode_into(packet, version, send_buf_.data(), send_buf_.size());
        if (!n) return StreamMotionError(stmo::ErrorKind::EncodingError);
        for (;;) {
            // The budget is checked before each attempt, so a zero budget returns Timeout without
            // sending anything.
            if (Clock::now() - start >= budget) return StreamMotionError(stmo::ErrorKind::Timeout);
            platform::IoResult r = platform::send_bytes(socket_.fd(), {send_buf_.data(), *n});
            if (!r.error) return std::nullopt;
            if (r.error->kind() != OsKind::WouldBlock && r.error->kind() != OsKind::Interrupted) {
                TLOG_ERROR(kTarget, "Error sending packet: {}", r.error->debug());
                return StreamMotionError::io(*r.error);
            }
            // Sleeps until there is room to send, within what is left of the budget.
            pollfd room{socket_.fd(), POLLOUT, 0};
            // Waits for POLLOUT until start + budget. A negative result returns the OS's last
            // error as an Io error, while a timeout just loops back to the budget check.
            if (platform::poll_until(std::span(&room, 1), start + budget) < 0)
                return StreamMotionError::io(platform::OsError::last());
        }
    }

    ThreadHandle handle_;
    std::shared_ptr<StmoShared> shared_;
    platform::Socket socket_;
    bool send_last_command_;
    std::unique_ptr<platform::Poller> poller_;
    std::shared_ptr<platform::Waker> waker_;
    // Command entries waiting for status packets, oldest first.
    std::deque<Entry> queue_;
    Clock::time_point position_timer_;
    // 0 means no version detected yet; this gates position requests and the final Stop after a
    // poll failure.
    uint32_t detected_version_ = 0;
    std::array<uint8_t, proto::kRecvBufferLen> recv_buf_{};
    std::array<uint8_t, proto::kSendBufferLen> send_buf_{};
    // The last command's joint values, repeated by hold; have_last_ tells whether any command has
    // been sent.
    std::array<double, 9> last_joints_{};
    bool last_joint_format_ = true;
    bool have_last_ = false;
    bool stop_sent_ = false;  // since the last Start
    bool more_to_read_ = false;  // the last burst stopped before the socket ran dry
};

// Marks the connection as errored, fails the handback so the driver stops waiting for the waker,
// and closes the socket.
void setup_failed(RunnerArgs& a, const GeneralThreadError& error) {
    TLOG_ERROR(kTarget, "Stream motion thread error: {}", error.debug());
    a.shared->connection_errored.store(true);
    a.handback->fail();
    a.socket.reset();
}

}  // namespace

// noexcept: any exception from setup or the loop is caught here and only clears the running flag.
void run_runner(RunnerArgs a) noexcept {
    try {
        if (a.config) a.config->configure_this_thread_print_failure();
        OsError error;
        std::unique_ptr<platform::Poller> poller = platform::Poller::create(error);
        if (!poller) return setup_failed(a, GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll));
        // A BrokenPipe error when registering the socket is tolerated; any other error fails
        // setup.
        if (auto e = poller->add(a.socket.fd(), 0, platform::Readable); e && e->kind() != OsKind::BrokenPipe) {
            return setup_failed(a, GeneralThreadError::of(ThreadErrorKind::FailedSocketRegistry));
        }
        std::shared_ptr<platform::Waker> waker = platform::Waker::create(*poller, 1, error);
        if (!waker) return setup_failed(a, GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation));
        a.handle.set_poll_waker(waker);
        // The driver gets the waker only after it is registered with the handle; if handing it
        // back fails, setup fails with ChannelSend.
        if (!a.handback->hand_back(waker)) {
            return setup_failed(a, GeneralThreadError::of(ThreadErrorKind::ChannelSend));
        }
        // After a successful hand-back the handback is released, so later failures do not go
        // through setup_failed.
        a.handback.reset();
        TLOG_DEBUG(kTarget, "Stream motion thread started, entering context loop");
        Runner ctx(a, std::move(poller), std::move(waker));
        ctx.run();
    } catch (const std::exception& e) {
        TLOG_ERROR(kTarget, "Stream motion thread error: {}", e.what());
        a.handle.set_running(false);
    } catch (...) {
        a.handle.set_running(false);
    }
}

// Scans ports 57000 to 59999 and returns the first one free for both IPv6 and IPv4. If none is
// free, 60000 is returned without a check. The uint32_t counter lets the loop end cleanly at the
// top of the range.
uint16_t choose_local_port() {
    for (uint32_t p = 57000; p <= 59999; ++p) {
        auto port = static_cast<uint16_t>(p);
        if (platform::port_free(AF_INET6, port) && platform::port_free(AF_INET, port)) return port;
    }
    return 60000;
}

platform::Socket bind_local(const platform::SocketAddr& remote, uint16_t port, OsError& error) {
    // Binds the address that remote.wildcard gives for the chosen port.
    return platform::udp_bind(remote.wildcard(port), error);
}

std::optional<OsError> connect_remote(int fd, const platform::SocketAddr& remote) {
    for (;;) {
        // The connect is retried on interruption; any other error is returned to the caller.
        auto e = platform::udp_connect(fd, remote);
        if (e && e->kind() == OsKind::Interrupted) continue;
        if (e) return e;
        break;
    }
    // Datagrams from anyone may have been queued before the connect filtered
    // the peer; none of them is the controller's answer to anything yet.
    std::array<uint8_t, 64> scratch;
    // Drains and discards everything already queued without blocking. Datagrams longer than 64
    // bytes are truncated but still removed, and empty ones are also read and dropped. The loop
    // ends at the first error other than EINTR, normally when nothing is left.
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, scratch.data(), scratch.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
    }
    return std::nullopt;
}

}  // namespace tarvik::stmo
