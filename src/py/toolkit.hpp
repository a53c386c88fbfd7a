#pragma once
// The binding toolkit: the few helpers that make the Python surface exact
// (names, __all__, text signatures, exception classes and texts) on top of
// nanobind, which builds the types and manages lifetimes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/waiter.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// A thread ended by the interpreter (pthread_exit at shutdown) unwinds with
// this exception; swallowing it aborts the process, so it always passes on.
#define TARVIK_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define TARVIK_PASS_FORCED_UNWIND
#endif

namespace tarvik::py {

namespace nb = nanobind;

// ---------------------------------------------------------------- modules

// Sets `name` on `module` and appends it to the module's __all__.
void add(nb::handle module, const char* name, nb::handle obj);
// A module whose __name__ is the bare name and which is not in sys.modules.
nb::object new_submodule(const char* name);
// Adds `sub` to `parent` under the part of its __name__ after the last dot.
void attach(nb::handle parent, nb::handle sub);
// Gives a freshly built class the surface every class of ours has:
// __module__ "builtins" and the bare name.
void finish_class(nb::handle cls, const char* name);

// ----------------------------------------------------------------- errors

// Raises `type` with `message` (sets the Python error and throws).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_overflow(const std::string& m = "out of range integral type conversion attempted") {
    raise(PyExc_OverflowError, m);
}

// Sets OSError(code, text) as Python raises it for a system error: the
// subclass that matches `code` (ConnectionRefusedError, TimeoutError, ...).
void set_os_error(int code, const std::string& text);

// A translator turns one C++ exception type into a Python error (it rethrows
// the pointer, catches what it knows and sets the Python error; anything else
// escapes and the next translator is tried).
using Translator = void (*)(const std::exception_ptr&);
void register_translator(Translator translator);

// A driver's one translator: registers, once, the translator that turns an
// `E` into the Python exception `Set` sets.
template <class E, void (*Set)(const E&)>
void install_translator() {
    static bool installed = false;
    if (installed) return;
    register_translator([](const std::exception_ptr& p) {
        try {
            std::rethrow_exception(p);
        } catch (const E& e) {
            Set(e);
        }
    });
    installed = true;
}

// Sets the Python error for the exception being handled: Python errors pass
// through, subsystem errors go through their translators, anything else is
// an internal fault and becomes the panic exception.
void set_error_from_current_exception() noexcept;

// The panic exception type (derived from BaseException, in no module).
PyObject* panic_exception_type();

// Installs the translators with nanobind as well; called once at start-up.
void install_error_handling();

// Notes when the interpreter's exit handlers start (see ReleaseGil). Called
// last at import, so that its handler runs before every exit handler our
// subsystems registered (they run last-registered first) and no later lock
// release needs to call into Python.
void install_exit_watch();

// ------------------------------------------------------------- arguments

// How argument errors read: as CPython's built-in functions word them
// ("f() missing required argument 'a' (pos 1)") or as a Python signature's
// ("Cls.__new__() missing 1 required positional argument: 'a'").
enum class ArgStyle { Builtin, Signature };

// One declaration per method, function or constructor: its name and
// parameters give both its text signature (the first lines of its
// docstring, which drive __text_signature__ and inspect.signature) and its
// argument parsing:
//
//   const Signature kRead("read", {"port", "index", "count=1"});
//   nb::object read(nb::handle self, nb::handle args, nb::handle kwargs) {
//       ArgParser p(kRead, args, kwargs);  ...
//   }
//   def_method<&read>(cls, kRead);
//
// A parameter "name=default" is optional; "*args" and "**kwargs" are shown
// only (the method reads its arguments itself). `function`, where given, is
// the name argument errors give instead ("Cls.method" for a static method
// whose errors read like a Python signature's).
class Signature {
public:
    enum class Receiver { Self, Class, None };  // "$self", "$cls", nothing (functions, constructors)

    Signature(const char* name, std::initializer_list<const char*> params, const char* doc = "",
              Receiver receiver = Receiver::Self, ArgStyle style = ArgStyle::Builtin, const char* function = nullptr);
    Signature(const Signature&) = delete;  // names() points into the object
    Signature& operator=(const Signature&) = delete;

    const char* name() const { return name_.c_str(); }
    // The name argument errors give: the method's, or "Name.__new__" for a
    // constructor whose errors read like a Python signature's.
    const char* function() const { return function_.c_str(); }
    const char* const* names() const { return names_.data(); }
    size_t count() const { return names_.size(); }
    size_t required() const { return required_; }
    ArgStyle style() const { return style_; }
    // "name($self, a, b=1)\n--\n\n" followed by the documentation.
    const char* doc() const { return doc_.c_str(); }

private:
    std::string name_;
    std::string function_;
    std::vector<std::string> params_;
    std::vector<const char*> names_;  // into params_, cut at '='
    size_t required_ = 0;
    ArgStyle style_;
    std::string doc_;
};

