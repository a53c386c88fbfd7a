// RmiHandle and RmiHandleQueue: the results of sent packets, turned into
// their response classes on the caller's thread. Every wait releases the
// interpreter lock in slices and honours Ctrl-C.
#include <nanobind/nanobind.h>

#include "py/toolkit.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace tp = tarvik::py;

namespace {

constexpr double kWaitForeverSecs = 100000.0;

struct PyRmiHandle {
    RmiHandleGeneric handle;
    nb::object response_class;  // its from_response_packet makes the typed reply
    ResponseConverter convert = nullptr;  // the same, natively, for our own classes
};

struct PyRmiHandleQueue {
    RmiQueueGeneric queue;
    nb::object response_class;  // set by the first push, kept for the queue's life
};

nb::handle g_handle_type;

PyRmiHandle& self_handle(nb::handle self) { return tp::self_ref<PyRmiHandle>(self); }
PyRmiHandleQueue& self_queue(nb::handle self) { return tp::self_ref<PyRmiHandleQueue>(self); }

// The response class's own object for a reply (a fresh copy each time).
nb::object typed_response(nb::handle cls, const proto::ResponsePacket& packet) {
    if (!cls.is_valid() || cls.is_none()) {
        tp::raise_value_error("Cannot convert packet to Python object without a known type");
    }
    return cls.attr("from_response_packet")(response_packet_object(packet));
}

// The handle's result: its typed reply, or its error raised.
nb::object result_of(const Outcome& outcome, nb::handle cls, ResponseConverter convert = nullptr) {
    if (const auto* error = std::get_if<RmiError>(&outcome)) throw RmiError(*error);
    const auto& packet = std::get<proto::ResponsePacket>(outcome);
    if (convert) {
        if (nb::object reply = convert(packet); reply.is_valid()) return reply;
    }
    // Its class refuses it: raised as from_response_packet raises.
    return typed_response(cls, packet);
}

nb::object wait_for(const PyRmiHandle& h, std::chrono::nanoseconds d) {
    // Settled: read in place, the interpreter lock kept.
    if (const Outcome* outcome = h.handle.peek()) {
        h.handle.note_waited();
        return result_of(*outcome, h.response_class, h.convert);
    }
    const RmiHandleGeneric handle = h.handle;  // keeps the cell while the lock is released
    handle.wait_settled(tp::deadline_after(d), tp::waiter());
    const Outcome* outcome = handle.peek();
    if (!outcome) throw RmiError::timeout();
    return result_of(*outcome, h.response_class, h.convert);
}

const tp::Signature kClassGetitemSig("__class_getitem__", {"key"}, "", tp::Signature::Receiver::Class);

nb::object class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kClassGetitemSig, args, kwargs);
    nb::object alias = nb::steal(Py_GenericAlias(cls.ptr(), p[0].ptr()));
    if (!alias.is_valid()) throw nb::python_error();
    return alias;
}

// ------------------------------------------------------------- RmiHandle

const tp::Signature kGetSig("get", {});

nb::object handle_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kGetSig, args, kwargs);
    const PyRmiHandle& h = self_handle(self);
    const Outcome* outcome = h.handle.peek();
    if (!outcome) throw RmiError::not_fulfilled();
    h.handle.note_waited();  // a caller polling is_set() takes its replies here
    return result_of(*outcome, h.response_class, h.convert);
}

const tp::Signature kWaitSig("wait", {});

nb::object handle_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitSig, args, kwargs);
    return wait_for(self_handle(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

const tp::Signature kWaitTimeoutSig("wait_timeout", {"timeout_secs"});

nb::object handle_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitTimeoutSig, args, kwargs);
    const PyRmiHandle& h = self_handle(self);
    return wait_for(h, tp::to_duration(p[0], "timeout_secs"));
}

const tp::Signature kIsSetSig("is_set", {});

nb::object handle_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kIsSetSig, args, kwargs);
    return nb::bool_(self_handle(self).handle.is_set());
}

// -------------------------------------------------------- RmiHandleQueue

const tp::Signature kRmiHandleQueueSig("RmiHandleQueue", {}, "", tp::Signature::Receiver::None,
                                        tp::ArgStyle::Signature, "RmiHandleQueue");

