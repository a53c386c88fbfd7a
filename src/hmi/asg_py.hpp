#pragma once
// Python surface of the ASG variables, kept apart from the port I/O bindings.
#include <nanobind/nanobind.h>

namespace tarvik::hmi::asg_py {

// Adds AsgInterface, AsgValue and the ASG record and enum classes to the hmi
// module, in their registration order (right after HmiHandle).
void register_asg_classes(nanobind::module_& m);

// Adds the ASG registration methods (register_asg and friends) to the
// HmiDriver class object.
void add_driver_methods(nanobind::handle hmi_driver_class);

}  // namespace tarvik::hmi::asg_py
