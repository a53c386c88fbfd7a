// RmiDriver: the Python methods over the driver. The handshake, the
// disconnect and the full reset wait with the interpreter lock released, in
// slices, so other Python threads run and Ctrl-C interrupts them.
#include <nanobind/nanobind.h>

#include <memory>

#include "py/runtime.hpp"
#include "py/toolkit.hpp"
#include "rmi/driver.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace tp = tarvik::py;

namespace {

struct PyRmiDriver {
    std::unique_ptr<RmiDriver> driver;
    // Calls running on the driver that release the interpreter lock; touched
    // only with the lock held.
    int in_use = 0;

    explicit PyRmiDriver(RmiDriverConfig config) : driver(std::make_unique<RmiDriver>(std::move(config))) {}
    PyRmiDriver(const PyRmiDriver&) = delete;
    ~PyRmiDriver() {
        // Dropping a connected driver stops and joins its runner: not with
        // the interpreter lock held.
        if (driver && nb::is_alive()) {
            tp::ReleaseGil release;
            driver.reset();
        }
    }
};

constexpr const char* kInUseText = "RmiDriver cannot be re-initialised while a call on it is running";

// Keeps the driver from being replaced (re-initialised) while a call that
// releases the interpreter lock runs on it.
class InUse {
public:
    explicit InUse(nb::handle self) : owner_(tp::self_ref<PyRmiDriver>(self)) {
        if (!owner_.driver) tp::raise_type_error("RmiDriver is not initialised");
        ++owner_.in_use;
    }
    ~InUse() { --owner_.in_use; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    RmiDriver& operator*() const { return *owner_.driver; }

private:
    PyRmiDriver& owner_;
};

RmiDriver& self_driver(nb::handle self) {
    PyRmiDriver& d = tp::self_ref<PyRmiDriver>(self);
    if (!d.driver) tp::raise_type_error("RmiDriver is not initialised");
    return *d.driver;
}

int driver_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        tp::ArgParser p("RmiDriver", args, kwargs, {"config"}, 1);
        RmiDriverConfig config = config_arg(p[0], "config");
        if (nb::inst_ready(self)) {
            PyRmiDriver& d = *nb::inst_ptr<PyRmiDriver>(self);
            if (d.in_use > 0) tp::raise(PyExc_RuntimeError, kInUseText);
            std::unique_ptr<RmiDriver> old = std::move(d.driver);
            d.driver = std::make_unique<RmiDriver>(std::move(config));
            tp::ReleaseGil release;
            old.reset();
        } else {
            new (nb::inst_ptr<PyRmiDriver>(self)) PyRmiDriver(std::move(config));
            nb::inst_mark_ready(self);
        }
        return 0;
    }
    TARVIK_PASS_FORCED_UNWIND
    catch (...) {
        tp::set_error_from_current_exception();
        return -1;
    }
}

PyType_Slot driver_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&driver_init)}, {0, nullptr}};

nb::object connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("connect", args, kwargs, {"thread_config"}, 0);
    std::optional<ThreadConfig> thread_config = tp::optional_thread_config(p.given(0) ? p[0] : nb::none());
    InUse driver(self);
    proto::FrcConnectResponse reply = (*driver).connect(thread_config, tp::waiter());
    return nb::cast(reply);
}

nb::object disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("disconnect", args, kwargs, {}, 0);
    InUse driver(self);
    RmiHandleGeneric handle = (*driver).disconnect(tp::waiter());
    return make_handle(handle, nb::type<proto::FrcDisconnectResponse>());
}

nb::object send(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("send", args, kwargs, {"packet"}, 1);
    RmiDriver& driver = self_driver(self);
    nb::handle packet = p[0];
    proto::SendPacket native = send_packet_arg(packet.attr("into_send_packet")(), "packet");
    nb::object cls = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(packet.ptr()))).attr("counterpart_typeinfo")();
    if (!PyType_Check(cls.ptr())) {
        tp::raise_type_error("'" + tp::type_text(cls) + "' object cannot be converted to 'PyType'");
    }
    return make_handle(driver.send(std::move(native)), cls);
}

nb::object send_full_reset(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("send_full_reset", args, kwargs, {}, 0);
    InUse driver(self);
    RmiHandleGeneric handle = (*driver).send_full_reset(tp::waiter());
    return make_handle(handle, nb::type<proto::FrcResetResponse>());
}

nb::object is_connected(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("is_connected", args, kwargs, {}, 0);
    return nb::bool_(self_driver(self).is_connected());
}

nb::object has_connection_errored(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("has_connection_errored", args, kwargs, {}, 0);
    return nb::bool_(self_driver(self).has_connection_errored());
}

nb::object version(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("version", args, kwargs, {}, 0);
    auto v = self_driver(self).version();
    if (!v) return nb::none();
    return nb::make_tuple(nb::int_(v->first), nb::int_(v->second));
}

}  // namespace

void add_driver_class(nb::handle m) {
    nb::class_<PyRmiDriver> cls(m, "RmiDriver", "RmiDriver(config)\n--\n\n", nb::is_final(),
                              nb::type_slots(driver_slots));
    tp::finish_class(cls, "RmiDriver");
    tp::def_method<&connect>(cls, "connect", "connect($self, thread_config=None)\n--\n\n");
    tp::def_method<&disconnect>(cls, "disconnect", "disconnect($self)\n--\n\n");
    tp::def_method<&is_connected>(cls, "is_connected", "is_connected($self)\n--\n\n");
    tp::def_method<&has_connection_errored>(cls, "has_connection_errored", "has_connection_errored($self)\n--\n\n");
    tp::def_method<&version>(cls, "version", "version($self)\n--\n\n");
    tp::def_method<&send>(cls, "send", "send($self, packet)\n--\n\n");
    tp::def_method<&send_full_reset>(cls, "send_full_reset", "send_full_reset($self)\n--\n\n");
    tp::add(m, "RmiDriver", cls);
}

}  // namespace tarvik::rmi::py
