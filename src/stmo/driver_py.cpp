// Stream Motion's Python surface: movement limits, StreamMotionDriver,
// StmoControlLoop, StmoHandle and the conversion of StreamMotionError.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include <new>

#include "json/reader.hpp"
#include "py/runtime.hpp"
#include "stmo/py_parts.hpp"

namespace tarvik::stmo::py {

using namespace tarvik::py;
using Clock = std::chrono::steady_clock;

namespace {

std::string obj_type(nb::handle obj) { return type_text(obj); }

// -------------------------------------------------------------- errors

void translate(const std::exception_ptr& p) {
    // Rethrows the pending exception to sort it by type. Timeout becomes TimeoutError and Io
    // becomes OSError carrying the text; every other kind becomes a plain Exception prefixed with
    // "StreamMotionError: ". Exceptions of other types leave this function, for nanobind's other
    // translators to handle.
    try {
        std::rethrow_exception(p);
    } catch (const StreamMotionError& e) {
        switch (e.kind()) {
            case ErrorKind::Timeout: PyErr_SetString(PyExc_TimeoutError, "Timeout"); break;
            case ErrorKind::Io: PyErr_SetString(PyExc_OSError, e.text().c_str()); break;
            default: PyErr_SetString(PyExc_Exception, ("StreamMotionError: " + e.text()).c_str()); break;
        }
    } catch (const SpawnError& e) {
        // OSError is called with (code, text), and Python may return one of its subclasses for a
        // known errno code. Raising with the object's own type keeps that subclass. If the call
        // itself fails, its Python error is the one left set.
        nb::object err = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", e.error.code(), e.error.text().c_str()));
        if (err.is_valid()) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
}

// ------------------------------------------------------- movement limits

AxisMotionConstraint make_constraint(nb::handle args, nb::handle kwargs) {
    // Both arguments are required, and each must be a number sequence of exactly kTableLen
    // entries. A wrong length raises OSError, and the values are narrowed to float.
    ArgParser p("AxisMotionConstraint", args, kwargs, {"no_payload", "max_payload"}, 2);
    std::vector<double> nop = number_sequence(p[0], "no_payload");
    std::vector<double> maxp = number_sequence(p[1], "max_payload");
    if (nop.size() != kTableLen) raise(PyExc_OSError, "no_payload must have exactly 20 elements");
    if (maxp.size() != kTableLen) raise(PyExc_OSError, "max_payload must have exactly 20 elements");
    AxisMotionConstraint c;
    for (size_t i = 0; i < kTableLen; ++i) {
        c.no_payload[i] = static_cast<float>(nop[i]);
        c.max_payload[i] = static_cast<float>(maxp[i]);
    }
    return c;
}

JointMovementLimit make_limit(nb::handle args, nb::handle kwargs) {
    // All three arguments are required and must already be AxisMotionConstraint instances.
    ArgParser p("JointMovementLimit", args, kwargs, {"velocity", "acceleration", "jerk"}, 3);
    JointMovementLimit l{to_instance<AxisMotionConstraint>(p[0], "velocity"),
                         to_instance<AxisMotionConstraint>(p[1], "acceleration"),
                         to_instance<AxisMotionConstraint>(p[2], "jerk")};
    return l;
}

JointMovementLimits make_limits(nb::handle args, nb::handle kwargs) {
    // joints needs between 6 and 9 JointMovementLimit items, which fill slots from index 0. The
    // remaining slots stay empty, and the joints property later skips them.
    ArgParser p("JointMovementLimits", args, kwargs, {"vmax", "joints"}, 2);
    JointMovementLimits l;
    l.vmax = to_int<uint32_t>(p[0], "vmax");
    std::vector<JointMovementLimit> items = sequence_arg<JointMovementLimit>(
        p[1], "joints", [](nb::handle item) { return to_instance<JointMovementLimit>(item, "joints"); });
    if (items.size() < 6) raise_value_error("joints must have at least 6 elements");
    if (items.size() > 9) raise_value_error("joints must have at most 9 elements");
    for (size_t i = 0; i < items.size(); ++i) l.joints[i] = items[i];
    return l;
}

struct CalcArgs {
    double tcp_speed, payload, vmax, max_payload;
};
// Shared by both calculate methods; all four arguments are required and read as doubles.
CalcArgs calc_args(nb::handle args, nb::handle kwargs) {
    ArgParser p("calculate", args, kwargs, {"tcp_speed", "payload", "vmax", "max_payload"}, 4);
    return {to_f64(p[0], "tcp_speed"), to_f64(p[1], "payload"), to_f64(p[2], "vmax"), to_f64(p[3], "max_payload")};
}

nb::object constraint_calculate(nb::handle self, nb::handle args, nb::handle kwargs) {
    CalcArgs a = calc_args(args, kwargs);
    return nb::float_(self_ref<AxisMotionConstraint>(self).calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload));
}

nb::object limit_calculate(nb::handle self, nb::handle args, nb::handle kwargs) {
    CalcArgs a = calc_args(args, kwargs);
    // Returned as a (velocity, acceleration, jerk) tuple.
    auto [v, ac, j] = self_ref<JointMovementLimit>(self).calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload);
    return nb::make_tuple(v, ac, j);
}

nb::object limits_as_json(nb::handle self, nb::handle args, nb::handle kwargs) {
    // The parser is built only for its argument check; as_json takes none.
    ArgParser("as_json", args, kwargs, {}, 0);
    return nb::str(self_ref<JointMovementLimits>(self).as_json().c_str());
}

nb::object limits_from_json(nb::handle args, nb::handle kwargs) {
    ArgParser p("from_json", args, kwargs, {"json_str"}, 1);
    // A non-str argument is rejected here with a type error, before to_str is reached.
    if (!PyUnicode_Check(p[0].ptr())) {
        raise_arg_type_error("json_str", "'" + obj_type(p[0]) + "' object cannot be converted to 'PyString'");
    }
    std::string text = to_str(p[0], "json_str");
    try {
        return nb::cast(JointMovementLimits::from_json(text));
    } catch (const json::Error& e) {
        raise(PyExc_OSError, std::string("Deserialization error: ") + e.what());
    }
}

template <class A>
nb::list float_list(const A& values) {
    nb::list out;
    for (auto v : values) out.append(nb::float_(static_cast<double>(v)));
    return out;
}

// The "name(args)\n--\n\n" head follows CPython's text-signature form, which supplies the class's
// __text_signature__.
constexpr const char* kConstraintDoc =
    "AxisMotionConstraint(no_payload, max_payload)\n--\n\n"
    "\n"
    " * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n"
    " ";

// ----------------------------------------------------------------- driver

// The driver with the binding layer's borrow flag: methods that change the
// driver take it exclusively, queries share it. Waits release the
// interpreter lock, so another Python thread may call in meanwhile.
struct PyDriver {
    std::unique_ptr<Driver> driver;
    // Checked and set by Borrow.
    int borrow = 0;  // -1 exclusive, n > 0 shared

