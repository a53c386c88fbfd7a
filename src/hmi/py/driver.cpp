// HmiDriver (connection lifecycle, port reads and writes), the data ports
// and the eighteen DataPort constants.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hmi/py/py.hpp"
#include "py/record.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace tp = tarvik::py;
using proto::Element;
using proto::PortKind;

namespace {

// Holds the driver through a pointer that may be null. self_driver and driver_arg refuse a null
// one with "not initialised", and reinit can swap in a new driver without moving the HmiDriver
// itself.
struct PyHmiDriver {
    std::unique_ptr<HmiDriver> driver;

    explicit PyHmiDriver(platform::SocketAddr addr) : driver(std::make_unique<HmiDriver>(addr)) {}
    // A moved-from holder keeps a null driver, so its destructor skips the release and reset.
    PyHmiDriver(PyHmiDriver&&) = default;
    ~PyHmiDriver() {
        // Dropping a connected driver joins its runner: not with the
        // interpreter lock held (other threads run meanwhile).
        if (driver && nb::is_alive()) {
            tp::ReleaseGil release;
            driver.reset();
        }
    }

    // __init__ again (refused while a call holds the driver in use): the
    // old driver joins its runner without the interpreter lock.
    void reinit(PyHmiDriver&& fresh) {
        // The new driver is installed before the old one is dropped, so the object never holds the
        // driver that is being torn down.
        std::unique_ptr<HmiDriver> old = std::exchange(driver, std::move(fresh.driver));
        tp::ReleaseGil release;
        old.reset();
    }
};

// Copied from a port descriptor by register_ports. read checks readable, and a checked write
// checks writable and the descriptor's input flag.
struct DataPortBox {
    bool readable = false;
    bool writable = false;
    PortKind kind = PortKind::DigitalInput;
};

const tp::Signature kHmiDriverSig(
    "HmiDriver", {"addr"},
    "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\n"
    "This struct manages the connection to the HMI, sending commands, reading/writing data ports, and registering "
    "ASG variables.",
    tp::Signature::Receiver::None);

// The bound type of the per-request path, kept once registered: a read
// checks its port without nanobind's type lookups.
PyTypeObject* g_data_port_type = nullptr;

// --------------------------------------------------------- converters

nb::object py_bit_singular(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // A reply that does not decode makes unwrap throw its HmiError, which the translator turns
    // into a Python exception.
    return nb::bool_(unwrap(caster_bit_singular(reply, a0, a1)));
}

nb::object py_bit_array(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // Each decoded bit becomes a Python bool in a new list, in reply order.
    std::vector<bool> bits = unwrap(caster_bit_array(reply, a0, a1));
    nb::list out;
    for (bool b : bits) out.append(nb::bool_(b));
    return out;
}

nb::object py_word_singular(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    return nb::int_(unwrap(caster_word_singular(reply, a0, a1)));
}

nb::object py_word_array(const proto::Message& reply, std::uint16_t a0, std::uint16_t a1) {
    // Each signed 16-bit word becomes a Python int, so negative register values stay negative.
    std::vector<std::int16_t> words = unwrap(caster_word_array(reply, a0, a1));
    nb::list out;
    for (std::int16_t w : words) out.append(nb::int_(w));
    return out;
}

// ----------------------------------------------------------- arguments

const char* element_type_name(Element e) {
    // Used only in TypeError messages; every element other than Bit and Word is reported as str.
    switch (e) {
        case Element::Bit: return "bool";
        case Element::Word: return "int";
        default: return "str";
    }
}

bool is_sequence(nb::handle value) {
    // typing is imported on each call, and the isinstance check against typing.Sequence accepts
    // lists, tuples and other registered sequences.
    nb::object sequence = nb::module_::import_("typing").attr("Sequence");
    int is_seq = PyObject_IsInstance(value.ptr(), sequence.ptr());
    if (is_seq < 0) throw nb::python_error();
    // A str is itself a Sequence; it is excluded so that one string is written as one text value,
    // not split into characters.
    int is_str = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_str < 0) throw nb::python_error();
    return is_seq && !is_str;
}

