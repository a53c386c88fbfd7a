/*
 * Implements the runner-thread helpers: scheduling settings applied to the calling thread,
 * spawning with fault logging, the shared control block and the text forms of a runner's set-up
 * error. create() makes the owner's copy with fresh shared flags and waker slot; to_pass_in()
 * hands the thread a non-owning copy of the same shares. Only the owner copy stops and joins:
 * release() requests the stop, wakes the thread through whatever waker is stored, then joins. A
 * waker stored through either copy lands in the shared slot, so the owner can wake a thread that
 * registered its own waker.
 */
#include "core/thread_util.hpp"

#include <pthread.h>
#include <sched.h>

#include "core/log.hpp"

namespace tarvik {

namespace {
constexpr const char* kTarget = "tarvik::thread_util";

// Passed to platform::spawn_thread as the fault handler; a null `what` means the escaping fault
// carried no message.
void log_thread_fault(const std::string& name, const char* what) {
    if (what) {
        TLOG_ERROR(kTarget, "Thread {} ended by a fault: {}", name, what);
    } else {
        TLOG_ERROR(kTarget, "Thread {} ended by an unknown fault", name);
    }
}
}  // namespace

platform::Thread spawn_runner(std::string name, std::function<void()> body, OsError& error) {
    return platform::spawn_thread(std::move(name), std::move(body), error, &log_thread_fault);
}

std::optional<OsError> ThreadConfig::configure_this_thread() const {
#if defined(__linux__)
    if (cpu_affinity) {
        // CPU_SET on an index at or past CPU_SETSIZE would fall outside the fixed-size set, so
        // such an index is refused before touching it.
        if (*cpu_affinity >= CPU_SETSIZE) {
            return OsError::custom(platform::ErrorKind::InvalidInput,
                                   format("CPU index {} is out of range", *cpu_affinity));
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*cpu_affinity, &set);
        // pthread calls return the error number instead of setting errno, hence from_errno(rc); a
        // failed affinity returns before the priority is tried.
        if (int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set); rc != 0) {
            return OsError::from_errno(rc);
        }
    }
    if (priority != 0) {
        // A non-zero priority asks for real-time (FIFO) scheduling, clamped
        // to what the system allows; this needs the privilege to do so.
        int lo = sched_get_priority_min(SCHED_FIFO);
        int hi = sched_get_priority_max(SCHED_FIFO);
        // Clamps into the system's FIFO range: with a range of 1 to 99, 150 becomes 99 and -5
        // becomes 1.
        int p = priority < lo ? lo : (priority > hi ? hi : static_cast<int>(priority));
        sched_param param{};
        param.sched_priority = p;
        if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
            return OsError::from_errno(rc);
        }
    }
    return std::nullopt;
#else
    // On other systems every call reports this error, even when no setting was asked for.
    return OsError::custom(platform::ErrorKind::Other,
                           "Thread scheduling configuration is only supported on Linux systems");
#endif
}

void ThreadConfig::configure_this_thread_print_failure() const {
    if (auto error = configure_this_thread()) {
        TLOG_ERROR(kTarget, "Failed to configure thread scheduling: {}", error->text());
    }
}

ThreadHandle ThreadHandle::create() {
    ThreadHandle h;
    h.running_ = std::make_shared<std::atomic<bool>>(true);
    h.stop_ = std::make_shared<std::atomic<bool>>(false);
    h.waker_ = std::make_shared<WakerSlot>();
    h.is_owner_ = true;
    return h;
}

ThreadHandle ThreadHandle::to_pass_in() const {
    ThreadHandle h;
    h.running_ = running_;
    h.stop_ = stop_;
    h.waker_ = waker_;
    // No thread and no ownership: request_stop() does nothing for this copy and release() only
    // drops the shares.
    h.is_owner_ = false;
    return h;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
        // An owner being overwritten first stops and joins its own thread.
        release();
        running_ = std::move(other.running_);
        stop_ = std::move(other.stop_);
        waker_ = std::move(other.waker_);
        thread_ = std::move(other.thread_);
        is_owner_ = other.is_owner_;
        // The moved-from optional still holds a moved-from thread, so it is reset; clearing
        // ownership keeps its destructor from joining.
        other.thread_.reset();
        other.is_owner_ = false;
    }
    return *this;
}

