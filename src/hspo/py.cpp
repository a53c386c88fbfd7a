#include "py/registry.hpp"

namespace tarvik::hspo::py {

void register_hspo(nanobind::module_) {}

}  // namespace tarvik::hspo::py
