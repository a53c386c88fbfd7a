#pragma once
// Python classes derived from record descriptions (src/core/record.hpp): the
// conversions of every member type in both directions, and a class with one
// property per field (a copy out on every read, converted and copied in on
// every write, no deleter) and, where asked, the constructor of the table as
// a tp_init slot with its exact text signature.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "py/toolkit.hpp"

namespace tarvik::py {

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
inline constexpr bool is_std_array_v = is_std_array<T>::value;

// ---------------------------------------------------------------- to Python
// Fixed arrays become lists.

template <class T>
nb::object to_py(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(v);
    } else if constexpr (std::is_integral_v<T>) {
        return nb::int_(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nb::str(v.data(), v.size());
    } else if constexpr (std::is_enum_v<T>) {
        return enum_object(v);
    } else if constexpr (core::is_optional_v<T>) {
        if (!v) return nb::none();
        return to_py(*v);
    } else if constexpr (is_std_array_v<T>) {
        nb::list out;
        for (const auto& x : v) out.append(to_py(x));
        return out;
    } else {
        return nb::cast(T(v));  // a new object holding a copy
    }
}

// ---------------------------------------------------------------- from Python

// The value of `h` as a T, with the conversion errors of its kind naming `name`.
template <class T>
T from_py(nb::handle h, const char* name) {
    if constexpr (std::is_same_v<T, bool>) {
        return to_bool(h, name);
    } else if constexpr (std::is_integral_v<T>) {
        return to_int<T>(h, name);
    } else if constexpr (std::is_same_v<T, float>) {
        return to_f32(h, name);
    } else if constexpr (std::is_same_v<T, double>) {
        return to_f64(h, name);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return to_str(h, name);
    } else if constexpr (std::is_enum_v<T>) {
        return enum_from<T>(h, name);
    } else if constexpr (core::is_optional_v<T>) {
        if (h.ptr() == Py_None) return std::nullopt;
        return from_py<typename T::value_type>(h, name);
    } else if constexpr (is_std_array_v<T>) {
        // A sequence of exactly the array's length (a str is no sequence here).
        constexpr std::size_t n = std::tuple_size_v<T>;
        if (!h.ptr() || !PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr())) {
            raise_arg_type_error(name, "'" + type_text(h) + "' object is not a sequence");
        }
        Py_ssize_t got = PySequence_Size(h.ptr());
        if (got < 0) throw nb::python_error();
        if (static_cast<std::size_t>(got) != n) {
            raise_value_error("expected a sequence of length " + std::to_string(n) + " (got " + std::to_string(got) +
                              ")");
        }
        T out{};
        for (std::size_t i = 0; i < n; ++i) {
            nb::object item = nb::steal(PySequence_GetItem(h.ptr(), static_cast<Py_ssize_t>(i)));
            if (!item.is_valid()) throw nb::python_error();
            out[i] = from_py<typename T::value_type>(item, name);
        }
        return out;
    } else {
        return to_instance<T>(h, name);  // copied by the return
    }
}

// ---------------------------------------------------------------- enums

// A field-less enum class from a table of members, each with its Python
// `name` and its value: `value_of(member, index)` (a code of its own, or its
// place in the table).
template <class E, class Table, class ValueOf>
nb::object bind_table_enum(nb::handle scope, const char* name, const char* doc, const Table& table, ValueOf value_of,
                           bool with_str) {
    std::vector<EnumMember> members;
    std::size_t i = 0;
    for (const auto& m : table) {
        members.push_back({std::string_view(m.name).data(), static_cast<long long>(value_of(m, i))});
        ++i;
    }
    return bind_enum<E>(scope, name, doc, std::span<const EnumMember>(members), with_str);
}

// A described enum (core::EnumInfo) as a field-less enum class.
template <core::DescribedEnum E>
nb::object bind_described_enum(nb::handle scope, const char* name, const char* doc, bool with_str) {
    return bind_table_enum<E>(
        scope, name, doc, core::EnumInfo<E>::members,
        [](const auto& m, std::size_t) { return static_cast<long long>(m.value); }, with_str);
}

// ---------------------------------------------------------------- records

