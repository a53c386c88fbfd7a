#pragma once
// Spawning runner threads: a named OS thread (the OS name cut to 15 bytes),
// the stack size from TARVIK_MIN_STACK (default 2 MiB), asynchronous signals
// blocked so they reach Python's main thread, and a body that can never
// terminate the process with an escaping exception (the caller may ask to
// hear of it: core's spawn_runner logs it).
#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/os_error.hpp"

namespace tarvik::platform {

// Told on the dying thread of an exception that escaped its body: the
// thread's full name and the exception's text (null when it is no
// std::exception).
using FaultReporter = void (*)(const std::string& thread_name, const char* what);

class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return joinable_; }
    // True once the body has returned (the OS thread may still be exiting).
    bool finished() const;
    // Waits until the body has returned or `deadline` passes.
    bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;
    void join();
    void detach();
    // True when called from this thread itself (joining it would deadlock).
    bool is_current() const;

    struct State;

private:
    friend Thread spawn_thread(std::string name, std::function<void()> body, OsError& error,
                               FaultReporter on_fault);
    pthread_t tid_{};
    bool joinable_ = false;
    std::shared_ptr<State> state_;
};

// Starts `body` on a new thread; on failure returns a thread that is not
// joinable and fills `error`. A fault escaping `body` goes to `on_fault`.
Thread spawn_thread(std::string name, std::function<void()> body, OsError& error,
                    FaultReporter on_fault = nullptr);

// Stack size of runner threads: TARVIK_MIN_STACK bytes, else 2 MiB.
size_t runner_stack_size();

// The OS-level name for a thread name: cut to 15 bytes, never inside a
// UTF-8 sequence.
std::string os_thread_name(const std::string& name);

}  // namespace tarvik::platform
