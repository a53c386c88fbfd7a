#pragma once
// Python-side forms of the shared runtime types, for every subsystem's
// bindings: take a ThreadConfig, JointTemplate or JointFormat argument.
#include <nanobind/nanobind.h>

#include <optional>

#include "core/joints.hpp"
#include "platform/socket.hpp"
#include "py/toolkit.hpp"
#include "core/thread_util.hpp"

namespace tarvik::py {

struct JointTemplateBox {
    JointTemplate axes;
};

// None or a ThreadConfig (or subclass) instance; anything else raises
// TypeError naming the argument.
std::optional<ThreadConfig> optional_thread_config(nanobind::handle obj, const char* name = "thread_config");

// An IP address given as text or as an object with a `packed` attribute
// (ipaddress.IPv4Address / IPv6Address): ValueError "invalid packed length" or
// "invalid IP address syntax" otherwise.
platform::SocketAddr ip_address_arg(nanobind::handle obj, uint16_t port = 0);

// A copy, as every value argument: the joints converted after it may run
// Python code that re-initialises the template.
inline JointTemplate template_arg(nanobind::handle obj, const char* name = "template") {
    return to_instance<JointTemplateBox>(obj, name).axes;
}

inline JointFormat format_arg(nanobind::handle obj, const char* name = "format") {
    return enum_from<JointFormat>(obj, name);
}

// ThreadConfig, JointTemplate, JointFormat, JointType on the top-level module.
void register_runtime(nanobind::module_ top);

}  // namespace tarvik::py