namespace detail {

// A constructor's parameters in their order, with the field behind each.
struct ParamTable {
    std::vector<std::string> keywords;
    std::vector<const char*> names;  // into `keywords`
    std::vector<size_t> fields;
    size_t required = 0;
    std::string signature;  // "(a, b=None)"
    std::string function;   // "Name.__new__", as argument errors name it
};

template <core::Described T>
const ParamTable& param_table() {
    static const ParamTable table = [] {
        struct Param {
            int position;
            size_t field;
            std::string_view keyword;
            std::string_view shown;
        };
        std::vector<Param> params;
        size_t k = 0;
        core::for_each_field<T>([&](const auto& f) {
            if (f.is_param() && !f.has(core::kHidden)) {
                int pos = f.position == core::kAutoPosition ? static_cast<int>(params.size()) : f.position;
                params.push_back({pos, k, f.keyword, f.default_text});
            }
            ++k;
        });
        std::stable_sort(params.begin(), params.end(),
                         [](const Param& a, const Param& b) { return a.position < b.position; });
        ParamTable t;
        t.signature = "(";
        for (const auto& p : params) {
            if (!t.keywords.empty()) t.signature += ", ";
            t.keywords.emplace_back(p.keyword);
            t.signature += std::string(p.keyword);
            if (p.shown.empty()) {
                ++t.required;
            } else {
                t.signature += "=" + std::string(p.shown);
            }
            t.fields.push_back(p.field);
        }
        t.signature += ")";
        for (const auto& kw : t.keywords) t.names.push_back(kw.c_str());
        t.function = std::string(core::Fields<T>::name) + ".__new__";
        return t;
    }();
    return table;
}

// Fills a record from the constructor's arguments: converted in parameter
// order, the first failure raising; what is not given keeps the default.
template <core::Described T>
T make_record(nb::handle args, nb::handle kwargs) {
    const auto& table = param_table<T>();
    const auto& names = table.names;
    ArgParser p(table.function.c_str(), args, kwargs, names.data(), names.size(), table.required,
                ArgStyle::Signature);
    T value{};
    for (size_t i = 0; i < table.fields.size(); ++i) {
        if (!p.given(i)) continue;
        core::with_field<T>(table.fields[i], [&](const auto& f) {
            using M = std::remove_cvref_t<decltype(value.*(f.member))>;
            value.*(f.member) = from_py<M>(p[i], names[i]);
        });
    }
    if constexpr (requires { core::Fields<T>::constructed(value); }) core::Fields<T>::constructed(value);
    return value;
}

template <class T, class F>
void bind_field(nb::handle cls, const F& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    auto member = f.member;
    std::string attr(f.attr);
    std::string error_name(f.error_name());
    nb::object fget = nb::cpp_function(
        [member](nb::handle self) -> nb::object { return to_py(self_ref<T>(self).*member); }, nb::name(attr.c_str()));
    nb::object fset = nb::none();
    if (!f.has(core::kReadOnly)) {
        fset = nb::cpp_function(
            [member, error_name](nb::handle self, nb::handle value) {
                M v = from_py<M>(value, error_name.c_str());  // converted first: a failure changes nothing
                self_ref<T>(self).*member = std::move(v);
            },
            nb::name(attr.c_str()), nb::arg("self"), nb::arg("value").none());
    }
    def_property(cls, attr.c_str(), fget, fset);
}

}  // namespace detail

// The constructor derived from the table, as a type slot: pass
// nb::type_slots(record_init_slots<T>()) when binding T.
template <core::Described T>
PyType_Slot* record_init_slots() {
    return init_slots<T, &detail::make_record<T>>();
}

// "Name(a, b=None)\n--\n\n" for the table's constructor.
template <core::Described T>
const char* record_signature_doc() {
    static const std::string doc =
        std::string(core::Fields<T>::name) + detail::param_table<T>().signature + "\n--\n\n";
    return doc.c_str();
}

enum class Construct {
    None,        // Python cannot create it (TypeError)
    FromFields,  // the table's parameters, converted in order
};

// A final class named after the record, with one property per field that
// has a Python attribute. The caller adds methods, then `add`s the class.
enum class Subclass { Refused, Allowed };

template <core::Described T>
nb::class_<T> bind_record(nb::handle scope, Construct construct, Subclass subclass = Subclass::Refused) {
    const char* name = core::Fields<T>::name.data();
    std::optional<nb::class_<T>> made;
    if (construct == Construct::FromFields) {
        made.emplace(scope, name, record_signature_doc<T>(), nb::is_final(), nb::type_slots(record_init_slots<T>()));
    } else if (subclass == Subclass::Refused) {
        made.emplace(scope, name, nb::is_final());
    } else {
        made.emplace(scope, name);
    }
    nb::class_<T> cls = *made;
    core::for_each_field<T>([&](const auto& f) {
        if (!f.attr.empty() && !f.has(core::kHidden)) detail::bind_field<T>(cls, f);
    });
    finish_class(cls, name);
    return cls;
}

// The same with a constructor of the caller's (slots made with init_slots)
// and its signature doc ("Name(a, b)\n--\n\n").
template <core::Described T>
nb::class_<T> bind_record(nb::handle scope, const char* signature_doc, PyType_Slot* init) {
    const char* name = core::Fields<T>::name.data();
    nb::class_<T> cls(scope, name, signature_doc, nb::is_final(), nb::type_slots(init));
    core::for_each_field<T>([&](const auto& f) {
        if (!f.attr.empty() && !f.has(core::kHidden)) detail::bind_field<T>(cls, f);
    });
    finish_class(cls, name);
    return cls;
}

}  // namespace tarvik::py