// Positional and keyword arguments matched against parameter names, with
// CPython's own texts for a missing, doubled or unknown argument. The first
// `required` parameters have no default.
class ArgParser {
public:
    ArgParser(const Signature& sig, nb::handle args, nb::handle kwargs)
        : ArgParser(sig.function(), args, kwargs, sig.names(), sig.count(), sig.required(), sig.style()) {}
    ArgParser(const char* function, nb::handle args, nb::handle kwargs, std::initializer_list<const char*> names,
              size_t required, ArgStyle style = ArgStyle::Builtin)
        : ArgParser(function, args, kwargs, names.begin(), names.size(), required, style) {}
    ArgParser(const char* function, nb::handle args, nb::handle kwargs, const char* const* names, size_t count,
              size_t required, ArgStyle style = ArgStyle::Builtin);
    // The argument at parameter `i`, or a null handle when not given.
    nb::handle operator[](size_t i) const { return values()[i]; }
    bool given(size_t i) const { return values()[i].ptr() != nullptr; }

private:
    // Every call of a bound method parses its arguments: the handles live
    // inline, so parsing allocates nothing (a longer list goes to the heap).
    static constexpr size_t kInline = 12;
    const nb::handle* values() const { return overflow_.empty() ? inline_ : overflow_.data(); }
    nb::handle* values() { return overflow_.empty() ? inline_ : overflow_.data(); }

    nb::handle inline_[kInline];
    std::vector<nb::handle> overflow_;
};

// "argument '{name}': {text}" as a TypeError.
[[noreturn]] void raise_arg_type_error(const char* name, const std::string& text);

// The name of an object's type for a message; never fails (a name that is
// not valid UTF-8 is shown with backslash escapes).
std::string type_text(nb::handle obj);

// A str as UTF-8: UnicodeEncodeError (as a Python error) for text that has
// no UTF-8 form, such as a lone surrogate.
std::string utf8(nb::handle text);

// Integers: int, bool and objects with __index__ (a float is refused);
// out of range gives OverflowError (or ValueError where `value_error` is set)
// "out of range integral type conversion attempted".
long long to_i64(nb::handle obj, const char* name);
unsigned long long to_u64(nb::handle obj, const char* name);

template <class Int>
Int to_int(nb::handle obj, const char* name, bool value_error = false) {
    static_assert(std::is_integral_v<Int>);
    if constexpr (std::is_signed_v<Int>) {
        long long v = to_i64(obj, name);
        if (v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
            v > static_cast<long long>(std::numeric_limits<Int>::max())) {
            raise(value_error ? PyExc_ValueError : PyExc_OverflowError,
                  "out of range integral type conversion attempted");
        }
        return static_cast<Int>(v);
    } else {
        unsigned long long v = to_u64(obj, name);
        if (v > static_cast<unsigned long long>(std::numeric_limits<Int>::max())) {
            raise(value_error ? PyExc_ValueError : PyExc_OverflowError,
                  "out of range integral type conversion attempted");
        }
        return static_cast<Int>(v);
    }
}

double to_f64(nb::handle obj, const char* name);
float to_f32(nb::handle obj, const char* name);
// True, False or a NumPy boolean scalar.
bool to_bool(nb::handle obj, const char* name);
std::string to_str(nb::handle obj, const char* name);

// An instance of the bound class T (or a subclass), else
// TypeError "argument 'name': 'X' object is not an instance of 'T'".
template <class T>
T& to_instance(nb::handle obj, const char* name) {
    T* ptr = nullptr;
    if (obj.ptr() && obj.ptr() != Py_None && nb::try_cast<T*>(obj, ptr) && ptr) return *ptr;
    nb::handle type = nb::type<T>();
    std::string wanted = type.is_valid() ? utf8(type.attr("__name__")) : "object";
    if (!obj.ptr() || obj.ptr() == Py_None) {
        raise_arg_type_error(name, "'None' is not an instance of '" + wanted + "'");
    }
    raise_arg_type_error(name, "'" + type_text(obj) + "' object is not an instance of '" + wanted + "'");
}

