#pragma once
// The process-wide HSPO broker: one thread ("hspo_server") owning one UDP
// socket, routing every datagram by its sender's address to the registered
// receivers. No Python here: the driver (hspo/driver.*) keeps the one
// broker of the process and calls these functions under its slot's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hspo/intake.hpp"
#include "hspo/router.hpp"
#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "core/thread_util.hpp"

namespace tarvik::hspo {

inline constexpr const char* kLogTarget = "tarvik::hspo";

// "a.b.c.d:port" or "[v6(%scope)]:port", the whole text, no name lookup.
std::optional<platform::SocketAddr> parse_listen_on(std::string_view text);
// Standard text form of a listen address: "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5".
std::string listen_on_text(const platform::SocketAddr& addr);

// The broker record: what the rest of the process keeps of a running broker.
class Broker {
public:
    // Spawns the thread and waits until it handed back its waker; nothing
    // when the thread could not start or its set-up failed (it has logged why).
    static std::unique_ptr<Broker> start(const platform::SocketAddr& addr, std::optional<ThreadConfig> config);

    ~Broker();  // never joins: a thread still running is left to end alone
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool errored() const { return errored_->load(std::memory_order_acquire); }

    // What the broker's receivers serve while they wait for a packet;
    // nothing when the broker keeps its socket to itself.
    std::shared_ptr<Intake> intake() const { return intake_; }

    // Sends a registration to the thread and wakes it; gives the
    // registration back when the thread has already ended.
    std::unique_ptr<RobotSender> register_receiver(std::unique_ptr<RobotSender> reg);

    // Tells the thread to leave its loop (it also sees the flag within one
    // poll time-out on its own).
    void request_shutdown();
    // Waits until the thread's body has returned or `deadline` passes.
    bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;
    // Joins the finished thread and logs how it ended.
    void join_and_report();
    void detach();

private:
    Broker() = default;

    std::shared_ptr<RegistrationQueue> registrations_;
    std::shared_ptr<platform::Waker> waker_;
    std::shared_ptr<Intake> intake_;
    std::shared_ptr<std::atomic<bool>> errored_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::shared_ptr<std::atomic<bool>> panicked_;
    platform::Thread thread_;
};

}  // namespace tarvik::hspo
