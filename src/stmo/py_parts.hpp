#pragma once
// Pieces shared by the Stream Motion binding files.
#include <nanobind/nanobind.h>

#include <vector>

#include "py/toolkit.hpp"
#include "stmo/driver.hpp"
#include "stmo/proto/packets.hpp"

namespace tarvik::stmo::py {

namespace nb = nanobind;

// The I/O port kinds as a field-less enum for the bindings.
enum class IoType : uint8_t {};

// Registration steps, in the order the module's initialisation runs them.
void register_packets(nb::module_ m);  // PoseData ... CommandPositionResponsePacket
void register_driver(nb::module_ m);   // AxisMotionConstraint ... StmoControlLoop
void register_handle(nb::module_ m);   // StmoHandle

// Waits that release the interpreter lock and check for signals.
const Waiter& py_waiter();

// A MotionCommandPacket argument (copied).
proto::MotionCommandPacket motion_arg(nb::handle obj, const char* name);
// A sequence of numbers; a str is refused like any non-sequence of numbers.
std::vector<double> number_sequence(nb::handle obj, const char* name);
// A property with a setter whose deletion raises AttributeError "property has no deleter".
void def_prop_rw(nb::handle cls, const char* name, nb::object fget, nb::object fset);

nb::object status_to_py(const proto::RobotStatusPacket& p);
nb::object position_to_py(const proto::CommandPositionResponsePacket& p);

}  // namespace tarvik::stmo::py
