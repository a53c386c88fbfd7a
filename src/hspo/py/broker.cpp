// The broker functions of the hspo module: initialize_broker,
// destroy_broker, has_broker_errored, and the stop at interpreter exit.
#include <nanobind/nanobind.h>

#include "hspo/driver.hpp"
#include "hspo/py/py.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

using namespace tarvik::py;

namespace {

const Signature kInitializeSig(
    "initialize_broker", {"listen_on", "thread_config=None"},
    "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background listener "
    "thread.\n"
    "\n"
    "This must be called before creating any [`HspoReceiver`]. Calling it again after initialization is a no-op.",
    Signature::Receiver::None);
const Signature kDestroySig(
    "destroy_broker", {"wait_for_thread=True"},
    "Shuts down the global HSPO broker\n"
    "\n"
    "If `wait_for_thread` is `true`, this will block until the broker thread has fully exited.",
    Signature::Receiver::None);
const Signature kErroredSig(
    "has_broker_errored", {},
    "Checks if the HSPO broker thread has encountered an error.\n"
    "If this returns `true`, the broker is likely non-functional and should be destroyed and re-initialized.",
    Signature::Receiver::None);

// Arguments are converted in order, listen_on text first, then thread_config, and only then is the
// text parsed as an address, so a wrongly typed thread_config is reported before a malformed
// address.
nb::object initialize_broker(nb::handle args, nb::handle kwargs) {
    ArgParser p(kInitializeSig, args, kwargs);
    std::string text = to_str(p[0], "listen_on");
    std::optional<ThreadConfig> config = optional_thread_config(p[1], "thread_config");
    auto addr = parse_listen_on(text);
    // error.cpp turns this kind into ValueError; for example "::1:9000" is refused because an IPv6
    // host needs brackets, as in "[::1]:9000".
    if (!addr) throw HspoError(HspoError::Kind::InvalidListenOn);
    hspo::initialize_broker(*addr, config, waiter());
    return nb::none();
}

nb::object destroy_broker(nb::handle args, nb::handle kwargs) {
    ArgParser p(kDestroySig, args, kwargs);
    // to_bool runs only when the caller passed the argument; otherwise the broker thread is waited
    // for.
    bool wait = p.given(0) ? to_bool(p[0], "wait_for_thread") : true;
    hspo::destroy_broker(wait, waiter());
    return nb::none();
}

nb::object has_broker_errored(nb::handle args, nb::handle kwargs) {
    ArgParser p(kErroredSig, args, kwargs);
    return nb::bool_(hspo::has_broker_errored(waiter()));
}

// Runs from the interpreter's atexit list, so a broker still running when Python exits is stopped
// through the same waiter as the other calls.
void stop_broker_at_exit() { hspo::stop_broker_at_exit(waiter()); }

}  // namespace

void register_broker(nb::module_ m) {
    add(m, "initialize_broker", make_function<&initialize_broker>(m, kInitializeSig));
    add(m, "destroy_broker", make_function<&destroy_broker>(m, kDestroySig));
    add(m, "has_broker_errored", make_function<&has_broker_errored>(m, kErroredSig));
}

void register_exit_hook() {
    // Guards against adding the atexit hook twice if module set-up runs again; the flag is set
    // only after register succeeds, so a failed import leaves it unset.
    static bool registered = false;
    if (registered) return;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&stop_broker_at_exit));
    registered = true;
}

}  // namespace tarvik::hspo::py
