#pragma once
// Thin socket helpers: addresses, non-blocking TCP and UDP sockets, and I/O
// calls that retry EINTR and never raise SIGPIPE.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace tarvik::platform {

struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // Parses an IPv4 or IPv6 address text (no port).
    static std::optional<SocketAddr> parse(std::string_view ip, uint16_t port);
    // An address from its 4 (IPv4) or 16 (IPv6) network-order bytes.
    static std::optional<SocketAddr> from_bytes(const uint8_t* bytes, size_t length, uint16_t port);
    // The wildcard address of the same family, port 0 unless given.
    SocketAddr wildcard(uint16_t port = 0) const;

    int family() const { return storage.ss_family; }
    uint16_t port() const;
    void set_port(uint16_t port);
    std::string ip_string() const;
    std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
    bool same_ip(const SocketAddr& other) const;
    bool operator==(const SocketAddr& other) const { return same_ip(other) && port() == other.port(); }

    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Owns a descriptor and closes it.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

struct IoResult {
    size_t bytes = 0;
    std::optional<OsError> error;  // WouldBlock when the call would block
};

std::optional<OsError> set_nonblocking(int fd, bool on);
std::optional<OsError> set_nodelay(int fd, bool on);
std::optional<OsError> set_reuseaddr(int fd, bool on);
// The socket's pending error (SO_ERROR), e.g. the outcome of a connect.
std::optional<OsError> take_socket_error(int fd);

// Starts a non-blocking TCP connect; the socket becomes writable when the
// connection is made or has failed (see take_socket_error).
Socket tcp_connect_start(const SocketAddr& addr, OsError& error);
// Connects within `timeout` (none: the system's own limit) and returns the
// socket in non-blocking mode.
Socket tcp_connect(const SocketAddr& addr, std::optional<std::chrono::nanoseconds> timeout, OsError& error);

// A non-blocking UDP socket bound to `local`.
Socket udp_bind(const SocketAddr& local, OsError& error);
std::optional<OsError> udp_connect(int fd, const SocketAddr& remote);
// Whether `port` can be bound for both TCP and UDP on the wildcard address of `family`.
bool port_free(int family, uint16_t port);

IoResult send_bytes(int fd, std::span<const uint8_t> data);
// bytes == 0 without error: the peer closed the connection.
IoResult recv_bytes(int fd, std::span<uint8_t> buffer);
IoResult send_to(int fd, std::span<const uint8_t> data, const SocketAddr& to);
IoResult recv_from(int fd, std::span<uint8_t> buffer, SocketAddr& from);

// One datagram of a batched receive: filled by recv_from_many.
struct DatagramSlot {
    std::span<uint8_t> buffer;
    size_t bytes = 0;  // cut to the buffer's size
    SocketAddr from;
};
// Receives up to slots.size() waiting datagrams in as few calls as the system
// allows (recvmmsg on Linux). Returns how many slots were filled; 0 comes with
// the error of the receive (WouldBlock when nothing is waiting).
size_t recv_from_many(int fd, std::span<DatagramSlot> slots, std::optional<OsError>& error);

// Waits until the descriptor is readable (or writable), up to `timeout`;
// returns false on time-out. EINTR is retried for the remaining time.
bool wait_fd(int fd, bool for_write, std::chrono::nanoseconds timeout, OsError& error);

}  // namespace tarvik::platform
