// SendPacket and ResponsePacket: the envelopes as tagged-union classes.
#include "rmi/py/packet_class.hpp"
#include "rmi/py/py.hpp"

#include <unordered_map>

namespace tarvik::rmi::py {

using namespace tarvik::rmi::proto;

namespace {

// Describes one family variant of an envelope: reading takes the Python object's `_0` field and
// converts it into the family union, and writing turns the family back into its Python object.
template <class F>
tpy::VariantSpec<F> family_spec(const char* name) {
    return {name, [](nb::handle h) { return F(tpy::union_from<F>(h, "_0")); },
            [](const F& f) { return tpy::union_object(f); }};
}

// The Never variant's spec: reading requires a NeverPacket instance in `_0`, and writing casts a
// copy of it.
tpy::VariantSpec<NeverPacket> never_spec() {
    return {"Never", [](nb::handle h) { return NeverPacket(tpy::to_instance<NeverPacket>(h, "_0")); },
            [](const NeverPacket& n) { return nb::cast(NeverPacket(n)); }};
}

}  // namespace

void add_envelope_classes(nb::handle m) {
    // The payload of the Never variants: a class without instances, not a
    // module attribute.
    nb::class_<NeverPacket> never(m, "NeverPacket", nb::is_final());
    // The class is finished so it stays a registered type, then removed from the module's
    // attributes.
    tpy::finish_class(never, "NeverPacket");
    nb::delattr(m, "NeverPacket");

    // SendPacket and ResponsePacket use the same variant names, each with its matching request or
    // response family.
    nb::object send = tpy::bind_union_styled<SendPacket>(
        m, "SendPacket", nullptr, tpy::ArgStyle::Signature, family_spec<Communication>("Communication"),
        family_spec<Command>("Command"), family_spec<Instruction>("Instruction"), never_spec());
    tpy::add(m, "SendPacket", send);
    nb::object response = tpy::bind_union_styled<ResponsePacket>(
        m, "ResponsePacket", nullptr, tpy::ArgStyle::Signature, family_spec<CommunicationResponse>("Communication"),
        family_spec<CommandResponse>("Command"), family_spec<InstructionResponse>("Instruction"), never_spec());
    tpy::add(m, "ResponsePacket", response);
}

SendPacket send_packet_arg(nb::handle obj, const char* name) { return tpy::union_from<SendPacket>(obj, name); }

ResponsePacket response_packet_arg(nb::handle obj, const char* name) {
    return tpy::union_from<ResponsePacket>(obj, name);
}

nb::object response_packet_object(const ResponsePacket& packet) { return tpy::union_object(packet); }

namespace {

// Filled at registration, read under the interpreter lock.
std::unordered_map<PyObject*, RequestClass>& request_classes() {
    // Allocated once and never deleted, so the table stays usable however late it is read.
    static auto* table = new std::unordered_map<PyObject*, RequestClass>();
    return *table;
}

std::unordered_map<PyObject*, ResponseConverter>& response_classes() {
    static auto* table = new std::unordered_map<PyObject*, ResponseConverter>();
    return *table;
}

}  // namespace

// Registering the same class again replaces its earlier entry.
void register_request_class(nb::handle cls, RequestClass info) { request_classes()[cls.ptr()] = info; }

void register_response_class(nb::handle cls, ResponseConverter convert) {
    response_classes()[cls.ptr()] = convert;
}

// The lookup matches the exact type object, so a subclass of a registered class is not found and
// gets nullptr.
const RequestClass* request_class(nb::handle type) {
    auto& table = request_classes();
    auto it = table.find(type.ptr());
    return it == table.end() ? nullptr : &it->second;
}

// Returns a null converter for a class that was never registered.
ResponseConverter response_converter(nb::handle cls) {
    auto& table = response_classes();
    auto it = table.find(cls.ptr());
    return it == table.end() ? nullptr : it->second;
}

}  // namespace tarvik::rmi::py
