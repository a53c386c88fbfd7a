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
    std::unique_ptr<Driver> driver;
    BorrowFlag borrow = 0;

    ~PyDriver() {
        // Dropping a connected driver sends Stop and joins its thread: not
        // with the interpreter lock held (other threads run meanwhile).
        if (driver && nb::is_alive()) {
            ReleaseGil release;
            driver.reset();
        }
    }
    PyDriver(std::unique_ptr<Driver> d) : driver(std::move(d)) {}
    PyDriver(PyDriver&&) = default;

    // __init__ again: the old driver ends its connection first.
    void reinit(PyDriver&& fresh) {
        {
            Borrow b(borrow, *driver, true);
            driver->disconnect(waiter());
        }
        std::unique_ptr<Driver> old = std::exchange(driver, std::move(fresh.driver));
        ReleaseGil release;
        old.reset();
    }
};

Borrow borrow(PyDriver& d, bool exclusive) { return Borrow(d.borrow, *d.driver, exclusive); }

PyDriver make_driver(nb::handle args, nb::handle kwargs) {
    ArgParser p("StreamMotionDriver", args, kwargs, {"addr", "send_last_command"}, 1);
    platform::SocketAddr addr = ip_address_arg(p[0]);
    bool slc = p.given(1) ? to_bool(p[1], "send_last_command") : false;
    return PyDriver(std::make_unique<Driver>(addr, slc));
}

PyDriver& driver_of(nb::handle self) { return self_ref<PyDriver>(self); }

nb::object d_connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("connect", args, kwargs, {"thread_config"}, 0);
    std::optional<ThreadConfig> config = optional_thread_config(p[0], "thread_config");
    Borrow d = borrow(driver_of(self), true);
    d->connect(config, waiter());
    return nb::none();
}

nb::object d_start(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("start", args, kwargs, {"timeout_secs"}, 0);
    float secs = p.given(0) ? to_f32(p[0], "timeout_secs") : 2.0f;
    auto timeout = seconds_to_duration(secs, "timeout_secs");
    Borrow d = borrow(driver_of(self), true);
    d->start(timeout, secs, waiter());
    return nb::none();
}

nb::object d_stop(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("stop", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), true);
    d->stop();
    return nb::none();
}

nb::object d_disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("disconnect", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), true);
    d->disconnect(waiter());
    return nb::none();
}

// Compared at run time: the undefined-behaviour sanitizer's build cannot
// compare member function pointers in a constant expression.
template <bool (Driver::*Query)() const>
const char* query_name() {
    if (Query == &Driver::is_connected) return "is_connected";
    if (Query == &Driver::is_started) return "is_started";
    return "has_connection_errored";
}

template <bool (Driver::*Query)() const>
nb::object d_query(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(query_name<Query>(), args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), false);
    return nb::bool_(((*d).*Query)());
}

nb::object d_remote(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("get_remote_addr", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), false);
    return nb::str(d->remote_text().c_str());
}

std::vector<proto::MotionCommandPacket> motions_arg(nb::handle obj) {
    return sequence_arg<proto::MotionCommandPacket>(obj, "motions",
                                                    [](nb::handle item) { return motion_arg(item, "motions"); });
}

nb::object d_command_motion(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("command_motion", args, kwargs, {"motions"}, 1);
    auto motions = motions_arg(p[0]);
    Borrow d = borrow(driver_of(self), true);
    return make_handle(d->command_motion(std::move(motions)));
}

nb::object d_command_single(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("command_motion_single", args, kwargs, {"motion"}, 1);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d = borrow(driver_of(self), true);
    d->command_motion_single(m);
    return nb::none();
}

nb::object d_refresh(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("refresh", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), true);
    d->refresh();
    return nb::none();
}

nb::object d_pull_states(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("pull_states", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), true);
    nb::list out;
    for (const auto& s : d->pull_states()) out.append(status_to_py(s));
    return out;
}

nb::object d_pull_positions(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("pull_command_positions", args, kwargs, {}, 0);
    Borrow d = borrow(driver_of(self), true);
    nb::list out;
    for (const auto& s : d->pull_command_positions()) out.append(position_to_py(s));
    return out;
}

nb::object d_wait_position(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_for_command_position", args, kwargs, {"timeout_secs"}, 0);
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::milliseconds(200);
    Borrow d = borrow(driver_of(self), true);
    auto got = d->wait_for_command_position(timeout, waiter());
    if (!got) return nb::none();
    return position_to_py(*got);
}

