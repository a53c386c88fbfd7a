// StreamMotionDriver and its control loop, StmoControlLoop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <utility>

#include "py/runtime.hpp"
#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;
using Clock = std::chrono::steady_clock;

namespace {

// ----------------------------------------------------------------- driver

// The driver with its borrow flag (the borrow rule is the driver's own:
// stmo/driver.hpp).
struct PyDriver {
    // Null only in a PyDriver that has been moved from, or in the fresh value after reinit takes
    // its driver; the destructor checks for this.
    std::unique_ptr<Driver> driver;
    // Shared by every Borrow on this object: mutating calls take it exclusively, while the queries
    // and __str__ take it shared.
    BorrowFlag borrow = 0;

    // If the interpreter is no longer alive, the body does nothing and the unique_ptr member still
    // destroys the driver afterwards without releasing the lock.
    ~PyDriver() {
        // Dropping a connected driver sends Stop and joins its thread: not
        // with the interpreter lock held (other threads run meanwhile).
        if (driver && nb::is_alive()) {
            ReleaseGil release;
            driver.reset();
        }
    }
    PyDriver(std::unique_ptr<Driver> d) : driver(std::move(d)) {}
    // Needed to return from make_driver by value; the moved-from object holds null, so its
    // destructor does nothing.
    PyDriver(PyDriver&&) = default;

    // __init__ again: the old driver ends its connection first.
    void reinit(PyDriver&& fresh) {
        {
            // The borrow's scope ends before the swap, so no guard is still on the flag when the
            // new driver takes it over.
            Borrow b(borrow, *driver, true);
            driver->disconnect(waiter());
        }
        // The old driver is destroyed only after the lock is released, for the same reason as in
        // the destructor; fresh is left holding null.
        std::unique_ptr<Driver> old = std::exchange(driver, std::move(fresh.driver));
        ReleaseGil release;
        old.reset();
    }
};

// Dereferences d.driver, so it must not be called on a PyDriver whose driver is null.
Borrow borrow(PyDriver& d, bool exclusive) { return Borrow(d.borrow, *d.driver, exclusive); }

const Signature kDriverSig("StreamMotionDriver", {"addr", "send_last_command=False"}, "", Signature::Receiver::None);

// send_last_command is false when not given, matching the signature text.
PyDriver make_driver(nb::handle args, nb::handle kwargs) {
    ArgParser p(kDriverSig, args, kwargs);
    platform::SocketAddr addr = ip_address_arg(p[0]);
    bool slc = p.given(1) ? to_bool(p[1], "send_last_command") : false;
    return PyDriver(std::make_unique<Driver>(addr, slc));
}

PyDriver& driver_of(nb::handle self) { return self_ref<PyDriver>(self); }

const Signature kDConnectSig("connect", {"thread_config=None"});

// Arguments are parsed before the borrow is taken, so a bad thread_config fails without touching
// the driver; every method here keeps that order.
nb::object d_connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDConnectSig, args, kwargs);
    std::optional<ThreadConfig> config = optional_thread_config(p[0], "thread_config");
    Borrow d = borrow(driver_of(self), true);
    d->connect(config, waiter());
    return nb::none();
}

const Signature kDStartSig("start", {"timeout_secs=2.0"});

nb::object d_start(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDStartSig, args, kwargs);
    // The default of 2.0 matches the signature text, and the raw float is passed on alongside the
    // converted duration.
    float secs = p.given(0) ? to_f32(p[0], "timeout_secs") : 2.0f;
    auto timeout = seconds_to_duration(secs, "timeout_secs");
    Borrow d = borrow(driver_of(self), true);
    d->start(timeout, secs, waiter());
    return nb::none();
}

const Signature kDStopSig("stop", {});

nb::object d_stop(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDStopSig, args, kwargs);
    Borrow d = borrow(driver_of(self), true);
    d->stop();
    return nb::none();
}

const Signature kDDisconnectSig("disconnect", {});

nb::object d_disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDDisconnectSig, args, kwargs);
    Borrow d = borrow(driver_of(self), true);
    d->disconnect(waiter());
    return nb::none();
}