    ~PyDriver() {
        // Dropping a connected driver sends Stop and joins its thread: not
        // with the interpreter lock held (other threads run meanwhile).
        if (driver && nb::is_alive()) {
            ReleaseGil release;
            driver.reset();
        }
    }
};

// Takes the driver's borrow for one call and raises RuntimeError at once instead of waiting. Two
// shared borrows set the flag to 2, and an exclusive one then fails with "Already borrowed". done_
// makes release happen once, whether called directly or by the destructor.
class Borrow {
public:
    Borrow(PyDriver& d, bool exclusive) : d_(d), exclusive_(exclusive) {
        if (exclusive) {
            if (d.borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
            d.borrow = -1;
        } else {
            if (d.borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
            ++d.borrow;
        }
    }
    ~Borrow() { release(); }
    void release() {
        if (done_) return;
        done_ = true;
        d_.borrow = exclusive_ ? 0 : d_.borrow - 1;
    }
    Driver& operator*() { return *d_.driver; }
    Driver* operator->() { return d_.driver.get(); }

private:
    PyDriver& d_;
    bool exclusive_;
    bool done_ = false;
};

platform::SocketAddr address_arg(nb::handle obj) { return ip_address_arg(obj); }

// Serves as the type's tp_init and returns 0 or -1, with the Python error set from the current
// exception. Calling __init__ again on a ready instance disconnects the old driver under an
// exclusive borrow and replaces it. A first call constructs PyDriver in place and marks the
// instance ready. send_last_command defaults to False.
int driver_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        ArgParser p("StreamMotionDriver", args, kwargs, {"addr", "send_last_command"}, 1);
        platform::SocketAddr addr = address_arg(p[0]);
        bool slc = p.given(1) ? to_bool(p[1], "send_last_command") : false;
        if (nb::inst_ready(self)) {
            PyDriver& d = *nb::inst_ptr<PyDriver>(self);
            Borrow b(d, true);
            d.driver->disconnect(py_waiter());
            d.driver = std::make_unique<Driver>(addr, slc);
        } else {
            new (nb::inst_ptr<PyDriver>(self)) PyDriver{std::make_unique<Driver>(addr, slc)};
            nb::inst_mark_ready(self);
        }
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}
PyType_Slot driver_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&driver_init)}, {0, nullptr}};

