// HspoReceiver and HspoChannel: a receiver's registration, its three packet
// channels and their waits.
#include <nanobind/nanobind.h>

#include <chrono>
#include <new>
#include <variant>

#include "hspo/driver.hpp"
#include "hspo/py/py.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

using namespace tarvik::py;
using proto::JointAnglesPacket;
using proto::TcpCartesianPositionPacket;
using proto::VariablesPacket;

// to_f64 converts the argument, then from_secs checks it: 0.016 gives {0, 16,000,000}, while -1,
// NaN, inf or 2**64 raise ValueError naming the argument.
Duration duration_arg(nb::handle obj, const char* name) {
    auto d = Duration::from_secs(to_f64(obj, name));
    if (!d) raise_value_error(std::string(name) + " must be a non-negative number of seconds below 2**64");
    return *d;
}

namespace {

const Signature kReceiverSig(
    "HspoReceiver", {"ip_of_interest", "packet_buffer_size=128", "connection_timeout_secs=0.016"},
    "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.\n"
    "\n"
    "Created via [`initialize_broker`] followed by [`try_new`](Self::try_new). Packets are buffered internally\n"
    "and can be consumed via the [`tcp`](Self::tcp), [`joint`](Self::joint), and [`var`](Self::var) channels.",
    Signature::Receiver::None);
constexpr const char* kChannelDoc = "A channel for receiving HSPO packets of a specific type.";

using TcpEnd = ChannelReceiver<TcpCartesianPositionPacket>;
using JointEnd = ChannelReceiver<JointAnglesPacket>;
using VarEnd = ChannelReceiver<VariablesPacket>;

using PyHspoReceiver = Receiver;

// One Python class serves all three packet types: the variant records which channel's receiving
// end this instance holds, and std::visit chooses per call.
struct PyHspoChannel {
    std::variant<TcpEnd, JointEnd, VarEnd> end;
};

// ip_address_arg converts the argument, and its text form is parsed into the IpAddr used as the
// routing key.
IpAddr ip_arg(nb::handle obj) { return *IpAddr::parse(ip_address_arg(obj).ip_string()); }

std::size_t buffer_size_arg(nb::handle obj) {
    // A float such as 128.0 is refused outright, before any conversion, so it is never truncated
    // to a size.
    if (PyFloat_Check(obj.ptr()))
        raise_arg_type_error("packet_buffer_size", "'float' object cannot be interpreted as an integer");
    // PyNumber_Index accepts ints and objects with __index__; a TypeError from it is replaced by
    // one that names the argument, and any other error raised inside __index__ passes through
    // unchanged.
    nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
    if (!index.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type_error("packet_buffer_size",
                                 "'" + type_text(obj) + "' object cannot be interpreted as an integer");
        }
        throw nb::python_error();
    }
    // negative or too large: the interpreter's own OverflowError
    std::size_t value = PyLong_AsSize_t(index.ptr());
    // (size_t)-1 is also a valid result, so only a pending Python error marks failure; -5, for
    // example, raises OverflowError here.
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
    return value;
}

PyHspoReceiver make_receiver(nb::handle args, nb::handle kwargs) {
    ArgParser p(kReceiverSig, args, kwargs);
    // The defaults match the signature text: 128 packets and 0.016 s, written as 16,000,000 ns.
    std::size_t capacity = p.given(1) ? buffer_size_arg(p[1]) : 128;
    Duration timeout = p.given(2) ? duration_arg(p[2], "connection_timeout_secs") : Duration{0, 16'000'000};
    // The address is converted after the size and time-out, so errors in those two are reported
    // first.
    IpAddr ip = ip_arg(p[0]);
    return hspo::register_receiver(ip, capacity, timeout, waiter());
}

template <class End>
nb::object channel_of(const End& end) {
    // PyHspoChannel{end} copy-constructs the end, and nb::cast wraps it in a new HspoChannel
    // object on every property access.
    return nb::cast(PyHspoChannel{end});
}

nb::object receiver_tcp(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).tcp); }
nb::object receiver_joint(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).joint); }
nb::object receiver_var(nb::handle self) { return channel_of(self_ref<PyHspoReceiver>(self).var); }