// The items of a sequence argument, each made by `convert(item)`, in order.
// A str is refused with TypeError "Can't extract `str` to `Vec`", anything
// else that is not a sequence with "'X' object cannot be converted to
// 'Sequence'". The length the object reports bounds the loop but sizes no
// allocation: a length no list could hold is MemoryError, as for list(); a
// shorter sequence than it claims meets its own __getitem__'s error.
namespace detail {
Py_ssize_t sequence_length(nb::handle obj, const char* name);
}
template <class T, class Convert>
std::vector<T> sequence_arg(nb::handle obj, const char* name, Convert&& convert) {
    const Py_ssize_t n = detail::sequence_length(obj, name);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n, 32)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        out.push_back(convert(item));
    }
    return out;
}

// The items of any iterable argument, each made by `convert(item)`, in
// order; anything that cannot be iterated is TypeError "argument 'name': 'X'
// object is not iterable".
template <class T, class Convert>
std::vector<T> iterable_arg(nb::handle obj, const char* name, Convert&& convert) {
    nb::object iter = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!iter.is_valid()) {
        PyErr_Clear();
        raise_arg_type_error(name, "'" + type_text(obj) + "' object is not iterable");
    }
    std::vector<T> out;
    while (nb::object item = nb::steal(PyIter_Next(iter.ptr()))) out.push_back(convert(item));
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Seconds as a float turned into a duration rounded to the nearest
// nanosecond; negative, NaN, infinite or 2^64 s and more gives ValueError
// naming the argument. Waits longer than a deadline can hold (about 290
// years) become 250-year waits.
std::chrono::nanoseconds to_duration(nb::handle obj, const char* name);
// The same check for a value already converted.
std::chrono::nanoseconds seconds_to_duration(double secs, const char* name);

// -------------------------------------------------------------- methods

// Methods made as CPython method descriptors so that their text signature
// ("name($self, a, b=1)\n--\n\n...") gives __text_signature__ and
// inspect.signature exactly. The function gets self, the positional tuple
// and the keyword dict (or a null handle).
using MethodFn = nb::object (*)(nb::handle self, nb::handle args, nb::handle kwargs);
using FunctionFn = nb::object (*)(nb::handle args, nb::handle kwargs);
using GetterFn = nb::object (*)(nb::handle self);

namespace detail {

template <MethodFn Fn>
PyObject* method_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return Fn(self, args, kwargs).release().ptr();
    }
    TARVIK_PASS_FORCED_UNWIND
    catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <FunctionFn Fn>
PyObject* function_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        return Fn(args, kwargs).release().ptr();
    }
    TARVIK_PASS_FORCED_UNWIND
    catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <GetterFn Fn>
PyObject* getter_trampoline(PyObject*, PyObject* self) {
    try {
        return Fn(self).release().ptr();
    }
    TARVIK_PASS_FORCED_UNWIND
    catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// PyMethodDef records must live as long as the functions made from them.
PyMethodDef* keep_def(const char* name, PyCFunction fn, int flags, const char* doc);

void install_method(nb::handle cls, PyMethodDef* def);
void install_classmethod(nb::handle cls, PyMethodDef* def);
void install_staticmethod(nb::handle cls, PyMethodDef* def);
nb::object make_function(PyMethodDef* def, nb::handle module);
void install_property(nb::handle cls, const char* name, nb::handle fget, nb::handle fset, const char* doc);

}  // namespace detail

template <MethodFn Fn>
void def_method(nb::handle cls, const char* name, const char* doc) {
    detail::install_method(cls, detail::keep_def(name, reinterpret_cast<PyCFunction>(
                                                           reinterpret_cast<void (*)()>(&detail::method_trampoline<Fn>)),
                                                 METH_VARARGS | METH_KEYWORDS, doc));
}

// A class method gets the class as `self`.
template <MethodFn Fn>
void def_classmethod(nb::handle cls, const char* name, const char* doc) {
    detail::install_classmethod(
        cls, detail::keep_def(name, reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(&detail::method_trampoline<Fn>)),
                              METH_VARARGS | METH_KEYWORDS | METH_CLASS, doc));
}

template <FunctionFn Fn>
void def_static(nb::handle cls, const char* name, const char* doc) {
    detail::install_staticmethod(
        cls, detail::keep_def(name, reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(&detail::function_trampoline<Fn>)),
                              METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc));
}

// A module-level function object (add it with `add`).
template <FunctionFn Fn>
nb::object make_function(nb::handle module, const char* name, const char* doc) {
    return detail::make_function(
        detail::keep_def(name, reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)()>(&detail::function_trampoline<Fn>)),
                         METH_VARARGS | METH_KEYWORDS, doc),
        module);
}