PyRmiHandleQueue make_queue(nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kRmiHandleQueueSig, args, kwargs);
    return PyRmiHandleQueue{};
}

const tp::Signature kPushSig("push", {"handle"});

nb::object queue_push(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kPushSig, args, kwargs);
    // In use: the classes' names are Python code, which must not re-init
    // the queue between the check and the push.
    tp::InUse q(self, self_queue(self));
    const PyRmiHandle& h = tp::to_instance<PyRmiHandle>(p[0], "handle");
    if (!q->response_class.is_valid()) {
        q->response_class = h.response_class;
    } else {
        // Classes are compared by name: the queue converts every reply
        // with the one class it learnt first.
        std::string expected = tp::utf8(q->response_class.attr("__name__"));
        std::string got = tp::utf8(h.response_class.attr("__name__"));
        if (expected != got) {
            tp::raise_type_error("Mismatched response handle types: expected " + expected + ", got " + got);
        }
    }
    q->queue.push(h.handle);
    return nb::none();
}

const tp::Signature kPacketIntoPySig("packet_into_py", {"packet"});

nb::object queue_packet_into_py(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kPacketIntoPySig, args, kwargs);
    proto::ResponsePacket packet = response_packet_arg(p[0], "packet");
    // Owned, as by every conversion of the queue: from_response_packet may
    // re-init or clear the queue.
    nb::object cls = self_queue(self).response_class;
    return typed_response(cls, packet);
}

const tp::Signature kHandlesSig("handles", {});

nb::object queue_handles(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kHandlesSig, args, kwargs);
    PyRmiHandleQueue& q = self_queue(self);
    nb::list out;
    if (!q.response_class.is_valid()) return out;
    // Taken once, as the handles are: making a handle may collect garbage,
    // and a finalizer may re-init the queue.
    nb::object cls = q.response_class;
    for (const RmiHandleGeneric& h : q.queue.snapshot()) out.append(make_handle(h, cls));
    return out;
}

const tp::Signature kResponsesSig("responses", {});

nb::object queue_responses(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kResponsesSig, args, kwargs);
    PyRmiHandleQueue& q = self_queue(self);
    nb::list out;
    nb::object cls = q.response_class;
    for (const RmiHandleGeneric& h : q.queue.snapshot()) {
        const Outcome* outcome = h.peek();
        if (!outcome || !std::holds_alternative<proto::ResponsePacket>(*outcome)) continue;
        // A reply its class refuses is left out, its exception dropped.
        try {
            out.append(typed_response(cls, std::get<proto::ResponsePacket>(*outcome)));
        } catch (nb::python_error&) {
        }
    }
    return out;
}

nb::object wait_all(PyRmiHandleQueue& q, std::chrono::nanoseconds d) {
    const auto deadline = tp::deadline_after(d);
    // The handles are copied first: another thread may push or clear while
    // this one waits without the interpreter lock.
    const std::vector<RmiHandleGeneric> handles = q.queue.snapshot();
    nb::object cls = q.response_class;
    nb::list out;
    if (handles.empty()) return out;
    auto waited = RmiQueueGeneric::wait_all_until(handles, deadline, tp::waiter());
    if (auto* error = std::get_if<RmiError>(&waited)) throw std::move(*error);
    // A reply its class refuses raises: a shorter list would hide which
    // packet it answered.
    for (const proto::ResponsePacket* reply : std::get<0>(waited)) out.append(typed_response(cls, *reply));
    return out;
}

const tp::Signature kWaitAllTimeoutSig("wait_all_timeout", {"timeout_secs"});

nb::object queue_wait_all_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitAllTimeoutSig, args, kwargs);
    PyRmiHandleQueue& q = self_queue(self);
    return wait_all(q, tp::to_duration(p[0], "timeout_secs"));
}

const tp::Signature kWaitAllSig("wait_all", {});

