// The ASG value classes: AsgValue, the position, alarm and program status
// records, and the enums of the registrations.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "hmi/py/py.hpp"
#include "py/record.hpp"
#include "py/toolkit.hpp"
#include "py/union.hpp"

namespace tarvik::hmi::py {

namespace tpy = tarvik::py;
using namespace tarvik::hmi::asg;

namespace {

template <class R>
concept Record = requires { Layout<R>::fields; };

// ---------------------------------------------------------------- to Python
// Scalars, enums and records convert as every record field does; fixed
// arrays become lists.
template <class T>
nb::object to_py(const T& v) {
    return tpy::to_py(v);
}
template <class T, std::size_t N>
nb::object to_py(const std::array<T, N>& v) {
    nb::list out;
    for (const auto& x : v) out.append(to_py(x));
    return out;
}

// ---------------------------------------------------------------- from Python
template <class T>
struct FromPy {
    static T convert(nb::handle h, const char* name) { return tpy::from_py<T>(h, name); }
};
template <class T, std::size_t N>
struct FromPy<std::array<T, N>> {
    static std::array<T, N> convert(nb::handle h, const char* name) {
        if (!h.ptr() || !PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr())) {
            tpy::raise_arg_type_error(name, "'" + tpy::type_text(h) + "' object is not a sequence");
        }
        Py_ssize_t n = PySequence_Size(h.ptr());
        if (n < 0) throw nb::python_error();
        if (static_cast<std::size_t>(n) != N) {
            tpy::raise_value_error("expected a sequence of length " + std::to_string(N) + " (got " +
                                   std::to_string(n) + ")");
        }
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            nb::object item = nb::steal(PySequence_GetItem(h.ptr(), static_cast<Py_ssize_t>(i)));
            if (!item.is_valid()) throw nb::python_error();
            out[i] = FromPy<T>::convert(item, name);
        }
        return out;
    }
};

// ---------------------------------------------------------------- records
template <class R, class F>
void bind_field(nb::handle cls, const F& f, bool writable) {
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
    auto member = f.member;
    const char* name = f.name;
    nb::object fget = nb::cpp_function(
        [member](nb::handle self) -> nb::object { return to_py(tpy::self_ref<R>(self).*member); }, nb::name(name));
    nb::object fset = nb::none();
    if (writable) {
        fset = nb::cpp_function(
            [member, name](nb::handle self, nb::handle value) {
                M v = FromPy<M>::convert(value, name);  // converted first: a failure leaves the record as it was
                tpy::self_ref<R>(self).*member = std::move(v);
            },
            nb::name(name));
    }
    tpy::def_property(cls, name, fget, fset);
}

// A record class: no constructor, one attribute per field of its image table
// (assignable where `writable`), str() its text form.
template <Record R>
void add_record(nb::handle m, const char* name, bool writable) {
    nb::class_<R> cls(m, name);
    std::apply([&](const auto&... f) { (bind_field<R>(cls, f, writable), ...); }, Layout<R>::fields);
    cls.def("__str__", [](const R& r) { return text_of(r); });
    tpy::finish_class(cls, name);
    tpy::add(m, name, cls);
}

// ---------------------------------------------------------------- enums
template <class E, std::size_t... I>
void add_code_enum(nb::handle m, const char* name, std::index_sequence<I...>) {
    constexpr auto& members = asg::EnumInfo<E>::members;
    nb::object cls = tpy::bind_enum<E>(m, name, nullptr, {tpy::EnumMember{members[I].name, members[I].code}...}, true);
    tpy::add(m, name, cls);
}
template <class E>
void add_code_enum(nb::handle m, const char* name) {
    add_code_enum<E>(m, name, std::make_index_sequence<std::size(asg::EnumInfo<E>::members)>{});
}

template <class E, std::size_t N, std::size_t... I>
void add_selector_enum(nb::handle m, const char* name, const char* doc, const NamedCode (&table)[N],
                       std::index_sequence<I...>) {
    nb::object cls = tpy::bind_enum<E>(m, name, doc, {tpy::EnumMember{table[I].name, I}...}, true);
    tpy::add(m, name, cls);
}
template <class E, std::size_t N>
void add_selector_enum(nb::handle m, const char* name, const char* doc, const NamedCode (&table)[N]) {
    add_selector_enum<E>(m, name, doc, table, std::make_index_sequence<N>{});
}

// ---------------------------------------------------------------- AsgValue
template <class T>
tpy::VariantSpec<T> spec(const char* name) {
    return {name, [](nb::handle h) { return FromPy<T>::convert(h, "_0"); },
            [](const T& v) { return to_py(v); }};
}

}  // namespace

nb::object value_to_py(const AsgValue& value) {
    return std::visit([](const auto& v) { return to_py(v); }, value);
}

AsgValue value_from_py(Kind kind, nb::handle obj, const char* arg) {
    switch (kind) {
        case Kind::Integer: return FromPy<std::int32_t>::convert(obj, arg);
        case Kind::Short: return FromPy<std::int16_t>::convert(obj, arg);
        case Kind::Byte: return FromPy<std::int8_t>::convert(obj, arg);
        case Kind::Real: return FromPy<float>::convert(obj, arg);
        case Kind::Bool: return FromPy<bool>::convert(obj, arg);
        case Kind::String: return FromPy<std::string>::convert(obj, arg);
        case Kind::Position: return FromPy<PositionData>::convert(obj, arg);
        case Kind::Alarm: return FromPy<AlarmData>::convert(obj, arg);
        case Kind::Program: return FromPy<ProgramStatus>::convert(obj, arg);
    }
    tpy::raise_value_error("unknown ASG kind");
}

void register_asg_values(nb::module_ m) {
    nb::object value = tpy::bind_union<AsgValue>(
        m, "AsgValue", nullptr, spec<std::int32_t>("Integer"), spec<std::int16_t>("Short"),
        spec<std::int8_t>("Byte"), spec<float>("Real"), spec<bool>("Bool"), spec<std::string>("String"),
        spec<PositionData>("Position"), spec<AlarmData>("Alarm"), spec<ProgramStatus>("Program"));
    tpy::add(m, "AsgValue", value);

    add_record<PositionData>(m, "PositionData", true);
    add_record<CartesianData>(m, "CartesianData", true);
    add_record<JointData>(m, "JointData", true);
    add_record<FrameData>(m, "FrameData", true);
    add_code_enum<FlipState>(m, "FlipState");
    add_code_enum<FrontBack>(m, "FrontBack");
    add_code_enum<LeftRight>(m, "LeftRight");
    add_code_enum<UpDown>(m, "UpDown");
    add_record<AlarmData>(m, "AlarmData", false);
    add_code_enum<AlarmSeverity>(m, "AlarmSeverity");
    add_selector_enum<AlarmSource>(m, "AlarmSource", "Source log from which to read alarms on the controller.",
                                   kAlarmSources);
    add_record<TimeData>(m, "TimeData", false);
    add_record<ProgramStatus>(m, "ProgramStatus", false);
    add_selector_enum<ProgramStatusKind>(m, "ProgramStatusKind", "The kind of program task to query status for.",
                                         kProgramStatusKinds);
    add_code_enum<ProgramState>(m, "ProgramState");
    add_selector_enum<BoolIoSignal>(m, "BoolIoSignal", "Boolean I/O signal types available on a FANUC controller.",
                                    kBoolIoSignals);
    add_selector_enum<IntIoSignal>(m, "IntIoSignal",
                                   "Integer (group/analog) I/O signal types available on a FANUC controller.",
                                   kIntIoSignals);
}

}  // namespace tarvik::hmi::py
