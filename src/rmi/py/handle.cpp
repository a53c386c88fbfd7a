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
nb::object result_of(const Outcome& outcome, nb::handle cls) {
    if (const auto* error = std::get_if<RmiError>(&outcome)) throw RmiError(*error);
    return typed_response(cls, std::get<proto::ResponsePacket>(outcome));
}

nb::object wait_for(const PyRmiHandle& h, std::chrono::nanoseconds d) {
    const RmiHandleGeneric handle = h.handle;  // keeps the cell while the lock is released
    return result_of(handle.wait_until(tp::deadline_after(d), tp::waiter()), h.response_class);
}

nb::object class_getitem(nb::handle cls, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("__class_getitem__", args, kwargs, {"key"}, 1);
    nb::object alias = nb::steal(Py_GenericAlias(cls.ptr(), p[0].ptr()));
    if (!alias.is_valid()) throw nb::python_error();
    return alias;
}

// ------------------------------------------------------------- RmiHandle

nb::object handle_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("get", args, kwargs, {}, 0);
    const PyRmiHandle& h = self_handle(self);
    const Outcome* outcome = h.handle.peek();
    if (!outcome) throw RmiError::not_fulfilled();
    return result_of(*outcome, h.response_class);
}

nb::object handle_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait", args, kwargs, {}, 0);
    return wait_for(self_handle(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

nb::object handle_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_timeout", args, kwargs, {"timeout_secs"}, 1);
    const PyRmiHandle& h = self_handle(self);
    return wait_for(h, tp::to_duration(p[0], "timeout_secs"));
}

nb::object handle_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("is_set", args, kwargs, {}, 0);
    return nb::bool_(self_handle(self).handle.is_set());
}

// -------------------------------------------------------- RmiHandleQueue

PyRmiHandleQueue make_queue(nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("RmiHandleQueue", args, kwargs, {}, 0, tp::ArgStyle::Signature);
    return PyRmiHandleQueue{};
}

nb::object queue_push(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("push", args, kwargs, {"handle"}, 1);
    PyRmiHandleQueue& q = self_queue(self);
    const PyRmiHandle& h = tp::to_instance<PyRmiHandle>(p[0], "handle");
    if (!q.response_class.is_valid()) {
        q.response_class = h.response_class;
    } else {
        // Classes are compared by name: the queue converts every reply
        // with the one class it learnt first.
        std::string expected = tp::utf8(q.response_class.attr("__name__"));
        std::string got = tp::utf8(h.response_class.attr("__name__"));
        if (expected != got) {
            tp::raise_type_error("Mismatched response handle types: expected " + expected + ", got " + got);
        }
    }
    q.queue.push(h.handle);
    return nb::none();
}

nb::object queue_packet_into_py(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("packet_into_py", args, kwargs, {"packet"}, 1);
    PyRmiHandleQueue& q = self_queue(self);
    proto::ResponsePacket packet = response_packet_arg(p[0], "packet");
    return typed_response(q.response_class, packet);
}

nb::object queue_handles(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("handles", args, kwargs, {}, 0);
    PyRmiHandleQueue& q = self_queue(self);
    nb::list out;
    if (!q.response_class.is_valid()) return out;
    for (const RmiHandleGeneric& h : q.queue.snapshot()) out.append(make_handle(h, q.response_class));
    return out;
}

nb::object queue_responses(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("responses", args, kwargs, {}, 0);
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

nb::object queue_wait_all_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_all_timeout", args, kwargs, {"timeout_secs"}, 1);
    PyRmiHandleQueue& q = self_queue(self);
    return wait_all(q, tp::to_duration(p[0], "timeout_secs"));
}

