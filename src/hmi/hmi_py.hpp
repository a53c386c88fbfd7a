#pragma once
// Python-side helpers of the HMI client, shared by the port bindings
// (hmi/py.cpp) and the ASG bindings: make an HmiHandle from a cell and a
// converter, raise an HmiError as its Python exception, take an HmiDriver
// argument, and wait the way every Python-facing wait must.
#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "hmi/driver.hpp"
#include "hmi/error.hpp"
#include "hmi/handle.hpp"

namespace tarvik::hmi::py {

namespace nb = nanobind;

// A Python converter: (reply, arg0, arg1) -> a new Python object; raises
// (throws) on failure. Runs on the caller's thread on every get/wait.
using PyCaster = nb::object (*)(const proto::Message& reply, std::uint16_t arg0, std::uint16_t arg1);

// A new Python HmiHandle holding the cell, the converter and its arguments.
nb::object make_handle(CellPtr cell, PyCaster caster, std::uint16_t arg0, std::uint16_t arg1);

// The converter of writes: None.
nb::object caster_null(const proto::Message&, std::uint16_t, std::uint16_t);

// Raises the HmiError as its built-in Python exception: Timeout ->
// TimeoutError("Timeout"), Io -> OSError("I/O Error: ..."), Value ->
// ValueError, every other variant -> Exception("HMI: " + text).
[[noreturn]] void raise_hmi(const HmiError& error);

template <class T>
T unwrap(Result<T> r) {
    if (!r) raise_hmi(r.error());
    return std::move(r.value());
}

// The HmiDriver behind a Python argument, else TypeError naming it.
HmiDriver& driver_arg(nb::handle obj, const char* name = "driver");

// The same for a call that releases the interpreter lock: while this lives,
// re-initialising the Python object is refused (RuntimeError), so the driver
// is never destroyed under the call. Made and dropped with the lock held.
class DriverInUse {
public:
    explicit DriverInUse(nb::handle obj, const char* name = "driver");
    ~DriverInUse();
    DriverInUse(const DriverInUse&) = delete;
    DriverInUse& operator=(const DriverInUse&) = delete;
    HmiDriver& operator*() const { return *driver_; }

private:
    int* count_ = nullptr;
    HmiDriver* driver_ = nullptr;
};

// A waiter for calls made with the interpreter lock held: waits in slices
// with the lock released; Ctrl-C raises KeyboardInterrupt (thrown).
Waiter python_waiter();

// SETASG for one new variable, waiting up to `timeout` for the answer;
// raises on failure.
void send_asg_cmd(HmiDriver& driver, std::uint16_t start, std::uint16_t size, const std::string& name,
                  float multiply, std::chrono::nanoseconds timeout);

}  // namespace tarvik::hmi::py
