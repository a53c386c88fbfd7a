// The one place where an HspoError becomes a Python exception.
#include <nanobind/nanobind.h>

#include "hspo/error.hpp"
#include "hspo/py/py.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

namespace {

void set_python_error(const HspoError& e) {
    switch (e.kind()) {
        case HspoError::Kind::InvalidListenOn: PyErr_SetString(PyExc_ValueError, e.text()); break;
        default: PyErr_SetString(PyExc_RuntimeError, e.text()); break;
    }
}

}  // namespace

void install_error_translator() { tarvik::py::install_translator<HspoError, &set_python_error>(); }

}  // namespace tarvik::hspo::py
