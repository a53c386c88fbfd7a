// The hspo submodule: its names, in order.
#include <nanobind/nanobind.h>

#include "hspo/py/py.hpp"

namespace tarvik::hspo::py {

void register_hspo(nb::module_ m) {
    install_error_translator();
    register_receiver(m);
    register_broker(m);
    register_packets(m);
    register_exit_hook();
}

}  // namespace tarvik::hspo::py
