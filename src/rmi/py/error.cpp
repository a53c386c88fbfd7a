// The one place where an RmiError becomes a Python exception.
#include <nanobind/nanobind.h>

#include "py/toolkit.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

// Sets the pending Python exception from the error's kind and returns normally; nothing is thrown
// from here.
void set_python_error(const RmiError& error) {
    switch (error.kind()) {
        case RmiError::Kind::Utf8: {
            const auto& u = error.utf8_error();
            // The decode error spans the whole byte buffer, from 0 to nbytes, with the error's
            // text as its reason; 3 bytes give the range 0..3.
            PyObject* exc = PyUnicodeDecodeError_Create("utf-8", reinterpret_cast<const char*>(u.bytes.data()),
                                                        u.nbytes, 0, u.nbytes, error.text().c_str());
            // On failure, only the error already raised by the create call is left pending.
            if (!exc) return;  // the allocation failure is set instead
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
            return;
        }
        // Io reports the wrapped OS error's text, not the RmiError's own text.
        case RmiError::Kind::Io: PyErr_SetString(PyExc_OSError, error.os_error().text().c_str()); return;
        case RmiError::Kind::Disconnected: PyErr_SetString(PyExc_ConnectionError, error.text().c_str()); return;
        // Every other kind becomes a RuntimeError carrying the error's text.
        default: PyErr_SetString(PyExc_RuntimeError, error.text().c_str()); return;
    }
}

// Binds set_python_error through the toolkit as the translator for RmiError.
void install_error_translator() { tarvik::py::install_translator<RmiError, &set_python_error>(); }

}  // namespace tarvik::rmi::py
