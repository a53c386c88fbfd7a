// Python surface of the HSPO receiver: the broker functions, HspoReceiver,
// HspoChannel and the three packet classes.
#include <nanobind/nanobind.h>

#include <chrono>
#include <new>
#include <thread>
#include <tuple>
#include <variant>

#include "hspo/broker.hpp"
#include "core/log.hpp"
#include "py/registry.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

namespace nb = nanobind;
using namespace tarvik::py;
using proto::JointAnglesPacket;
using proto::TcpCartesianPositionPacket;
using proto::VariablesPacket;

namespace {

// ------------------------------------------------------------------ texts

constexpr const char* kReceiverDoc =
    "HspoReceiver(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)\n--\n\n"
    "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.\n"
    "\n"
    "Created via [`initialize_broker`] followed by [`try_new`](Self::try_new). Packets are buffered internally\n"
    "and can be consumed via the [`tcp`](Self::tcp), [`joint`](Self::joint), and [`var`](Self::var) channels.";
constexpr const char* kChannelDoc = "A channel for receiving HSPO packets of a specific type.";
constexpr const char* kInitializeDoc =
    "initialize_broker(listen_on, thread_config=None)\n--\n\n"
    "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background listener "
    "thread.\n"
    "\n"
    "This must be called before creating any [`HspoReceiver`]. Calling it again after initialization is a no-op.";
constexpr const char* kDestroyDoc =
    "destroy_broker(wait_for_thread=True)\n--\n\n"
    "Shuts down the global HSPO broker\n"
    "\n"
    "If `wait_for_thread` is `true`, this will block until the broker thread has fully exited.";
constexpr const char* kErroredDoc =
    "has_broker_errored()\n--\n\n"
    "Checks if the HSPO broker thread has encountered an error.\n"
    "If this returns `true`, the broker is likely non-functional and should be destroyed and re-initialized.";
constexpr const char* kInvalidListenOn = "Invalid SocketAddr format for listen_on";

// ---------------------------------------------------------- Python objects

using TcpEnd = ChannelReceiver<TcpCartesianPositionPacket>;
using JointEnd = ChannelReceiver<JointAnglesPacket>;
using VarEnd = ChannelReceiver<VariablesPacket>;

// Python state of one receiver: the connection flag and the clock shared with its registration,
// plus one receiving end per packet kind, each bound to the broker's intake.
struct PyHspoReceiver {
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<HspoClock> clock;
    TcpEnd tcp;
    JointEnd joint;
    VarEnd var;
};

// A channel holds a copy of one receiving end; the variant alternative fixes which packet class it
// yields.
struct PyHspoChannel {
    std::variant<TcpEnd, JointEnd, VarEnd> end;
};

// --------------------------------------------------------- broker slot

// Takes the broker mutex with the interpreter lock released, so a thread
// that holds the mutex while it waits without the lock can never deadlock
// against one that holds the lock.
std::unique_lock<std::mutex> lock_slot() {
    // Deferred, so that the mutex is only waited for after the interpreter lock has been released
    // on the next line.
    std::unique_lock lock(BrokerSlot::instance().mutex, std::defer_lock);
    ReleaseGil release;
    lock.lock();
    return lock;
}

[[noreturn]] void raise_not_initialized() { raise(PyExc_RuntimeError, kNotInitialized); }

// Seconds as a non-negative duration below 2^64 s.
Duration duration_arg(nb::handle obj, const char* name) {
    // An argument that gives no Duration is reported as a ValueError naming the argument.
    auto d = Duration::from_secs(to_f64(obj, name));
    if (!d) raise_value_error(std::string(name) + " must be a non-negative number of seconds below 2**64");
    return *d;
}

// ----------------------------------------------------------- functions

nb::object initialize_broker(nb::handle args, nb::handle kwargs) {
    // listen_on is required and thread_config is optional; both are checked before the broker
    // mutex is taken.
    ArgParser p("initialize_broker", args, kwargs, {"listen_on", "thread_config"}, 1);
    std::string text = to_str(p[0], "listen_on");
    std::optional<ThreadConfig> config = optional_thread_config(p[1], "thread_config");
    auto addr = parse_listen_on(text);
    if (!addr) raise_value_error(kInvalidListenOn);

    auto lock = lock_slot();
    auto& slot = BrokerSlot::instance();
    // A broker already in the slot makes a repeat call return None without touching it.
    if (slot.broker) return nb::none();
    TLOG_INFO(kLogTarget, "Initializing HSPO broker on {}", listen_on_text(*addr));
    std::unique_ptr<Broker> broker;
    {
        ReleaseGil release;  // the thread's set-up takes no Python lock
        broker = Broker::start(*addr, config);
    }
    // A broker that fails to start leaves the slot empty and raises the not-initialized error.
    if (!broker) raise_not_initialized();
    slot.broker = std::move(broker);
    TLOG_INFO(kLogTarget, "HSPO broker initialized");
    return nb::none();
}

// Stops a broker taken out of the slot; with `wait`, until its thread ended.
void stop_broker(std::unique_ptr<Broker> broker, bool wait) {
    TLOG_INFO(kLogTarget, "Destroying HSPO broker");
    // Shutdown is requested before either branch, so a detached broker still ends on its own.
    broker->request_shutdown();
    if (!wait) {
        broker->detach();
        return;
    }
    // On Ctrl-C the broker is left to end alone (its destructor detaches).
    wait_interruptible([&](std::chrono::steady_clock::time_point until) { return broker->wait_finished_until(until); },
                       std::nullopt);
    // Reached only once wait_interruptible has returned; joining then reports how the thread
    // ended.
    broker->join_and_report();
}

nb::object destroy_broker(nb::handle args, nb::handle kwargs) {
    ArgParser p("destroy_broker", args, kwargs, {"wait_for_thread"}, 0);
    // wait_for_thread defaults to True when not given.
    bool wait = p.given(0) ? to_bool(p[0], "wait_for_thread") : true;
    auto lock = lock_slot();
    // The broker is moved out while the mutex is held, so a concurrent destroy finds the slot
    // empty and returns None.
    std::unique_ptr<Broker> broker = std::move(BrokerSlot::instance().broker);
    if (!broker) return nb::none();
    stop_broker(std::move(broker), wait);
    return nb::none();
}

nb::object has_broker_errored(nb::handle args, nb::handle kwargs) {
    ArgParser p("has_broker_errored", args, kwargs, {}, 0);
    auto lock = lock_slot();
    auto& slot = BrokerSlot::instance();
    // False both when no broker exists and when the broker reports no error.
    return nb::bool_(slot.broker && slot.broker->errored());
}

// At interpreter exit a running broker is stopped and its thread joined
// (bounded), so no thread of ours outlives the interpreter by surprise.
void stop_broker_at_exit() {
    // A daemon thread parked at exit may hold the mutex: never wait for it long.
    std::unique_lock lock(BrokerSlot::instance().mutex, std::defer_lock);
    {
        ReleaseGil release;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Tries the mutex every 5 ms for up to 2 seconds; on giving up the broker is left in the
        // slot and untouched.
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= give_up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_ptr<Broker> broker = std::move(BrokerSlot::instance().broker);
    if (!broker) return;
    broker->request_shutdown();
    bool finished;
    {
        ReleaseGil release;
        // Waits at most 2 seconds without the interpreter lock; a thread that has not finished by
        // then is detached, not joined.
        finished = broker->wait_finished_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    if (finished)
        broker->join_and_report();
    else
        broker->detach();
}

// ----------------------------------------------------------- receiver

IpAddr ip_arg(nb::handle obj) { return *IpAddr::parse(ip_address_arg(obj).ip_string()); }

std::size_t buffer_size_arg(nb::handle obj) {
    // Floats are refused with the interpreter's own wording before __index__ is tried, so 128.0
    // gives a TypeError naming packet_buffer_size.
    if (PyFloat_Check(obj.ptr()))
        raise_arg_type_error("packet_buffer_size", "'float' object cannot be interpreted as an integer");
    nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
    if (!index.is_valid()) {
        // A TypeError from __index__ is replaced by one naming the argument; any other error
        // propagates unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type_error("packet_buffer_size",
                                 "'" + type_text(obj) + "' object cannot be interpreted as an integer");
        }
        throw nb::python_error();
    }
    // negative or too large: the interpreter's own OverflowError
    std::size_t value = PyLong_AsSize_t(index.ptr());
    // PyLong_AsSize_t returns -1 both for errors and for no value, so only a set error makes it a
    // failure.
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
    return value;
}

int receiver_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        ArgParser p("HspoReceiver", args, kwargs, {"ip_of_interest", "packet_buffer_size", "connection_timeout_secs"},
                    1);
        // Defaults: a buffer of 128 packets and a connection timeout of 0.016 s, held as
        // 16,000,000 ns.
        std::size_t capacity = p.given(1) ? buffer_size_arg(p[1]) : 128;
        Duration timeout = p.given(2) ? duration_arg(p[2], "connection_timeout_secs") : Duration{0, 16'000'000};
        // Every argument is converted before the broker mutex is taken, so a bad argument raises
        // without waiting for the mutex.
        IpAddr ip = ip_arg(p[0]);

