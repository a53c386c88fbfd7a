// The one place where a StreamMotionError becomes a Python exception (and
// the driver's other refusals: a borrow, a thread start, a limits table).
#include <nanobind/nanobind.h>

#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

namespace {

void translate(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const StreamMotionError& e) {
        switch (e.kind()) {
            case ErrorKind::Timeout: PyErr_SetString(PyExc_TimeoutError, "Timeout"); break;
            case ErrorKind::Io: PyErr_SetString(PyExc_OSError, e.text().c_str()); break;
            default: PyErr_SetString(PyExc_Exception, ("StreamMotionError: " + e.text()).c_str()); break;
        }
    } catch (const BorrowError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const LimitsError& e) {
        PyErr_SetString(PyExc_OSError, e.text.c_str());
    } catch (const SpawnError& e) {
        tarvik::py::set_os_error(e.error.code(), e.error.text());
    }
}

}  // namespace

void install_error_translator() {
    static bool installed = false;
    if (installed) return;
    tarvik::py::register_translator(&translate);
    installed = true;
}

}  // namespace tarvik::stmo::py
