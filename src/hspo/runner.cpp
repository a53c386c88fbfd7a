#include "hspo/runner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/log.hpp"

namespace tarvik::hspo {

using platform::Event;
using platform::OsError;
using platform::SocketAddr;

// ---- listen address -----------------------------------------------------------------

namespace {

template <class Int>
bool parse_decimal(std::string_view text, Int& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

std::optional<SocketAddr> parse_listen_on(std::string_view text) {
    // the address parser stops at a NUL: the text after it would go unread
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    uint16_t port = 0;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        if (!parse_decimal(text.substr(close + 2), port)) return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        uint32_t scope = 0;
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            if (!parse_decimal(host.substr(pct + 1), scope)) return std::nullopt;
            host = host.substr(0, pct);
        }
        if (host.find('.') != std::string_view::npos && host.find(':') == std::string_view::npos) return std::nullopt;
        auto addr = SocketAddr::parse(host, port);
        if (!addr || addr->family() != AF_INET6) return std::nullopt;
        reinterpret_cast<sockaddr_in6*>(&addr->storage)->sin6_scope_id = scope;
        return addr;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_decimal(text.substr(colon + 1), port)) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    auto addr = SocketAddr::parse(host, port);
    if (!addr || addr->family() != AF_INET) return std::nullopt;
    return addr;
}

std::string listen_on_text(const SocketAddr& addr) {
    if (addr.family() != AF_INET6) return addr.to_string();
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    std::string text = "[" + IpAddr::v6_from(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)).to_string();
    // the scope is part of the address the broker binds, so it is shown too
    if (in6->sin6_scope_id != 0) text += "%" + std::to_string(in6->sin6_scope_id);
    return text + "]:" + std::to_string(addr.port());
}

// ---- the thread -----------------------------------------------------------------------

namespace {

// The thread hands its waker back on this, once, or reports that set-up failed.
// What the thread hands back once set up: its waker, and the intake its
// receivers may serve (none when the broker keeps its socket to itself).
struct Reply {
    std::shared_ptr<platform::Waker> waker;
    std::shared_ptr<Intake> intake;
};
using ReplyHandshake = StartHandshake<Reply>;

constexpr uint64_t kSocketToken = 0;
constexpr uint64_t kWakerToken = 1;
constexpr std::size_t kMaxEvents = 256;
// Room in the kernel for bursts that arrive while nobody is receiving (the
// system caps it at its own maximum); the default holds only a few hundred
// datagrams, about a millisecond at high rates.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

struct ThreadArgs {
    SocketAddr addr;
    std::optional<ThreadConfig> config;
    std::shared_ptr<RegistrationQueue> registrations;
    std::shared_ptr<std::atomic<bool>> shutdown;
    std::shared_ptr<ReplyHandshake> reply;
};

// Closes the intake before the socket, poller and router it borrows go.
struct IntakeCloser {
    Intake& intake;
    ~IntakeCloser() { intake.close(); }
};

std::optional<GeneralThreadError> run_broker(ThreadArgs& args) {
    if (args.config) args.config->configure_this_thread_print_failure();

    OsError error;
    auto poller = platform::Poller::create(error);
    if (!poller) return GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll);
    std::vector<Event> events(kMaxEvents);
    platform::Socket sock = platform::udp_bind(args.addr, error);
    if (!sock.valid()) return GeneralThreadError::of(ThreadErrorKind::FailedSocketBinding);
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof kSocketReceiveBuffer);
    if (poller->add(sock.fd(), kSocketToken, platform::Readable))
        return GeneralThreadError::of(ThreadErrorKind::FailedSocketRegistry);
    auto waker = platform::Waker::create(*poller, kWakerToken, error);
    if (!waker) return GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation);

    Router router;
    auto intake = std::make_shared<Intake>(sock.fd(), *poller, kSocketToken, router, args.registrations);
    IntakeCloser closer{*intake};
    // A broker given a real-time priority keeps the socket to itself: the
    // threads waiting on its channels run at ordinary priority.
    bool lend_socket = !(args.config && args.config->priority != 0);
    args.reply->hand_back(Reply{waker, lend_socket ? intake : nullptr});

    Duration timeout = router.poll_timeout();  // never above 256 ms
    bool more = false;  // datagrams left unread by the last round
    for (;;) {
        std::size_t count = 0;
        const auto wait = more ? std::chrono::nanoseconds(0)
                               : std::chrono::seconds(timeout.secs) + std::chrono::nanoseconds(timeout.nanos);
        if (poller->wait(events, wait, count)) count = 0;
        auto routing = intake->lock_routing();
        if (args.shutdown->load(std::memory_order_acquire)) {
            router.clear();
            return std::nullopt;
        }
        intake->admit_locked();
        bool readable = more;
        for (std::size_t i = 0; i < count; ++i) {
            const Event& ev = events[i];
            if (ev.token == kWakerToken) {
                waker->reset();
                continue;
            }
            if (ev.token == kSocketToken && ev.readable) readable = true;
        }
        more = readable && intake->drain_locked();
        router.sweep(std::chrono::steady_clock::now());
        timeout = router.poll_timeout();  // a waiting receiver may have admitted registrations
    }
}

}  // namespace