PyDriver& driver_of(nb::handle self) { return self_ref<PyDriver>(self); }

nb::object d_connect(nb::handle self, nb::handle args, nb::handle kwargs) {
    // Arguments are parsed before the borrow is taken, so a bad argument never holds the driver;
    // the other methods follow the same order.
    ArgParser p("connect", args, kwargs, {"thread_config"}, 0);
    std::optional<ThreadConfig> config = optional_thread_config(p[0], "thread_config");
    Borrow d(driver_of(self), true);
    d->connect(config, py_waiter());
    return nb::none();
}

nb::object d_start(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("start", args, kwargs, {"timeout_secs"}, 0);
    // Defaults to 2.0 seconds; the float is kept as well, for the timeout message.
    float secs = p.given(0) ? to_f32(p[0], "timeout_secs") : 2.0f;
    auto timeout = seconds_to_duration(secs, "timeout_secs");
    Borrow d(driver_of(self), true);
    d->start(timeout, secs, py_waiter());
    return nb::none();
}

nb::object d_stop(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("stop", args, kwargs, {}, 0);
    Borrow d(driver_of(self), true);
    d->stop();
    return nb::none();
}

nb::object d_disconnect(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("disconnect", args, kwargs, {}, 0);
    Borrow d(driver_of(self), true);
    d->disconnect(py_waiter());
    return nb::none();
}

// Compared at run time: the undefined-behaviour sanitizer's build cannot
// compare member function pointers in a constant expression.
template <bool (Driver::*Query)() const>
const char* query_name() {
    // Only used to name the method in argument errors; every other query falls through to
    // has_connection_errored.
    if (Query == &Driver::is_connected) return "is_connected";
    if (Query == &Driver::is_started) return "is_started";
    return "has_connection_errored";
}

template <bool (Driver::*Query)() const>
nb::object d_query(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser(query_name<Query>(), args, kwargs, {}, 0);
    Borrow d(driver_of(self), false);
    return nb::bool_(((*d).*Query)());
}

nb::object d_remote(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("get_remote_addr", args, kwargs, {}, 0);
    Borrow d(driver_of(self), false);
    return nb::str(d->remote_text().c_str());
}

std::vector<proto::MotionCommandPacket> motions_arg(nb::handle obj) {
    return sequence_arg<proto::MotionCommandPacket>(obj, "motions",
                                                    [](nb::handle item) { return motion_arg(item, "motions"); });
}

// Wraps the handle shared with the runner, so Python sees settlement done on the thread.
struct PyHandle {
    HandlePtr cell;
};

