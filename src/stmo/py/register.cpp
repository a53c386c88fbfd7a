// The stmo submodule: its names, in order.
#include <nanobind/nanobind.h>

#include "stmo/py/py.hpp"

namespace tarvik::stmo::py {

void register_stmo(nb::module_ m) {
    install_error_translator();
    register_packets(m);
    register_limits(m);
    register_driver(m);
    register_handle(m);
}

}  // namespace tarvik::stmo::py
