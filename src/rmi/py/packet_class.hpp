/*
 * Turns described packet types into Python classes. bind_request and bind_response build a class
 * from the packet's field table and add a pretty-JSON __str__ of the wrapped envelope, the
 * envelope conversion methods and counterpart_typeinfo. They then register the class for request
 * sending or response conversion. Family membership is resolved at compile time: in_union finds
 * the union holding a packet, RequestsOf pairs a response family with its requests, and
 * request_index finds the request whose Response is a given reply. bind_family builds a family's
 * union class from one variant spec per alternative, plus read-only properties.
 */
#pragma once
// Python classes of RMI packets, derived from their descriptions: a request
// or response class (properties from its field table, `__str__` as its
// envelope's pretty JSON, the envelope and counterpart methods) and the
// union classes of a family (`Command`, `CommandResponse`, ...).
//
//   bind_request<proto::FrcAbort>(m);            // FrcAbort() ... and its methods
//   bind_response<proto::FrcAbortResponse>(m);   // no constructor
//   bind_family<proto::Command>(m, "Command");
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "py/record.hpp"
#include "py/toolkit.hpp"
#include "py/union.hpp"
#include "rmi/proto/envelope.hpp"
#include "rmi/proto/framing.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace nb = nanobind;
namespace tpy = tarvik::py;

// ---------------------------------------------------------------- families

template <class P, class U>
struct in_union : std::false_type {};
// True only when P is exactly one of the variant's alternatives; a non-variant U uses the false
// primary template.
template <class P, class... Ts>
struct in_union<P, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<P, Ts> || ...)> {};

// The request family and the envelope that holds a packet class.
template <class P>
using RequestFamily =
    std::conditional_t<in_union<P, proto::Communication>::value, proto::Communication,
                       std::conditional_t<in_union<P, proto::Command>::value, proto::Command, proto::Instruction>>;
// A packet in neither the communication nor the command responses falls to InstructionResponse
// with no membership check, as RequestFamily falls to Instruction.
template <class P>
using ResponseFamily = std::conditional_t<
    in_union<P, proto::CommunicationResponse>::value, proto::CommunicationResponse,
    std::conditional_t<in_union<P, proto::CommandResponse>::value, proto::CommandResponse, proto::InstructionResponse>>;

namespace detail {

// The index of the first alternative of the variant whose Response is P.
template <class P, class U, size_t I = 0>
constexpr size_t request_index() {
    // Past the end returns the variant's size, so a size-3 variant with no match returns 3;
    // callers compare against the size.
    if constexpr (I == std::variant_size_v<U>) {
        return I;
    } else if constexpr (std::is_same_v<typename std::variant_alternative_t<I, U>::Response, P>) {
        return I;
    } else {
        // Compile-time recursion, one alternative at a time, so the first match wins.
        return request_index<P, U, I + 1>();
    }
}

}  // namespace detail

// The request family paired with a response family.
template <class R>
using RequestsOf = std::conditional_t<std::is_same_v<R, proto::CommunicationResponse>, proto::Communication,
                                      std::conditional_t<std::is_same_v<R, proto::CommandResponse>, proto::Command,
                                                         proto::Instruction>>;

// False for a notice, a response named as the Response of no request in the paired family.
template <class Resp>
constexpr bool answers_a_request() {
    using U = RequestsOf<ResponseFamily<Resp>>;
    return detail::request_index<Resp, U>() < std::variant_size_v<U>;
}

// ---------------------------------------------------------------- methods

template <class P>
proto::SendPacket send_packet_of(const P& p) {
    // The packet is copied into its family variant, which is then held by the SendPacket.
    return proto::SendPacket{RequestFamily<P>{p}};
}

template <class P>
proto::ResponsePacket response_packet_of(const P& p) {
    return proto::ResponsePacket{ResponseFamily<P>{p}};
}

inline const tpy::Signature kIntoSendPacketSig("into_send_packet", {});
inline const tpy::Signature kIntoResponsePacketSig("into_response_packet", {});
// Receiver::None because counterpart_typeinfo is bound as a static with no self.
inline const tpy::Signature kCounterpartTypeinfoSig("counterpart_typeinfo", {}, "", tpy::Signature::Receiver::None);