nb::object d_command_motion(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("command_motion", args, kwargs, {"motions"}, 1);
    // The sequence is converted to motion packets before the borrow, so a bad item raises before
    // anything is sent.
    auto motions = motions_arg(p[0]);
    Borrow d(driver_of(self), true);
    return nb::cast(PyHandle{d->command_motion(std::move(motions))});
}

nb::object d_command_single(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("command_motion_single", args, kwargs, {"motion"}, 1);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d(driver_of(self), true);
    d->command_motion_single(m);
    return nb::none();
}

nb::object d_refresh(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("refresh", args, kwargs, {}, 0);
    // Exclusive, since refresh changes the driver's buffers.
    Borrow d(driver_of(self), true);
    d->refresh();
    return nb::none();
}

nb::object d_pull_states(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("pull_states", args, kwargs, {}, 0);
    Borrow d(driver_of(self), true);
    nb::list out;
    for (const auto& s : d->pull_states()) out.append(status_to_py(s));
    return out;
}

nb::object d_pull_positions(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("pull_command_positions", args, kwargs, {}, 0);
    Borrow d(driver_of(self), true);
    nb::list out;
    for (const auto& s : d->pull_command_positions()) out.append(position_to_py(s));
    return out;
}

nb::object d_wait_position(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_for_command_position", args, kwargs, {"timeout_secs"}, 0);
    // Defaults to 200 ms.
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::milliseconds(200);
    Borrow d(driver_of(self), true);
    auto got = d->wait_for_command_position(timeout, py_waiter());
    if (!got) return nb::none();
    return position_to_py(*got);
}

nb::object d_fetch_limits(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("fetch_movement_limits", args, kwargs, {"extra_axis"}, 0);
    // Defaults to 0; to_int<uint8_t> rejects values outside that type's range, and the driver
    // rejects any above 3.
    uint8_t extra = p.given(0) ? to_int<uint8_t>(p[0], "extra_axis") : 0;
    Borrow d(driver_of(self), true);
    return nb::cast(d->fetch_movement_limits(extra, py_waiter()));
}

// ----------------------------------------------------------- control loop

struct PyLoop {
    // A strong reference to the Python driver object, which keeps the driver alive as long as the
    // loop.
    nb::object driver;
};

nb::object d_itl(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("itl", args, kwargs, {}, 0);
    // Called only to check that self is a StreamMotionDriver.
    driver_of(self);
    return nb::cast(PyLoop{nb::borrow(self)});
}

PyDriver& loop_driver(nb::handle self) { return driver_of(self_ref<PyLoop>(self).driver); }

nb::object l_enter(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("__enter__", args, kwargs, {}, 0);
    Borrow d(loop_driver(self), true);
    d->loop_enter();
    // Returns self, for use as `with driver.itl() as loop`.
    return nb::borrow(self);
}

nb::object l_exit(nb::handle self, nb::handle args, nb::handle kwargs) {
    // The three exception arguments are required but ignored.
    ArgParser("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 3);
    Borrow d(loop_driver(self), true);
    d->loop_exit();
    // Returning None lets any exception from the with-block propagate.
    return nb::none();
}

nb::object l_send(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("send_command", args, kwargs, {"motion"}, 1);
    proto::MotionCommandPacket m = motion_arg(p[0], "motion");
    Borrow d(loop_driver(self), true);
    d->loop_send(m);
    return nb::none();
}

// Follows Driver::loop_wait but holds no borrow while it waits, so other Python threads can use
// the driver meanwhile. The listener is registered under the borrow and forgotten on every exit.
// timeout_secs is required here.
nb::object l_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_for_status", args, kwargs, {"timeout_secs"}, 1);
    float secs = to_f32(p[0], "timeout_secs");
    auto timeout = seconds_to_duration(secs, "timeout_secs");
    std::shared_ptr<StmoShared> shared;
    ControlLoopSignal::ListenerRef listener;
    {
        Borrow d(loop_driver(self), true);
        shared = d->loop_wait_target();
        listener = shared->control.listen();
    }
    bool notified = false;
    bool ended = false;
    try {
        notified = wait_interruptible(
            [&](Clock::time_point until) { return shared->control.wait_until(listener, until); },
            deadline_after(timeout));
    } catch (...) {
        shared->control.forget(listener);
        throw;
    }
    ended = !shared->control.notified(listener) && shared->control.closed();
    shared->control.forget(listener);
    if (ended) throw StreamMotionError(ErrorKind::NotConnected);
    if (!notified) throw StreamMotionError(ErrorKind::Timeout);
    // A fresh borrow, which can raise RuntimeError if another thread holds the driver exclusively
    // by now.
    Borrow d(loop_driver(self), true);
    return status_to_py(d->loop_newest_status());
}