// Compared at run time: the undefined-behaviour sanitizer's build cannot
// compare member function pointers in a constant expression.
const Signature kIsConnectedSig("is_connected", {});
const Signature kIsStartedSig("is_started", {});
const Signature kHasConnectionErroredSig("has_connection_errored", {});

// Maps the template's member pointer to its signature at run time; any pointer other than the
// first two falls through to has_connection_errored.
template <bool (Driver::*Query)() const>
const Signature& query_sig() {
    if (Query == &Driver::is_connected) return kIsConnectedSig;
    if (Query == &Driver::is_started) return kIsStartedSig;
    return kHasConnectionErroredSig;
}

template <bool (Driver::*Query)() const>
nb::object d_query(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(query_sig<Query>(), args, kwargs);
    // Queries only read, so a shared borrow is enough.
    Borrow d = borrow(driver_of(self), false);
    return nb::bool_(((*d).*Query)());
}

const Signature kDRemoteSig("get_remote_addr", {});

nb::object d_remote(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDRemoteSig, args, kwargs);
    Borrow d = borrow(driver_of(self), false);
    return nb::str(d->remote_text().c_str());
}

// Each item is converted by motion_arg, which is given "motions" as the name to report.
std::vector<proto::MotionCommandPacket> motions_arg(nb::handle obj) {
    return sequence_arg<proto::MotionCommandPacket>(obj, "motions",
                                                    [](nb::handle item) { return motion_arg(item, "motions"); });
}

const Signature kDCommandMotionSig("command_motion", {"motions"});

nb::object d_command_motion(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDCommandMotionSig, args, kwargs);
    auto motions = motions_arg(p[0]);
    Borrow d = borrow(driver_of(self), true);
    return make_handle(d->command_motion(std::move(motions)));
}

const Signature kDCommandSingleSig("command_motion_single", {"motion"});

nb::object d_command_single(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDCommandSingleSig, args, kwargs);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d = borrow(driver_of(self), true);
    d->command_motion_single(m);
    return nb::none();
}

const Signature kDRefreshSig("refresh", {});

nb::object d_refresh(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDRefreshSig, args, kwargs);
    Borrow d = borrow(driver_of(self), true);
    d->refresh();
    return nb::none();
}

const Signature kDPullStatesSig("pull_states", {});

nb::object d_pull_states(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDPullStatesSig, args, kwargs);
    Borrow d = borrow(driver_of(self), true);
    nb::list out;
    // Every pulled state is converted with status_to_py; none pulled gives an empty list.
    for (const auto& s : d->pull_states()) out.append(status_to_py(s));
    return out;
}

const Signature kDPullPositionsSig("pull_command_positions", {});

nb::object d_pull_positions(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDPullPositionsSig, args, kwargs);
    Borrow d = borrow(driver_of(self), true);
    nb::list out;
    for (const auto& s : d->pull_command_positions()) out.append(position_to_py(s));
    return out;
}

const Signature kDWaitPositionSig("wait_for_command_position", {"timeout_secs=0.2"});

nb::object d_wait_position(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDWaitPositionSig, args, kwargs);
    // The default of 200 ms matches "timeout_secs=0.2" in the signature.
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::milliseconds(200);
    Borrow d = borrow(driver_of(self), true);
    auto got = d->wait_for_command_position(timeout, waiter());
    // A timeout, that is an empty optional, returns None.
    if (!got) return nb::none();
    return position_to_py(*got);
}

const Signature kDFetchLimitsSig("fetch_movement_limits", {"extra_axis=0"});

nb::object d_fetch_limits(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kDFetchLimitsSig, args, kwargs);
    // extra_axis defaults to 0 when not given.
    uint8_t extra = p.given(0) ? to_int<uint8_t>(p[0], "extra_axis") : 0;
    Borrow d = borrow(driver_of(self), true);
    return nb::cast(d->fetch_movement_limits(extra, waiter()));
}

// ----------------------------------------------------------- control loop

struct PyLoop {
    // A strong reference to the Python driver object, so the driver lives at least as long as the
    // loop.
    nb::object driver;
};

const Signature kDItlSig("itl", {});

nb::object d_itl(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kDItlSig, args, kwargs);
    // The result is discarded; the lookup only resolves self as a driver before a loop object is
    // made.
    driver_of(self);
    // nb::borrow adds a reference, so the loop keeps its own reference to the driver object.
    return nb::cast(PyLoop{nb::borrow(self)});
}

