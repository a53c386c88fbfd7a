// StmoHandle: the completion of a command group.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;

namespace {

struct PyHandle {
    HandlePtr cell;
};

nb::object h_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("get", args, kwargs, {}, 0);
    check_handle(*self_ref<PyHandle>(self).cell);
    return nb::none();
}

nb::object h_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("is_set", args, kwargs, {}, 0);
    return nb::bool_(self_ref<PyHandle>(self).cell->is_set());
}

nb::object h_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("wait", args, kwargs, {}, 0);
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    wait_handle(*cell, std::nullopt, waiter());
    return nb::none();
}

nb::object h_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_timeout", args, kwargs, {"timeout_secs"}, 0);
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::seconds(10);
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    wait_handle(*cell, deadline_after(timeout), waiter());
    return nb::none();
}

nb::object h_timestamp(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("timestamp", args, kwargs, {}, 0);
    const HandleCell& cell = *self_ref<PyHandle>(self).cell;
    if (!cell.is_set()) return nb::none();
    auto since = cell.settled_at().time_since_epoch();
    if (since.count() < 0) return nb::float_(0.0);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    return nb::float_(secs);
}

}  // namespace

nb::object make_handle(HandlePtr cell) { return nb::cast(PyHandle{std::move(cell)}); }

void register_handle(nb::module_ m) {
    nb::class_<PyHandle> handle(m, "StmoHandle");
    def_method<&h_get>(handle, "get", "get($self)\n--\n\n");
    def_method<&h_is_set>(handle, "is_set", "is_set($self)\n--\n\n");
    def_method<&h_wait>(handle, "wait", "wait($self)\n--\n\n");
    def_method<&h_wait_timeout>(handle, "wait_timeout", "wait_timeout($self, timeout_secs=10.0)\n--\n\n");
    def_method<&h_timestamp>(handle, "timestamp", "timestamp($self)\n--\n\n");
    handle.def("__str__", [](const PyHandle& h) {
        return std::string("StmoHandle(fulfilled=") + (h.cell->is_set() ? "true" : "false") + ")";
    });
    finish_class(handle, "StmoHandle");
    add(m, "StmoHandle", handle);
}

}  // namespace tarvik::stmo::py
