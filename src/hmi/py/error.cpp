// The one place where an HmiError becomes a Python exception: Timeout ->
// TimeoutError("Timeout"), Io -> OSError("I/O Error: ..."), Value ->
// ValueError, Overflow -> OverflowError, every other variant ->
// Exception("HMI: " + text). A connect's socket or thread-start failure
// (ConnectOsError) becomes OSError(errno, text).
#include <nanobind/nanobind.h>

#include "hmi/py/py.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace {

void set_python_error(const HmiError& error) {
    switch (error.kind()) {
        case HmiError::Kind::Timeout: PyErr_SetString(PyExc_TimeoutError, "Timeout"); return;
        case HmiError::Kind::Io: PyErr_SetString(PyExc_OSError, error.display().c_str()); return;
        case HmiError::Kind::Value: PyErr_SetString(PyExc_ValueError, error.display().c_str()); return;
        case HmiError::Kind::Overflow: PyErr_SetString(PyExc_OverflowError, error.display().c_str()); return;
        default: PyErr_SetString(PyExc_Exception, ("HMI: " + error.display()).c_str()); return;
    }
}

void set_connect_error(const ConnectOsError& failure) {
    const platform::OsError& e = failure.error;
    if (e.code() == 0) {
        PyErr_SetString(PyExc_OSError, e.text().c_str());
        return;
    }
    tarvik::py::set_os_error(e.code(), platform::errno_message(e.code()));
}

}  // namespace

void install_error_translator() {
    tarvik::py::install_translator<HmiError, &set_python_error>();
    tarvik::py::install_translator<ConnectOsError, &set_connect_error>();
}

}  // namespace tarvik::hmi::py