const Signature kReceiverIsConnectedSig("is_connected", {}, "Returns `true` if a packet has been received from this robot recently.");

nb::object receiver_is_connected(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kReceiverIsConnectedSig, args, kwargs);
    // The flag is set by the broker in handle_datagram and sweep; it is a standalone flag, so a
    // relaxed load is enough.
    return nb::bool_(self_ref<PyHspoReceiver>(self).connected->load(std::memory_order_relaxed));
}

const Signature kReceiverClockMicrosSig("clock_micros", {}, "Returns the cumulative HSPO clock in microseconds, accounting for wraps of the controller's 32-bit clock.");

nb::object receiver_clock_micros(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kReceiverClockMicrosSig, args, kwargs);
    return nb::int_(self_ref<PyHspoReceiver>(self).clock->read().first);
}

const Signature kReceiverClockMsSig("clock_ms", {}, "Returns the cumulative HSPO clock in milliseconds.");

nb::object receiver_clock_ms(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kReceiverClockMsSig, args, kwargs);
    // For example, 1,234,567 µs gives 1234.567 ms; above 2^53 µs the double can no longer hold
    // every microsecond exactly.
    return nb::float_(static_cast<double>(self_ref<PyHspoReceiver>(self).clock->read().first) / 1000.0);
}

const Signature kReceiverClockPairMicrosSig("clock_pair_micros", {}, "Returns a pair of `(hspo_clock_micros, system_time_micros)` for correlating controller time with system time.");

nb::object receiver_clock_pair_micros(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kReceiverClockPairMicrosSig, args, kwargs);
    // Both values come from one read under the clock mutex, and the router writes them together
    // under that mutex, so the pair belongs to the same packet.
    auto [hspo, system] = self_ref<PyHspoReceiver>(self).clock->read();
    return nb::make_tuple(nb::int_(hspo), nb::int_(system));
}

// ------------------------------------------------------------ channel

// No deadline when now + d does not fit the monotonic clock.
std::optional<std::chrono::steady_clock::time_point> deadline_for(Duration d) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    // 9e9 s is 9e18 ns, still below the largest signed 64-bit count of about 9.22e18, so the sum
    // on the next line cannot overflow nanoseconds.
    constexpr uint64_t kMaxSecs = 9'000'000'000ull;  // far below the clock's range
    if (d.secs >= kMaxSecs) return std::nullopt;
    auto span = std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
    // The check is made against what is left of the clock after now, so adding the span to now
    // cannot overflow either.
    if (span > Clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(span);
}

const Signature kChannelWaitForSig("wait_for", {"timeout_secs"}, "Blocks until a packet is received or the timeout elapses.");

nb::object channel_wait_for(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kChannelWaitForSig, args, kwargs);
    // The deadline is fixed before the first try_recv, so the time-out counts from the call and
    // not from the start of waiting.
    auto deadline = deadline_for(duration_arg(p[0], "timeout_secs"));
    return std::visit(
        [&](auto& end) -> nb::object {
            using Channel = std::remove_reference_t<decltype(end.channel())>;
            auto& ch = end.channel();
            // A packet already buffered is taken with the interpreter lock
            // held: releasing it would cost a hand-over to another thread
            // and a wait to get the lock back, for nothing to wait on.
            if (auto ready = ch.try_recv()) return nb::cast(std::move(*ready));
            // A waiter is tied to the channel only when nothing was buffered; it fills packet and
            // returns a Wait result.
            typename Channel::Waiter waiter(ch);
            std::optional<std::remove_cvref_t<decltype(*ch.try_recv())>> packet;
            auto result = Channel::Wait::TimedOut;
            // wait_interruptible calls the lambda with successive wake-up points up to the
            // deadline, with none when deadline_for found no deadline; the lambda returns true to
            // stop as soon as the wait ends for any reason other than timing out.
            wait_interruptible(
                [&](std::chrono::steady_clock::time_point until) {
                    result = waiter.wait_until(until, packet, end.assist());
                    return result != Channel::Wait::TimedOut;
                },
                deadline);
            // A time-out, or an end of waiting that delivered nothing, gives None.
            if (packet) return nb::cast(std::move(*packet));
            return nb::none();
        },
        self_ref<PyHspoChannel>(self).end);
}