nb::object d_fetch_limits(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("fetch_movement_limits", args, kwargs, {"extra_axis"}, 0);
    uint8_t extra = p.given(0) ? to_int<uint8_t>(p[0], "extra_axis") : 0;
    Borrow d = borrow(driver_of(self), true);
    return nb::cast(d->fetch_movement_limits(extra, waiter()));
}

// ----------------------------------------------------------- control loop

struct PyLoop {
    nb::object driver;
};

nb::object d_itl(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("itl", args, kwargs, {}, 0);
    driver_of(self);
    return nb::cast(PyLoop{nb::borrow(self)});
}

PyDriver& loop_driver(nb::handle self) { return driver_of(self_ref<PyLoop>(self).driver); }

nb::object l_enter(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("__enter__", args, kwargs, {}, 0);
    Borrow d = borrow(loop_driver(self), true);
    d->loop_enter();
    return nb::borrow(self);
}

nb::object l_exit(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 3);
    Borrow d = borrow(loop_driver(self), true);
    d->loop_exit();
    return nb::none();
}

nb::object l_send(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("send_command", args, kwargs, {"motion"}, 1);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d = borrow(loop_driver(self), true);
    d->loop_send(m);
    return nb::none();
}

nb::object l_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_for_status", args, kwargs, {"timeout_secs"}, 1);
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

void register_driver(nb::module_ m) {
    nb::class_<PyDriver> driver(m, "StreamMotionDriver", "StreamMotionDriver(addr, send_last_command=False)\n--\n\n",
                                nb::type_slots(init_slots<PyDriver, &make_driver>()));
    def_method<&d_connect>(driver, "connect", "connect($self, thread_config=None)\n--\n\n");
    def_method<&d_start>(driver, "start", "start($self, timeout_secs=2.0)\n--\n\n");
    def_method<&d_stop>(driver, "stop", "stop($self)\n--\n\n");
    def_method<&d_disconnect>(driver, "disconnect", "disconnect($self)\n--\n\n");
    def_method<&d_query<&Driver::is_connected>>(driver, "is_connected", "is_connected($self)\n--\n\n");
    def_method<&d_query<&Driver::is_started>>(driver, "is_started", "is_started($self)\n--\n\n");
    def_method<&d_query<&Driver::has_connection_errored>>(driver, "has_connection_errored",
                                                          "has_connection_errored($self)\n--\n\n");
    def_method<&d_remote>(driver, "get_remote_addr", "get_remote_addr($self)\n--\n\n");
    def_method<&d_refresh>(driver, "refresh", "refresh($self)\n--\n\n");
    def_method<&d_command_motion>(driver, "command_motion", "command_motion($self, motions)\n--\n\n");
    def_method<&d_command_single>(driver, "command_motion_single", "command_motion_single($self, motion)\n--\n\n");
    def_method<&d_pull_states>(driver, "pull_states", "pull_states($self)\n--\n\n");
    def_method<&d_pull_positions>(driver, "pull_command_positions", "pull_command_positions($self)\n--\n\n");
    def_method<&d_wait_position>(driver, "wait_for_command_position",
                                 "wait_for_command_position($self, timeout_secs=0.2)\n--\n\n");
    def_method<&d_fetch_limits>(driver, "fetch_movement_limits", "fetch_movement_limits($self, extra_axis=0)\n--\n\n");
    def_method<&d_itl>(driver, "itl", "itl($self)\n--\n\n");
    driver.def("__str__", [](nb::handle self) {
        Borrow d = borrow(driver_of(self), false);
        return d->text();
    });
    finish_class(driver, "StreamMotionDriver");
    add(m, "StreamMotionDriver", driver);

    nb::class_<PyLoop> loop(m, "StmoControlLoop");
    def_method<&l_enter>(loop, "__enter__", "__enter__($self)\n--\n\n");
    def_method<&l_exit>(loop, "__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");
    def_method<&l_send>(loop, "send_command", "send_command($self, motion)\n--\n\n");
    def_method<&l_wait>(loop, "wait_for_status", "wait_for_status($self, timeout_secs)\n--\n\n");
    finish_class(loop, "StmoControlLoop");
    add(m, "StmoControlLoop", loop);
}

}  // namespace tarvik::stmo::py
