/*
 * Runs a caller's body on a new POSIX thread that shares a reference-counted State with the
 * returned Thread handle. spawn_thread fills the State, sets the stack size and signal mask, and
 * hands thread_main a heap box holding a copy of the shared pointer. thread_main names the thread,
 * runs the body, catches what escapes it and sets done under the mutex. On the handle, finished
 * and wait_finished_until read done, and join and detach end its joinability; the destructor and
 * move assignment detach.
 */
#include "platform/thread.hpp"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tarvik::platform {

// Owned jointly by the handle and the running thread, so it outlives whichever lets go first; done
// is read and written only under mutex.
struct Thread::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string name;
    std::function<void()> body;
    FaultReporter on_fault = nullptr;
};

namespace {

constexpr size_t kDefaultStack = 2 * 1024 * 1024;

void* thread_main(void* arg) {
    // Takes its own reference before freeing the heap box spawn_thread allocated for it.
    auto state = *static_cast<std::shared_ptr<Thread::State>*>(arg);
    delete static_cast<std::shared_ptr<Thread::State>*>(arg);
    std::string os_name = os_thread_name(state->name);
#if defined(__APPLE__)
    pthread_setname_np(os_name.c_str());
#else
    pthread_setname_np(pthread_self(), os_name.c_str());
#endif
    // An escaping exception would terminate the host process: hand it to the
    // caller's reporter and end the thread like any other failure.
    try {
        state->body();
    } catch (const std::exception& e) {
        if (state->on_fault) state->on_fault(state->name, e.what());
    } catch (...) {
        if (state->on_fault) state->on_fault(state->name, nullptr);
    }
    // Destroys the body and everything it captured on this thread, before done is published to
    // waiters.
    state->body = nullptr;
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
    }
    state->cv.notify_all();
    return nullptr;
}

}  // namespace

size_t runner_stack_size() {
    if (const char* text = std::getenv("TARVIK_MIN_STACK")) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(text, &end, 10);
        // "12k" and "0" fall back to 2 MiB; a parsed value below PTHREAD_STACK_MIN is raised to
        // it.
        if (end != text && *end == '\0' && value > 0) {
            size_t size = static_cast<size_t>(value);
            return size < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : size;
        }
    }
    return kDefaultStack;
}

std::string os_thread_name(const std::string& name) {
    if (name.size() <= 15) return name;
    // name[15] is the first byte dropped; stepping back over continuation bytes also drops the
    // lead byte of a split sequence, so 14 ASCII bytes followed by a two-byte character give just
    // those 14 bytes.
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

Thread spawn_thread(std::string name, std::function<void()> body, OsError& error, FaultReporter on_fault) {
    auto state = std::make_shared<Thread::State>();
    state->name = std::move(name);
    state->body = std::move(body);
    state->on_fault = on_fault;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, runner_stack_size());

    // The new thread inherits this mask: every asynchronous signal stays with
    // the interpreter's threads; faults (SIGSEGV...) are never blocked.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    Thread thread;
    auto* arg = new std::shared_ptr<Thread::State>(state);
    int rc = pthread_create(&thread.tid_, &attr, &thread_main, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never ran, so the box it would have freed is freed here.
        delete arg;
        error = OsError::from_errno(rc);
        return Thread();
    }
    thread.joinable_ = true;
    thread.state_ = std::move(state);
    return thread;
}

// A handle dropped while its thread runs leaves it running detached, with State kept alive by the
// thread's reference.
Thread::~Thread() { detach(); }

Thread::Thread(Thread&& other) noexcept
    : tid_(other.tid_), joinable_(other.joinable_), state_(std::move(other.state_)) {
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        detach();
        tid_ = other.tid_;
        joinable_ = other.joinable_;
        state_ = std::move(other.state_);
        other.joinable_ = false;
    }
    return *this;
}

bool Thread::finished() const {
    // A default-made handle, a moved-from one and one from a failed spawn have no State and count
    // as finished.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool Thread::wait_finished_until(std::chrono::steady_clock::time_point deadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

bool Thread::is_current() const { return joinable_ && pthread_equal(tid_, pthread_self()); }

void Thread::join() {
    if (!joinable_) return;
    if (is_current()) {
        // A thread cannot join itself; let it finish on its own.
        detach();
        return;
    }
    pthread_join(tid_, nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(tid_);
    joinable_ = false;
}

}  // namespace tarvik::platform
