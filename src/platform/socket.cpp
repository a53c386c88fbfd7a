/*
 * Wraps BSD sockets for the rest of the program: SocketAddr holds an IPv4 or IPv6 address in a
 * sockaddr_storage with its length, Socket owns a descriptor, and free functions open, connect,
 * bind and move bytes. Every socket comes from new_socket, so it is non-blocking and
 * close-on-exec, and on macOS SO_NOSIGPIPE plays the part of MSG_NOSIGNAL. I/O calls retry EINTR
 * and give back errors as OsError values, while the blocking helpers tcp_connect and wait_fd go
 * through poll_until for their time limits.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/poller.hpp"

#ifndef MSG_NOSIGNAL
// Being zero, it leaves the send flags unchanged where the flag does not exist.
#define MSG_NOSIGNAL 0  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

namespace tarvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

int new_socket(int family, int type, OsError& error) {
#if defined(SOCK_CLOEXEC)
    // The flags are set atomically at creation where supported; otherwise they are set just after,
    // with the same result.
    int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
    int fd = ::socket(family, type, 0);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        set_nonblocking(fd, true);
    }
#endif
    if (fd < 0) {
        error = OsError::last();
        return -1;
    }
#if defined(SO_NOSIGPIPE)
    // Failure to set the option is ignored, and the socket is returned anyway.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view ip, uint16_t port) {
    std::string text(ip);
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return from_bytes(bytes, 4, port);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return from_bytes(bytes, 16, port);
    return std::nullopt;
}

// The structures are zero-initialised, so fields not set here (flow info, scope id) are zero; a
// length other than 4 or 16 gives nullopt.
std::optional<SocketAddr> SocketAddr::from_bytes(const uint8_t* bytes, size_t length, uint16_t port) {
    SocketAddr addr;
    if (length == 4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, bytes, 4);
        std::memcpy(&addr.storage, &v4, sizeof v4);
        addr.length = sizeof v4;
        return addr;
    }
    if (length == 16) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, bytes, 16);
        std::memcpy(&addr.storage, &v6, sizeof v6);
        addr.length = sizeof v6;
        return addr;
    }
    return std::nullopt;
}

SocketAddr SocketAddr::wildcard(uint16_t port) const {
    // The two literals always parse. An address of any family but IPv6, including a default one
    // with family 0, gets the IPv4 wildcard.
    return *parse(family() == AF_INET6 ? "::" : "0.0.0.0", port);
}

// Port numbers are held in network byte order and converted here; an address of another family
// reports port 0, and set_port leaves such an address unchanged.
uint16_t SocketAddr::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void SocketAddr::set_port(uint16_t port) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

// The buffer starts zeroed, so an address of another family gives an empty string.
std::string SocketAddr::ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    } else if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

std::string SocketAddr::to_string() const {
    const std::string port_text = std::to_string(port());
    if (family() == AF_INET6) return "[" + ip_string() + "]:" + port_text;
    return ip_string() + ":" + port_text;
}

// Only the address bytes are compared, so an IPv4 address and its IPv4-mapped IPv6 form count as
// different, and scope ids are ignored.
bool SocketAddr::same_ip(const SocketAddr& other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr, sizeof(in_addr)) == 0;
    }
    if (family() == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

// Setting -1 after closing makes a second reset, or the destructor after release(), do nothing.
void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<OsError> set_nonblocking(int fd, bool on) {
    // Reads the flags and writes them back with only O_NONBLOCK changed, so other file status
    // flags are kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return OsError::last();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return OsError::last();
    return std::nullopt;
}

std::optional<OsError> set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return OsError::last();
    return std::nullopt;
}

std::optional<OsError> set_reuseaddr(int fd, bool on) {
    int v = on ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) != 0) return OsError::last();
    return std::nullopt;
}

// Reading SO_ERROR also clears it, so a second call returns nullopt until a new error arrives.
std::optional<OsError> take_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return OsError::last();
    if (err != 0) return OsError::from_errno(err);
    return std::nullopt;
}

// A connect that completes at once, as can happen on loopback, returns the connected socket;
// EINPROGRESS and EALREADY return a socket whose connect is pending, and any other error returns
// an empty Socket while `sock` closes the descriptor.
Socket tcp_connect_start(const SocketAddr& addr, OsError& error) {
    Socket sock(new_socket(addr.family(), SOCK_STREAM, error));
    if (!sock.valid()) return sock;
    for (;;) {
        if (::connect(sock.fd(), addr.raw(), addr.length) == 0) return sock;
        if (errno == EINTR) continue;  // the connect goes on in the background
        if (errno == EINPROGRESS || errno == EALREADY) return sock;
        error = OsError::last();
        return Socket();
    }
}

// A timeout leaves `error` set to ETIMEDOUT; a poll failure leaves errno's error instead.
bool wait_fd(int fd, bool for_write, std::chrono::nanoseconds timeout, OsError& error) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = poll_until(std::span(&p, 1), Clock::now() + timeout);
    if (n < 0) {
        error = OsError::last();
        return false;
    }
    if (n == 0) {
        error = OsError::from_errno(ETIMEDOUT);
        return false;
    }
    return true;
}

Socket tcp_connect(const SocketAddr& addr, std::optional<std::chrono::nanoseconds> timeout, OsError& error) {
    Socket sock = tcp_connect_start(addr, error);
    if (!sock.valid()) return sock;
    // Without a limit of our own, wait as long as the kernel keeps trying.
    auto limit = timeout.value_or(std::chrono::hours(24));
    if (!wait_fd(sock.fd(), true, limit, error)) return Socket();
    if (auto e = take_socket_error(sock.fd())) {
        error = *e;
        return Socket();
    }
    return sock;
}

Socket udp_bind(const SocketAddr& local, OsError& error) {
    Socket sock(new_socket(local.family(), SOCK_DGRAM, error));
    if (!sock.valid()) return sock;
    // On failure the returned empty Socket takes the place of `sock`, whose destructor closes the
    // unbound descriptor.
    if (::bind(sock.fd(), local.raw(), local.length) != 0) {
        error = OsError::last();
        return Socket();
    }
    return sock;
}

std::optional<OsError> udp_connect(int fd, const SocketAddr& remote) {
    for (;;) {
        // Connecting a UDP socket sets its default peer and does not wait, so only EINTR is
        // retried.
        if (::connect(fd, remote.raw(), remote.length) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return OsError::last();
    }
}

bool port_free(int family, uint16_t port) {
    // The literal always parses. Each probe socket is closed at the end of its loop pass, so the
    // check holds the port only briefly, and a port taken right after can still make a later bind
    // fail.
    SocketAddr any = *SocketAddr::parse(family == AF_INET6 ? "::" : "0.0.0.0", port);
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        OsError ignored;
        Socket s(new_socket(family, type, ignored));
        if (!s.valid() || ::bind(s.fd(), any.raw(), any.length) != 0) return false;
    }
    return true;
}

IoResult send_bytes(int fd, std::span<const uint8_t> data) {
    for (;;) {
        // A stream send may accept fewer bytes than given, so the caller must send the rest; a
        // full buffer on a non-blocking socket returns the error with bytes 0.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, OsError::last()};
    }
}

IoResult recv_bytes(int fd, std::span<uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, OsError::last()};
    }
}

IoResult send_to(int fd, std::span<const uint8_t> data, const SocketAddr& to) {
    for (;;) {
        ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, to.raw(), to.length);
        if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, OsError::last()};
    }
}

IoResult recv_from(int fd, std::span<uint8_t> buffer, SocketAddr& from) {
    for (;;) {
        // recvfrom treats the length as in and out, so it is reset to the full storage size before
        // each attempt.
        from.length = sizeof from.storage;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.raw(), &from.length);
        if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, OsError::last()};
    }
}

size_t recv_from_many(int fd, std::span<DatagramSlot> slots, std::optional<OsError>& error) {
    error.reset();
    if (slots.empty()) return 0;
#if defined(__linux__)
    constexpr size_t kMax = 64;
    size_t n = slots.size() < kMax ? slots.size() : kMax;
    mmsghdr msgs[kMax];
    iovec iovs[kMax];
    // Only the n headers in use are zeroed, which leaves msg_control and msg_flags empty.
    std::memset(msgs, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; ++i) {
        iovs[i].iov_base = slots[i].buffer.data();
        iovs[i].iov_len = slots[i].buffer.size();
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &slots[i].from.storage;
        // msg_namelen is in and out: the kernel overwrites it with each sender's real length,
        // which is then copied into from.length.
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.storage;
    }
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even when the descriptor is blocking; when
        // nothing is waiting it fails and `error` is set.
        int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (got >= 0) {
            for (int i = 0; i < got; ++i) {
                slots[static_cast<size_t>(i)].bytes = msgs[i].msg_len;
                slots[static_cast<size_t>(i)].from.length = msgs[i].msg_hdr.msg_namelen;
            }
            return static_cast<size_t>(got);
        }
        if (errno == EINTR) continue;
        error = OsError::last();
        return 0;
    }
#else
    // One recv_from per slot, which stops at the first error; it depends on the descriptor being
    // non-blocking, as new_socket makes it, to end with WouldBlock.
    size_t count = 0;
    for (auto& slot : slots) {
        IoResult r = recv_from(fd, slot.buffer, slot.from);
        if (r.error) {
            // An error after at least one datagram was received is dropped, and the count is
            // returned instead, so `error` is only set when the result is 0.
            if (count == 0) error = r.error;
            break;
        }
        slot.bytes = r.bytes;
        ++count;
    }
    return count;
#endif
}

}  // namespace tarvik::platform