// ----------------------------------------------------------------- handle

nb::object h_get(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("get", args, kwargs, {}, 0);
    // Does not block: an unsettled handle raises ResponseNotFulfilled, and a failed one rethrows
    // its stored error.
    const HandleOutcome* o = self_ref<PyHandle>(self).cell->peek();
    if (!o) throw StreamMotionError(ErrorKind::ResponseNotFulfilled);
    if (o->error) throw *o->error;
    return nb::none();
}

nb::object h_is_set(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("is_set", args, kwargs, {}, 0);
    return nb::bool_(self_ref<PyHandle>(self).cell->is_set());
}

// Gives the same results as get, for use after a wait has returned.
nb::object settled_result(const HandleCell& cell) {
    const HandleOutcome* o = cell.peek();
    if (!o) throw StreamMotionError(ErrorKind::ResponseNotFulfilled);
    if (o->error) throw *o->error;
    return nb::none();
}

nb::object h_wait(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("wait", args, kwargs, {}, 0);
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    // No deadline: only an interruption from the wait helper ends it before settlement.
    wait_interruptible([&](Clock::time_point until) { return cell->wait_until(until); }, std::nullopt);
    return settled_result(*cell);
}

nb::object h_wait_timeout(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser p("wait_timeout", args, kwargs, {"timeout_secs"}, 0);
    // Defaults to 10 seconds; raises Timeout when the handle is still unsettled then.
    auto timeout = p.given(0) ? to_duration(p[0], "timeout_secs") : std::chrono::seconds(10);
    HandlePtr cell = self_ref<PyHandle>(self).cell;
    if (!wait_interruptible([&](Clock::time_point until) { return cell->wait_until(until); }, deadline_after(timeout))) {
        throw StreamMotionError(ErrorKind::Timeout);
    }
    return settled_result(*cell);
}

nb::object h_timestamp(nb::handle self, nb::handle args, nb::handle kwargs) {
    ArgParser("timestamp", args, kwargs, {}, 0);
    const HandleCell& cell = *self_ref<PyHandle>(self).cell;
    if (!cell.is_set()) return nb::none();
    // Seconds since settled_at's clock epoch, with a negative value reported as 0.0.
    auto since = cell.settled_at().time_since_epoch();
    if (since.count() < 0) return nb::float_(0.0);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // Whole seconds and the nanosecond remainder are converted separately: 3 250 000 000 ns gives
    // 3 + 0.25 = 3.25.
    double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    return nb::float_(secs);
}

}  // namespace

const Waiter& py_waiter() {
    // Built once, on first use, as a function-local static. Both wait and sleep go through the
    // interruptible helpers.
    static const Waiter w = [] {
        Waiter x;
        x.wait = [](const std::function<bool(Clock::time_point)>& slice, std::optional<Clock::time_point> deadline) {
            return wait_interruptible(slice, deadline);
        };
        x.sleep = [](std::chrono::nanoseconds d) { sleep_interruptible(d); };
        return x;
    }();
    return w;
}