PyDriver& loop_driver(nb::handle self) { return driver_of(self_ref<PyLoop>(self).driver); }

const Signature kLEnterSig("__enter__", {});

nb::object l_enter(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kLEnterSig, args, kwargs);
    Borrow d = borrow(loop_driver(self), true);
    d->loop_enter();
    // Returning self binds the loop object to the name in a with statement.
    return nb::borrow(self);
}

const Signature kLExitSig("__exit__", {"_exc_type", "_exc_value", "_traceback"});

// The three exception arguments are accepted and ignored; returning None means exceptions raised
// in the with block propagate.
nb::object l_exit(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(kLExitSig, args, kwargs);
    Borrow d = borrow(loop_driver(self), true);
    d->loop_exit();
    return nb::none();
}

const Signature kLSendSig("send_command", {"motion"});

nb::object l_send(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kLSendSig, args, kwargs);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d = borrow(loop_driver(self), true);
    d->loop_send(m);
    return nb::none();
}

const Signature kLWaitSig("wait_for_status", {"timeout_secs"});

// The borrow is dropped before waiting, so the driver is not held for the whole timeout. The
// shared_ptr keeps the wait target alive meanwhile, and a second borrow afterwards reads the
// newest status.
nb::object l_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p(kLWaitSig, args, kwargs);
    float secs = to_f32(p[0], "timeout_secs");
    auto timeout = seconds_to_duration(secs, "timeout_secs");
    std::shared_ptr<StmoShared> shared;
    {
        Borrow d = borrow(loop_driver(self), true);
        shared = d->loop_wait_target();
    }
    Driver::loop_wait(shared, timeout, waiter());
    Borrow d = borrow(loop_driver(self), true);
    return status_to_py(d->loop_newest_status());
}

}  // namespace

// The driver's __init__ comes from init_slots with make_driver, and __str__ uses a shared borrow
// like the queries; each class is finished and then added to the module.
void register_driver(nb::module_ m) {
    nb::class_<PyDriver> driver(m, "StreamMotionDriver", kDriverSig.doc(),
                                nb::type_slots(init_slots<PyDriver, &make_driver>()));
    def_method<&d_connect>(driver, kDConnectSig);
    def_method<&d_start>(driver, kDStartSig);
    def_method<&d_stop>(driver, kDStopSig);
    def_method<&d_disconnect>(driver, kDDisconnectSig);
    def_method<&d_query<&Driver::is_connected>>(driver, kIsConnectedSig);
    def_method<&d_query<&Driver::is_started>>(driver, kIsStartedSig);
    def_method<&d_query<&Driver::has_connection_errored>>(driver, kHasConnectionErroredSig);
    def_method<&d_remote>(driver, kDRemoteSig);
    def_method<&d_refresh>(driver, kDRefreshSig);
    def_method<&d_command_motion>(driver, kDCommandMotionSig);
    def_method<&d_command_single>(driver, kDCommandSingleSig);
    def_method<&d_pull_states>(driver, kDPullStatesSig);
    def_method<&d_pull_positions>(driver, kDPullPositionsSig);
    def_method<&d_wait_position>(driver, kDWaitPositionSig);
    def_method<&d_fetch_limits>(driver, kDFetchLimitsSig);
    def_method<&d_itl>(driver, kDItlSig);
    driver.def("__str__", [](nb::handle self) {
        Borrow d = borrow(driver_of(self), false);
        return d->text();
    });
    finish_class(driver, "StreamMotionDriver");
    add(m, "StreamMotionDriver", driver);

    // The loop class gets no init slots; instances are made by the driver's itl method.
    nb::class_<PyLoop> loop(m, "StmoControlLoop");
    def_method<&l_enter>(loop, kLEnterSig);
    def_method<&l_exit>(loop, kLExitSig);
    def_method<&l_send>(loop, kLSendSig);
    def_method<&l_wait>(loop, kLWaitSig);
    finish_class(loop, "StmoControlLoop");
    add(m, "StmoControlLoop", loop);
}

}  // namespace tarvik::stmo::py