// from_send_packet(packet) / from_response_packet(packet) of class P: their
// argument errors name the class ("FrcAbort.from_send_packet() ...").
template <class P>
const tpy::Signature& from_packet_sig(const char* method) {
    // These statics are per P and built by the first call, so each P may use only one method name:
    // bind_request uses only from_send_packet and bind_response only from_response_packet.
    static const std::string function = std::string(core::Fields<P>::name) + "." + method;
    // function.c_str() stays valid because function is a static that outlives sig.
    static const tpy::Signature sig(method, {"packet"}, "", tpy::Signature::Receiver::None, tpy::ArgStyle::Signature,
                                    function.c_str());
    return sig;
}

template <class P>
const tpy::Signature& from_send_packet_sig() {
    return from_packet_sig<P>("from_send_packet");
}

template <class P>
const tpy::Signature& from_response_packet_sig() {
    return from_packet_sig<P>("from_response_packet");
}

template <class P>
nb::object into_send_packet(nb::handle self, nb::handle args, nb::handle kwargs) {
    tpy::ArgParser(kIntoSendPacketSig, args, kwargs);
    return tpy::union_object(send_packet_of(tpy::self_ref<P>(self)));
}

template <class P>
nb::object from_send_packet(nb::handle args, nb::handle kwargs) {
    tpy::ArgParser a(from_send_packet_sig<P>(), args, kwargs);
    const auto& packet = tpy::union_from<proto::SendPacket>(a[0], "packet");
    // Only P inside its own family matches; any other packet, even from the same family, falls
    // through to the mismatch error.
    if (const auto* family = std::get_if<RequestFamily<P>>(&packet)) {
        // Returns a new Python P copied from the packet, not a view into it.
        if (const auto* p = std::get_if<P>(family)) return nb::cast(P(*p));
    }
    tpy::raise_value_error("Packet type mismatch");
}

template <class P>
nb::object into_response_packet(nb::handle self, nb::handle args, nb::handle kwargs) {
    tpy::ArgParser(kIntoResponsePacketSig, args, kwargs);
    return tpy::union_object(response_packet_of(tpy::self_ref<P>(self)));
}

template <class P>
nb::object from_response_packet(nb::handle args, nb::handle kwargs) {
    tpy::ArgParser a(from_response_packet_sig<P>(), args, kwargs);
    const auto& packet = tpy::union_from<proto::ResponsePacket>(a[0], "packet");
    if (const auto* family = std::get_if<ResponseFamily<P>>(&packet)) {
        if (const auto* p = std::get_if<P>(family)) return nb::cast(P(*p));
    }
    tpy::raise_value_error("Packet type mismatch");
}

template <class Counterpart>
nb::object counterpart_typeinfo(nb::handle args, nb::handle kwargs) {
    tpy::ArgParser(kCounterpartTypeinfoSig, args, kwargs);
    // Borrow adds a reference to the counterpart's bound type object.
    return nb::borrow(nb::type<Counterpart>());
}

// ---------------------------------------------------------------- classes

// A request class: the table's constructor, its properties, __str__ and the
// envelope and counterpart methods.
template <proto::Request P>
nb::class_<P> bind_request(nb::handle m) {
    nb::class_<P> cls = tpy::bind_record<P>(m, tpy::Construct::FromFields);
    // The text is the whole SendPacket envelope in pretty style, not only the packet's fields.
    cls.def("__str__", [](const P& p) { return proto::packet_text(send_packet_of(p), proto::kPrettyStyle); });
    tpy::def_method<&into_send_packet<P>>(cls, kIntoSendPacketSig);
    tpy::def_static<&from_send_packet<P>>(cls, from_send_packet_sig<P>());
    // A request's counterpart is its Response type; a response's is the request found by
    // request_index.
    tpy::def_static<&counterpart_typeinfo<typename P::Response>>(cls, kCounterpartTypeinfoSig);
    // Gives the registry a builder of the SendPacket from a Python instance and a getter for the
    // response class.
    register_request_class(cls, RequestClass{[](nb::handle self) { return send_packet_of(tpy::self_ref<P>(self)); },
                                             [] { return nb::handle(nb::type<typename P::Response>()); }});
    return cls;
}

