// The rmi submodule: every class in the module's order.
#include "py/toolkit.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

void register_child_module(nanobind::module_ top) {
    install_error_translator();
    nanobind::object m = tarvik::py::new_submodule("rmi");
    add_driver_class(m);
    add_config_class(m);
    add_handle_classes(m);
    add_command_classes(m);
    add_communication_classes(m);
    add_instruction_classes(m);
    add_member_classes(m);
    add_envelope_classes(m);
    add_software_options(m);
    tarvik::py::attach(top, m);
}

}  // namespace tarvik::rmi::py