nb::object queue_wait_all(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitAllSig, args, kwargs);
    return wait_all(self_queue(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

nb::object wait_next(PyRmiHandleQueue& q, std::chrono::nanoseconds d) {
    const auto deadline = tp::deadline_after(d);
    std::optional<RmiHandleGeneric> next = q.queue.first_unsettled();
    if (!next) throw RmiError::not_fulfilled();
    nb::object cls = q.response_class;
    return result_of(next->wait_until(deadline, tp::waiter()), cls);
}

const tp::Signature kWaitNextTimeoutSig("wait_next_timeout", {"timeout_secs"});

nb::object queue_wait_next_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitNextTimeoutSig, args, kwargs);
    PyRmiHandleQueue& q = self_queue(self);
    return wait_next(q, tp::to_duration(p[0], "timeout_secs"));
}

const tp::Signature kWaitNextSig("wait_next", {});

nb::object queue_wait_next(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kWaitNextSig, args, kwargs);
    return wait_next(self_queue(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

const tp::Signature kAllSetSig("all_set", {});

nb::object queue_all_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kAllSetSig, args, kwargs);
    return nb::bool_(self_queue(self).queue.all_set());
}

const tp::Signature kPruneSig("prune", {});

nb::object queue_prune(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kPruneSig, args, kwargs);
    self_queue(self).queue.prune();
    return nb::none();
}

const tp::Signature kRaiseErrorsSig("raise_errors", {});

nb::object queue_raise_errors(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kRaiseErrorsSig, args, kwargs);
    if (auto error = RmiQueueGeneric::first_error(self_queue(self).queue.snapshot())) throw std::move(*error);
    return nb::none();
}

const tp::Signature kClearSig("clear", {});

nb::object queue_clear(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p(kClearSig, args, kwargs);
    self_queue(self).queue.clear();
    return nb::none();
}

}  // namespace


nb::object make_handle(RmiHandleGeneric handle, nb::handle response_class) {
    nb::object obj = nb::inst_alloc(g_handle_type);
    new (nb::inst_ptr<PyRmiHandle>(obj))
        PyRmiHandle{std::move(handle), nb::borrow(response_class), response_converter(response_class)};
    nb::inst_mark_ready(obj);
    return obj;
}

void add_handle_classes(nb::handle m) {
    nb::class_<PyRmiHandle> handle(m, "RmiHandle", nb::is_final());
    tp::finish_class(handle, "RmiHandle");
    g_handle_type = handle;
    tp::def_method<&handle_get>(handle, kGetSig);
    tp::def_method<&handle_wait>(handle, kWaitSig);
    tp::def_method<&handle_is_set>(handle, kIsSetSig);
    tp::def_method<&handle_wait_timeout>(handle, kWaitTimeoutSig);
    tp::def_classmethod<&class_getitem>(handle, kClassGetitemSig);
    tp::add(m, "RmiHandle", handle);

    nb::class_<PyRmiHandleQueue> queue(m, "RmiHandleQueue", kRmiHandleQueueSig.doc(), nb::is_final(),
                                       nb::type_slots(tp::init_slots<PyRmiHandleQueue, &make_queue>()));
    tp::finish_class(queue, "RmiHandleQueue");
    tp::def_method<&queue_push>(queue, kPushSig);
    tp::def_method<&queue_packet_into_py>(queue, kPacketIntoPySig);
    tp::def_method<&queue_handles>(queue, kHandlesSig);
    tp::def_method<&queue_responses>(queue, kResponsesSig);
    tp::def_method<&queue_wait_all_timeout>(queue, kWaitAllTimeoutSig);
    tp::def_method<&queue_wait_all>(queue, kWaitAllSig);
    tp::def_method<&queue_wait_next_timeout>(queue, kWaitNextTimeoutSig);
    tp::def_method<&queue_wait_next>(queue, kWaitNextSig);
    tp::def_method<&queue_all_set>(queue, kAllSetSig);
    tp::def_method<&queue_prune>(queue, kPruneSig);
    tp::def_method<&queue_raise_errors>(queue, kRaiseErrorsSig);
    tp::def_method<&queue_clear>(queue, kClearSig);
    tp::def_classmethod<&class_getitem>(queue, kClassGetitemSig);
    tp::add(m, "RmiHandleQueue", queue);
}

}  // namespace tarvik::rmi::py