// The port's element values of a write: one value or a sequence of them.
struct WriteValues {
    // Bytes rather than std::vector<bool>, which has no contiguous storage; write_port views these
    // bytes as bool, so each holds exactly 0 or 1.
    std::vector<std::uint8_t> bits;  // 0/1, one byte per bool
    std::vector<std::int16_t> words;
    std::vector<std::string> texts;
};

// Converts one item; false when its type is wrong.
bool extract_element(Element e, nb::handle item, WriteValues& out) {
    switch (e) {
        case Element::Bit:
            // Only a real bool is accepted here, so an int 1 is refused with a TypeError.
            if (!PyBool_Check(item.ptr())) return false;
            out.bits.push_back(item.ptr() == Py_True ? 1 : 0);
            return true;
        case Element::Word:
            // PyLong_Check also accepts True and False because bool subclasses int; the range
            // check of std::int16_t happens in to_int.
            if (!PyLong_Check(item.ptr())) return false;
            out.words.push_back(tp::to_int<std::int16_t>(item, "value"));
            return true;
        default: {
            if (!PyUnicode_Check(item.ptr())) return false;
            Py_ssize_t n = 0;
            // The length is taken with the text, so a string with embedded NUL characters keeps
            // its full length.
            const char* s = PyUnicode_AsUTF8AndSize(item.ptr(), &n);
            if (!s) throw nb::python_error();
            out.texts.emplace_back(s, static_cast<std::size_t>(n));
            return true;
        }
    }
}

WriteValues extract_values(Element e, nb::handle value) {
    WriteValues out;
    if (is_sequence(value)) {
        nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
        if (!iter.is_valid()) throw nb::python_error();
        // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check below
        // tells the two apart.
        while (nb::object item = nb::steal(PyIter_Next(iter.ptr()))) {
            if (!extract_element(e, item, out)) {
                // Stops at the first wrong item. For example, [1, "x"] for a word port raises
                // "Expected sequence of type int", and the values already converted are discarded.
                tp::raise_type_error(std::string("Expected sequence of type ") + element_type_name(e));
            }
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } else if (!extract_element(e, value, out)) {
        tp::raise_type_error(std::string("Expected type ") + element_type_name(e));
    }
    // An empty sequence gives empty vectors, and the write then goes ahead with no values.
    return out;
}

// ------------------------------------------------------------- HmiDriver

// The driver, held in use for the call: every method reaches it this way,
// so Python code that runs meanwhile (an argument's conversion, another
// thread while a wait has released the interpreter lock) cannot replace it.
tp::InUse<HmiDriver> self_driver(nb::handle self) {
    // A missing driver means the instance was never initialised, and it is reported as a
    // TypeError.
    PyHmiDriver& d = tp::self_ref<PyHmiDriver>(self);
    if (!d.driver) tp::raise_type_error("HmiDriver is not initialised");
    return {self, *d.driver};
}

PyHmiDriver make_driver(nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHmiDriverSig, args, kwargs);
    // The addr argument, together with kHmiPort, becomes the socket address of the new driver.
    return PyHmiDriver(tp::ip_address_arg(p[0], kHmiPort));
}

const tp::Signature kConnectSig("connect", {"timeout_secs=...", "thread_config=None"});

nb::object connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kConnectSig, args, kwargs);
    auto driver = self_driver(self);
    // timeout_secs defaults to one second when it is not given.
    const double secs = p.given(0) ? tp::to_f64(p[0], "timeout_secs") : 1.0;
    std::optional<ThreadConfig> config = tp::optional_thread_config(p.given(1) ? p[1] : nb::none());
    // Written as !(secs > 0) so that NaN is refused together with zero and negative values; the
    // check runs only after both arguments are parsed and the driver is held.
    if (!(secs > 0)) throw HmiError::other("timeout_secs must be positive");
    const std::chrono::nanoseconds timeout = tp::seconds_to_duration(secs, "timeout_secs");
    const ConnectOutcome out = driver->connect(timeout, config, tp::waiter());
    // A socket or thread-start failure is checked before the protocol error and becomes
    // OSError(errno, text) through the translator.
    if (out.os) throw ConnectOsError{*out.os};
    if (out.error) throw *out.error;
    return nb::none();
}