// ---- the broker record ------------------------------------------------------------------

std::unique_ptr<Broker> Broker::start(const SocketAddr& addr, std::optional<ThreadConfig> config) {
    std::unique_ptr<Broker> broker(new Broker());
    broker->registrations_ = std::make_shared<RegistrationQueue>();
    broker->errored_ = std::make_shared<std::atomic<bool>>(false);
    broker->shutdown_ = std::make_shared<std::atomic<bool>>(false);
    broker->panicked_ = std::make_shared<std::atomic<bool>>(false);
    auto reply = std::make_shared<ReplyHandshake>();

    auto args = std::make_shared<ThreadArgs>(ThreadArgs{addr, config, broker->registrations_, broker->shutdown_, reply});
    auto errored = broker->errored_;
    auto panicked = broker->panicked_;
    auto body = [args, errored, panicked] {
        try {
            if (auto err = run_broker(*args)) {
                TLOG_ERROR(kLogTarget, "HSPO broker thread exited with error: {}", err->text());
                errored->store(true, std::memory_order_release);
            }
        } catch (...) {
            panicked->store(true, std::memory_order_release);
        }
        args->registrations->close();
        args->reply->fail();  // after a hand-back, harmless
    };

    OsError error;
    broker->thread_ = spawn_runner("hspo_server", body, error);
    if (!broker->thread_.joinable()) return nullptr;
    std::optional<Reply> set_up = reply->wait(broker->thread_, Waiter::plain());
    if (set_up) {
        broker->waker_ = set_up->waker;
        broker->intake_ = set_up->intake;
    }
    if (!broker->waker_) {
        broker->thread_.detach();
        return nullptr;
    }
    return broker;
}

Broker::~Broker() { thread_.detach(); }

std::unique_ptr<RobotSender> Broker::register_receiver(std::unique_ptr<RobotSender> reg) {
    if (auto back = registrations_->push(std::move(reg))) return back;
    waker_->wake();  // a failed wake only delays the registration to the next poll time-out
    return nullptr;
}

void Broker::request_shutdown() {
    shutdown_->store(true, std::memory_order_release);
    waker_->wake();
}

bool Broker::wait_finished_until(std::chrono::steady_clock::time_point deadline) const {
    return thread_.wait_finished_until(deadline);
}

void Broker::join_and_report() {
    thread_.join();
    if (panicked_->load(std::memory_order_acquire))
        TLOG_ERROR(kLogTarget, "HSPO broker thread panicked: {}", "Any { .. }");
    else
        TLOG_INFO(kLogTarget, "HSPO broker thread exited cleanly");
}

void Broker::detach() { thread_.detach(); }


}  // namespace tarvik::hspo
