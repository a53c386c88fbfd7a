// AsgInterface with its read and write, the ASG result converters indexed by
// kind and element count, and the four registration methods of HmiDriver.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "hmi/asg.hpp"
#include "hmi/py/py.hpp"
#include "py/toolkit.hpp"

namespace tarvik::hmi::py {

namespace tpy = tarvik::py;
using asg::AsgValue;
using asg::Kind;

namespace {


// Log target used by the decode-failure log in raise_decode and the payload-size debug line in
// convert_single.
constexpr const char* kAsgTarget = "tarvik::hmi::proto::asg";

// Python-side AsgInterface object. The entry is shared with the driver's registration. A count of
// 1 makes read return a single value, and a larger count makes it return a list of that many. When
// writable is false, write raises PermissionError before contacting the driver.
struct AsgInterfaceBox {
    std::shared_ptr<AsgEntry> entry;
    std::size_t count = 1;
    bool writable = true;
};

// ---------------------------------------------------------------- converters

[[noreturn]] void raise_decode(const asg::DecodeError& err) {
    // The decoder's log text goes to the log and is logged only when non-empty. The Python caller
    // always gets the same malformed-response error, whatever the cause.
    if (!err.log.empty()) TLOG_ERROR(kAsgTarget, "{}", err.log);
    throw HmiError::malformed_response();
}

// Decodes the reply payload as one value of the given kind, starting at range_start with
// element_words per element, and converts it to a Python object. The debug line fires only when
// range_start is 0 or 1.
nb::object convert_single(Kind kind, const proto::Message& reply, std::uint16_t range_start,
                          std::uint16_t element_words) {
    auto data = reply.data();
    if (range_start < 2) TLOG_DEBUG(kAsgTarget, "Unpacking payload of size {} as full sysvar", data.size());
    auto r = decode_single(kind, range_start, element_words, data.data(), data.size());
    if (!r) raise_decode(r.error());
    return value_to_py(r.value());
}

// Decodes all count elements from one payload, with the same range parameters as convert_single,
// and returns them as a Python list in payload order.
nb::object convert_array(Kind kind, std::size_t count, const proto::Message& reply, std::uint16_t range_start,
                         std::uint16_t element_words) {
    auto data = reply.data();
    auto r = decode_array(kind, count, range_start, element_words, data.data(), data.size());
    if (!r) raise_decode(r.error());
    // Built only once every element has decoded: a failure creates no objects.
    nb::list out;
    for (const AsgValue& v : r.value()) out.append(value_to_py(v));
    return out;
}

// K and N are fixed at compile time. N == 1 goes to convert_single, so a count of 1 yields a bare
// value rather than a one-element list.
template <std::size_t K, std::size_t N>
nb::object caster(const proto::Message& reply, std::uint16_t range_start, std::uint16_t element_words) {
    if constexpr (N == 1)
        return convert_single(static_cast<Kind>(K), reply, range_start, element_words);
    else
        return convert_array(static_cast<Kind>(K), N, reply, range_start, element_words);
}

// Indexed directly by kind and count; count 0 has no converter.
using CasterRow = std::array<PyCaster, kMaxAsgCount + 1>;

// Slot 0 is null and slots 1 to kMaxAsgCount hold caster<K, N + 1>, so the slot index equals the
// element count. For example, index_sequence 0,1,2 fills slots 1,2,3 with counts 1,2,3.
template <std::size_t K, std::size_t... N>
constexpr CasterRow caster_row(std::index_sequence<N...>) {
    return CasterRow{nullptr, &caster<K, N + 1>...};
}

// Builds one row per kind number, from 0 to kKindCount - 1. The row index is the value cast back
// to Kind inside caster.
template <std::size_t... K>
constexpr std::array<CasterRow, asg::kKindCount> caster_table(std::index_sequence<K...>) {
    return {caster_row<K>(std::make_index_sequence<kMaxAsgCount>{})...};
}

// The whole table is built at compile time, one converter per kind and count, so a lookup is just
// two array indexings.
constexpr auto kCasters = caster_table(std::make_index_sequence<asg::kKindCount>{});

// Returns null for a kind outside the table, a count above kMaxAsgCount, or a count of 0 (slot 0
// is null). Callers treat null as an unsupported array size.
PyCaster find_caster(std::uint8_t kind, std::size_t count) {
    if (kind >= asg::kKindCount || count > kMaxAsgCount) return nullptr;
    return kCasters[kind][count];
}

// ---------------------------------------------------------------- AsgInterface

const tpy::Signature kIfaceReadSig("read", {"driver"});

// Parses the driver argument and confirms the entry is registered with that driver. It then
// requests e.size words from e.start and chooses the converter from the entry's kind and this
// interface's count. make_handle receives the reply cell, that converter and the entry's range
// parameters.
nb::object iface_read(nb::handle self, nb::handle args, nb::handle kwargs) {
    tpy::ArgParser p(kIfaceReadSig, args, kwargs);
    const AsgInterfaceBox& iface = tpy::self_ref<AsgInterfaceBox>(self);
    auto driver = driver_arg(p[0], "driver");
    const AsgEntry& e = *iface.entry;
    unwrap(driver->check_asg_registered(e));
    auto handle = unwrap(driver->read_array(e.start, e.size));
    PyCaster c = find_caster(e.kind, iface.count);
    if (!c) tpy::raise_value_error(kUnsupportedArraySize);
    return make_handle(std::move(handle.cell), c, e.range_start, e.element_words);
}

const tpy::Signature kIfaceWriteSig("write", {"driver", "value"});

// Checks writability first, then registration. The value is converted using the entry's kind,
// encoded to an image and split into 16-bit words. Only those words are written to register port
// words starting at e.start. The returned handle carries caster_null instead of a value converter.
nb::object iface_write(nb::handle self, nb::handle args, nb::handle kwargs) {
    tpy::ArgParser p(kIfaceWriteSig, args, kwargs);
    const AsgInterfaceBox& iface = tpy::self_ref<AsgInterfaceBox>(self);
    auto driver = driver_arg(p[0], "driver");
    if (!iface.writable) tpy::raise(PyExc_PermissionError, "This ASG variable is read-only");
    const AsgEntry& e = *iface.entry;
    unwrap(driver->check_asg_registered(e));
    AsgValue value = value_from_py(static_cast<Kind>(e.kind), p[1], "value");
    std::optional<asg::Image> image = AsgEntry::encode_to_bytes(e.kind, value);
    // encode_to_bytes returns no image when the value cannot be encoded for this kind, and that
    // case is reported as a generic HMI error.
    if (!image) throw HmiError::other("Incompatible ASG value");
    std::vector<std::int16_t> words = image_words(*image);
    // The registers after the run belong to other variables.
    if (words.size() > e.size) {
        // For example, an image of 3 words against a run of 2 raises. An image of 1 or 2 words is
        // written, and any remaining registers of the run are not touched.
        tpy::raise_value_error("ASG value of " + std::to_string(words.size()) + " registers does not fit the run of " +
                               std::to_string(e.size) + " registers of '" + e.name + "'");
    }
    auto handle = unwrap(driver->write_words(proto::PortKind::Register, e.start, words));
    return make_handle(std::move(handle.cell), caster_null, e.range_start, e.element_words);
}

// ---------------------------------------------------------------- keywords

nb::handle kwarg(nb::handle kwargs, const char* key) {
    // Returns a null handle when there is no kwargs dict, when kwargs is None, or when the key is
    // absent. A key given explicitly as None comes back as None, which callers tell apart from
    // absence. PyDict_GetItemString returns a borrowed reference, so the handle owns nothing.
    if (!kwargs.ptr() || kwargs.is_none()) return nb::handle();
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
    return nb::handle(v);
}

[[noreturn]] void raise_missing(const char* key) {
    // A missing keyword raises KeyError, not TypeError.
    tpy::raise(PyExc_KeyError, std::string("Missing required keyword argument '") + key + "'");
}

// Only absence raises here. An explicit None is passed on for the caller to reject or accept.
nb::handle require(nb::handle kwargs, const char* key) {
    nb::handle v = kwarg(kwargs, key);
    if (!v.ptr()) raise_missing(key);
    return v;
}

// A member of one of the selector enums, by its class only.
template <class E>
E require_enum(nb::handle kwargs, const char* key, const char* class_name) {
    // None is rejected first so its message names the expected class. Anything that does not cast
    // to the matching EnumBox raises TypeError with the object's own type in the message.
    nb::handle v = require(kwargs, key);
    tpy::EnumBox<E>* box = nullptr;
    if (v.is_none()) tpy::raise_type_error(std::string("'None' is not an instance of '") + class_name + "'");
    if (!nb::try_cast<tpy::EnumBox<E>*>(v, box) || !box) {
        tpy::raise_type_error("'" + tpy::type_text(v) + "' object is not an instance of '" + class_name + "'");
    }
    return box->value;
}

// If the keyword is absent or None, there is no range. Otherwise it must be a real tuple of
// exactly two items (start, length), each fitting in uint16. For example, range=(3, 4) gives
// Range{3, 4}, while a list [3, 4] fails the tuple check.
std::optional<asg::Range> range_kwarg(nb::handle kwargs) {
    nb::handle v = kwarg(kwargs, "range");
    if (!v.ptr() || v.is_none()) return std::nullopt;
    if (!PyTuple_Check(v.ptr())) tpy::raise_type_error("'" + tpy::type_text(v) + "' object is not an instance of 'tuple'");
    Py_ssize_t n = PyTuple_Size(v.ptr());
    if (n != 2) {
        tpy::raise_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    }
    auto start = tpy::to_int<std::uint16_t>(PyTuple_GetItem(v.ptr(), 0), "range");
    auto length = tpy::to_int<std::uint16_t>(PyTuple_GetItem(v.ptr(), 1), "range");
    return asg::Range{start, length};
}

// If the keyword is absent or None, there is no group. Otherwise the value must fit in uint8.
std::optional<std::uint8_t> group_kwarg(nb::handle kwargs) {
    nb::handle v = kwarg(kwargs, "group");
    if (!v.ptr() || v.is_none()) return std::nullopt;
    return tpy::to_int<std::uint8_t>(v, "group");
}

std::chrono::nanoseconds timeout_kwarg(nb::handle kwargs) {
    nb::handle v = kwarg(kwargs, "timeout_secs");
    // When timeout_secs is absent or None, the timeout defaults to 16 milliseconds.
    if (!v.ptr() || v.is_none()) return std::chrono::milliseconds(16);
    return tpy::to_duration(v, "timeout_secs");
}

// ---------------------------------------------------------------- forms

// What a registration asks for, once its arguments are converted.
struct Request {
    // The variable name is produced by the asg naming helpers. The range is also kept separately
    // because register_asg takes it as its own argument.
    std::string name;
    AsgForm form;
    std::optional<asg::Range> range;
};

// The last field becomes AsgInterfaceBox::writable. This makes current position, alarm and program
// interfaces read-only, so their write raises PermissionError.
constexpr AsgForm kRealForm{Kind::Real, 2, 0.0f, true};
constexpr AsgForm kStringForm{Kind::String, 40, 1.0f, true};
constexpr AsgForm kPositionRegisterForm{Kind::Position, 50, 0.0f, true};
constexpr AsgForm kCurrentPositionForm{Kind::Position, 50, 0.0f, false};
constexpr AsgForm kAlarmForm{Kind::Alarm, 100, 1.0f, false};
constexpr AsgForm kProgramForm{Kind::Program, 18, 1.0f, false};
constexpr AsgForm kIntSignalForm{Kind::Short, 2, 1.0f, true};
constexpr AsgForm kBoolSignalForm{Kind::Bool, 2, 1.0f, true};

// Compares object identity with the type itself, so only the exact class matches.
// register_asg(float) is accepted, while an instance such as 1.0, or a subclass, is not.
bool is_class(nb::handle obj, PyObject* cls) { return obj.ptr() == cls; }
template <class T>
bool is_class(nb::handle obj) {
    return obj.ptr() == nb::type<T>().ptr();
}
template <class E>
bool is_member(nb::handle obj) {
    // Signal forms are selected by an enum member, not a class, so this checks the object's exact
    // type against the EnumBox<E> Python type.
    return obj.ptr() && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<tpy::EnumBox<E>>().ptr());
}

// register_form never returns CurrentPosition. register_asg picks it only when the PositionData
// second positional argument is True.
enum class FormKind { Real, String, PositionRegister, CurrentPosition, Alarm, Program, IntSignal, BoolSignal };

// Returns the first matching form and nullopt for any other object.
std::optional<FormKind> register_form(nb::handle first) {
    if (is_class(first, reinterpret_cast<PyObject*>(&PyFloat_Type))) return FormKind::Real;
    if (is_class(first, reinterpret_cast<PyObject*>(&PyUnicode_Type))) return FormKind::String;
    if (is_class<asg::PositionData>(first)) return FormKind::PositionRegister;
    if (is_class<asg::AlarmData>(first)) return FormKind::Alarm;
    if (is_class<asg::ProgramStatus>(first)) return FormKind::Program;
    if (is_member<asg::IntIoSignal>(first)) return FormKind::IntSignal;
    if (is_member<asg::BoolIoSignal>(first)) return FormKind::BoolSignal;
    return std::nullopt;
}

// Reads the form's keywords in their order and builds the variable name.
Request read_register_keywords(FormKind form, nb::handle first, nb::handle kw) {
    using namespace asg;
    // Each case reads its required keywords before the optional ones, so the first missing or
    // ill-typed keyword in that order is the one reported. Signal forms take their code from the
    // enum member passed as the first argument, and they always register without a range, even
    // when a range keyword is given.
    switch (form) {
        case FormKind::Real: {
            auto index = tpy::to_int<std::uint16_t>(require(kw, "index"), "index");
            auto range = range_kwarg(kw);
            return {register_name("R", index, range), kRealForm, range};
        }
        case FormKind::String: {
            auto index = tpy::to_int<std::uint16_t>(require(kw, "index"), "index");
            auto range = range_kwarg(kw);
            return {register_name("SR", index, range), kStringForm, range};
        }
        case FormKind::PositionRegister: {
            auto index = tpy::to_int<std::uint16_t>(require(kw, "index"), "index");
            auto group = group_kwarg(kw);
            auto range = range_kwarg(kw);
            return {position_register_name(index, group, range), kPositionRegisterForm, range};
        }
        case FormKind::CurrentPosition: {
            auto frame = tpy::to_int<std::int8_t>(require(kw, "frame"), "frame");
            auto group = group_kwarg(kw);
            auto range = range_kwarg(kw);
            return {current_position_name(frame, group, range), kCurrentPositionForm, range};
        }
        case FormKind::Alarm: {
            auto source = require_enum<AlarmSource>(kw, "source", "AlarmSource");
            auto line = tpy::to_int<std::uint16_t>(require(kw, "line"), "line");
            auto range = range_kwarg(kw);
            return {alarm_name(source, line, range), kAlarmForm, range};
        }
        case FormKind::Program: {
            auto task = tpy::to_int<std::uint16_t>(require(kw, "task"), "task");
            auto kind = require_enum<ProgramStatusKind>(kw, "kind", "ProgramStatusKind");
            auto range = range_kwarg(kw);
            return {program_name(kind, task, range), kProgramForm, range};
        }
        case FormKind::IntSignal:
        case FormKind::BoolSignal: {
            auto index = tpy::to_int<std::uint16_t>(require(kw, "index"), "index");
            bool simulation = tpy::to_bool(require(kw, "simulation"), "simulation");
            const char* code = form == FormKind::IntSignal
                                   ? kIntIoSignals[static_cast<int>(tpy::enum_from<IntIoSignal>(first, "type"))].code
                                   : kBoolIoSignals[static_cast<int>(tpy::enum_from<BoolIoSignal>(first, "type"))].code;
            return {signal_name(code, index, simulation), form == FormKind::IntSignal ? kIntSignalForm : kBoolSignalForm,
                    std::nullopt};
        }
    }
    // Reached only when form holds a value outside the enumerators handled above.
    tpy::raise_type_error("Unsupported ASG type for register_asg");
}

std::optional<AsgForm> sysvar_form(nb::handle first) {
    // Unlike register forms, system variables also accept bool and int classes, and they offer no
    // alarm or program forms. Every form here is writable.
    if (is_class(first, reinterpret_cast<PyObject*>(&PyBool_Type))) return AsgForm{Kind::Bool, 2, 1.0f, true};
    if (is_class(first, reinterpret_cast<PyObject*>(&PyLong_Type))) return AsgForm{Kind::Integer, 2, 0.0f, true};
    if (is_class(first, reinterpret_cast<PyObject*>(&PyFloat_Type))) return AsgForm{Kind::Real, 2, 0.0f, true};
    if (is_class(first, reinterpret_cast<PyObject*>(&PyUnicode_Type))) return AsgForm{Kind::String, 40, 1.0f, true};
    if (is_class<asg::PositionData>(first)) return AsgForm{Kind::Position, 50, 0.0f, true};
    return std::nullopt;
}

// ---------------------------------------------------------------- registration

nb::object make_asg_interface(HmiDriver& driver, Request req, std::size_t count, std::chrono::nanoseconds timeout) {
    // Registers the entry with the driver using the given count and timeout. The resulting
    // interface stores that count for converter selection on read, and takes its writability from
    // the form.
    std::shared_ptr<AsgEntry> entry =
        unwrap(driver.register_asg(std::move(req.name), req.form, req.range, count, timeout, tpy::waiter()));
    return nb::cast(AsgInterfaceBox{std::move(entry), count, req.form.writable});
}

// A null args is treated as zero positional arguments.
Py_ssize_t positional_count(nb::handle args) { return args.ptr() ? PyTuple_Size(args.ptr()) : 0; }
// Uses a borrowed item with no bounds check, so callers must verify the positional count first.
nb::handle positional(nb::handle args, Py_ssize_t i) { return PyTuple_GetItem(args.ptr(), i); }

const tpy::Signature kRegisterAsgSig("register_asg", {"*args", "**kwargs"});

// Accepts one or two positional arguments, and two only for PositionData. The timeout is parsed
// before the type check, so a bad timeout_secs is reported first. PositionData always needs the
// second argument as a real bool: True selects the current-position form, read with the frame
// keyword, and False selects the position register, read with index. An example call is
// register_asg(PositionData, False, index=1).
nb::object register_asg(nb::handle self, nb::handle args, nb::handle kwargs) {
    auto driver = driver_arg(self, "self");
    const Py_ssize_t n = positional_count(args);
    if (n == 0) tpy::raise_type_error("register_asg(PositionData) expects atleast one positional type argument");
    if (n > 2) tpy::raise_type_error("register_asg() expects at most two positional arguments");
    nb::handle first = positional(args, 0);
    if (n == 2 && !is_class<asg::PositionData>(first)) {
        tpy::raise_type_error("Two positional arguments are only supported for PositionData type");
    }
    auto timeout = timeout_kwarg(kwargs);
    std::optional<FormKind> form = register_form(first);
    if (!form) tpy::raise_type_error("Unsupported ASG type for register_asg");
    if (*form == FormKind::PositionRegister) {
        nb::handle current = n == 2 ? positional(args, 1) : nb::handle();
        if (!current.ptr() || !PyBool_Check(current.ptr())) {
            tpy::raise_type_error("Second positional argument must be a boolean indicating whether to use current position");
        }
        if (current.ptr() == Py_True) form = FormKind::CurrentPosition;
    }
    Request req = read_register_keywords(*form, first, kwargs);
    return make_asg_interface(*driver, std::move(req), 1, timeout);
}

const tpy::Signature kRegisterAsgArraySig("register_asg_array", {"*args", "**kwargs"});

// Takes the type and the count as the two positional arguments. The count is not range-checked
// here. A count of 0 or above kMaxAsgCount has no converter, so read on the resulting interface
// raises. PositionData here always means a position register, because no bool is accepted.
nb::object register_asg_array(nb::handle self, nb::handle args, nb::handle kwargs) {
    auto driver = driver_arg(self, "self");
    if (positional_count(args) != 2) tpy::raise_type_error("register_asg_array() expects exactly two positional arguments");
    nb::handle first = positional(args, 0);
    auto count = static_cast<std::size_t>(tpy::to_u64(positional(args, 1), "count"));
    auto timeout = timeout_kwarg(kwargs);
    std::optional<FormKind> form = register_form(first);
    if (!form) tpy::raise_type_error("Unsupported ASG type for register_asg");
    Request req = read_register_keywords(*form, first, kwargs);
    return make_asg_interface(*driver, std::move(req), count, timeout);
}

// Shared by both system-variable registrations, which check the positional count before calling
// it. The required name keyword, combined with an optional range, forms the registered variable
// name.
nb::object register_sysvar(nb::handle self, nb::handle args, nb::handle kwargs, std::size_t count,
                           const char* unsupported) {
    auto driver = driver_arg(self, "self");
    nb::handle first = positional(args, 0);
    std::string name = tpy::to_str(require(kwargs, "name"), "name");
    auto range = range_kwarg(kwargs);
    auto timeout = timeout_kwarg(kwargs);
    std::optional<AsgForm> form = sysvar_form(first);
    if (!form) tpy::raise_type_error(unsupported);
    return make_asg_interface(*driver, Request{asg::sysvar_name(name, range), *form, range}, count, timeout);
}

const tpy::Signature kRegisterSysvarAsgSig("register_sysvar_asg", {"*args", "**kwargs"});

nb::object register_sysvar_asg(nb::handle self, nb::handle args, nb::handle kwargs) {
    // Only the type is accepted positionally, and the count is fixed at 1.
    if (positional_count(args) != 1) {
        tpy::raise_type_error("register_sysvar_asg() expects exactly one positional type argument");
    }
    return register_sysvar(self, args, kwargs, 1, "Unsupported system variable type for register_sysvar_asg");
}

const tpy::Signature kRegisterSysvarAsgArraySig("register_sysvar_asg_array", {"*args", "**kwargs"});

nb::object register_sysvar_asg_array(nb::handle self, nb::handle args, nb::handle kwargs) {
    // Takes the type followed by the element count, which is converted from a Python integer and
    // passed through unchecked.
    if (positional_count(args) != 2) {
        tpy::raise_type_error("register_sysvar_asg_array() expects exactly two positional arguments");
    }
    auto count = static_cast<std::size_t>(tpy::to_u64(positional(args, 1), "count"));
    return register_sysvar(self, args, kwargs, count,
                           "Unsupported system variable type for register_sysvar_asg_array");
}

}  // namespace

// Creates the AsgInterface Python class with its read and write methods, then adds it to the
// module.
void register_asg(nb::module_ m) {
    nb::class_<AsgInterfaceBox> iface(m, "AsgInterface");
    tpy::finish_class(iface, "AsgInterface");
    tpy::def_method<&iface_read>(iface, kIfaceReadSig);
    tpy::def_method<&iface_write>(iface, kIfaceWriteSig);
    tpy::add(m, "AsgInterface", iface);
}

// Attaches the four registration methods to the given class. Each receives the instance as self,
// and driver_arg converts it to the driver.
void add_asg_methods(nb::handle cls) {
    tpy::def_method<&register_asg>(cls, kRegisterAsgSig);
    tpy::def_method<&register_sysvar_asg>(cls, kRegisterSysvarAsgSig);
    tpy::def_method<&register_asg_array>(cls, kRegisterAsgArraySig);
    tpy::def_method<&register_sysvar_asg_array>(cls, kRegisterSysvarAsgArraySig);
}

}  // namespace tarvik::hmi::py
