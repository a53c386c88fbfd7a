// The extension's entry point: multi-phase initialisation with one execution
// step that installs the logger and builds the whole Python surface in order.
#include <nanobind/nanobind.h>

#include <string>

#include "core/log.hpp"
#include "py/runtime.hpp"
#include "py/toolkit.hpp"

namespace nb = nanobind;

// Each subsystem's registration hook, called by module_exec in this order.
// Each adds its names through tarvik::py::add and throws on failure.
namespace tarvik::hmi::py {
void register_hmi(nanobind::module_ m);
}
namespace tarvik::stmo::py {
void register_stmo(nanobind::module_ m);
}
namespace tarvik::hspo::py {
void register_hspo(nanobind::module_ m);
}
namespace tarvik::rmi::py {
// Creates, fills and attaches the rmi submodule itself.
void register_child_module(nanobind::module_ top);
}

namespace {

nb::object build_submodule(nb::module_ top, const char* name, void (*fill)(nb::module_)) {
    nb::object sub = tarvik::py::new_submodule(name);
    fill(nb::borrow<nb::module_>(sub));
    tarvik::py::attach(top, sub);
    return sub;
}

int module_exec(PyObject* m) {
    if (!PyModule_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (!nb::register_module(m)) return -1;
    // nanobind anchors its state in the module's namespace; it is not part
    // of our surface, so keep the anchor alive here instead.
    if (PyObject* dict = PyModule_GetDict(m)) {
        if (PyObject* found = PyDict_GetItemString(dict, "__nanobind_internals__")) {
            Py_INCREF(found);  // held for the life of the process
            if (PyDict_DelItemString(dict, "__nanobind_internals__") != 0) PyErr_Clear();
        }
    }

    // Enum members and premade templates live for the whole process by
    // design; nanobind's exit-time leak report would only be noise.
    nb::set_leak_warnings(false);

    std::string error;
    if (!tarvik::log::install(error)) {
        PyErr_SetString(PyExc_RuntimeError, ("Failed to initialize logging: " + error).c_str());
        return -1;
    }

    try {
        tarvik::py::install_error_handling();
        nb::module_ top = nb::borrow<nb::module_>(m);
        build_submodule(top, "hmi", &tarvik::hmi::py::register_hmi);
        build_submodule(top, "stmo", &tarvik::stmo::py::register_stmo);
        build_submodule(top, "hspo", &tarvik::hspo::py::register_hspo);
        tarvik::rmi::py::register_child_module(top);
        tarvik::py::register_runtime(top);
        tarvik::py::install_exit_watch();
        return 0;
    } catch (...) {
        tarvik::py::set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarvik_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__tarvik_core() { return PyModuleDef_Init(&module_def); }