const tp::Signature kDisconnectSig("disconnect", {});

nb::object disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kDisconnectSig, args, kwargs);
    unwrap(self_driver(self)->disconnect(tp::waiter()));
    return nb::none();
}

const tp::Signature kIsConnectedSig("is_connected", {});

nb::object is_connected(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kIsConnectedSig, args, kwargs);
    return nb::bool_(self_driver(self)->is_connected());
}

const tp::Signature kHasConnectionErroredSig("has_connection_errored", {});

nb::object has_connection_errored(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHasConnectionErroredSig, args, kwargs);
    return nb::bool_(self_driver(self)->has_connection_errored());
}

// The port argument: the exact DataPort class is recognised at once; a
// subclass or anything else takes the general check (and its TypeError).
const DataPortBox& port_arg(nb::handle obj) {
    // Fast path: an exact type match on an instance that is fully built. A null pointer, a
    // subclass or any other object goes through to_instance, which raises the TypeError naming
    // "port".
    if (obj.ptr() && Py_TYPE(obj.ptr()) == g_data_port_type && nb::inst_ready(obj)) {
        return *nb::inst_ptr<DataPortBox>(obj);
    }
    return tp::to_instance<DataPortBox>(obj, "port");
}

const tp::Signature kReadSig("read", {"port", "index", "count=1"});

nb::object read(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kReadSig, args, kwargs);
    // The three flags are copied out, so the checks below do not depend on the Python object
    // afterwards.
    const DataPortBox port = port_arg(p[0]);
    const auto index = tp::to_int<std::size_t>(p[1], "index");
    const auto count = p.given(2) ? tp::to_int<std::size_t>(p[2], "count") : std::size_t{1};
    // The arguments are converted before the driver is held, so a bad index is reported before an
    // uninitialised driver, and that before an unreadable port.
    auto d = self_driver(self);
    if (!port.readable) tp::raise(PyExc_PermissionError, "Port is not readable");
    // With other threads waiting for the interpreter lock, the request is
    // sent by the wait that usually follows, with the lock released.
    HmiDriver::PortRead r = unwrap(d->read_port(port.kind, index, count, tp::others_waiting()));
    const bool bits = proto::port(port.kind).element == Element::Bit;
    // A count of 1 gives one bool or int, and any other count gives a list. For example,
    // read(port, 5, 3) on a bit port yields three bools. Every element other than Bit uses the
    // word converters.
    PyCaster caster = count == 1 ? (bits ? &py_bit_singular : &py_word_singular)
                                 : (bits ? &py_bit_array : &py_word_array);
    return make_handle(std::move(r.cell), caster, r.first, r.count);
}

// checked is true for write and false for write_unsafe.
nb::object write_port(nb::handle self, nb::handle args, nb::handle kwargs, const tp::Signature& sig, bool checked) {
    tp::ArgParser p(sig, args, kwargs);
    const DataPortBox port = port_arg(p[0]);
    const auto index = tp::to_int<std::size_t>(p[1], "index");
    auto d = self_driver(self);
    const proto::PortDescriptor& desc = proto::port(port.kind);
    // write_unsafe skips both the writable flag and the refusal of input ports, but its values are
    // still converted by element type.
    if (checked) {
        if (!port.writable) tp::raise(PyExc_PermissionError, "Port is not writable");
        if (desc.input) throw HmiError::other("Unsupported port for write");
    }
    // The value is converted only after the permission checks, so an unwritable port raises
    // PermissionError even when the value has the wrong type.
    WriteValues values = extract_values(desc.element, p[2]);
    // Starts out holding a not-connected error; each branch of the switch replaces it with the
    // real request.
    Result<HmiHandle<Unit>> h = HmiError::not_connected();
    switch (desc.element) {
        case Element::Bit: {
            // The 0/1 bytes of WriteValues are viewed as bools for the span, without a copy.
            const bool* bits = reinterpret_cast<const bool*>(values.bits.data());
            h = d->write_bits(port.kind, index, {bits, values.bits.size()});
            break;
        }
        case Element::Word: h = d->write_words(port.kind, index, values.words); break;
        default: h = d->write_text(port.kind, index, values.texts); break;
    }
    HmiHandle<Unit> handle = unwrap(std::move(h));
    // A write's handle yields None once its reply arrives.
    return make_handle(std::move(handle.cell), &caster_null, 0, 0);
}

