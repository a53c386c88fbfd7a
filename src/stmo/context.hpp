#pragma once
// The stream-motion runner thread "fanuc-stmo-runner": owns the connection's
// UDP socket, forwards every decoded datagram to the driver and, paced by the
// controller's status packets, sends at most one queued command per ready
// status packet.
#include <cstdint>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "stmo/shared.hpp"
#include "core/thread_util.hpp"

namespace tarvik::stmo {

inline constexpr const char* kThreadName = "fanuc-stmo-runner";
inline constexpr uint16_t kControllerPort = 60015;

using WakerHandback = Channel<std::shared_ptr<platform::Waker>>;

struct ContextArgs {
    ThreadHandle handle;  // the thread's copy
    std::optional<ThreadConfig> config;
    std::shared_ptr<StmoShared> shared;
    std::shared_ptr<WakerHandback> handback;  // bounded to one entry
    platform::Socket socket;                  // non-blocking, connected to the controller
    bool send_last_command = false;
};

// The thread body. Never throws.
void run_context(ContextArgs args) noexcept;

// Socket set-up. The local port: the first of 57000..59999 free for TCP and
// UDP on both wildcard addresses, else 60000.
uint16_t choose_local_port();
// A UDP socket bound to the wildcard address of the remote's family (so an
// IPv6 controller can be reached), non-blocking.
platform::Socket bind_local(const platform::SocketAddr& remote, uint16_t port, platform::OsError& error);
// Connects to the controller and throws away anything that arrived while the
// socket was bound but not yet connected: only the controller's datagrams
// may be taken for controller packets.
std::optional<platform::OsError> connect_remote(int fd, const platform::SocketAddr& remote);

}  // namespace tarvik::stmo
