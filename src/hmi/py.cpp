// The hmi submodule: HmiDriver (connection lifecycle, port reads and
// writes), the data ports, HmiHandle and the eighteen DataPort constants.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hmi/asg_py.hpp"
#include "hmi/hmi_py.hpp"
#include "py/registry.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace tp = tarvik::py;
using proto::Element;
using proto::PortKind;

namespace {

// ------------------------------------------------------------- classes

struct PyHmiDriver {
    // Null until the first __init__ completes, and self_driver and driver_arg raise TypeError
    // while it is. A second __init__ replaces it.
    std::unique_ptr<HmiDriver> driver;
    // Set while a connect runs with the interpreter lock released; another
    // connect on the same driver waits for it instead of racing it.
    std::atomic<bool> connecting{false};
    // Calls running on the driver that release the interpreter lock (see
    // DriverInUse); touched only with the lock held.
    int in_use = 0;

    // Copying is deleted because the object owns the driver and its connection.
    explicit PyHmiDriver(platform::SocketAddr addr) : driver(std::make_unique<HmiDriver>(addr)) {}
    PyHmiDriver(const PyHmiDriver&) = delete;
    // While the interpreter is shutting down (nb::is_alive false), the lock is not released here,
    // and the member's own destructor drops the driver.
    ~PyHmiDriver() {
        // Dropping a connected driver joins its runner: not with the
        // interpreter lock held (other threads run meanwhile).
        if (driver && nb::is_alive()) {
            tp::ReleaseGil release;
            driver.reset();
        }
    }
};

// A pending reply: the cell that receives it, and the converter, with its two arguments, that
// turns it into a Python value on get or wait.
struct PyHmiHandle {
    CellPtr cell;
    PyCaster caster = nullptr;
    std::uint16_t arg0 = 0;
    std::uint16_t arg1 = 0;
};

// Holds a port kind and the readable and writable flags copied from its descriptor. One instance
// per kind is exported as a module constant.
struct DataPortBox {
    bool readable = false;
    bool writable = false;
    PortKind kind = PortKind::DigitalInput;
};

constexpr const char* kHmiDriverDoc =
    "HmiDriver(addr)\n--\n\n"
    "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\n"
    "This struct manages the connection to the HMI, sending commands, reading/writing data ports, and registering "
    "ASG variables.";

// wait() uses a 100000-second deadline (about 27.8 hours) instead of an unbounded wait.
constexpr double kWaitForeverSecs = 100000.0;
constexpr const char* kInUseText = "HmiDriver cannot be re-initialised while a call on it is running";
// disconnect() waits this long at most for the runner, which leaves at its
// next loop turn: only a fault reaches the bound, and the runner is then left
// to end alone.
constexpr auto kDisconnectBound = std::chrono::seconds(5);

// The bound types of the per-request path, kept once registered: a read
// checks its port and makes its handle without nanobind's type lookups.
PyTypeObject* g_data_port_type = nullptr;
// make_handle allocates every HmiHandle from this type. It is empty until register_hmi runs.
nb::handle g_handle_type;

// --------------------------------------------------------------- errors

[[noreturn]] void raise_os(const platform::OsError& e) {
    // A nonzero code raises OSError(code, message), so Python fills errno and strerror and can
    // choose a subclass such as ConnectionRefusedError. Without a code, only the text is given.
    if (e.code() != 0) {
        nb::object err = nb::steal(Py_BuildValue("(is)", e.code(), platform::errno_message(e.code()).c_str()));
        PyErr_SetObject(PyExc_OSError, err.ptr());
        throw nb::python_error();
    }
    tp::raise(PyExc_OSError, e.text());
}

// --------------------------------------------------------- converters

nb::object py_bit_singular(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // Each converter decodes the reply with its caster_* helper, and unwrap raises on failure. a0
    // and a1 are the handle's stored first element and count.
    return nb::bool_(unwrap(caster_bit_singular(reply, a0, a1)));
}

nb::object py_bit_array(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // The decoded bits become a Python list of bool, one per element requested.
    std::vector<bool> bits = unwrap(caster_bit_array(reply, a0, a1));
    nb::list out;
    for (bool b : bits) out.append(nb::bool_(b));
    return out;
}

nb::object py_word_singular(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    return nb::int_(unwrap(caster_word_singular(reply, a0, a1)));
}

nb::object py_word_array(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // Words are signed 16-bit, so a stored 0xFFFF comes back as -1.
    std::vector<std::int16_t> words = unwrap(caster_word_array(reply, a0, a1));
    nb::list out;
    for (std::int16_t w : words) out.append(nb::int_(w));
    return out;
}

// ----------------------------------------------------------- arguments

platform::SocketAddr parse_addr(nb::handle obj) { return tp::ip_address_arg(obj, kHmiPort); }

HmiDriver& self_driver(nb::handle self) {
    PyHmiDriver& d = tp::self_ref<PyHmiDriver>(self);
    if (!d.driver) tp::raise_type_error("HmiDriver is not initialised");
    return *d.driver;
}

const char* element_type_name(Element e) {
    switch (e) {
        case Element::Bit: return "bool";
        case Element::Word: return "int";
        default: return "str";
    }
}

bool is_sequence(nb::handle value) {
    // typing.Sequence is imported on each call. str is itself a Sequence and is excluded, so "AB"
    // is one text value while ["AB"] is a sequence of one.
    nb::object sequence = nb::module_::import_("typing").attr("Sequence");
    int is_seq = PyObject_IsInstance(value.ptr(), sequence.ptr());
    // A negative result means the isinstance check itself raised.
    if (is_seq < 0) throw nb::python_error();
    int is_str = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_str < 0) throw nb::python_error();
    return is_seq && !is_str;
}