const tp::Signature kWriteSig("write", {"port", "index", "value"});

nb::object write(nb::handle self, nb::handle args, nb::handle kwargs) {
    return write_port(self, args, kwargs, kWriteSig, true);
}

const tp::Signature kWriteUnsafeSig("write_unsafe", {"port", "index", "value"});

nb::object write_unsafe(nb::handle self, nb::handle args, nb::handle kwargs) {
    return write_port(self, args, kwargs, kWriteUnsafeSig, false);
}

const tp::Signature kClearAlarmsSig("clear_alarms", {});

nb::object clear_alarms(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kClearAlarmsSig, args, kwargs);
    // Clearing alarms is sent as the text command "CLRALM" through write, and its handle yields
    // None.
    HmiHandle<Unit> h = unwrap(self_driver(self)->write("CLRALM"));
    return make_handle(std::move(h.cell), &caster_null, 0, 0);
}

}  // namespace

tp::InUse<HmiDriver> driver_arg(nb::handle obj, const char* name) {
    // Unlike self_driver, the argument may be any object; a wrong type raises the TypeError naming
    // `name`.
    PyHmiDriver& d = tp::to_instance<PyHmiDriver>(obj, name);
    if (!d.driver) tp::raise_type_error("HmiDriver is not initialised");
    return {obj, *d.driver};
}

void register_driver(nb::module_ m) {
    // HmiDriver
    nb::class_<PyHmiDriver> driver(m, "HmiDriver", kHmiDriverSig.doc(), nb::type_slots(tp::init_slots<PyHmiDriver, &make_driver>()));
    tp::finish_class(driver, "HmiDriver");
    tp::def_method<&connect>(driver, kConnectSig);
    tp::def_method<&disconnect>(driver, kDisconnectSig);
    tp::def_method<&is_connected>(driver, kIsConnectedSig);
    tp::def_method<&has_connection_errored>(driver, kHasConnectionErroredSig);
    // The ASG methods sit between has_connection_errored and write in the method order.
    add_asg_methods(driver);
    tp::def_method<&write>(driver, kWriteSig);
    tp::def_method<&write_unsafe>(driver, kWriteUnsafeSig);
    tp::def_method<&read>(driver, kReadSig);
    tp::def_method<&clear_alarms>(driver, kClearAlarmsSig);
    tp::add(m, "HmiDriver", driver);

    // _DataPortVariants and DataPort
    nb::object variants = tp::bind_table_enum<PortKind>(
        m, "_DataPortVariants", "", proto::kPortNames, [](const auto&, std::size_t i) { return i; }, false);
    tp::add(m, "_DataPortVariants", variants);

    // No constructor is bound, so DataPort objects come only from the constants that
    // register_ports adds.
    nb::class_<DataPortBox> data_port(m, "DataPort", "");
    tp::finish_class(data_port, "DataPort");
    // Saved for the fast path of port_arg.
    g_data_port_type = reinterpret_cast<PyTypeObject*>(data_port.ptr());
    tp::add(m, "DataPort", data_port);
}

void register_ports(nb::module_ m) {
    for (const auto& d : proto::all_ports()) {
        // One module constant per port descriptor, named by that descriptor; nb::cast needs
        // DataPort to be bound already, so register_driver must run before register_ports.
        tp::add(m, d.name, nb::cast(DataPortBox{d.readable, d.writable, d.kind}));
    }
}

}  // namespace tarvik::hmi::py
