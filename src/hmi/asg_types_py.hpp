#pragma once
// Python forms of the ASG values: the AsgValue tagged union, the position,
// alarm and program status records, and the enums of the registrations.
#include <nanobind/nanobind.h>

#include "hmi/proto/asg_names.hpp"
#include "hmi/proto/asg_value.hpp"

namespace tarvik::hmi::asg_py {

// Adds, in order: AsgValue, PositionData, CartesianData, JointData,
// FrameData, FlipState, FrontBack, LeftRight, UpDown, AlarmData,
// AlarmSeverity, AlarmSource, TimeData, ProgramStatus, ProgramStatusKind,
// ProgramState, BoolIoSignal, IntIoSignal.
void add_value_classes(nanobind::handle m);

// The decoded value as a new Python object (int, float, bool, str or a new
// record object).
nanobind::object value_to_py(const asg::AsgValue& value);

// A Python object converted as a value of `kind`, with the conversion errors
// of that kind (TypeError, OverflowError) naming `arg`.
asg::AsgValue value_from_py(asg::Kind kind, nanobind::handle obj, const char* arg);

}  // namespace tarvik::hmi::asg_py
