#pragma once
// The rmi submodule's bindings: one function per class group, each adding its
// classes to the module in registration order (register.cpp calls them in
// the module's order), and the conversions the driver's bindings need.
#include <nanobind/nanobind.h>

#include "rmi/config.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/envelope.hpp"
#include "rmi/handle.hpp"

namespace tarvik::rmi::py {

namespace nb = nanobind;

// RmiDriver.
void add_driver_class(nb::handle m);
// RmiDriverConfig.
void add_config_class(nb::handle m);
// RmiHandle, RmiHandleQueue.
void add_handle_classes(nb::handle m);
// The driver's copy of a RmiDriverConfig argument (TypeError naming `name` otherwise).
RmiDriverConfig config_arg(nb::handle obj, const char* name);

// The command classes, each request followed by its response, then Command
// and CommandResponse.
void add_command_classes(nb::handle m);
// FrcConnect ... FrcSystemFaultResponse, then Communication and CommunicationResponse.
void add_communication_classes(nb::handle m);
// The instruction classes, each request followed by its response, then
// Instruction and InstructionResponse.
void add_instruction_classes(nb::handle m);
// FrcLinearRelativeJRep ... FrcCircularMotionResponse, the motions among them.
void add_motion_classes(nb::handle m);
// OnOff ... SpeedType: the member enums and records.
void add_member_classes(nb::handle m);
// SendPacket, ResponsePacket (and the unlisted NeverPacket).
void add_envelope_classes(nb::handle m);
// SoftwareOptions.
void add_software_options(nb::handle m);

// A copy of the SendPacket an object holds; TypeError "argument '{name}':
// ... is not an instance of 'SendPacket'" for anything else.
proto::SendPacket send_packet_arg(nb::handle obj, const char* name);
// A copy of the ResponsePacket an object holds; TypeError naming `name` otherwise.
proto::ResponsePacket response_packet_arg(nb::handle obj, const char* name);
// A new ResponsePacket variant object holding a copy.
nb::object response_packet_object(const proto::ResponsePacket& packet);

// The packet classes' own conversions, reached without a Python call: what
// `send` and `wait` do for an instance of one of our classes (any other
// object goes through its Python methods).
struct RequestClass {
    // into_send_packet(), natively.
    proto::SendPacket (*packet)(nb::handle self);
    // counterpart_typeinfo(), natively.
    nb::handle (*response_class)();
};
// The response class's from_response_packet(), natively: the typed reply, or
// an invalid object when the packet is not of that class.
using ResponseConverter = nb::object (*)(const proto::ResponsePacket& packet);
void register_request_class(nb::handle cls, RequestClass info);
void register_response_class(nb::handle cls, ResponseConverter convert);
// Only for the exact class: nullptr for anything else.
const RequestClass* request_class(nb::handle type);
ResponseConverter response_converter(nb::handle cls);

// A new RmiHandle sharing `handle`'s cell; `response_class` makes its typed reply.
nb::object make_handle(RmiHandleGeneric handle, nb::handle response_class);
// Waits in slices with the interpreter lock released; Ctrl-C raises
// KeyboardInterrupt (thrown as nb::python_error).

// Sets the Python exception an RmiError becomes: UnicodeDecodeError (its
// reason the error's text), OSError with the system's text, ConnectionError,
// or RuntimeError with the error's text.
void set_python_error(const RmiError& error);
// Translates RmiError thrown through a binding (installed once).
void install_error_translator();

}  // namespace tarvik::rmi::py