// The port's element values of a write: one value or a sequence of them.
struct WriteValues {
    // Stored as bytes because std::vector<bool> has no contiguous bool array; write_port reads
    // these bytes as bool.
    std::vector<std::uint8_t> bits;  // 0/1, one byte per bool
    std::vector<std::int16_t> words;
    std::vector<std::string> texts;
};

// Converts one item; false when its type is wrong.
bool extract_element(Element e, nb::handle item, WriteValues& out) {
    switch (e) {
        case Element::Bit:
            // Only real bools are accepted here, so 1 is refused for a bit port. PyLong_Check on
            // word ports also accepts True and False, since bool subclasses int.
            if (!PyBool_Check(item.ptr())) return false;
            out.bits.push_back(item.ptr() == Py_True ? 1 : 0);
            return true;
        case Element::Word:
            if (!PyLong_Check(item.ptr())) return false;
            out.words.push_back(tp::to_int<std::int16_t>(item, "value"));
            return true;
        default: {
            if (!PyUnicode_Check(item.ptr())) return false;
            Py_ssize_t n = 0;
            // The text is taken as UTF-8, so lengths and the CR joining later count bytes, not
            // characters.
            const char* s = PyUnicode_AsUTF8AndSize(item.ptr(), &n);
            if (!s) throw nb::python_error();
            out.texts.emplace_back(s, static_cast<std::size_t>(n));
            return true;
        }
    }
}

WriteValues extract_values(Element e, nb::handle value) {
    // A single value yields one element, and an empty sequence yields none.
    WriteValues out;
    if (is_sequence(value)) {
        nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
        if (!iter.is_valid()) throw nb::python_error();
        // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after
        // the loop tells the two apart.
        while (nb::object item = nb::steal(PyIter_Next(iter.ptr()))) {
            if (!extract_element(e, item, out)) {
                // The first wrongly typed item aborts the whole call before any request is planned
                // or sent.
                tp::raise_type_error(std::string("Expected sequence of type ") + element_type_name(e));
            }
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } else if (!extract_element(e, value, out)) {
        tp::raise_type_error(std::string("Expected type ") + element_type_name(e));
    }
    return out;
}

// ------------------------------------------------------------- HmiDriver

int hmi_driver_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // This slot serves both first construction and a later __init__ on a live object. Exceptions
    // cannot cross a C slot, so they become a set Python error and -1.
    try {
        tp::ArgParser p("HmiDriver", args, kwargs, {"addr"}, 1);
        platform::SocketAddr addr = parse_addr(p[0]);
        if (nb::inst_ready(self)) {
            PyHmiDriver& d = *nb::inst_ptr<PyHmiDriver>(self);
            // Another thread's call may be waiting on the driver without the
            // interpreter lock: it must not be destroyed under that call.
            if (d.in_use > 0) tp::raise(PyExc_RuntimeError, kInUseText);
            // The replacement is installed before the lock is released, so other threads only ever
            // see the new driver. The old driver and its runner are destroyed without the lock.
            std::unique_ptr<HmiDriver> old = std::move(d.driver);
            d.driver = std::make_unique<HmiDriver>(addr);
            tp::ReleaseGil release;
            old.reset();
        } else {
            // The first call builds the object in nanobind's storage with placement new. Marking
            // it ready makes self_driver and port checks accept it.
            new (nb::inst_ptr<PyHmiDriver>(self)) PyHmiDriver(addr);
            nb::inst_mark_ready(self);
        }
        return 0;
    } catch (...) {
        tp::set_error_from_current_exception();
        return -1;
    }
}