ThreadHandle::~ThreadHandle() { release(); }

void ThreadHandle::set_handle(platform::Thread thread) {
    // A thread stored earlier is detached so it is not left unjoined when replaced.
    if (thread_) thread_->detach();
    thread_ = std::move(thread);
}

void ThreadHandle::set_poll_waker(std::shared_ptr<platform::Waker> waker) {
    // After release() there is no slot, so the waker is dropped.
    if (!waker_) return;
    std::lock_guard lock(waker_->mutex);
    waker_->waker = WakerVariant{std::move(waker)};
}

bool ThreadHandle::has_waker() const {
    if (!waker_) return false;
    std::lock_guard lock(waker_->mutex);
    return waker_->waker.has_value();
}

std::optional<OsError> ThreadHandle::wake() const {
    if (!waker_) return std::nullopt;
    std::optional<WakerVariant> current;
    {
        std::lock_guard lock(waker_->mutex);
        // Copied out under the lock and called outside it, so a slow or re-entrant waker never
        // runs with the slot's mutex held; the copied shared_ptr keeps it alive for the call.
        current = waker_->waker;
    }
    if (!current) return std::nullopt;
    const auto& w = current->waker;
    if (auto task = std::get_if<std::shared_ptr<TaskWaker>>(&w)) {
        // An empty pointer or an empty function is skipped silently.
        if (*task && **task) (**task)();
        return std::nullopt;
    }
    if (auto poll = std::get_if<std::shared_ptr<platform::Waker>>(&w)) {
        if (*poll) return (*poll)->wake();
    }
    return std::nullopt;
}

void ThreadHandle::request_stop() {
    if (!is_owner_ || !stop_) return;
    // A failed wake is ignored; the stop flag is already set for the thread's next look.
    stop_->store(true, std::memory_order_relaxed);
    (void)wake();
}

bool ThreadHandle::wait_finished_until(std::chrono::steady_clock::time_point deadline) const {
    // No stored thread counts as finished at once.
    if (!thread_) return true;
    return thread_->wait_finished_until(deadline);
}

void ThreadHandle::join() { release(); }

void ThreadHandle::detach() {
    if (thread_) thread_->detach();
    thread_.reset();
}

void ThreadHandle::release() {
    if (is_owner_) {
        // The stop is requested and the thread woken before joining, so a runner sleeping in its
        // poller can return.
        request_stop();
        if (thread_) thread_->join();
    }
    thread_.reset();
    running_.reset();
    stop_.reset();
    waker_.reset();
    is_owner_ = false;
}

std::string GeneralThreadError::text() const {
    switch (kind) {
        case ThreadErrorKind::Io: return format("IO error: {}", io.text());
        case ThreadErrorKind::FailedToCreatePoll: return "Failed to create poll instance";
        case ThreadErrorKind::FailedSocketBinding: return "Failed to bind socket";
        case ThreadErrorKind::FailedSocketRegistry: return "Failed to register socket";
        case ThreadErrorKind::FailedWakerCreation: return "Failed to create waker";
        case ThreadErrorKind::ChannelSend: return "Failed to send on an internal channel";
        case ThreadErrorKind::ChannelRecv:
            return "Failed to receive on an internal channel: receiving on a closed channel";
        case ThreadErrorKind::Custom: return "Custom error: NoCustomError";
    }
    return "";
}

std::string GeneralThreadError::debug() const {
    switch (kind) {
        case ThreadErrorKind::Io: return format("Io({})", io.debug());
        case ThreadErrorKind::FailedToCreatePoll: return "FailedToCreatePoll";
        case ThreadErrorKind::FailedSocketBinding: return "FailedSocketBinding";
        case ThreadErrorKind::FailedSocketRegistry: return "FailedSocketRegistry";
        case ThreadErrorKind::FailedWakerCreation: return "FailedWakerCreation";
        case ThreadErrorKind::ChannelSend: return "ChannelSend";
        case ThreadErrorKind::ChannelRecv: return "ChannelRecv(Disconnected)";
        case ThreadErrorKind::Custom: return "Custom(NoCustomError)";
    }
    return "";
}

}  // namespace tarvik