template <MethodFn Fn>
void def_method(nb::handle cls, const Signature& sig) {
    def_method<Fn>(cls, sig.name(), sig.doc());
}
template <MethodFn Fn>
void def_classmethod(nb::handle cls, const Signature& sig) {
    def_classmethod<Fn>(cls, sig.name(), sig.doc());
}
template <FunctionFn Fn>
void def_static(nb::handle cls, const Signature& sig) {
    def_static<Fn>(cls, sig.name(), sig.doc());
}
template <FunctionFn Fn>
nb::object make_function(nb::handle module, const Signature& sig) {
    return make_function<Fn>(module, sig.name(), sig.doc());
}

// A read-only property whose deletion raises AttributeError
// "property has no deleter".
template <GetterFn Fn>
void def_prop_ro(nb::handle cls, const char* name, const char* doc = nullptr) {
    nb::object fget = detail::make_function(detail::keep_def(name, &detail::getter_trampoline<Fn>, METH_O, nullptr),
                                            nb::handle());
    detail::install_property(cls, name, fget, nb::none(), doc);
}

// A property from Python callables; `fset` None makes it read-only. Deleting
// it raises AttributeError "property has no deleter".
inline void def_property(nb::handle cls, const char* name, nb::handle fget, nb::handle fset,
                         const char* doc = nullptr) {
    detail::install_property(cls, name, fget, fset, doc);
}

// The same with any callable getter (e.g. one made from a field table).
void def_prop_ro(nb::handle cls, const char* name, std::function<nb::object(nb::handle)> getter,
                 const char* doc = nullptr);

// ----------------------------------------------------------- calls in use

// A call that reaches into an object's native value and may run Python code
// before it is done with it (an argument's conversion, a user's method, a
// signal handler between the slices of a wait, other threads while the
// interpreter lock is released) holds the object in use for the call. Until
// the hold ends, __init__ on that object raises RuntimeError "<Class> cannot
// be re-initialised while a call on it is running" instead of freeing or
// replacing the value under the call. The object itself stays alive: the
// call's arguments own it. Holds are taken and dropped with the interpreter
// lock held.
namespace detail {
void hold_in_use(PyObject* obj);
void release_in_use(PyObject* obj);
bool held_in_use(PyObject* obj);
[[noreturn]] void raise_in_use(nb::handle cls);
}  // namespace detail

// `value` (part of the native value of `owner`) for the length of a call:
//   InUse driver(self, *holder.driver);  driver->send(...);
template <class T>
class InUse {
public:
    InUse(nb::handle owner, T& value) : owner_(owner.ptr()), value_(value) { detail::hold_in_use(owner_); }
    ~InUse() { detail::release_in_use(owner_); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

private:
    PyObject* owner_;
    T& value_;
};

// The one constructor helper of every class: a C-level tp_init slot, so the
// class docstring's text signature ("Name(a, b=1)\n--\n\n...") drives
// inspect.signature. `Make` parses the arguments and returns the value the
// instance will hold. Calling __init__ again on a live instance replaces its
// value, unless a call holds it in use: through `old.reinit(std::move(fresh))`
// where T has one (a driver that must end its connection first, or destroy
// the old one without the interpreter lock), else by assignment, else by
// destroying and building in place.
template <class T>
using MakeFn = T (*)(nb::handle args, nb::handle kwargs);

namespace detail {
template <class T, MakeFn<T> Make>
int init_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        T value = Make(args, kwargs);
        if (nb::inst_ready(self)) {
            // Checked after the conversions: they may run Python code too.
            if (held_in_use(self)) raise_in_use(nb::type<T>());
            T* held = nb::inst_ptr<T>(self);
            if constexpr (requires { held->reinit(std::move(value)); }) {
                held->reinit(std::move(value));
            } else if constexpr (std::is_move_assignable_v<T>) {
                *held = std::move(value);
            } else {
                std::destroy_at(held);
                new (held) T(std::move(value));
            }
        } else {
            new (nb::inst_ptr<T>(self)) T(std::move(value));
            nb::inst_mark_ready(self);
        }
        return 0;
    }
    TARVIK_PASS_FORCED_UNWIND
    catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}
}  // namespace detail

// Pass as nb::type_slots(init_slots<T, &make>()) when binding T.
template <class T, MakeFn<T> Make>
PyType_Slot* init_slots() {
    static PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::init_trampoline<T, Make>)},
                                  {0, nullptr}};
    return slots;
}

// TypeError "'{self's type}' object is not an instance of '{type}'".
[[noreturn]] void raise_not_instance(nb::handle self, nb::handle type);