PyType_Slot hmi_driver_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&hmi_driver_init)}, {0, nullptr}};

nb::object connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("connect", args, kwargs, {"timeout_secs", "thread_config"}, 0);
    PyHmiDriver& owner = tp::self_ref<PyHmiDriver>(self);
    // Counting this call in in_use makes a concurrent __init__ refuse while the lock is released
    // during the handshake.
    DriverInUse use(self, "self");
    HmiDriver& d = *use;
    // timeout_secs defaults to 1 second.
    const double secs = p.given(0) ? tp::to_f64(p[0], "timeout_secs") : 1.0;
    std::optional<ThreadConfig> config = tp::optional_thread_config(p.given(1) ? p[1] : nb::none());
    // Written as !(secs > 0) so that NaN is refused along with zero and negatives.
    if (!(secs > 0)) raise_hmi(HmiError::other("timeout_secs must be positive"));
    const std::chrono::nanoseconds timeout = tp::seconds_to_duration(secs, "timeout_secs");
    // Taken in one step, without the interpreter lock: two connects that
    // both saw it free would each start a connection, the second replacing
    // the first under its handshake.
    tp::wait_interruptible(
        [&](auto until) {
            for (;;) {
                bool free = false;
                // compare_exchange_strong succeeds only when connecting was false, setting it true
                // in the same step. Otherwise it polls every millisecond, with no deadline given
                // to the wait.
                if (owner.connecting.compare_exchange_strong(free, true)) return true;
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        std::nullopt);
    // A new connection starts without ASG assignments ("CLRASG").
    if (!d.is_connected()) d.asg_map.clear();
    struct Done {
        std::atomic<bool>& flag;
        // The flag is reset on every exit from this point on, including the raises below, so a
        // failed connect does not block later ones.
        ~Done() { flag.store(false); }
    } done{owner.connecting};
    // The handshake waits release the interpreter lock in slices (Ctrl-C
    // raises KeyboardInterrupt out of them); thread start and join run
    // without the lock.
    const ConnectOutcome out = d.connect(timeout, config, python_waiter(), [](const std::function<void()>& step) {
        tp::ReleaseGil release;
        step();
    });
    // An OS error is raised before a protocol error when both are present.
    if (out.os) raise_os(*out.os);
    if (out.error) raise_hmi(*out.error);
    return nb::none();
}

nb::object disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("disconnect", args, kwargs, {}, 0);
    DriverInUse use(self, "self");
    // begin_disconnect hands back the connection, whose runner thread is then awaited here.
    std::shared_ptr<HmiConnection> conn = unwrap((*use).begin_disconnect());
    // The runner leaves at its next loop turn whatever the peer sends; the
    // wait for it can be interrupted (Ctrl-C), and it is bounded. A runner
    // not waited for ends alone: it holds its own shares of everything.
    bool ended = false;
    try {
        ended = tp::wait_interruptible(
            [&](auto until) { return conn->thread_handle.wait_finished_until(until); },
            tp::deadline_after(kDisconnectBound));
    } catch (...) {
        // An interrupt such as Ctrl-C detaches the runner and rethrows, so KeyboardInterrupt still
        // reaches Python without a blocking join.
        conn->thread_handle.detach();
        throw;
    }
    // A runner that did not end within kDisconnectBound is detached, so the reset below does not
    // block joining it.
    if (!ended) conn->thread_handle.detach();
    {
        tp::ReleaseGil release;
        conn.reset();  // joins a runner that has ended
    }
    return nb::none();
}

nb::object is_connected(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("is_connected", args, kwargs, {}, 0);
    return nb::bool_(self_driver(self).is_connected());
}

nb::object has_connection_errored(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("has_connection_errored", args, kwargs, {}, 0);
    return nb::bool_(self_driver(self).has_connection_errored());
}

// The port argument: the exact DataPort class is recognised at once; a
// subclass or anything else takes the general check (and its TypeError).
const DataPortBox& port_arg(nb::handle obj) {
    // Comparing the exact type skips nanobind's lookup. The ready check is still needed because an
    // allocated but uninitialised instance holds no box.
    if (obj.ptr() && Py_TYPE(obj.ptr()) == g_data_port_type && nb::inst_ready(obj)) {
        return *nb::inst_ptr<DataPortBox>(obj);
    }
    return tp::to_instance<DataPortBox>(obj, "port");
}

