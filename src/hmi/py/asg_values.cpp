// The ASG value classes: AsgValue, the position, alarm and program status
// records, and the enums of the registrations.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <cstddef>
#include <string>

#include "hmi/py/py.hpp"
#include "py/record.hpp"
#include "py/toolkit.hpp"
#include "py/union.hpp"

namespace tarvik::hmi::py {

namespace tpy = tarvik::py;
using namespace tarvik::hmi::asg;

namespace {

// A record class: no constructor, one attribute per field of its image table
// (assignable unless the table says read-only), str() its text form.
template <core::Described R>
void add_record(nb::handle m) {
    // Binds the record with no Python constructor while still allowing subclasses, so record
    // objects reach Python through conversions such as value_to_py rather than through a call of
    // the class.
    nb::class_<R> cls = tpy::bind_record<R>(m, tpy::Construct::None, tpy::Subclass::Allowed);
    // The Python str() of a record is the same text that text_of gives on the C++ side.
    cls.def("__str__", [](const R& r) { return text_of(r); });
    // The module attribute takes its name from the record's field table, so renaming the table
    // entry renames the Python class.
    tpy::add(m, core::Fields<R>::name.data(), cls);
}

// An enum of the register images, each member with its code.
template <class E>
void add_code_enum(nb::handle m, const char* name) {
    // Each member's Python value is the code stored in its table entry, not its place in the
    // table, so reordering the entries leaves the values unchanged.
    tpy::add(m, name,
             tpy::bind_table_enum<E>(
                 m, name, nullptr, asg::EnumInfo<E>::members,
                 [](const auto& member, std::size_t) { return member.code; }, true));
}

// A selector enum: members numbered by their place in the table.
template <class E, class Table>
void add_selector_enum(nb::handle m, const char* name, const char* doc, const Table& table) {
    // Each member's value is its index in the table: the first entry is 0, the second 1, and so
    // on, so reordering or inserting entries renumbers what Python sees.
    tpy::add(m, name,
             tpy::bind_table_enum<E>(
                 m, name, doc, table, [](const auto&, std::size_t i) { return i; }, true));
}

// One alternative of the AsgValue union: its Python name, a converter from a Python object and a
// converter back.
template <class T>
tpy::VariantSpec<T> spec(const char* name) {
    // Conversion errors from Python name the argument "_0"; the return direction uses the same
    // to_py as value_to_py.
    return {name, [](nb::handle h) { return tpy::from_py<T>(h, "_0"); }, [](const T& v) { return tpy::to_py(v); }};
}

}  // namespace

nb::object value_to_py(const AsgValue& value) {
    // std::visit picks the to_py overload of whichever of the nine alternative types the value
    // holds.
    return std::visit([](const auto& v) { return tpy::to_py(v); }, value);
}

// The kind alone picks the C++ type. For example, Kind::Short reads the object as std::int16_t, so
// that type's range and errors apply, and the result holds the Short alternative.
AsgValue value_from_py(Kind kind, nb::handle obj, const char* arg) {
    switch (kind) {
        case Kind::Integer: return tpy::from_py<std::int32_t>(obj, arg);
        case Kind::Short: return tpy::from_py<std::int16_t>(obj, arg);
        case Kind::Byte: return tpy::from_py<std::int8_t>(obj, arg);
        case Kind::Real: return tpy::from_py<float>(obj, arg);
        case Kind::Bool: return tpy::from_py<bool>(obj, arg);
        case Kind::String: return tpy::from_py<std::string>(obj, arg);
        case Kind::Position: return tpy::from_py<PositionData>(obj, arg);
        case Kind::Alarm: return tpy::from_py<AlarmData>(obj, arg);
        case Kind::Program: return tpy::from_py<ProgramStatus>(obj, arg);
    }
    // Reached only when kind holds a value that none of the cases above name.
    tpy::raise_value_error("unknown ASG kind");
}

void register_asg_values(nb::module_ m) {
    // Nine alternatives, listed in the same order as the Kind cases of value_from_py; each string
    // is the alternative's name on the Python side.
    nb::object value = tpy::bind_union<AsgValue>(
        m, "AsgValue", nullptr, spec<std::int32_t>("Integer"), spec<std::int16_t>("Short"),
        spec<std::int8_t>("Byte"), spec<float>("Real"), spec<bool>("Bool"), spec<std::string>("String"),
        spec<PositionData>("Position"), spec<AlarmData>("Alarm"), spec<ProgramStatus>("Program"));
    tpy::add(m, "AsgValue", value);

    // The position record is followed by the record types and code enums that come with it.
    add_record<PositionData>(m);
    add_record<CartesianData>(m);
    add_record<JointData>(m);
    add_record<FrameData>(m);
    add_code_enum<FlipState>(m, "FlipState");
    add_code_enum<FrontBack>(m, "FrontBack");
    add_code_enum<LeftRight>(m, "LeftRight");
    add_code_enum<UpDown>(m, "UpDown");
    // The alarm record, its severity codes and the selector for the alarm log to read.
    add_record<AlarmData>(m);
    add_code_enum<AlarmSeverity>(m, "AlarmSeverity");
    add_selector_enum<AlarmSource>(m, "AlarmSource", "Source log from which to read alarms on the controller.",
                                   kAlarmSources);
    add_record<TimeData>(m);
    // The program status record, then the selector of the task kind and the state codes.
    add_record<ProgramStatus>(m);
    add_selector_enum<ProgramStatusKind>(m, "ProgramStatusKind", "The kind of program task to query status for.",
                                         kProgramStatusKinds);
    add_code_enum<ProgramState>(m, "ProgramState");
    // The two I/O signal selectors are also numbered by their place in their tables.
    add_selector_enum<BoolIoSignal>(m, "BoolIoSignal", "Boolean I/O signal types available on a FANUC controller.",
                                    kBoolIoSignals);
    add_selector_enum<IntIoSignal>(m, "IntIoSignal",
                                   "Integer (group/analog) I/O signal types available on a FANUC controller.",
                                   kIntIoSignals);
}

}  // namespace tarvik::hmi::py
