// The one place where an HspoError becomes a Python exception.
#include <nanobind/nanobind.h>

#include "hspo/error.hpp"
#include "hspo/py/py.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hspo::py {

namespace {

void translate(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const HspoError& e) {
        switch (e.kind()) {
            case HspoError::Kind::InvalidListenOn: PyErr_SetString(PyExc_ValueError, e.text()); break;
            default: PyErr_SetString(PyExc_RuntimeError, e.text()); break;
        }
    }
}

}  // namespace

void install_error_translator() {
    static bool installed = false;
    if (installed) return;
    tarvik::py::register_translator(&translate);
    installed = true;
}

}  // namespace tarvik::hspo::py