nb::object read(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("read", args, kwargs, {"port", "index", "count"}, 2);
    const DataPortBox port = port_arg(p[0]);
    const auto index = tp::to_int<std::size_t>(p[1], "index");
    const auto count = p.given(2) ? tp::to_int<std::size_t>(p[2], "count") : std::size_t{1};
    HmiDriver& d = self_driver(self);
    // Readability is checked before anything is planned or sent. For example, Command's flags
    // decide whether read may use it.
    if (!port.readable) tp::raise(PyExc_PermissionError, "Port is not readable");
    HmiDriver::PortRead r = unwrap(d.read_port(port.kind, index, count));
    const bool bits = proto::port(port.kind).element == Element::Bit;
    // A count of 1 returns a scalar and any other count a list. For example, a read of
    // DigitalInput index 5 gives one bool, and with count 3 a list of 3 bools.
    PyCaster caster = count == 1 ? (bits ? &py_bit_singular : &py_word_singular)
                                 : (bits ? &py_bit_array : &py_word_array);
    // The plan's first and count become the converter's arguments, used when the reply is decoded.
    return make_handle(std::move(r.cell), caster, r.first, r.count);
}

nb::object write_port(nb::handle self, nb::handle args, nb::handle kwargs, const char* name, bool checked) {
    tp::ArgParser p(name, args, kwargs, {"port", "index", "value"}, 3);
    const DataPortBox port = port_arg(p[0]);
    const auto index = tp::to_int<std::size_t>(p[1], "index");
    HmiDriver& d = self_driver(self);
    const proto::PortDescriptor& desc = proto::port(port.kind);
    // write_unsafe passes checked as false, which skips both the writable flag and the input
    // refusal in this function.
    if (checked) {
        if (!port.writable) tp::raise(PyExc_PermissionError, "Port is not writable");
        if (desc.input) raise_hmi(HmiError::other("Unsupported port for write"));
    }
    WriteValues values = extract_values(desc.element, p[2]);
    // This initial value only gives the variable a state; each switch case replaces it.
    Result<HmiHandle<Unit>> h = HmiError::not_connected();
    switch (desc.element) {
        case Element::Bit: {
            // The 0/1 bytes are viewed as bool so they can be passed as a span of bool without
            // copying.
            const bool* bits = reinterpret_cast<const bool*>(values.bits.data());
            h = d.write_bits(port.kind, index, {bits, values.bits.size()});
            break;
        }
        case Element::Word: h = d.write_words(port.kind, index, values.words); break;
        default: h = d.write_text(port.kind, index, values.texts); break;
    }
    HmiHandle<Unit> handle = unwrap(std::move(h));
    // The handle resolves to None once the write's reply arrives; errors still raise through
    // convert.
    return make_handle(std::move(handle.cell), &caster_null, 0, 0);
}

nb::object write(nb::handle self, nb::handle args, nb::handle kwargs) {
    return write_port(self, args, kwargs, "write", true);
}

nb::object write_unsafe(nb::handle self, nb::handle args, nb::handle kwargs) {
    return write_port(self, args, kwargs, "write_unsafe", false);
}

nb::object clear_alarms(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("clear_alarms", args, kwargs, {}, 0);
    // Sends the command text CLRALM through the driver's text write. The returned handle resolves
    // to None.
    HmiHandle<Unit> h = unwrap(self_driver(self).write("CLRALM"));
    return make_handle(std::move(h.cell), &caster_null, 0, 0);
}

// ------------------------------------------------------------- HmiHandle

PyHmiHandle& self_handle(nb::handle self) { return tp::self_ref<PyHmiHandle>(self); }

nb::object convert(const PyHmiHandle& h, Result<proto::Message> reply) {
    // A failed reply raises its HmiError; otherwise the handle's caster builds the value from the
    // reply.
    if (!reply) raise_hmi(reply.error());
    return h.caster(reply.value(), h.arg0, h.arg1);
}