        auto lock = lock_slot();
        auto& slot = BrokerSlot::instance();
        if (!slot.broker) raise_not_initialized();
        // One ReceiverShared is split between the Python object (flag, clock, three channel ends)
        // and the registration handed to the broker.
        ReceiverShared shared = ReceiverShared::make(capacity);
        auto intake = slot.broker->intake();
        PyHspoReceiver receiver{shared.connected, shared.clock, TcpEnd(shared.tcp, shared.receiving_ends, intake),
                                JointEnd(shared.joint, shared.receiving_ends, intake),
                                VarEnd(shared.var, shared.receiving_ends, intake)};
        TLOG_INFO(kLogTarget, "HSPO registering receiver for {} (buffer_size={})", ip.to_string(), capacity);
        // A non-empty result means the broker did not take the registration; it is reported as an
        // uninitialized broker.
        if (slot.broker->register_receiver(std::make_unique<RobotSender>(ip, timeout, shared)))
            raise_not_initialized();
        // The mutex is released before the Python object is filled in, as nothing below needs the
        // slot.
        lock.unlock();

        auto* storage = nb::inst_ptr<PyHspoReceiver>(self);
        // A second __init__ on the same object destroys the state already built before the new one
        // is placed into its storage.
        if (nb::inst_ready(self)) storage->~PyHspoReceiver();
        new (storage) PyHspoReceiver(std::move(receiver));
        nb::inst_mark_ready(self);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyType_Slot receiver_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&receiver_init)}, {0, nullptr}};