nb::object queue_wait_all(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_all", args, kwargs, {}, 0);
    return wait_all(self_queue(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

nb::object wait_next(PyRmiHandleQueue& q, std::chrono::nanoseconds d) {
    const auto deadline = tp::deadline_after(d);
    std::optional<RmiHandleGeneric> next = q.queue.first_unsettled();
    if (!next) throw RmiError::not_fulfilled();
    nb::object cls = q.response_class;
    return result_of(next->wait_until(deadline, tp::waiter()), cls);
}

nb::object queue_wait_next_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_next_timeout", args, kwargs, {"timeout_secs"}, 1);
    PyRmiHandleQueue& q = self_queue(self);
    return wait_next(q, tp::to_duration(p[0], "timeout_secs"));
}

nb::object queue_wait_next(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("wait_next", args, kwargs, {}, 0);
    return wait_next(self_queue(self), tp::seconds_to_duration(kWaitForeverSecs, "timeout_secs"));
}

nb::object queue_all_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("all_set", args, kwargs, {}, 0);
    return nb::bool_(self_queue(self).queue.all_set());
}

nb::object queue_prune(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("prune", args, kwargs, {}, 0);
    self_queue(self).queue.prune();
    return nb::none();
}

nb::object queue_raise_errors(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("raise_errors", args, kwargs, {}, 0);
    if (auto error = RmiQueueGeneric::first_error(self_queue(self).queue.snapshot())) throw std::move(*error);
    return nb::none();
}

nb::object queue_clear(nb::handle self, nb::handle args, nb::handle kwargs) {
    tp::ArgParser p("clear", args, kwargs, {}, 0);
    self_queue(self).queue.clear();
    return nb::none();
}

}  // namespace


nb::object make_handle(const RmiHandleGeneric& handle, nb::handle response_class) {
    nb::object obj = nb::inst_alloc(g_handle_type);
    new (nb::inst_ptr<PyRmiHandle>(obj)) PyRmiHandle{handle, nb::borrow(response_class)};
    nb::inst_mark_ready(obj);
    return obj;
}

void add_handle_classes(nb::handle m) {
    nb::class_<PyRmiHandle> handle(m, "RmiHandle", nb::is_final());
    tp::finish_class(handle, "RmiHandle");
    g_handle_type = handle;
    tp::def_method<&handle_get>(handle, "get", "get($self)\n--\n\n");
    tp::def_method<&handle_wait>(handle, "wait", "wait($self)\n--\n\n");
    tp::def_method<&handle_is_set>(handle, "is_set", "is_set($self)\n--\n\n");
    tp::def_method<&handle_wait_timeout>(handle, "wait_timeout", "wait_timeout($self, timeout_secs)\n--\n\n");
    tp::def_classmethod<&class_getitem>(handle, "__class_getitem__", "__class_getitem__($cls, key)\n--\n\n");
    tp::add(m, "RmiHandle", handle);

    nb::class_<PyRmiHandleQueue> queue(m, "RmiHandleQueue", "RmiHandleQueue()\n--\n\n", nb::is_final(),
                                       nb::type_slots(tp::init_slots<PyRmiHandleQueue, &make_queue>()));
    tp::finish_class(queue, "RmiHandleQueue");
    tp::def_method<&queue_push>(queue, "push", "push($self, handle)\n--\n\n");
    tp::def_method<&queue_packet_into_py>(queue, "packet_into_py", "packet_into_py($self, packet)\n--\n\n");
    tp::def_method<&queue_handles>(queue, "handles", "handles($self)\n--\n\n");
    tp::def_method<&queue_responses>(queue, "responses", "responses($self)\n--\n\n");
    tp::def_method<&queue_wait_all_timeout>(queue, "wait_all_timeout", "wait_all_timeout($self, timeout_secs)\n--\n\n");
    tp::def_method<&queue_wait_all>(queue, "wait_all", "wait_all($self)\n--\n\n");
    tp::def_method<&queue_wait_next_timeout>(queue, "wait_next_timeout",
                                             "wait_next_timeout($self, timeout_secs)\n--\n\n");
    tp::def_method<&queue_wait_next>(queue, "wait_next", "wait_next($self)\n--\n\n");
    tp::def_method<&queue_all_set>(queue, "all_set", "all_set($self)\n--\n\n");
    tp::def_method<&queue_prune>(queue, "prune", "prune($self)\n--\n\n");
    tp::def_method<&queue_raise_errors>(queue, "raise_errors", "raise_errors($self)\n--\n\n");
    tp::def_method<&queue_clear>(queue, "clear", "clear($self)\n--\n\n");
    tp::def_classmethod<&class_getitem>(queue, "__class_getitem__", "__class_getitem__($cls, key)\n--\n\n");
    tp::add(m, "RmiHandleQueue", queue);
}

}  // namespace tarvik::rmi::py