const Signature kChannelTryRecvSig("try_recv", {}, "Returns the next buffered packet without blocking, or `None` if the buffer is empty.");

nb::object channel_try_recv(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kChannelTryRecvSig, args, kwargs);
    return std::visit(
        [](auto& end) -> nb::object {
            if (auto packet = end.channel().try_recv()) return nb::cast(std::move(*packet));
            return nb::none();
        },
        self_ref<PyHspoChannel>(self).end);
}

const Signature kChannelRecvAllSig("recv_all", {}, "Drains and returns all buffered packets.");

nb::object channel_recv_all(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kChannelRecvAllSig, args, kwargs);
    nb::list out;
    std::visit(
        [&](auto& end) {
            // packets delivered while this runs are included: drain until empty
            std::vector<std::remove_cvref_t<decltype(*end.channel().try_recv())>> batch;
            // drain_into returns how many packets it appended; the batch is cleared after each
            // round so no packet is added twice, and the loop stops only when a round finds the
            // buffer empty.
            while (end.channel().drain_into(batch) > 0) {
                for (auto& packet : batch) out.append(nb::cast(std::move(packet)));
                batch.clear();
            }
        },
        self_ref<PyHspoChannel>(self).end);
    return out;
}

const Signature kChannelClearSig("clear", {}, "Discards all buffered packets.");

nb::object channel_clear(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kChannelClearSig, args, kwargs);
    std::visit(
        [](auto& end) {
            // The same drain loop as recv_all, but each batch is thrown away without being
            // converted.
            std::vector<std::remove_cvref_t<decltype(*end.channel().try_recv())>> batch;
            while (end.channel().drain_into(batch) > 0) batch.clear();
        },
        self_ref<PyHspoChannel>(self).end);
    return nb::none();
}

const Signature kChannelClassGetitemSig("__class_getitem__", {"key"}, "", Signature::Receiver::Class);

nb::object channel_class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    ArgParser p(kChannelClassGetitemSig, args, kwargs);
    // Returning types.GenericAlias lets annotations such as HspoChannel[JointAnglesPacket] be
    // evaluated at run time.
    return nb::module_::import_("types").attr("GenericAlias")(cls, p[0]);
}

}  // namespace

void register_receiver(nb::module_ m) {
    // The constructor slot runs make_receiver, so HspoReceiver(...) registers with the broker at
    // construction.
    nb::class_<PyHspoReceiver> receiver(m, "HspoReceiver", kReceiverSig.doc(), nb::type_slots(init_slots<PyHspoReceiver, &make_receiver>()));
    def_prop_ro<&receiver_tcp>(receiver, "tcp", "Returns the TCP cartesian position channel.");
    def_prop_ro<&receiver_joint>(receiver, "joint", "Returns the joint angles channel.");
    def_prop_ro<&receiver_var>(receiver, "var", "Returns the variables channel.");
    def_method<&receiver_is_connected>(receiver, kReceiverIsConnectedSig);
    def_method<&receiver_clock_micros>(receiver, kReceiverClockMicrosSig);
    def_method<&receiver_clock_ms>(receiver, kReceiverClockMsSig);
    def_method<&receiver_clock_pair_micros>(receiver, kReceiverClockPairMicrosSig);
    finish_class(receiver, "HspoReceiver");
    add(m, "HspoReceiver", receiver);

    // No constructor is bound here; instances come from the tcp, joint and var properties.
    nb::class_<PyHspoChannel> channel(m, "HspoChannel", kChannelDoc);
    def_method<&channel_wait_for>(channel, kChannelWaitForSig);
    def_method<&channel_try_recv>(channel, kChannelTryRecvSig);
    def_method<&channel_recv_all>(channel, kChannelRecvAllSig);
    def_method<&channel_clear>(channel, kChannelClearSig);
    def_classmethod<&channel_class_getitem>(channel, kChannelClassGetitemSig);
    finish_class(channel, "HspoChannel");
    add(m, "HspoChannel", channel);

}

}  // namespace tarvik::hspo::py