template <class End>
nb::object channel_of(const End& end) {
    // Each access to tcp, joint or var makes a new HspoChannel; every such channel shares the same
    // buffered channel.
    return nb::cast(PyHspoChannel{end});
}

nb::object receiver_tcp(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).tcp); }
nb::object receiver_joint(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).joint); }
nb::object receiver_var(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).var); }

nb::object receiver_is_connected(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("is_connected", args, kwargs, {}, 0);
    return nb::bool_(self_ref<PyHspoReceiver>(self).connected->load(std::memory_order_relaxed));
}

nb::object receiver_clock_micros(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("clock_micros", args, kwargs, {}, 0);
    // read() yields the pair (HSPO clock in microseconds, system time in microseconds); only the
    // first is returned.
    return nb::int_(self_ref<PyHspoReceiver>(self).clock->read().first);
}

nb::object receiver_clock_ms(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("clock_ms", args, kwargs, {}, 0);
    // Microseconds divided by 1000: a clock of 1500 µs gives 1.5.
    return nb::float_(static_cast<double>(self_ref<PyHspoReceiver>(self).clock->read().first) / 1000.0);
}

nb::object receiver_clock_pair_micros(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("clock_pair_micros", args, kwargs, {}, 0);
    auto [hspo, system] = self_ref<PyHspoReceiver>(self).clock->read();
    return nb::make_tuple(nb::int_(hspo), nb::int_(system));
}

// ------------------------------------------------------------ channel

// No deadline when now + d does not fit the monotonic clock.
std::optional<std::chrono::steady_clock::time_point> deadline_for(Duration d) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    constexpr uint64_t kMaxSecs = 9'000'000'000ull;  // far below the clock's range
    // The cap keeps the span below int64 nanoseconds: 9,000,000,000 s is 9e18 ns, under the limit
    // of about 9.22e18.
    if (d.secs >= kMaxSecs) return std::nullopt;
    auto span = std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
    // A span past the clock's end also yields no deadline, and wait_for then waits without one.
    if (span > Clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(span);
}

