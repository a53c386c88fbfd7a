#pragma once
// The command classes are bound in three units (the build keeps each unit's
// class count small); commands.cpp calls them in the module's order.
#include <nanobind/nanobind.h>

namespace tarvik::rmi::py {

// FrcWriteUToolData ... FrcReset, each request followed by its response.
void add_command_write_classes(nanobind::handle m);
// FrcReadUToolData ... FrcReadCartesianPosition, likewise.
void add_command_read_classes(nanobind::handle m);

}  // namespace tarvik::rmi::py