void register_driver(nb::module_ m) {
    // The exception translator is registered only on the first call.
    static bool translator_installed = false;
    if (!translator_installed) {
        register_translator(&translate);
        translator_installed = true;
    }

    nb::class_<AxisMotionConstraint> constraint(m, "AxisMotionConstraint", kConstraintDoc,
                                                nb::type_slots(init_slots<AxisMotionConstraint, &make_constraint>()));
    def_prop_ro(constraint, "no_payload", [](nb::handle self) -> nb::object {
        return float_list(self_ref<AxisMotionConstraint>(self).no_payload);
    });
    def_prop_ro(constraint, "max_payload", [](nb::handle self) -> nb::object {
        return float_list(self_ref<AxisMotionConstraint>(self).max_payload);
    });
    def_method<&constraint_calculate>(constraint, "calculate",
                                      "calculate($self, tcp_speed, payload, vmax, max_payload)\n--\n\n");
    constraint.def("__str__", [](const AxisMotionConstraint& c) { return c.text(); });
    finish_class(constraint, "AxisMotionConstraint");
    add(m, "AxisMotionConstraint", constraint);

    nb::class_<JointMovementLimit> limit(m, "JointMovementLimit", "JointMovementLimit(velocity, acceleration, jerk)\n--\n\n",
                                         nb::type_slots(init_slots<JointMovementLimit, &make_limit>()));
    def_prop_ro(limit, "velocity", [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).velocity); });
    def_prop_ro(limit, "acceleration",
                [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).acceleration); });
    def_prop_ro(limit, "jerk", [](nb::handle self) -> nb::object { return nb::cast(self_ref<JointMovementLimit>(self).jerk); });
    def_method<&limit_calculate>(limit, "calculate", "calculate($self, tcp_speed, payload, vmax, max_payload)\n--\n\n");
    limit.def("__str__", [](const JointMovementLimit& l) { return l.text(); });
    finish_class(limit, "JointMovementLimit");
    add(m, "JointMovementLimit", limit);

    nb::class_<JointMovementLimits> limits(m, "JointMovementLimits", "JointMovementLimits(vmax, joints)\n--\n\n",
                                           nb::type_slots(init_slots<JointMovementLimits, &make_limits>()));
    def_prop_ro(limits, "vmax", [](nb::handle self) -> nb::object { return nb::int_(self_ref<JointMovementLimits>(self).vmax); });
    def_prop_ro(limits, "joints", [](nb::handle self) -> nb::object {
        nb::list out;
        // Lists only the filled slots, so 6 axes give 6 items.
        for (const auto& slot : self_ref<JointMovementLimits>(self).joints)
            if (slot) out.append(nb::cast(*slot));
        return out;
    });
    def_method<&limits_as_json>(limits, "as_json", "as_json($self)\n--\n\n");
    def_static<&limits_from_json>(limits, "from_json", "from_json(json_str)\n--\n\n");
    limits.def("__str__", [](const JointMovementLimits& l) { return l.text(); });
    finish_class(limits, "JointMovementLimits");
    add(m, "JointMovementLimits", limits);

    nb::class_<PyDriver> driver(m, "StreamMotionDriver", "StreamMotionDriver(addr, send_last_command=False)\n--\n\n",
                                nb::type_slots(driver_slots));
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
        // Takes a shared borrow, so printing the driver during an exclusive call raises
        // RuntimeError.
        Borrow d(driver_of(self), false);
        return d->text();
    });
    finish_class(driver, "StreamMotionDriver");
    add(m, "StreamMotionDriver", driver);

    // Registered without a constructor; instances come from StreamMotionDriver.itl.
    nb::class_<PyLoop> loop(m, "StmoControlLoop");
    def_method<&l_enter>(loop, "__enter__", "__enter__($self)\n--\n\n");
    def_method<&l_exit>(loop, "__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");
    def_method<&l_send>(loop, "send_command", "send_command($self, motion)\n--\n\n");
    def_method<&l_wait>(loop, "wait_for_status", "wait_for_status($self, timeout_secs)\n--\n\n");
    finish_class(loop, "StmoControlLoop");
    add(m, "StmoControlLoop", loop);
}

void register_handle(nb::module_ m) {
    // Registered without a constructor; instances come from command_motion.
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
