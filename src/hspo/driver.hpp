#pragma once
// The HSPO driver: the lifecycle of the process-wide broker (start, stop,
// stop at interpreter exit) and the registration of receivers, with every
// runtime policy of them: the slot's lock, the waits for the broker's thread
// and the bounds at exit. No Python here: the bindings pass a Waiter that
// releases the interpreter lock.
#include <cstddef>
#include <memory>
#include <optional>

#include "core/thread_util.hpp"
#include "core/waiter.hpp"
#include "hspo/error.hpp"
#include "hspo/runner.hpp"
#include "platform/socket.hpp"

namespace tarvik::hspo {

// Starts the broker on `addr`; a no-op when one is running. Throws HspoError
// (NotInitialized) when its thread could not be started.
void initialize_broker(const platform::SocketAddr& addr, std::optional<ThreadConfig> config, const Waiter& waiter);
// Stops the broker, if any; with `wait`, until its thread has ended (an
// interrupted wait leaves the thread to end alone).
void destroy_broker(bool wait, const Waiter& waiter);
bool has_broker_errored(const Waiter& waiter);
// At interpreter exit: stops a running broker and joins its thread, each
// step bounded, so no thread of ours outlives the interpreter by surprise.
void stop_broker_at_exit(const Waiter& waiter);

// A registered receiver: its connection flag, its clock and the receiving
// ends of its three channels (the broker drops the registration once no
// receiving end is left).
struct Receiver {
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<HspoClock> clock;
    ChannelReceiver<proto::TcpCartesianPositionPacket> tcp;
    ChannelReceiver<proto::JointAnglesPacket> joint;
    ChannelReceiver<proto::VariablesPacket> var;
};
// Registers a receiver for packets from `ip`. Throws HspoError
// (NotInitialized) when no broker runs.
Receiver register_receiver(const IpAddr& ip, std::size_t capacity, Duration timeout, const Waiter& waiter);

}  // namespace tarvik::hspo