// Spin-wait hint on x86 and ARM64. On other targets it does nothing, and the loop just re-reads
// the cell.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// A reply usually arrives within tens of microseconds: look for it briefly
// before going to sleep on the cell, which costs a thread wake-up. The first
// few microseconds watch the cell without a system call; after that each
// look yields the CPU, in case the runner or the peer needs it.
bool spin_then_wait(const HmiHandleGeneric& cell, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Both phases are clipped to until, so spinning never runs past a short deadline.
    const auto watch_end = std::min(until, now + std::chrono::microseconds(10));
    const auto spin_end = std::min(until, now + std::chrono::microseconds(200));
    while (!cell.is_set()) {
        // The cell is checked 16 times between clock reads, which keeps the cost of reading the
        // clock low.
        for (int i = 0; i < 16; ++i) {
            if (cell.is_set()) return true;
            cpu_relax();
        }
        if (Clock::now() >= watch_end) break;
    }
    while (!cell.is_set()) {
        // After about 200 µs of yielding, it sleeps on the cell for whatever time remains.
        if (Clock::now() >= spin_end) return cell.wait_until(until);
        std::this_thread::yield();
    }
    return true;
}

nb::object wait_for(const PyHmiHandle& h, std::chrono::nanoseconds d) {
    const CellPtr cell = h.cell;
    // A reply that is already there is converted at once, without setting up an interruptible
    // wait.
    if (cell->is_set()) return convert(h, cell->get());
    const bool done =
        tp::wait_interruptible([&](auto until) { return spin_then_wait(*cell, until); }, tp::deadline_after(d));
    // An expired deadline raises TimeoutError through raise_hmi.
    if (!done) raise_hmi(HmiError::timeout());
    return convert(h, cell->get());
}

nb::object handle_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("get", args, kwargs, {}, 0);
    const PyHmiHandle& h = self_handle(self);
    // Unlike wait and wait_timeout, get reads the cell directly without any waiting.
    return convert(h, h.cell->get());
}

nb::object handle_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait", args, kwargs, {}, 0);
    return wait_for(self_handle(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

nb::object handle_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_timeout", args, kwargs, {"timeout_secs"}, 1);
    return wait_for(self_handle(self), tp::to_duration(p[0], "timeout_secs"));
}

nb::object handle_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("is_set", args, kwargs, {}, 0);
    return nb::bool_(self_handle(self).cell->is_set());
}

nb::object handle_class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("__class_getitem__", args, kwargs, {"key"}, 1);
    // Returns a types.GenericAlias, so HmiHandle[int] works in annotations.
    nb::object alias = nb::steal(Py_GenericAlias(cls.ptr(), p[0].ptr()));
    if (!alias.is_valid()) throw nb::python_error();
    return alias;
}

}  // namespace

// ------------------------------------------------------- shared helpers

nb::object make_handle(CellPtr cell, PyCaster caster, std::uint16_t arg0, std::uint16_t arg1) {
    // Built in place in a fresh instance of the class registered below.
    nb::object obj = nb::inst_alloc(g_handle_type);
    // nanobind gives raw storage. The placement new and inst_mark_ready are what make the object
    // usable by self_handle.
    new (nb::inst_ptr<PyHmiHandle>(obj)) PyHmiHandle{std::move(cell), caster, arg0, arg1};
    nb::inst_mark_ready(obj);
    return obj;
}

nb::object caster_null(const proto::Message&, std::uint16_t, std::uint16_t) { return nb::none(); }

void raise_hmi(const HmiError& error) {
    // Timeout becomes TimeoutError, Io becomes OSError, Value becomes ValueError, and any other
    // kind becomes Exception with an "HMI: " prefix.
    switch (error.kind()) {
        case HmiError::Kind::Timeout: tp::raise(PyExc_TimeoutError, "Timeout");
        case HmiError::Kind::Io: tp::raise(PyExc_OSError, error.display());
        case HmiError::Kind::Value: tp::raise(PyExc_ValueError, error.display());
        default: tp::raise(PyExc_Exception, "HMI: " + error.display());
    }
}

HmiDriver& driver_arg(nb::handle obj, const char* name) {
    PyHmiDriver& d = tp::to_instance<PyHmiDriver>(obj, name);
    if (!d.driver) tp::raise_type_error("HmiDriver is not initialised");
    return *d.driver;
}

DriverInUse::DriverInUse(nb::handle obj, const char* name) {
    PyHmiDriver& d = tp::to_instance<PyHmiDriver>(obj, name);
    if (!d.driver) tp::raise_type_error("HmiDriver is not initialised");
    // The count pointer and driver are saved so the destructor can undo the increment. While
    // in_use is above zero, __init__ refuses, so driver_ stays the driver this call holds.
    count_ = &d.in_use;
    driver_ = d.driver.get();
    ++*count_;
}

DriverInUse::~DriverInUse() { --*count_; }

