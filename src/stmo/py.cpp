/*
 * Defines register_stmo, the hook for the stmo bindings, which takes the nanobind module.
 */
#include "py/registry.hpp"

namespace tarvik::stmo::py {

void register_stmo(nanobind::module_) {}

}  // namespace tarvik::stmo::py
