/*
 * Creates the rmi submodule and attaches it to the given top-level module.
 */
#include "py/registry.hpp"
#include "py/toolkit.hpp"

namespace tarvik::rmi::py {

void register_child_module(nanobind::module_ top) {
    nanobind::object rmi = tarvik::py::new_submodule("rmi");
    tarvik::py::attach(top, rmi);
}

}  // namespace tarvik::rmi::py
