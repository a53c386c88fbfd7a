#include "hspo/intake.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <span>

#include "hspo/runner.hpp"
#include "core/log.hpp"

namespace tarvik::hspo {

using platform::OsError;
using platform::SocketAddr;

namespace {

constexpr std::size_t kRecvBufferSize = 2048;
// Datagrams are taken in batches to spare system calls at high rates.
constexpr std::size_t kBatch = 32;
// Under load a serving thread routes up to this many more batches once its own
// packet is there before it hands the socket back: each hand-over costs
// wake-ups, while routing into its own channels costs none.
constexpr std::size_t kBatchesAfterReady = 64;
// Batches the broker routes before it looks at its flags and sweeps again.
constexpr std::size_t kBrokerBatches = 64;

std::optional<IpAddr> sender_key(const SocketAddr& from) {
    if (from.family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&from.storage);
        return IpAddr::v4_from(reinterpret_cast<const uint8_t*>(&in->sin_addr));
    }
    if (from.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from.storage);
        return IpAddr::v6_from(reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<RobotSender> RegistrationQueue::push(std::unique_ptr<RobotSender> reg) {
    std::lock_guard lock(mutex_);
    if (!open_) return reg;
    pending_.push_back(std::move(reg));
    return nullptr;
}

void RegistrationQueue::take_all(std::vector<std::unique_ptr<RobotSender>>& out) {
    std::lock_guard lock(mutex_);
    out.swap(pending_);
}

void RegistrationQueue::close() {
    std::vector<std::unique_ptr<RobotSender>> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(pending_);
    }
    // destroyed outside the lock: ends their channels
}

// ---- intake -------------------------------------------------------------------------

// Receive slots of 2048 bytes each, allocated and zeroed once.
struct Intake::Slots {
    std::vector<uint8_t> storage = std::vector<uint8_t>(kBatch * kRecvBufferSize, 0);
    std::array<platform::DatagramSlot, kBatch> slots;
    Slots() {
        for (std::size_t i = 0; i < kBatch; ++i)
            slots[i].buffer = std::span<uint8_t>(storage.data() + i * kRecvBufferSize, kRecvBufferSize);
    }
};

Intake::Intake(int socket_fd, platform::Poller& poller, uint64_t socket_token, Router& router,
               std::shared_ptr<RegistrationQueue> registrations)
    : fd_(socket_fd),
      poller_(poller),
      token_(socket_token),
      router_(router),
      registrations_(std::move(registrations)),
      slots_(std::make_unique<Slots>()) {}

Intake::~Intake() = default;

void Intake::admit_locked() {
    registrations_->take_all(arrived_);
    // Emptied however adding ends: a failed add (out of memory) must not
    // leave taken entries to come round again. Those not added end.
    struct Clear {
        std::vector<std::unique_ptr<RobotSender>>& arrived;
        ~Clear() { arrived.clear(); }
    } clear{arrived_};
    for (auto& reg : arrived_) router_.add(std::move(reg));
}

bool Intake::drain_locked() {
    const bool dry = receive_locked(kBrokerBatches, true);
    // A lent socket is the serving thread's; when it gives the socket back,
    // re-arming it reports whatever is still queued.
    return !dry && !lent_.load(std::memory_order_acquire);
}

bool Intake::receive_locked(std::size_t max_batches, bool yield) {
    admit_locked();
    for (std::size_t batch = 0; batch < max_batches; ++batch) {
        if (yield && lent_.load(std::memory_order_acquire)) return false;
        std::optional<OsError> error;
        std::size_t n = platform::recv_from_many(fd_, slots_->slots, error);
        if (n == 0) {
            if (error && error->kind() != platform::ErrorKind::WouldBlock)
                TLOG_ERROR_LIMITED(kLogTarget, "HSPO broker socket recv error: {}", error->text());
            return true;
        }
        auto arrived = std::chrono::steady_clock::now();  // one batch arrived together
        for (std::size_t i = 0; i < n; ++i) {
            const auto& slot = slots_->slots[i];
            if (slot.bytes == 0) continue;
            auto key = sender_key(slot.from);
            if (!key) {
                TLOG_ERROR_LIMITED(kLogTarget, "HSPO broker socket recv error: {}", "invalid argument");
                continue;
            }
            router_.handle_datagram(*key, slot.buffer.data(), slot.bytes, arrived);
        }
        // A short batch means the queue was empty: a datagram arriving from
        // now on raises a fresh readiness event, so asking again would only
        // hear "would block".
        if (n < slots_->slots.size()) return true;
    }
    return false;
}

void Intake::close() noexcept {
    std::unique_lock lock(state_mutex_);
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (holder_) holder_->raise();
    released_.wait(lock, [&] { return holder_ == nullptr; });
}

bool Intake::serving() const {
    std::lock_guard lock(state_mutex_);
    return holder_ != nullptr;
}

WaitAssist::Outcome Intake::serve(Clock::time_point until, platform::Signal& wake,
                                  const std::function<bool()>& ready) {
    {
        std::lock_guard lock(state_mutex_);
        if (closed_ || holder_) return Outcome::Declined;
        holder_ = &wake;
    }
    auto release = [&] {
        {
            std::lock_guard lock(state_mutex_);
            holder_ = nullptr;
        }
        released_.notify_all();
    };
    // The broker's poller stops hearing the socket, so a datagram wakes only
    // this thread.
    if (poller_.modify(fd_, token_, 0)) {
        release();
        return Outcome::Declined;
    }
    lent_.store(true, std::memory_order_release);
    // Back to the broker however the wait ends (routing may throw);
    // re-enabling reports a datagram already queued, also one the broker
    // left when it yielded.
    auto give_back = [&]() noexcept {
        lent_.store(false, std::memory_order_release);
        if (auto error = poller_.modify(fd_, token_, platform::Readable)) {
            try {
                TLOG_ERROR(kLogTarget, "HSPO broker socket recv error: {}", error->text());
            } catch (...) {
            }
        }
        release();
    };
    struct OnExit {
        decltype(give_back)& fn;
        ~OnExit() { fn(); }
    } on_exit{give_back};
    const int fds[2] = {wake.fd(), fd_};
    std::size_t batches_after_ready = 0;
    for (;;) {
        bool dry;
        {
            // One batch at a time: traffic faster than routing must not keep
            // this wait past its end. The broker holds the lock for at most
            // one batch more: it yields a lent socket.
            std::lock_guard lock(routing_mutex_);
            dry = receive_locked(1, false);
        }
        if (closing_.load(std::memory_order_acquire) || Clock::now() >= until) break;
        if (ready()) {
            if (dry || ++batches_after_ready > kBatchesAfterReady) break;
            continue;
        }
        if (!dry) continue;
        platform::wait_readable(fds, until);
        wake.clear();
    }
    return Outcome::Served;
}

}  // namespace tarvik::hspo
