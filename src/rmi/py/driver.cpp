// RmiDriver: the Python methods over the driver. The handshake, the
// disconnect and the full reset wait with the interpreter lock released, in
// slices, so other Python threads run and Ctrl-C interrupts them.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "py/runtime.hpp"
#include "py/toolkit.hpp"
#include "rmi/driver.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace tp = tarvik::py;

namespace {

struct PyRmiDriver {
    std::unique_ptr<RmiDriver> driver;

    explicit PyRmiDriver(RmiDriverConfig config) : driver(std::make_unique<RmiDriver>(std::move(config))) {}
    PyRmiDriver(PyRmiDriver&&) = default;
    PyRmiDriver(const PyRmiDriver&) = delete;
    ~PyRmiDriver() {
        // Dropping a connected driver stops and joins its runner: not with
        // the interpreter lock held.
        if (driver && nb::is_alive()) {
            tp::ReleaseGil release;
            driver.reset();
        }
    }

    // __init__ again (refused while a call holds the driver in use): the
    // old driver stops and joins its runner without the interpreter lock.
    void reinit(PyRmiDriver&& fresh) {
        std::unique_ptr<RmiDriver> old = std::exchange(driver, std::move(fresh.driver));
        tp::ReleaseGil release;
        old.reset();
    }
};

// The driver, held in use for the call: every method reaches it this way,
// so Python code that runs meanwhile (a packet's own methods, another thread
// while a wait has released the interpreter lock) cannot replace it.
tp::InUse<RmiDriver> self_driver(nb::handle self) {
    PyRmiDriver& d = tp::self_ref<PyRmiDriver>(self);
    if (!d.driver) tp::raise_type_error("RmiDriver is not initialised");
    return {self, *d.driver};
}

const tp::Signature kRmiDriverSig("RmiDriver", {"config"}, "", tp::Signature::Receiver::None);

PyRmiDriver make_driver(nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kRmiDriverSig, args, kwargs);
    return PyRmiDriver(config_arg(p[0], "config"));
}

const tp::Signature kConnectSig("connect", {"thread_config=None"});

nb::object connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kConnectSig, args, kwargs);
    std::optional<ThreadConfig> thread_config = tp::optional_thread_config(p.given(0) ? p[0] : nb::none());
    auto driver = self_driver(self);
    proto::FrcConnectResponse reply = driver->connect(thread_config, tp::waiter());
    return nb::cast(reply);
}

const tp::Signature kDisconnectSig("disconnect", {});

nb::object disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kDisconnectSig, args, kwargs);
    auto driver = self_driver(self);
    RmiHandleGeneric handle = driver->disconnect(tp::waiter());
    return make_handle(handle, nb::type<proto::FrcDisconnectResponse>());
}

const tp::Signature kSendSig("send", {"packet"});

nb::object send(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kSendSig, args, kwargs);
    auto driver = self_driver(self);
    nb::handle packet = p[0];
    // Owned: the packet's own code may give it another class, and its old
    // one may go.
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(packet.ptr())));
    if (const RequestClass* known = request_class(type)) {
        return make_handle(driver->send(known->packet(packet)), known->response_class());
    }
    proto::SendPacket native = send_packet_arg(packet.attr("into_send_packet")(), "packet");
    nb::object cls = type.attr("counterpart_typeinfo")();
    if (!PyType_Check(cls.ptr())) {
        tp::raise_type_error("'" + tp::type_text(cls) + "' object cannot be converted to 'PyType'");
    }
    return make_handle(driver->send(std::move(native)), cls);
}

const tp::Signature kSendFullResetSig("send_full_reset", {});

nb::object send_full_reset(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kSendFullResetSig, args, kwargs);
    auto driver = self_driver(self);
    RmiHandleGeneric handle = driver->send_full_reset(tp::waiter());
    return make_handle(handle, nb::type<proto::FrcResetResponse>());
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

const tp::Signature kVersionSig("version", {});

nb::object version(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kVersionSig, args, kwargs);
    auto v = self_driver(self)->version();
    if (!v) return nb::none();
    return nb::make_tuple(nb::int_(v->first), nb::int_(v->second));
}

}  // namespace

void add_driver_class(nb::handle m) {
    nb::class_<PyRmiDriver> cls(m, "RmiDriver", kRmiDriverSig.doc(), nb::is_final(),
                                nb::type_slots(tp::init_slots<PyRmiDriver, &make_driver>()));
    tp::finish_class(cls, "RmiDriver");
    tp::def_method<&connect>(cls, kConnectSig);
    tp::def_method<&disconnect>(cls, kDisconnectSig);
    tp::def_method<&is_connected>(cls, kIsConnectedSig);
    tp::def_method<&has_connection_errored>(cls, kHasConnectionErroredSig);
    tp::def_method<&version>(cls, kVersionSig);
    tp::def_method<&send>(cls, kSendSig);
    tp::def_method<&send_full_reset>(cls, kSendFullResetSig);
    tp::add(m, "RmiDriver", cls);
}

}  // namespace tarvik::rmi::py