Waiter python_waiter() {
    // Adapts the cell wait to the driver's Waiter. The wait can be interrupted through
    // wait_interruptible and reports Settled or TimedOut.
    return [](const HmiHandleGeneric& cell, std::chrono::steady_clock::time_point deadline) {
        const bool done = tp::wait_interruptible([&](auto until) { return cell.wait_until(until); }, deadline);
        return done ? WaitStatus::Settled : WaitStatus::TimedOut;
    };
}

void send_asg_cmd(HmiDriver& driver, std::uint16_t start, std::uint16_t size, const std::string& name,
                  float multiply, std::chrono::nanoseconds timeout) {
    // Blocks through python_waiter until the ASG command settles or times out, and unwrap raises
    // on failure.
    unwrap(driver.send_asg_cmd(start, size, name, multiply, timeout, python_waiter()));
}

void register_hmi(nb::module_ m) {
    // HmiDriver
    nb::class_<PyHmiDriver> driver(m, "HmiDriver", kHmiDriverDoc, nb::type_slots(hmi_driver_slots));
    tp::finish_class(driver, "HmiDriver");
    tp::def_method<&connect>(driver, "connect", "connect($self, timeout_secs=..., thread_config=None)\n--\n\n");
    tp::def_method<&disconnect>(driver, "disconnect", "disconnect($self)\n--\n\n");
    tp::def_method<&is_connected>(driver, "is_connected", "is_connected($self)\n--\n\n");
    tp::def_method<&has_connection_errored>(driver, "has_connection_errored",
                                            "has_connection_errored($self)\n--\n\n");
    asg_py::add_driver_methods(driver);
    tp::def_method<&write>(driver, "write", "write($self, port, index, value)\n--\n\n");
    tp::def_method<&write_unsafe>(driver, "write_unsafe", "write_unsafe($self, port, index, value)\n--\n\n");
    tp::def_method<&read>(driver, "read", "read($self, port, index, count=1)\n--\n\n");
    tp::def_method<&clear_alarms>(driver, "clear_alarms", "clear_alarms($self)\n--\n\n");
    tp::add(m, "HmiDriver", driver);

    // _DataPortVariants and DataPort
    nb::object variants = tp::bind_enum<PortKind>(
        m, "_DataPortVariants", "",
        {{"DigitalInput", 0}, {"DigitalOutput", 1}, {"RobotInput", 2}, {"RobotOutput", 3}, {"UopInput", 4},
         {"UopOutput", 5}, {"SopInput", 6}, {"SopOutput", 7}, {"WeldInput", 8}, {"WeldOutput", 9},
         {"WireStickInput", 10}, {"WireStickOutput", 11}, {"GroupInput", 12}, {"GroupOutput", 13},
         {"AnalogInput", 14}, {"AnalogOutput", 15}, {"Register", 16}, {"Command", 17}},
        false);
    // The values 0–17 follow PortKind's order, the same order kPortNames is indexed by.
    tp::add(m, "_DataPortVariants", variants);

    nb::class_<DataPortBox> data_port(m, "DataPort", "");
    tp::finish_class(data_port, "DataPort");
    // Saved for port_arg's fast path, which compares argument types against it.
    g_data_port_type = reinterpret_cast<PyTypeObject*>(data_port.ptr());
    tp::add(m, "DataPort", data_port);

    // HmiHandle
    nb::class_<PyHmiHandle> handle(m, "HmiHandle");
    tp::finish_class(handle, "HmiHandle");
    // Handles can be created only from here on, since make_handle allocates from this type.
    g_handle_type = handle;
    tp::def_method<&handle_get>(handle, "get", "get($self)\n--\n\n");
    tp::def_method<&handle_wait>(handle, "wait", "wait($self)\n--\n\n");
    tp::def_method<&handle_is_set>(handle, "is_set", "is_set($self)\n--\n\n");
    tp::def_method<&handle_wait_timeout>(handle, "wait_timeout", "wait_timeout($self, timeout_secs)\n--\n\n");
    tp::def_classmethod<&handle_class_getitem>(handle, "__class_getitem__",
                                               "__class_getitem__($cls, key)\n--\n\n");
    tp::add(m, "HmiHandle", handle);

    asg_py::register_asg_classes(m);

    // One DataPort constant per descriptor, named by the descriptor, so all eighteen kinds are
    // exported, each with its readable and writable flags.
    for (const auto& d : proto::all_ports()) {
        tp::add(m, d.name, nb::cast(DataPortBox{d.readable, d.writable, d.kind}));
    }
}

}  // namespace tarvik::hmi::py
