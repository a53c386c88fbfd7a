// HmiHandle: the reply of one request, converted on get or wait.
#include <nanobind/nanobind.h>

#include <new>

#include "hmi/py/py.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace tp = tarvik::py;

namespace {

// The caster receives arg0 and arg1 with the reply; reads pass them the first index and the count
// of the request.
struct PyHmiHandle {
    CellPtr cell;
    PyCaster caster = nullptr;
    std::uint16_t arg0 = 0;
    std::uint16_t arg1 = 0;
};

// wait() with no timeout uses this many seconds as its deadline.
constexpr double kWaitForeverSecs = 100000.0;

// The bound class, kept once registered: a request makes its handle without
// nanobind's type lookups.
nb::handle g_handle_type;

PyHmiHandle& self_handle(nb::handle self) { return tp::self_ref<PyHmiHandle>(self); }

nb::object convert(const PyHmiHandle& h, Result<proto::Message> reply) {
    // A failed reply is thrown as its HmiError, which the translator turns into a Python
    // exception.
    if (!reply) throw reply.error();
    return h.caster(reply.value(), h.arg0, h.arg1);
}

nb::object wait_for(const PyHmiHandle& h, std::chrono::nanoseconds d) {
    const CellPtr cell = h.cell;
    // Checked in order: a settled reply is converted directly, a cell that is already set is read
    // without a deadline, and only otherwise does the call wait.
    if (const proto::Message* reply = cell->settled_reply()) return h.caster(*reply, h.arg0, h.arg1);
    if (cell->is_set()) return convert(h, cell->get());
    // When the deadline passes first, HmiError::timeout() is thrown, which Python sees as
    // TimeoutError("Timeout").
    if (!cell->wait(tp::deadline_after(d), tp::waiter())) throw HmiError::timeout();
    return convert(h, cell->get());
}

const tp::Signature kHandleGetSig("get", {});

nb::object handle_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandleGetSig, args, kwargs);
    const PyHmiHandle& h = self_handle(self);
    if (const proto::Message* reply = h.cell->settled_reply()) return h.caster(*reply, h.arg0, h.arg1);
    return convert(h, h.cell->get());
}

const tp::Signature kHandleWaitSig("wait", {});

nb::object handle_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandleWaitSig, args, kwargs);
    const PyHmiHandle& h = self_handle(self);
    // A settled reply (the usual case in a pipeline) needs no deadline.
    if (const proto::Message* reply = h.cell->settled_reply()) return h.caster(*reply, h.arg0, h.arg1);
    // The fixed constant goes through the same duration conversion as a timeout the caller passes
    // in.
    return wait_for(h, tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

const tp::Signature kHandleWaitTimeoutSig("wait_timeout", {"timeout_secs"});

nb::object handle_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandleWaitTimeoutSig, args, kwargs);
    // The caller's timeout_secs is converted by to_duration, with errors that name the argument.
    return wait_for(self_handle(self), tp::to_duration(p[0], "timeout_secs"));
}

const tp::Signature kHandleIsSetSig("is_set", {});

nb::object handle_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandleIsSetSig, args, kwargs);
    // Reports the cell's look() state and never waits.
    return nb::bool_(self_handle(self).cell->look());
}

const tp::Signature kHandleClassGetitemSig("__class_getitem__", {"key"}, "", tp::Signature::Receiver::Class);

nb::object handle_class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandleClassGetitemSig, args, kwargs);
    // Makes HmiHandle[...] work as a generic alias in type hints; a null result means Python has
    // already set an error.
    nb::object alias = nb::steal(Py_GenericAlias(cls.ptr(), p[0].ptr()));
    if (!alias.is_valid()) throw nb::python_error();
    return alias;
}

}  // namespace

nb::object make_handle(CellPtr cell, PyCaster caster, std::uint16_t arg0, std::uint16_t arg1) {
    // Built in place in a fresh instance of the class registered below.
    nb::object obj = nb::inst_alloc(g_handle_type);
    new (nb::inst_ptr<PyHmiHandle>(obj)) PyHmiHandle{std::move(cell), caster, arg0, arg1};
    // Marked ready only after the placement new, so nanobind treats the object as built only once
    // its fields exist.
    nb::inst_mark_ready(obj);
    return obj;
}

nb::object caster_null(const proto::Message&, std::uint16_t, std::uint16_t) { return nb::none(); }

void register_handle(nb::module_ m) {
    nb::class_<PyHmiHandle> handle(m, "HmiHandle");
    tp::finish_class(handle, "HmiHandle");
    // Kept for make_handle, which skips nanobind's type lookup on each request.
    g_handle_type = handle;
    tp::def_method<&handle_get>(handle, kHandleGetSig);
    tp::def_method<&handle_wait>(handle, kHandleWaitSig);
    tp::def_method<&handle_is_set>(handle, kHandleIsSetSig);
    tp::def_method<&handle_wait_timeout>(handle, kHandleWaitTimeoutSig);
    tp::def_classmethod<&handle_class_getitem>(handle, kHandleClassGetitemSig);
    tp::add(m, "HmiHandle", handle);

}

}  // namespace tarvik::hmi::py
