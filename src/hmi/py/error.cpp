// The one place where an HmiError becomes a Python exception: Timeout ->
// TimeoutError("Timeout"), Io -> OSError("I/O Error: ..."), Value ->
// ValueError, Overflow -> OverflowError, every other variant ->
// Exception("HMI: " + text).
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

void translate(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const HmiError& e) {
        set_python_error(e);
    }
}

}  // namespace

void install_error_translator() {
    static bool installed = false;
    if (installed) return;
    tarvik::py::register_translator(&translate);
    installed = true;
}

}  // namespace tarvik::hmi::py