nb::object channel_wait_for(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_for", args, kwargs, {"timeout_secs"}, 1);
    auto deadline = deadline_for(duration_arg(p[0], "timeout_secs"));
    return std::visit(
        [&](auto& end) -> nb::object {
            using Channel = std::remove_reference_t<decltype(end.channel())>;
            auto& ch = end.channel();
            // The waiter is tied to this channel for the whole call.
            typename Channel::Waiter waiter(ch);
            std::optional<std::remove_cvref_t<decltype(*ch.try_recv())>> packet;
            auto result = Channel::Wait::TimedOut;
            wait_interruptible(
                [&](std::chrono::steady_clock::time_point until) {
                    // Passes the end's assist along, so while the channel is empty this thread may
                    // receive and route datagrams itself; a result other than TimedOut ends the
                    // wait.
                    result = waiter.wait_until(until, packet, end.assist());
                    return result != Channel::Wait::TimedOut;
                },
                deadline);
            // Without a packet (timeout or any other ending) wait_for returns None.
            if (packet) return nb::cast(std::move(*packet));
            return nb::none();
        },
        self_ref<PyHspoChannel>(self).end);
}

nb::object channel_try_recv(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("try_recv", args, kwargs, {}, 0);
    return std::visit(
        [](auto& end) -> nb::object {
            if (auto packet = end.channel().try_recv()) return nb::cast(std::move(*packet));
            return nb::none();
        },
        self_ref<PyHspoChannel>(self).end);
}

nb::object channel_recv_all(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("recv_all", args, kwargs, {}, 0);
    nb::list out;
    std::visit(
        [&](auto& end) {
            // packets delivered while this runs are included: drain until empty
            std::vector<std::remove_cvref_t<decltype(*end.channel().try_recv())>> batch;
            // Repeats until a drain comes back empty, so packets arriving while the list is built
            // are included; batch keeps its storage between rounds.
            while (end.channel().drain_into(batch) > 0) {
                for (auto& packet : batch) out.append(nb::cast(std::move(packet)));
                batch.clear();
            }
        },
        self_ref<PyHspoChannel>(self).end);
    return out;
}

nb::object channel_clear(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("clear", args, kwargs, {}, 0);
    std::visit(
        [](auto& end) {
            std::vector<std::remove_cvref_t<decltype(*end.channel().try_recv())>> batch;
            while (end.channel().drain_into(batch) > 0) batch.clear();
        },
        self_ref<PyHspoChannel>(self).end);
    return nb::none();
}

nb::object channel_class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    ArgParser p("__class_getitem__", args, kwargs, {"key"}, 1);
    // Returns types.GenericAlias(cls, key), so HspoChannel[...] is usable in annotations.
    return nb::module_::import_("types").attr("GenericAlias")(cls, p[0]);
}

// ------------------------------------------------------------- packets

nb::object to_python(uint16_t v) { return nb::int_(v); }
nb::object to_python(uint32_t v) { return nb::int_(v); }
// Floats are widened to double for Python; arrays of N floats become lists of N floats.
nb::object to_python(float v) { return nb::float_(static_cast<double>(v)); }
template <std::size_t N>
nb::object to_python(const std::array<float, N>& v) {
    nb::list out;
    for (float x : v) out.append(nb::float_(static_cast<double>(x)));
    return out;
}

// Read-only properties and __str__ from the packet's field table.
template <class R>
nb::object bind_packet(nb::module_& m, const char* doc) {
    // The class is named after the packet kind, and getters and __str__ are generated from its
    // field table.
    nb::class_<R> cls(m, std::string(proto::Layout<R>::name).c_str(), doc);
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    // Only fields flagged as properties get a getter; the member pointer is
                    // captured by value into each lambda.
                    if (!f.property) return;
                    auto member = f.member;
                    def_prop_ro(cls, std::string(f.name).c_str(),
                                [member](nb::handle self) { return to_python(self_ref<R>(self).*member); });
                }(),
                ...);
        },
        proto::Layout<R>::fields);
    // __str__ is the one-line text form, "Name { label: value, ... }".
    cls.def("__str__", [](const R& r) { return proto::to_text(r); });
    finish_class(cls, std::string(proto::Layout<R>::name).c_str());
    return cls;
}

