/*
 * Routes decoded HSPO datagrams to registered receivers by sender address. handle_datagram looks
 * up every registration for the sender. For each one it marks the registration connected, adds the
 * clock tracker's step to its cumulative clock and offers the packet to the channel matching its
 * type. sweep later turns the connection flags off from last_seen, drops registrations whose
 * Python ends are all gone, and recomputes the poll time-out. The table belongs to the thread
 * driving the Router, while Python threads reach only ReceiverShared, through atomics and the
 * clock mutex.
 */
#include "hspo/router.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>

namespace tarvik::hspo {

// ---- addresses -----------------------------------------------------------------

IpAddr IpAddr::v4_from(const uint8_t* b4) {
    IpAddr a;
    // Only the first four bytes are set; v6 stays false and the other twelve stay zero, so equal
    // IPv4 addresses compare equal byte for byte.
    std::memcpy(a.bytes.data(), b4, 4);
    return a;
}

IpAddr IpAddr::v6_from(const uint8_t* b16) {
    IpAddr a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), b16, 16);
    return a;
}

std::optional<IpAddr> IpAddr::parse(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    uint8_t buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return v4_from(buf);
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return v6_from(buf);
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    // The system's formatter writes an IPv4-compatible address (the first 96
    // bits zero) in dotted form, "::1.2.3.4"; the standard form keeps hex
    // groups there and uses the dotted form only for IPv4-mapped addresses.
    if (v6 && std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }) &&
        (bytes[12] | bytes[13]) != 0) {
        char buf[16];
        // For example, bytes 12 to 15 set to 1, 2, 3, 4 print as "::102:304"; the longest output,
        // "::ffff:ffff", takes 11 characters plus NUL and fits in the 16-byte buffer.
        std::snprintf(buf, sizeof buf, "::%x:%x", (bytes[12] << 8) | bytes[13], (bytes[14] << 8) | bytes[15]);
        return buf;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
    // FNV-1a over the bytes that matter
    std::size_t h = a.v6 ? 0xcbf29ce484222325ull : 0x84222325cbf29ce4ull;
    for (std::size_t i = 0, n = a.v6 ? 16 : 4; i < n; ++i) {
        h ^= a.bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// ---- durations ---------------------------------------------------------------------

std::optional<Duration> Duration::from_secs(double secs) {
    if (std::isnan(secs) || std::isinf(secs) || secs < 0.0) return std::nullopt;
    // 2^64 is exact as a double, and anything at or above it would not fit the uint64_t cast.
    if (secs >= 18446744073709551616.0) return std::nullopt;  // 2^64
    double whole = std::floor(secs);
    auto s = static_cast<uint64_t>(whole);
    // Rounding the fraction can reach a full second: 1.9999999999 gives ns = 1,000,000,000, which
    // carries into s = 2 and ns = 0.
    auto ns = static_cast<uint64_t>(std::llround((secs - whole) * 1e9));
    if (ns >= 1'000'000'000u) {
        if (s == UINT64_MAX) return std::nullopt;
        ++s;
        ns -= 1'000'000'000u;
    }
    return Duration{s, static_cast<uint32_t>(ns)};
}

Duration Duration::from_steady(std::chrono::steady_clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Zero and negative spans, such as when now is earlier than last_seen, become a zero duration.
    if (ns <= 0) return {};
    return Duration{static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

// ---- shared receiver state ------------------------------------------------------------

ReceiverShared ReceiverShared::make(std::size_t capacity) {
    // Every registration gets fresh state; receiving_ends starts at 0 and is counted by the Python
    // side.
    return ReceiverShared{
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<HspoClock>(),
        std::make_shared<TcpChannel>(capacity),
        std::make_shared<JointChannel>(capacity),
        std::make_shared<VarChannel>(capacity),
        std::make_shared<std::atomic<std::size_t>>(0),
    };
}

RobotSender::~RobotSender() {
    // Each pointer is checked because the shared state of a moved-from registration can be empty.
    if (shared.tcp) shared.tcp->close();
    if (shared.joint) shared.joint->close();
    if (shared.var) shared.var->close();
}

uint64_t wall_clock_micros(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Times before 1970 give 0 rather than a wrapped unsigned value.
    if (since.count() < 0) return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return static_cast<uint64_t>(us);
}

// ---- router ----------------------------------------------------------------------------

Router::Router(WallSource wall) : wall_(std::move(wall)) {}

void Router::add(std::unique_ptr<RobotSender> reg) {
    // add only ever lowers the time-out: a 16 ms registration brings it from 256 ms to 16 ms, and
    // only sweep can raise it again.
    if (reg->connection_timeout < poll_timeout_) poll_timeout_ = reg->connection_timeout;
    // Several registrations can listen to one address, and each receives its own copy of every
    // packet.
    table_[reg->ip].push_back(std::move(reg));
}

namespace {

template <class P>
void deliver(RobotSender& reg, const P& packet) {
    if constexpr (std::is_same_v<P, proto::TcpCartesianPositionPacket>)
        reg.shared.tcp->offer(packet);
    else if constexpr (std::is_same_v<P, proto::JointAnglesPacket>)
        reg.shared.joint->offer(packet);
    else
        reg.shared.var->offer(packet);
}

}  // namespace

bool Router::handle_datagram(const IpAddr& sender, const uint8_t* data, std::size_t n, SteadyPoint now) {
    // Empty datagrams and an empty table return before any lookup or decode work.
    if (n == 0 || table_.empty()) return false;
    auto it = table_.find(sender);
    if (it == table_.end() || it->second.empty()) return false;
    auto packet = proto::decode_hspo_packet(data, n);
    if (!packet) return false;
    // Every packet type has a clock field, so the stamp is read the same way whatever decoded.
    uint32_t stamp = std::visit([](const auto& p) { return p.clock; }, *packet);
    for (auto& reg : it->second) {
        reg->last_seen = now;
        reg->shared.connected->store(true, std::memory_order_relaxed);
        // Each registration has its own tracker, so registrations added at different times each
        // build their own cumulative clock from their first packet.
        uint64_t delta = reg->clock_tracker.step(stamp);
        uint64_t system = wall_clock_micros(wall_());
        {
            // Both clock fields are written under the mutex so HspoClock::read never sees one
            // updated without the other.
            std::lock_guard lock(reg->shared.clock->mutex);
            reg->shared.clock->hspo_clock_micros += delta;
            reg->shared.clock->system_time_micros = system;
        }
        // deliver picks the tcp, joint or var channel at compile time from the packet type.
        std::visit([&](const auto& p) { deliver(*reg, p); }, *packet);
    }
    return true;
}

void Router::sweep(SteadyPoint now) {
    bool removed = false;
    for (auto it = table_.begin(); it != table_.end();) {
        auto& regs = it->second;
        for (auto& reg : regs) {
            // A registration never heard from, or one already timed out, is reported as
            // disconnected.
            if (!reg->last_seen) {
                reg->shared.connected->store(false, std::memory_order_relaxed);
                continue;
            }
            Duration elapsed = Duration::from_steady(now - *reg->last_seen);
            // With a 16 ms time-out, a packet last seen 20 ms ago marks it disconnected; last_seen
            // is then reset, so later sweeps take the branch above.
            bool connected = elapsed <= reg->connection_timeout;
            reg->shared.connected->store(connected, std::memory_order_relaxed);
            if (!connected) reg->last_seen.reset();
        }
        // A registration is dropped once its receiving-end count reaches zero, which ends its
        // channels through ~RobotSender.
        removed = std::erase_if(regs, [](const std::unique_ptr<RobotSender>& reg) {
                      return reg->shared.receiving_ends->load(std::memory_order_acquire) == 0;
                  }) > 0 || removed;
        // erase returns the next iterator, so the walk continues without skipping an entry.
        it = regs.empty() ? table_.erase(it) : std::next(it);
    }
    if (!removed) return;
    // The bucket array does not shrink by itself: after a crowd of
    // addresses has gone it would stay, and every walk would cross it.
    if (table_.bucket_count() > 4 * table_.size() + 64) table_.rehash(0);
    // The time-out is recomputed only after a removal, starting again from 256 ms, so it rises
    // once the registrations that lowered it are gone.
    poll_timeout_ = kLongestPoll;
    for (const auto& [ip, regs] : table_) {
        for (const auto& reg : regs) poll_timeout_ = std::min(poll_timeout_, reg->connection_timeout);
    }
}

void Router::clear() { table_.clear(); }

std::size_t Router::registration_count() const {
    // Counts registrations, not addresses, since several can share one address.
    std::size_t n = 0;
    for (const auto& [ip, regs] : table_) n += regs.size();
    return n;
}

}  // namespace tarvik::hspo
