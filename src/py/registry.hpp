#pragma once
// The registration hooks of each subsystem's Python surface, called by the
// module's execution step in this order. Each adds its names through
// tarvik::py::add and throws on failure.
#include <nanobind/nanobind.h>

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
namespace tarvik::py {
// ThreadConfig, JointTemplate, JointFormat, JointType on the top-level module.
void register_runtime(nanobind::module_ top);
}