// A response class (Python cannot construct it), or a notice: a response
// that answers no request has __str__ only.
template <proto::Packet P>
nb::class_<P> bind_response(nb::handle m, tpy::Construct construct = tpy::Construct::None) {
    // Construct::None by default, so Python gets no constructor unless a caller asks for one.
    nb::class_<P> cls = tpy::bind_record<P>(m, construct);
    cls.def("__str__", [](const P& p) { return proto::packet_text(response_packet_of(p), proto::kPrettyStyle); });
    // Notices skip this block and get only __str__: no envelope methods, no counterpart and no
    // converter.
    if constexpr (answers_a_request<P>()) {
        using U = RequestsOf<ResponseFamily<P>>;
        using Request = std::variant_alternative_t<detail::request_index<P, U>(), U>;
        tpy::def_method<&into_response_packet<P>>(cls, kIntoResponsePacketSig);
        tpy::def_static<&from_response_packet<P>>(cls, from_response_packet_sig<P>());
        tpy::def_static<&counterpart_typeinfo<Request>>(cls, kCounterpartTypeinfoSig);
        // Returns an empty object for any other packet; result_of in the handles then falls back
        // to from_response_packet, which raises the mismatch.
        register_response_class(cls, [](const proto::ResponsePacket& packet) -> nb::object {
            if (const auto* family = std::get_if<ResponseFamily<P>>(&packet)) {
                if (const auto* p = std::get_if<P>(family)) return nb::cast(P(*p));
            }
            return nb::object();
        });
    }
    return cls;
}

// ---------------------------------------------------------------- unions

// A variant's name: its packet class's name without "Response".
template <class P>
const char* variant_name() {
    // Computed once per P; the returned pointer stays valid for the program's life.
    static const std::string name = [] {
        std::string n(core::Fields<P>::name);
        constexpr std::string_view suffix = "Response";
        // The strict > keeps a name that is exactly "Response" whole; "FrcAbortResponse" (16
        // chars) loses its last 8 and becomes "FrcAbort".
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            n.resize(n.size() - suffix.size());
        return n;
    }();
    return name.c_str();
}

template <class P>
tpy::VariantSpec<P> packet_spec() {
    // Each variant takes an instance of P (named "_0" in errors) by copy, and gives back a new
    // Python P.
    return {variant_name<P>(), [](nb::handle h) { return P(tpy::to_instance<P>(h, "_0")); },
            [](const P& p) { return nb::cast(P(p)); }};
}

// The union class of a family with one variant class per packet, and its
// properties: packet_name; error_id on replies; sequence_id on instruction
// acknowledgements.
template <class U>
nb::object bind_family(nb::handle m, const char* name) {
    // An immediately invoked lambda expands the index sequence, so every alternative of U gets its
    // spec in variant order.
    nb::object cls = [&]<size_t... I>(std::index_sequence<I...>) {
        return tpy::bind_union_styled<U>(m, name, nullptr, tpy::ArgStyle::Signature,
                                         packet_spec<std::variant_alternative_t<I, U>>()...);
    }(std::make_index_sequence<std::variant_size_v<U>>{});
    // Reads the variant held in the UnionBox behind the Python object.
    auto value = [](nb::handle self) -> const U& { return tpy::self_ref<tpy::UnionBox<U>>(self).value; };
    // True only for the three response families, which alone get error_id.
    constexpr bool reply = std::is_same_v<U, proto::CommunicationResponse> ||
                           std::is_same_v<U, proto::CommandResponse> || std::is_same_v<U, proto::InstructionResponse>;
    auto packet_name = [&] {
        tpy::def_prop_ro(cls, "packet_name", [value](nb::handle self) -> nb::object {
            std::string_view n = proto::packet_name(value(self));
            return nb::str(n.data(), n.size());
        });
    };
    auto error_id = [&] {
        tpy::def_prop_ro(cls, "error_id", [value](nb::handle self) -> nb::object {
            return nb::int_(proto::union_error_id(value(self)));
        });
    };
    if constexpr (std::is_same_v<U, proto::InstructionResponse>) {
        // Reads sequence_id through std::visit, so every InstructionResponse alternative must have
        // that field for this to compile.
        tpy::def_prop_ro(cls, "sequence_id", [value](nb::handle self) -> nb::object {
            return nb::int_(std::visit([](const auto& p) { return p.sequence_id; }, value(self)));
        });
        // For instruction replies, sequence_id and error_id are defined before packet_name.
        error_id();
        packet_name();
    } else {
        packet_name();
        // Request families get packet_name only.
        if constexpr (reply) error_id();
    }
    return cls;
}

}  // namespace tarvik::rmi::py
