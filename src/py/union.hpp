#pragma once
// Tagged unions as Python classes: a base class without constructor and one
// final subclass per variant, reached as `Base.Variant`. A variant holds one
// value: its constructor takes `_0`, the property `_0` and index 0 return a
// fresh copy, len() is 1 and __match_args__ is ("_0",).
#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "py/toolkit.hpp"

namespace tarvik::py {

template <class U>
struct UnionBox {
    U value;
};

template <class U, size_t I>
struct VariantBox : UnionBox<U> {};

// How one alternative crosses the boundary.
template <class Alt>
struct VariantSpec {
    const char* name;
    std::function<Alt(nb::handle)> from_py;  // raises the argument's TypeError itself
    std::function<nb::object(const Alt&)> to_py;
};

namespace detail {

template <class U, size_t I>
struct VariantStatics {
    using Alt = std::variant_alternative_t<I, U>;
    static inline std::function<Alt(nb::handle)> from_py;
    static inline std::function<nb::object(const Alt&)> to_py;
    static inline std::string class_name;
    static inline std::string function_name;
    static inline ArgStyle style = ArgStyle::Builtin;

    static VariantBox<U, I> make(nb::handle args, nb::handle kwargs) {
        ArgParser p(function_name.c_str(), args, kwargs, {"_0"}, 1, style);
        VariantBox<U, I> box{};
        box.value = U(std::in_place_index<I>, from_py(p[0]));
        return box;
    }

    static nb::object get0(nb::handle self) {
        const U& value = self_ref<VariantBox<U, I>>(self).value;
        return to_py(std::get<I>(value));
    }
};

template <class U>
struct UnionStatics {
    static inline std::array<std::function<nb::object(const U&)>, std::variant_size_v<U>> makers;
};

template <class U, size_t I, class Spec>
void bind_variant(nb::handle base, const std::string& base_name, const char* doc, ArgStyle style, Spec spec) {
    using S = VariantStatics<U, I>;
    S::from_py = spec.from_py;
    S::to_py = spec.to_py;
    S::class_name = spec.name;
    S::style = style;
    S::function_name = style == ArgStyle::Signature ? std::string(spec.name) + ".__new__" : std::string(spec.name);
    std::string text = std::string(spec.name) + "(_0)\n--\n\n" + (doc ? doc : "");
    static std::string kept_doc;
    kept_doc = text;
    nb::class_<VariantBox<U, I>, UnionBox<U>> cls(base, spec.name, kept_doc.c_str(), nb::is_final(),
                                                  nb::type_slots(init_slots<VariantBox<U, I>, &S::make>()));
    def_prop_ro(cls, "_0", [](nb::handle self) { return S::get0(self); });
    cls.def("__len__", [](nb::handle) { return 1; });
    cls.def("__getitem__", [](nb::handle self, nb::handle idx) -> nb::object {
        unsigned long long i = to_u64(idx, "idx");
        if (i != 0) raise(PyExc_IndexError, "tuple index out of range");
        return S::get0(self);
    }, nb::arg("idx").none());
    cls.attr("__match_args__") = nb::make_tuple("_0");
    finish_class(cls, spec.name);
    nb::setattr(cls, "__qualname__", nb::str((base_name + "." + spec.name).c_str()));
    UnionStatics<U>::makers[I] = [](const U& value) -> nb::object {
        VariantBox<U, I> box{};
        box.value = value;
        return nb::cast(std::move(box));
    };
}

}  // namespace detail

// Binds the union `U` (a std::variant) with one spec per alternative, in
// order. Returns the base class. `style` words the argument errors of the
// variants' constructors.
template <class U, class... Specs>
nb::object bind_union_styled(nb::handle scope, const char* name, const char* doc, ArgStyle style, Specs... specs) {
    static_assert(sizeof...(Specs) == std::variant_size_v<U>);
    nb::class_<UnionBox<U>> base(scope, name, doc);
    finish_class(base, name);
    std::string base_name = name;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (detail::bind_variant<U, I>(base, base_name, nullptr, style, specs), ...);
    }(std::index_sequence_for<Specs...>{});
    return base;
}

template <class U, class... Specs>
nb::object bind_union(nb::handle scope, const char* name, const char* doc, Specs... specs) {
    return bind_union_styled<U>(scope, name, doc, ArgStyle::Builtin, specs...);
}

// The Python object of the right variant class holding a copy of `value`.
template <class U>
nb::object union_object(const U& value) {
    return detail::UnionStatics<U>::makers[value.index()](value);
}

// The union held by an instance of the base class (or any variant).
template <class U>
const U& union_from(nb::handle obj, const char* name) {
    return to_instance<UnionBox<U>>(obj, name).value;
}

}  // namespace tarvik::py
