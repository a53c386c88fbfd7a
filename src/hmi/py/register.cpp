// The hmi submodule: its names, in order.
#include <nanobind/nanobind.h>

#include "hmi/py/py.hpp"

namespace tarvik::hmi::py {

void register_hmi(nb::module_ m) {
    install_error_translator();
    register_driver(m);
    register_handle(m);
    register_asg(m);
    register_asg_values(m);
    register_ports(m);
}

}  // namespace tarvik::hmi::py
