#pragma once
// What the Stream Motion binding files share: their registration steps, in
// the order register.cpp runs them, and the converters used by more than one.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "py/toolkit.hpp"
#include "stmo/driver.hpp"
#include "stmo/proto/packets.hpp"

namespace tarvik::stmo::py {

namespace nb = nanobind;

// The I/O port kinds as a field-less enum for the bindings.
enum class IoType : uint8_t {};

void install_error_translator();
// A movement-limit table the bindings refuse (a wrong length, JSON that does
// not read), thrown for the translator (stmo/py/error.cpp): OSError(text).
struct LimitsError {
    std::string text;
};
void register_packets(nb::module_ m);  // PoseData ... CommandPositionResponsePacket
void register_limits(nb::module_ m);   // AxisMotionConstraint, JointMovementLimit, JointMovementLimits
void register_driver(nb::module_ m);   // StreamMotionDriver, StmoControlLoop
void register_handle(nb::module_ m);   // StmoHandle

// A MotionCommandPacket argument (copied).
proto::MotionCommandPacket motion_arg(nb::handle obj, const char* name);
// A sequence of numbers; a str is refused like any non-sequence of numbers.
std::vector<double> number_sequence(nb::handle obj, const char* name);

nb::object status_to_py(const proto::RobotStatusPacket& p);
nb::object position_to_py(const proto::CommandPositionResponsePacket& p);
// A new StmoHandle for the cell.
nb::object make_handle(HandlePtr cell);

// Floats of any array as a list.
template <class A>
nb::list float_list(const A& values) {
    nb::list out;
    for (auto v : values) out.append(nb::float_(static_cast<double>(v)));
    return out;
}

}  // namespace tarvik::stmo::py
