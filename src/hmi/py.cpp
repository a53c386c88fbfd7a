#include "py/registry.hpp"

namespace tarvik::hmi::py {

void register_hmi(nanobind::module_) {}

}  // namespace tarvik::hmi::py
