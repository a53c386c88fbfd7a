#pragma once
// What the HMI binding files share: their registration steps, in the order
// register.cpp runs them, handles made from a cell and a converter, and the
// conversions used by more than one file.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "hmi/driver.hpp"
#include "hmi/error.hpp"
#include "hmi/handle.hpp"
#include "hmi/proto/asg_value.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace nb = nanobind;

void install_error_translator();
void register_driver(nb::module_ m);       // HmiDriver, _DataPortVariants, DataPort
void register_handle(nb::module_ m);       // HmiHandle
void register_asg(nb::module_ m);          // AsgInterface
void register_asg_values(nb::module_ m);   // AsgValue ... IntIoSignal
void register_ports(nb::module_ m);        // the eighteen DataPort constants
// The ASG registration methods (register_asg and friends), added to the
// HmiDriver class in its method order.
void add_asg_methods(nb::handle hmi_driver_class);

// A Python converter: (reply, arg0, arg1) -> a new Python object; raises
// (throws) on failure. Runs on the caller's thread on every get/wait.
using PyCaster = nb::object (*)(const proto::Message& reply, std::uint16_t arg0, std::uint16_t arg1);

// A new Python HmiHandle holding the cell, the converter and its arguments.
nb::object make_handle(CellPtr cell, PyCaster caster, std::uint16_t arg0, std::uint16_t arg1);

// The converter of writes: None.
nb::object caster_null(const proto::Message&, std::uint16_t, std::uint16_t);

// The value, or its HmiError thrown for the translator (hmi/py/error.cpp).
template <class T>
T unwrap(Result<T> r) {
    if (!r) throw r.error();
    return std::move(r.value());
}

// A connect that failed at its socket or its thread start, thrown for the
// translator (hmi/py/error.cpp): OSError(errno, text), or OSError(text) for a
// failure of our own making.
struct ConnectOsError {
    platform::OsError error;
};

// The HmiDriver behind a Python argument, held in use for the call, else
// TypeError naming it.
tarvik::py::InUse<HmiDriver> driver_arg(nb::handle obj, const char* name = "driver");

// The decoded value as a new Python object (int, float, bool, str or a new
// record object).
nb::object value_to_py(const asg::AsgValue& value);
// A Python object converted as a value of `kind`, with the conversion errors
// of that kind (TypeError, OverflowError) naming `arg`.
asg::AsgValue value_from_py(asg::Kind kind, nb::handle obj, const char* arg);

}  // namespace tarvik::hmi::py
