#include "hspo/driver.hpp"

#include <chrono>
#include <mutex>

#include "core/log.hpp"

namespace tarvik::hspo {

namespace {

// The one slot for the process-wide broker, guarded by its mutex. Never
// destroyed, so nothing runs at static destruction time.
struct BrokerSlot {
    std::timed_mutex mutex;
    std::unique_ptr<Broker> broker;

    static BrokerSlot& instance() {
        static BrokerSlot* slot = new BrokerSlot();
        return *slot;
    }
};

// Takes the slot's mutex as a blocking step (for Python callers, with the
// interpreter lock released), so a thread that holds the mutex while it waits
// without the interpreter lock can never deadlock against one that holds it.
std::unique_lock<std::timed_mutex> lock_slot(const Waiter& waiter) {
    std::unique_lock lock(BrokerSlot::instance().mutex, std::defer_lock);
    waiter.blocking([&] { lock.lock(); });
    return lock;
}

// Stops a broker taken out of the slot; with `wait`, until its thread ended.
void stop_broker(std::unique_ptr<Broker> broker, bool wait, const Waiter& waiter) {
    TLOG_INFO(kLogTarget, "Destroying HSPO broker");
    broker->request_shutdown();
    if (!wait) {
        broker->detach();
        return;
    }
    // An interrupted wait leaves the broker to end alone (its destructor detaches).
    waiter.wait([&](std::chrono::steady_clock::time_point until) { return broker->wait_finished_until(until); },
                std::nullopt);
    broker->join_and_report();
}

}  // namespace

void initialize_broker(const platform::SocketAddr& addr, std::optional<ThreadConfig> config, const Waiter& waiter) {
    auto lock = lock_slot(waiter);
    auto& slot = BrokerSlot::instance();
    if (slot.broker) return;
    TLOG_INFO(kLogTarget, "Initializing HSPO broker on {}", listen_on_text(addr));
    std::unique_ptr<Broker> broker;
    waiter.blocking([&] { broker = Broker::start(addr, config); });
    if (!broker) throw HspoError(HspoError::Kind::NotInitialized);
    slot.broker = std::move(broker);
    TLOG_INFO(kLogTarget, "HSPO broker initialized");
}

void destroy_broker(bool wait, const Waiter& waiter) {
    auto lock = lock_slot(waiter);
    std::unique_ptr<Broker> broker = std::move(BrokerSlot::instance().broker);
    if (!broker) return;
    stop_broker(std::move(broker), wait, waiter);
}

bool has_broker_errored(const Waiter& waiter) {
    auto lock = lock_slot(waiter);
    auto& slot = BrokerSlot::instance();
    return slot.broker && slot.broker->errored();
}

void stop_broker_at_exit(const Waiter& waiter) {
    // A daemon thread parked at exit may hold the mutex: never wait for it long.
    std::unique_lock lock(BrokerSlot::instance().mutex, std::defer_lock);
    bool locked = false;
    waiter.blocking([&] { locked = lock.try_lock_for(std::chrono::seconds(2)); });
    if (!locked) return;
    std::unique_ptr<Broker> broker = std::move(BrokerSlot::instance().broker);
    if (!broker) return;
    broker->request_shutdown();
    bool finished = false;
    waiter.blocking([&] {
        finished = broker->wait_finished_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    });
    if (finished)
        broker->join_and_report();
    else
        broker->detach();
}

Receiver register_receiver(const IpAddr& ip, std::size_t capacity, Duration timeout, const Waiter& waiter) {
    auto lock = lock_slot(waiter);
    auto& slot = BrokerSlot::instance();
    if (!slot.broker) throw HspoError(HspoError::Kind::NotInitialized);
    ReceiverShared shared = ReceiverShared::make(capacity);
    auto intake = slot.broker->intake();
    // The receiving ends exist before the registration reaches the broker,
    // which would otherwise drop it as abandoned.
    Receiver receiver{shared.connected, shared.clock,
                      ChannelReceiver<proto::TcpCartesianPositionPacket>(shared.tcp, shared.receiving_ends, intake),
                      ChannelReceiver<proto::JointAnglesPacket>(shared.joint, shared.receiving_ends, intake),
                      ChannelReceiver<proto::VariablesPacket>(shared.var, shared.receiving_ends, intake)};
    TLOG_INFO(kLogTarget, "HSPO registering receiver for {} (buffer_size={})", ip.to_string(), capacity);
    if (slot.broker->register_receiver(std::make_unique<RobotSender>(ip, timeout, shared)))
        throw HspoError(HspoError::Kind::NotInitialized);
    return receiver;
}

}  // namespace tarvik::hspo