nb::object joint_packet_joints(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("joints", args, kwargs, {"format", "template"}, 2);
    JointFormat format = format_arg(p[0], "format");
    const JointTemplate& axes = template_arg(p[1], "template");
    // The conversion runs on the packet's stored joints, which stay in radian form, and returns a
    // list of nine floats.
    return to_python(proto::joints_in(self_ref<JointAnglesPacket>(self), format, axes));
}

}  // namespace

void register_hspo(nb::module_ m) {
    // The type slot installs receiver_init as __init__, so construction parses arguments and
    // registers with the broker.
    nb::class_<PyHspoReceiver> receiver(m, "HspoReceiver", kReceiverDoc, nb::type_slots(receiver_slots));
    def_prop_ro<&receiver_tcp>(receiver, "tcp", "Returns the TCP cartesian position channel.");
    def_prop_ro<&receiver_joint>(receiver, "joint", "Returns the joint angles channel.");
    def_prop_ro<&receiver_var>(receiver, "var", "Returns the variables channel.");
    def_method<&receiver_is_connected>(
        receiver, "is_connected",
        "is_connected($self)\n--\n\nReturns `true` if a packet has been received from this robot recently.");
    def_method<&receiver_clock_micros>(receiver, "clock_micros",
                                       "clock_micros($self)\n--\n\nReturns the cumulative HSPO clock in "
                                       "microseconds, accounting for wraps of the controller's 32-bit clock.");
    def_method<&receiver_clock_ms>(receiver, "clock_ms",
                                   "clock_ms($self)\n--\n\nReturns the cumulative HSPO clock in milliseconds.");
    def_method<&receiver_clock_pair_micros>(
        receiver, "clock_pair_micros",
        "clock_pair_micros($self)\n--\n\nReturns a pair of `(hspo_clock_micros, system_time_micros)` for "
        "correlating controller time with system time.");
    finish_class(receiver, "HspoReceiver");
    add(m, "HspoReceiver", receiver);

    nb::class_<PyHspoChannel> channel(m, "HspoChannel", kChannelDoc);
    def_method<&channel_wait_for>(
        channel, "wait_for",
        "wait_for($self, timeout_secs)\n--\n\nBlocks until a packet is received or the timeout elapses.");
    def_method<&channel_try_recv>(
        channel, "try_recv",
        "try_recv($self)\n--\n\nReturns the next buffered packet without blocking, or `None` if the buffer is empty.");
    def_method<&channel_recv_all>(channel, "recv_all", "recv_all($self)\n--\n\nDrains and returns all buffered packets.");
    def_method<&channel_clear>(channel, "clear", "clear($self)\n--\n\nDiscards all buffered packets.");
    def_classmethod<&channel_class_getitem>(channel, "__class_getitem__", "__class_getitem__($cls, key)\n--\n\n");
    finish_class(channel, "HspoChannel");
    add(m, "HspoChannel", channel);

    add(m, "initialize_broker", make_function<&initialize_broker>(m, "initialize_broker", kInitializeDoc));
    add(m, "destroy_broker", make_function<&destroy_broker>(m, "destroy_broker", kDestroyDoc));
    add(m, "has_broker_errored", make_function<&has_broker_errored>(m, "has_broker_errored", kErroredDoc));

    add(m, "TcpCartesianPositionPacket",
        bind_packet<TcpCartesianPositionPacket>(
            m, "A packet from a FANUC controller containing the TCP (Tool Center Point) cartesian position."));
    nb::object joint_packet =
        bind_packet<JointAnglesPacket>(m, "A packet from a FANUC controller containing joint angle values.");
    // joints is added as a method, since its fields-table entry is hidden and gets no property.
    def_method<&joint_packet_joints>(joint_packet, "joints",
                                     "joints($self, format, template)\n--\n\nReturns the joint angles converted from "
                                     "the internal FANUC radian format to the specified format and template.");
    add(m, "JointAnglesPacket", joint_packet);
    add(m, "VariablesPacket",
        bind_packet<VariablesPacket>(
            m, "A packet from a FANUC controller containing up to 10 user-configured variable values."));

    // The static flag keeps the exit hook from being registered more than once should
    // register_hspo run again.
    static bool exit_hook_registered = false;
    if (!exit_hook_registered) {
        nb::module_::import_("atexit").attr("register")(nb::cpp_function(&stop_broker_at_exit));
        exit_hook_registered = true;
    }
}

}  // namespace tarvik::hspo::py
