#pragma once
// What the HSPO binding files share: their registration steps, in the order
// register.cpp runs them, and the argument converters used by more than one.
#include <nanobind/nanobind.h>

#include "hspo/router.hpp"

namespace tarvik::hspo::py {

namespace nb = nanobind;

void install_error_translator();
void register_receiver(nb::module_ m);  // HspoReceiver, HspoChannel
void register_broker(nb::module_ m);    // initialize_broker, destroy_broker, has_broker_errored
void register_packets(nb::module_ m);   // TcpCartesianPositionPacket, JointAnglesPacket, VariablesPacket
// Stops a running broker at interpreter exit (registered last).
void register_exit_hook();

// Seconds as a non-negative duration below 2^64 s, else ValueError naming it.
Duration duration_arg(nb::handle obj, const char* name);

}  // namespace tarvik::hspo::py
