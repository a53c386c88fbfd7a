/*
 * Defines the two ASG binding entry points from asg_py.hpp, both with empty bodies.
 */
#include "hmi/asg_py.hpp"

namespace tarvik::hmi::asg_py {

void register_asg_classes(nanobind::module_&) {}

void add_driver_methods(nanobind::handle) {}

}  // namespace tarvik::hmi::asg_py