// The C++ object behind `self`, once `self` is known to be an instance of
// T's class (or of a subclass): a property's functions can be called with
// any object (vars(cls)["x"].fget(other)), and another class's object must
// not be read or written as a T.
template <class T>
T& self_ref(nb::handle self) {
    static PyTypeObject* type = nullptr;  // set under the interpreter lock, once T is bound
    if (!type) type = reinterpret_cast<PyTypeObject*>(nb::type<T>().ptr());
    if (!type || !self.ptr() || !PyObject_TypeCheck(self.ptr(), type)) {
        raise_not_instance(self, nb::handle(reinterpret_cast<PyObject*>(type)));
    }
    if (!nb::inst_ready(self)) raise_type_error("instance is not initialised");
    return *nb::inst_ptr<T>(self);
}

// ------------------------------------------------------------ waiting

// Waits with the interpreter lock released, in slices of about 50 ms,
// re-taking the lock between slices to run signal handlers (so Ctrl-C raises
// KeyboardInterrupt, thrown as nb::python_error). `wait_slice(until)` blocks
// until its condition holds or `until` passes and returns whether it holds.
// Returns true when the condition held, false when `deadline` passed. A
// deadline in the past checks once without releasing the lock.
bool wait_interruptible(const std::function<bool(std::chrono::steady_clock::time_point)>& wait_slice,
                        std::optional<std::chrono::steady_clock::time_point> deadline);

// Whether another thread is in wait_interruptible now (the lock released,
// or taking it back): a caller that would hold the lock through a slow step
// keeps that thread waiting.
bool others_waiting();

// Releases the interpreter lock for a block, like nb::gil_scoped_release,
// but a thread that comes back after the interpreter's exit handlers ran, or
// that the finalizing interpreter ends while it re-takes the lock, is parked
// for good (the interpreter ends it with pthread_exit, whose unwinding
// through our frames would abort the process). Use it for every blocking
// section.
class ReleaseGil {
public:
    ReleaseGil();
    ~ReleaseGil();
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

using tarvik::deadline_after;

// Sleeps `d` with the same rules (lock released, signals checked).
void sleep_interruptible(std::chrono::nanoseconds d);

// The waiter every driver is given by its bindings: waits and sleeps as
// above, short blocking steps with the interpreter lock released.
const Waiter& waiter();

// ------------------------------------------------------- field-less enums

// Field-less enum classes: no constructor, one object per member for the
// whole process (so identity is equality), int(), repr "Class.Member" and,
// where wanted, str "Member". `E` must be bound once with bind_enum.
template <class E>
struct EnumBox {
    E value;
};

namespace detail {
struct EnumInfo {
    nb::handle cls;
    std::vector<std::pair<long long, nb::handle>> members;  // owned refs, alive for the process
};
template <class E>
EnumInfo& enum_info() {
    static EnumInfo info;
    return info;
}
}  // namespace detail

struct EnumMember {
    const char* name;
    long long value;
};

template <class E>
nb::object enum_object(E value) {
    auto& info = detail::enum_info<E>();
    for (auto& [v, obj] : info.members) {
        if (v == static_cast<long long>(value)) return nb::borrow(obj);
    }
    raise_value_error("unknown enum value");
}

template <class E>
E enum_from(nb::handle obj, const char* name) {
    return to_instance<EnumBox<E>>(obj, name).value;
}

template <class E>
nb::object bind_enum(nb::handle scope, const char* name, const char* doc, std::span<const EnumMember> members,
                     bool with_str) {
    nb::class_<EnumBox<E>> cls(scope, name, doc);
    cls.def("__int__", [](const EnumBox<E>& b) { return static_cast<long long>(b.value); });
    auto& info = detail::enum_info<E>();
    info.cls = cls;
    std::string class_name = name;
    std::vector<std::pair<long long, std::string>> names;
    for (const auto& m : members) {
        nb::object obj = nb::cast(EnumBox<E>{static_cast<E>(m.value)});
        info.members.emplace_back(m.value, obj.release());
        names.emplace_back(m.value, m.name);
        cls.attr(m.name) = nb::borrow(info.members.back().second);
    }
    auto lookup = [names](const EnumBox<E>& b) {
        for (const auto& [v, n] : names)
            if (v == static_cast<long long>(b.value)) return n;
        return std::string("?");
    };
    cls.def("__repr__", [lookup, class_name](const EnumBox<E>& b) { return class_name + "." + lookup(b); });
    if (with_str) cls.def("__str__", lookup);
    finish_class(cls, name);
    return cls;
}

template <class E>
nb::object bind_enum(nb::handle scope, const char* name, const char* doc, std::initializer_list<EnumMember> members,
                     bool with_str) {
    return bind_enum<E>(scope, name, doc, std::span<const EnumMember>(members.begin(), members.size()), with_str);
}

}  // namespace tarvik::py

