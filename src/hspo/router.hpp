#pragma once
// The broker's routing core: registrations by sender address, delivery of
// decoded packets into each registration's channels, the connection flags and
// clocks, and the periodic sweep. It owns no socket and no thread, so it can be
// driven directly by tests; the broker thread feeds it datagrams.
#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hspo/clock.hpp"
#include "hspo/channel.hpp"
#include "hspo/proto/packets.hpp"

namespace tarvik::hspo {

// An IPv4 or IPv6 address as the routing key. An IPv4-mapped IPv6 address
// stays an IPv6 address.
struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

    static IpAddr v4_from(const uint8_t* b4);
    static IpAddr v6_from(const uint8_t* b16);
    // Dotted-decimal IPv4 or IPv6 text, nothing else (no names, no scope).
    static std::optional<IpAddr> parse(const std::string& text);
    // Standard text form ("127.0.0.1", "::1").
    std::string to_string() const;

    bool operator==(const IpAddr&) const = default;
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& a) const noexcept;
};

// A non-negative span of time as whole seconds and nanoseconds, wide enough for
// any time-out Python can express below 2^64 seconds.
struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;  // below 1,000,000,000

    // Seconds as a float, rounded to the nearest nanosecond; nothing for values
    // that are negative, not a number, infinite or 2^64 seconds and beyond.
    static std::optional<Duration> from_secs(double secs);
    static Duration from_steady(std::chrono::steady_clock::duration d);

    auto operator<=>(const Duration&) const = default;
};

// The receiver's cumulative clock; written by the broker, read by Python.
struct HspoClock {
    mutable std::mutex mutex;
    uint64_t hspo_clock_micros = 0;
    uint64_t system_time_micros = 0;

    std::pair<uint64_t, uint64_t> read() const {
        std::lock_guard lock(mutex);
        return {hspo_clock_micros, system_time_micros};
    }
};

using TcpChannel = PacketChannel<proto::TcpCartesianPositionPacket>;
using JointChannel = PacketChannel<proto::JointAnglesPacket>;
using VarChannel = PacketChannel<proto::VariablesPacket>;

// What a receiver and its registration share.
struct ReceiverShared {
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<HspoClock> clock;
    std::shared_ptr<TcpChannel> tcp;
    std::shared_ptr<JointChannel> joint;
    std::shared_ptr<VarChannel> var;
    // Python-side receiving ends of the three channels still alive.
    std::shared_ptr<std::atomic<std::size_t>> receiving_ends;

    static ReceiverShared make(std::size_t capacity);
};

// One registration, owned by the broker thread once received. Destroying it
// ends its three channels.
struct RobotSender {
    IpAddr ip;
    Duration connection_timeout;
    std::optional<std::chrono::steady_clock::time_point> last_seen;
    ClockTracker clock_tracker;
    ReceiverShared shared;

    RobotSender(IpAddr ip_, Duration timeout, ReceiverShared s)
        : ip(ip_), connection_timeout(timeout), shared(std::move(s)) {}
    ~RobotSender();
    RobotSender(const RobotSender&) = delete;
    RobotSender& operator=(const RobotSender&) = delete;
};

// Microseconds since 1970-01-01 UTC: 0 before the epoch, saturating at 2^64-1.
uint64_t wall_clock_micros(std::chrono::system_clock::time_point t);

class Router {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;
    using WallSource = std::function<std::chrono::system_clock::time_point()>;

    explicit Router(WallSource wall = [] { return std::chrono::system_clock::now(); });

    // Adds a registration. The poll time-out is the shortest connection
    // time-out registered, at most 256 ms: lowered by a registration, raised
    // again when the sweep removes the registrations that lowered it.
    void add(std::unique_ptr<RobotSender> reg);
    Duration poll_timeout() const noexcept { return poll_timeout_; }

    // Handles one received datagram from `sender`. Datagrams from an address
    // nobody listens to, empty ones and those that do not decode leave every
    // registration untouched. Returns true when the packet was delivered to
    // at least one registration.
    bool handle_datagram(const IpAddr& sender, const uint8_t* data, std::size_t n, SteadyPoint now);

    // Refreshes every connection flag and removes registrations whose
    // receiving ends are all gone; an address left without registrations is
    // forgotten, so that neither memory nor the sweep's work grows with the
    // addresses ever registered.
    void sweep(SteadyPoint now);

    // Drops every registration, ending their channels.
    void clear();

    std::size_t registration_count() const;
    std::size_t address_count() const { return table_.size(); }

private:
    std::unordered_map<IpAddr, std::vector<std::unique_ptr<RobotSender>>, IpAddrHash> table_;
    static constexpr Duration kLongestPoll{0, 256'000'000};
    Duration poll_timeout_ = kLongestPoll;
    WallSource wall_;
};

}  // namespace tarvik::hspo
