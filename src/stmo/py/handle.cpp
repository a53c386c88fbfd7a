// StmoHandle: the completion of a command group.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;

namespace {

// Holds the HandlePtr of one command group's cell; every method below reads the cell through it.
struct PyHandle {
    HandlePtr cell;
};

const Signature kHGetSig("get", {});

nb::object h_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kHGetSig, args, kwargs);
    // Returns None only when check_handle accepts the cell; a refusal it throws reaches Python
    // through the registered error translator.
    check_handle(*self_ref<PyHandle>(self).cell);
    return nb::none();
}

const Signature kHIsSetSig("is_set", {});

nb::object h_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kHIsSetSig, args, kwargs);
    return nb::bool_(self_ref<PyHandle>(self).cell->is_set());
}

const Signature kHWaitSig("wait", {});

nb::object h_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kHWaitSig, args, kwargs);
    // The HandlePtr is copied into a local so the wait does not reach the cell through the Python
    // object while waiting.
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    wait_handle(*cell, std::nullopt, waiter());
    return nb::none();
}

const Signature kHWaitTimeoutSig("wait_timeout", {"timeout_secs=10.0"});

nb::object h_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kHWaitTimeoutSig, args, kwargs);
    // Without an argument the wait defaults to 10 seconds, the same as the signature's default
    // "timeout_secs=10.0".
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::seconds(10);
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    // deadline_after turns the relative timeout into a deadline: wait_timeout(0.5) waits at most
    // half a second from the call.
    wait_handle(*cell, deadline_after(timeout), waiter());
    return nb::none();
}

const Signature kHTimestampSig("timestamp", {});

nb::object h_timestamp(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kHTimestampSig, args, kwargs);
    const HandleCell& cell = *self_ref<PyHandle>(self).cell;
    // An unsettled cell has no settle time, so the result is None rather than a number.
    if (!cell.is_set()) return nb::none();
    auto since = cell.settled_at().time_since_epoch();
    // A settle time before the clock's epoch is reported as 0.0 instead of a negative value.
    if (since.count() < 0) return nb::float_(0.0);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // Whole seconds and the nanosecond remainder are converted separately to keep sub-second
    // precision for large values: 1500000000 ns gives 1.0 + 0.5 = 1.5.
    double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    return nb::float_(secs);
}

}  // namespace

nb::object make_handle(HandlePtr cell) { return nb::cast(PyHandle{std::move(cell)}); }

void register_handle(nb::module_ m) {
    nb::class_<PyHandle> handle(m, "StmoHandle");
    def_method<&h_get>(handle, kHGetSig);
    def_method<&h_is_set>(handle, kHIsSetSig);
    def_method<&h_wait>(handle, kHWaitSig);
    def_method<&h_wait_timeout>(handle, kHWaitTimeoutSig);
    def_method<&h_timestamp>(handle, kHTimestampSig);
    handle.def("__str__", [](const PyHandle& h) {
        return std::string("StmoHandle(fulfilled=") + (h.cell->is_set() ? "true" : "false") + ")";
    });
    finish_class(handle, "StmoHandle");
    add(m, "StmoHandle", handle);
}

}  // namespace tarvik::stmo::py
