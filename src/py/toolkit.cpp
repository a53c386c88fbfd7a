/*
 * Gives the bindings their shared machinery: adding names to modules and __all__, turning C++
 * exceptions into Python errors, parsing arguments against a parameter list, converting Python
 * values with TypeErrors that name the argument, and waiting with the interpreter lock released.
 * install_error_handling creates PanicException and registers translate with nanobind, which then
 * maps exceptions escaping a binding; register_translator adds hooks that translate tries
 * latest-first. Waits run in 50 ms slices through wait_interruptible, checking for signals between
 * slices. Once the atexit hook from install_exit_watch has run, any thread other than the exiting
 * one parks instead of re-taking the lock.
 */
#include "py/toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace tarvik::py {

// ---------------------------------------------------------------- modules

void add(nb::handle module, const char* name, nb::handle obj) {
    // Binds the name first, then lists it in __all__, which is created as an empty list the first
    // time the module gets a name.
    if (PyObject_SetAttrString(module.ptr(), name, obj.ptr()) != 0) throw nb::python_error();
    nb::object all = nb::steal(PyObject_GetAttrString(module.ptr(), "__all__"));
    if (!all.is_valid()) {
        PyErr_Clear();
        all = nb::steal(PyList_New(0));
        if (!all.is_valid() || PyObject_SetAttrString(module.ptr(), "__all__", all.ptr()) != 0) {
            throw nb::python_error();
        }
    }
    nb::object text = nb::steal(PyUnicode_FromString(name));
    if (!text.is_valid() || PyList_Append(all.ptr(), text.ptr()) != 0) throw nb::python_error();
}

nb::object new_submodule(const char* name) {
    nb::object m = nb::steal(PyModule_New(name));
    if (!m.is_valid()) throw nb::python_error();
    return m;
}

void attach(nb::handle parent, nb::handle sub) {
    std::string full = nb::cast<std::string>(sub.attr("__name__"));
    auto dot = full.rfind('.');
    // Only the last dotted part of the submodule's __name__ is used, so a module named
    // "tarvik.rmi" is added as rmi.
    std::string name = dot == std::string::npos ? full : full.substr(dot + 1);
    add(parent, name.c_str(), sub);
}

void finish_class(nb::handle cls, const char* name) {
    // A class whose __module__ is builtins prints as <class 'Name'>, with no module prefix.
    nb::setattr(cls, "__module__", nb::str("builtins"));
    nb::setattr(cls, "__name__", nb::str(name));
}

// ----------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& message) {
    // nb::python_error takes over the error just set, and translate restores it once the exception
    // reaches the binding boundary.
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

namespace {

std::vector<Translator>& translators() {
    static std::vector<Translator> all;
    return all;
}

// Set once by install_error_handling; until then faults no translator takes become SystemError.
PyObject* g_panic_type = nullptr;

PyObject* builtin_type(nb::exception_type type) {
    switch (type) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

void translate(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        // Puts back the error the python_error carries, so it reaches Python unchanged.
        pe.restore();
        return;
    } catch (const nb::builtin_exception& be) {
        PyErr_SetString(builtin_type(be.type()), be.what());
        return;
    } catch (const std::bad_alloc&) {
        // Out of memory (an argument asked for more than can be had) is
        // Python's MemoryError, not an internal fault.
        PyErr_NoMemory();
        return;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return;
    } catch (...) {
    }
    auto& all = translators();
    // Latest registration first. A translator that sets a Python error ends the search; one that
    // throws passes its new exception on to the rest, so a hook can turn an exception into a kind
    // an earlier hook knows.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        try {
            (*it)(e);
            if (PyErr_Occurred()) return;
        } catch (...) {
            e = std::current_exception();
        }
    }
    // Nothing took it: the text of a std::exception, or a fixed text otherwise, becomes a
    // PanicException, or a SystemError before error handling is installed.
    PyObject* panic = g_panic_type ? g_panic_type : PyExc_SystemError;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        PyErr_SetString(panic, x.what());
    } catch (...) {
        PyErr_SetString(panic, "unknown internal fault");
    }
}

}  // namespace

void register_translator(Translator translator) { translators().push_back(translator); }

void set_error_from_current_exception() noexcept { translate(std::current_exception()); }

PyObject* panic_exception_type() { return g_panic_type; }

namespace {

// Once the interpreter's exit handlers run, only daemon threads are left, and
// the interpreter ends any of them that re-takes its lock with pthread_exit,
// whose unwinding through our frames terminates the process. A wait that
// ends then parks its thread instead, until the process is gone.
std::atomic<bool> g_interpreter_exiting{false};
std::atomic<std::thread::id> g_exiting_thread{};

}  // namespace

void install_exit_watch() {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        // The thread id is stored before the flag, so a thread that sees the flag set also sees
        // which thread is exiting.
        g_exiting_thread.store(std::this_thread::get_id());
        g_interpreter_exiting.store(true);
    }));
}

namespace {

[[noreturn]] void park_for_ever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void park_if_interpreter_exiting() {
    // The thread running the exit handlers itself goes on, so shutdown can finish.
    if (!g_interpreter_exiting.load() || g_exiting_thread.load() == std::this_thread::get_id()) return;
    park_for_ever();
}

}  // namespace

void install_error_handling() {
    // A second call leaves the first type and translator in place.
    if (g_panic_type) return;
    // Internal faults must not be caught by `except Exception`.
    g_panic_type = PyErr_NewExceptionWithDoc("tarvik.PanicException",
                                             "An internal fault of the native core.", PyExc_BaseException, nullptr);
    if (!g_panic_type) throw nb::python_error();
    // From here on nanobind hands C++ exceptions leaving a binding to translate.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) { translate(p); }, nullptr);
}

// ------------------------------------------------------------- arguments

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name after the first: " and " when there are exactly two
        // names, ", and " before the last of three or more, ", " elsewhere.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

}  // namespace

Signature::Signature(const char* name, std::initializer_list<const char*> params, const char* doc,
                     Receiver receiver, ArgStyle style, const char* function)
    : name_(name), style_(style) {
    if (function) {
        function_ = function;
    } else {
        function_ = style == ArgStyle::Signature ? name_ + ".__new__" : name_;
    }
    std::string shown;
    if (receiver == Receiver::Self) shown = "$self";
    if (receiver == Receiver::Class) shown = "$cls";
    bool optional_seen = false;
    for (const char* param : params) {
        std::string text(param);
        if (!shown.empty()) shown += ", ";
        shown += text;
        if (text.rfind('*', 0) == 0) continue;  // *args, **kwargs: shown, not parsed
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            // A parameter without a default counts as required only before the first one with a
            // default, so {"a", "b=1", "c"} gives required 1 and params a, b, c.
            if (!optional_seen) ++required_;
        } else {
            optional_seen = true;
            text.resize(eq);
        }
        params_.push_back(std::move(text));
    }
    // Pointers are taken only once params_ stops growing, since growth can move the strings.
    for (const auto& p : params_) names_.push_back(p.c_str());
    // The "Name(...)\n--\n\n" head is the form CPython reads as a text signature; ThreadConfig's
    // doc begins "ThreadConfig(priority=0, cpu_affinity=None)".
    doc_ = name_ + "(" + shown + ")\n--\n\n" + doc;
}

ArgParser::ArgParser(const char* function, nb::handle args, nb::handle kwargs, const char* const* params,
                     size_t nparams, size_t required, ArgStyle style) {
    const bool sig = style == ArgStyle::Signature;
    if (nparams > kInline) overflow_.resize(nparams);
    nb::handle* vals = values();
    Py_ssize_t npos = args.ptr() ? PyTuple_Size(args.ptr()) : 0;
    // Too many positional arguments fail at once. In Signature style with 0 of 2 parameters
    // required, three give "f() takes from 0 to 2 positional arguments but 3 were given"; the
    // other style says "f() takes at most 2 arguments (3 given)".
    if (static_cast<size_t>(npos) > nparams) {
        if (sig) {
            // "arguments" stays plural also for one parameter: the
            // instruction classes' texts are fixed that way.
            std::string takes = required < nparams
                                    ? "from " + std::to_string(required) + " to " + std::to_string(nparams)
                                    : std::to_string(nparams);
            raise_type_error(std::string(function) + "() takes " + takes + " positional arguments but " +
                             std::to_string(npos) + (npos == 1 ? " was" : " were") + " given");
        }
        raise_type_error(std::string(function) + "() takes at most " + std::to_string(nparams) + " argument" +
                         (nparams == 1 ? "" : "s") + " (" + std::to_string(npos) + " given)");
    }
    // PyTuple_GetItem and PyDict_Next give borrowed references: the stored handles stay valid only
    // while args and kwargs live.
    for (Py_ssize_t i = 0; i < npos; ++i) vals[static_cast<size_t>(i)] = PyTuple_GetItem(args.ptr(), i);
    if (kwargs.ptr() && kwargs.ptr() != Py_None) {
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (!k) throw nb::python_error();
            size_t idx = nparams;
            // Matched against each parameter name in turn; a keyword naming none of them leaves
            // idx at nparams.
            for (size_t j = 0; j < nparams; ++j) {
                if (std::string_view(params[j]) == k) idx = j;
            }
            if (idx == nparams) {
                if (sig) raise_type_error(std::string(function) + "() got an unexpected keyword argument '" + k + "'");
                raise_type_error(std::string("'") + k + "' is an invalid keyword argument for " + function + "()");
            }
            // A slot already filled, by position or by an earlier key, means the keyword repeats a
            // value.
            if (vals[idx].ptr()) {
                if (sig) raise_type_error(std::string(function) + "() got multiple values for argument '" + k + "'");
                raise_type_error(std::string("argument for ") + function + "() given by name ('" + k +
                                 "') and position (" + std::to_string(idx + 1) + ")");
            }
            vals[idx] = value;
        }
    }
    // Signature style lists every missing required parameter in one error; the other style reports
    // only the first, with its 1-based position.
    if (sig) {
        std::vector<const char*> missing;
        for (size_t j = 0; j < required; ++j)
            if (!vals[j].ptr()) missing.push_back(params[j]);
        if (!missing.empty()) {
            raise_type_error(std::string(function) + "() missing " + std::to_string(missing.size()) +
                             " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                             name_list(missing));
        }
        return;
    }
    for (size_t j = 0; j < required; ++j) {
        if (!vals[j].ptr()) {
            raise_type_error(std::string(function) + "() missing required argument '" + params[j] + "' (pos " +
                             std::to_string(j + 1) + ")");
        }
    }
}

void set_os_error(int code, const std::string& text) {
    // Constructing OSError(code, text) lets Python pick the subclass for the errno, such as
    // FileNotFoundError, which is then set as the error's type; if construction fails, its own
    // error stays set.
    nb::object err = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", code, text.c_str()));
    if (err.is_valid()) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
}

void raise_not_instance(nb::handle self, nb::handle type) {
    std::string got = self.ptr() ? nb::cast<std::string>(self.type().attr("__name__")) : std::string("None");
    std::string want = type.ptr() ? nb::cast<std::string>(type.attr("__name__")) : std::string("object");
    raise_type_error("'" + got + "' object is not an instance of '" + want + "'");
}

void raise_arg_type_error(const char* name, const std::string& text) {
    raise_type_error(std::string("argument '") + name + "': " + text);
}

std::string type_text(nb::handle obj) {
    if (!obj.ptr()) return "NoneType";
    nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__"));
    if (name.is_valid() && PyUnicode_Check(name.ptr())) {
        // backslashreplace keeps a name with unencodable characters readable instead of failing;
        // any failure yields "?" with the error cleared.
        nb::object bytes = nb::steal(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "backslashreplace"));
        if (bytes.is_valid()) return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    }
    PyErr_Clear();
    return "?";
}

std::string utf8(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise_type_error("'" + type_text(text) + "' object is not an instance of 'str'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

namespace detail {

Py_ssize_t sequence_length(nb::handle obj, const char* name) {
    // A str is a sequence to Python but is refused here so its characters are not taken as items.
    if (PyUnicode_Check(obj.ptr())) raise_arg_type_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj.ptr())) {
        raise_arg_type_error(name, "'" + type_text(obj) + "' object cannot be converted to 'Sequence'");
    }
    Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    // The bound CPython's lists have.
    if (static_cast<size_t>(n) > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    return n;
}

}  // namespace detail

namespace {

// PyNumber_Index with the argument's name in the TypeError.
nb::object index_of(nb::handle obj, const char* name) {
    if (!obj.ptr()) raise_arg_type_error(name, "missing value");
    if (PyFloat_Check(obj.ptr())) {
        raise_arg_type_error(name, "'float' object cannot be interpreted as an integer");
    }
    PyObject* idx = PyNumber_Index(obj.ptr());
    if (!idx) {
        // Only a TypeError is rewritten to name the argument; other errors, such as one raised
        // inside an __index__ method, propagate as they are.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type_error(name, "'" + type_text(obj) + "' object cannot be interpreted as an integer");
        }
        throw nb::python_error();
    }
    return nb::steal(idx);
}

}  // namespace

long long to_i64(nb::handle obj, const char* name) {
    nb::object idx = index_of(obj, name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow != 0) raise_overflow();
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

unsigned long long to_u64(nb::handle obj, const char* name) {
    nb::object idx = index_of(obj, name);
    int overflow = 0;
    // Values that fit a long long take the first path, where any negative one is out of range, so
    // -1 raises. Larger ones go through PyLong_AsUnsignedLongLong: 2^63 comes back as
    // 9223372036854775808, while 2^64 raises.
    long long small = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow == 0) {
        if (small == -1 && PyErr_Occurred()) throw nb::python_error();
        if (small < 0) raise_overflow();
        return static_cast<unsigned long long>(small);
    }
    if (overflow < 0) raise_overflow();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    // 2^64-1 also comes back as all ones, so only a pending error, here an OverflowError, means
    // failure; it is replaced by raise_overflow's.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_overflow();
    }
    return v;
}

double to_f64(nb::handle obj, const char* name) {
    if (!obj.ptr()) raise_arg_type_error(name, "missing value");
    // PyFloat_AsDouble also accepts ints and objects with __float__; -1.0 is also a valid result,
    // so a pending error decides.
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type_error(name, "must be real number, not " + type_text(obj));
        }
        throw nb::python_error();
    }
    return v;
}

float to_f32(nb::handle obj, const char* name) { return static_cast<float>(to_f64(obj, name)); }

bool to_bool(nb::handle obj, const char* name) {
    // Only True, False or a numpy boolean scalar are accepted; ints, including 0 and 1, raise.
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False) return false;
    if (obj.ptr()) {
        nb::handle type = obj.type();
        nb::object module = nb::steal(PyObject_GetAttrString(type.ptr(), "__module__"));
        if (!module.is_valid()) PyErr_Clear();
        const bool numpy = module.is_valid() && PyUnicode_Check(module.ptr()) &&
                           PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") == 0;
        std::string tname = type_text(obj);
        // numpy's boolean scalar type is recognised by its __module__ together with its name,
        // either bool_ or bool.
        if (numpy && (tname == "bool_" || tname == "bool")) {
            // Its own __bool__ decides; no fallback to __len__ or to true.
            if (!nb::hasattr(type, "__bool__")) {
                raise_arg_type_error(name, "object of type '" + tname + "' does not define a '__bool__' conversion");
            }
            // The type's __bool__ is called directly and must return a real bool.
            nb::object truth = type.attr("__bool__")(obj);
            if (!PyBool_Check(truth.ptr())) {
                raise_arg_type_error(name, "__bool__ should return bool, returned " + type_text(truth));
            }
            return truth.ptr() == Py_True;
        }
        if (obj.is_none()) raise_arg_type_error(name, "'None' is not an instance of 'bool'");
        raise_arg_type_error(name, "'" + tname + "' object is not an instance of 'bool'");
    }
    raise_arg_type_error(name, "missing value");
}

std::string to_str(nb::handle obj, const char* name) {
    if (!obj.ptr() || obj.is_none()) raise_arg_type_error(name, "'None' is not an instance of 'str'");
    if (!PyUnicode_Check(obj.ptr())) {
        raise_arg_type_error(name, "'" + type_text(obj) + "' object is not an instance of 'str'");
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

std::chrono::nanoseconds seconds_to_duration(double secs, const char* name) {
    // NaN, infinities and negatives are refused; -0.0 compares equal to 0 and passes.
    if (std::isnan(secs) || std::isinf(secs) || secs < 0) {
        raise_value_error(std::string(name) + " must be a finite, non-negative number of seconds");
    }
    // Any duration below 2^64 s is valid. A deadline on the monotonic clock
    // holds about 290 years; longer waits outlast the process, so they wait
    // 250 years.
    constexpr double kMaxSecs = 18446744073709551616.0;  // 2^64
    constexpr double kLongestWaitSecs = 8.0e9;
    // For example, 1.5 gives 1500000000 ns; 1e10 is capped to 8e9 s, 8e18 ns, which still fits a
    // long long; 2^64 or more raises.
    if (secs >= kMaxSecs) raise_value_error(std::string(name) + " is too large");
    if (secs > kLongestWaitSecs) secs = kLongestWaitSecs;
    // llround rounds to the nearest nanosecond, so 1e-10 s becomes 0 ns.
    return std::chrono::nanoseconds(static_cast<long long>(std::llround(secs * 1e9)));
}

std::chrono::nanoseconds to_duration(nb::handle obj, const char* name) {
    return seconds_to_duration(to_f64(obj, name), name);
}

// ----------------------------------------------------------- calls in use

namespace detail {

namespace {
// One entry per hold: a few at a time (nested calls, calls waiting in other
// threads). Never destroyed: a thread parked at exit may still hold one.
std::vector<PyObject*>& holds() {
    static auto* all = new std::vector<PyObject*>();
    return *all;
}
}  // namespace

void hold_in_use(PyObject* obj) { holds().push_back(obj); }

void release_in_use(PyObject* obj) {
    auto& all = holds();
    auto it = std::find(all.rbegin(), all.rend(), obj);
    // Removes only the most recent matching entry, so after two holds of the same object and one
    // release it is still held.
    if (it != all.rend()) all.erase(std::next(it).base());
}

bool held_in_use(PyObject* obj) {
    const auto& all = holds();
    return std::find(all.begin(), all.end(), obj) != all.end();
}

void raise_in_use(nb::handle cls) {
    // The message takes the class's __name__, e.g. "JointTemplate cannot be re-initialised while a
    // call on it is running".
    raise(PyExc_RuntimeError, utf8(cls.attr("__name__")) + " cannot be re-initialised while a call on it is running");
}

}  // namespace detail

// -------------------------------------------------------------- methods

namespace detail {

PyMethodDef* keep_def(const char* name, PyCFunction fn, int flags, const char* doc) {
    // A deque never moves existing elements on push_back, so each returned PyMethodDef and its
    // name and doc strings stay at one address for the life of the process, as the Python
    // functions built from them need.
    static std::mutex mutex;
    static std::deque<PyMethodDef> defs;  // stable addresses
    static std::deque<std::string> texts;
    std::lock_guard lock(mutex);
    texts.emplace_back(name);
    const char* kept_name = texts.back().c_str();
    const char* kept_doc = nullptr;
    if (doc) {
        texts.emplace_back(doc);
        kept_doc = texts.back().c_str();
    }
    defs.push_back(PyMethodDef{kept_name, fn, flags, kept_doc});
    return &defs.back();
}

void install_method(nb::handle cls, PyMethodDef* def) {
    // PyDescr_NewMethod gives an instance-method descriptor tied to this type, which checks self's
    // type when called.
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (!descr.is_valid()) throw nb::python_error();
    nb::setattr(cls, def->ml_name, descr);
}

void install_classmethod(nb::handle cls, PyMethodDef* def) {
    // The flag is cleared on the shared def before the descriptor is made; the descriptor kind
    // alone makes it bind the class.
    def->ml_flags &= ~METH_CLASS;
    nb::object descr = nb::steal(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (!descr.is_valid()) throw nb::python_error();
    nb::setattr(cls, def->ml_name, descr);
}

void install_staticmethod(nb::handle cls, PyMethodDef* def) {
    def->ml_flags &= ~METH_STATIC;
    nb::object fn = nb::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    nb::object sm = nb::steal(PyStaticMethod_New(fn.ptr()));
    if (!sm.is_valid()) throw nb::python_error();
    nb::setattr(cls, def->ml_name, sm);
}

nb::object make_function(PyMethodDef* def, nb::handle module) {
    nb::object module_name;
    if (module.is_valid()) module_name = module.attr("__name__");
    nb::object fn = nb::steal(PyCFunction_NewEx(def, nullptr, module_name.is_valid() ? module_name.ptr() : nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    return fn;
}

namespace {
nb::object no_deleter() {
    static PyMethodDef def{"__delete__",
                           [](PyObject*, PyObject*) -> PyObject* {
                               PyErr_SetString(PyExc_AttributeError, "property has no deleter");
                               return nullptr;
                           },
                           METH_O, nullptr};
    // One function object made on first use and kept for the process; each call returns a new
    // reference to it.
    static PyObject* fn = PyCFunction_NewEx(&def, nullptr, nullptr);
    return nb::borrow(fn);
}
}  // namespace

void install_property(nb::handle cls, const char* name, nb::handle fget, nb::handle fset, const char* doc) {
    nb::object property = nb::module_::import_("builtins").attr("property");
    // builtins.property(fget, fset, fdel, doc): passing no_deleter makes del obj.name raise
    // AttributeError "property has no deleter".
    nb::object prop = property(fget, fset, no_deleter(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
    // Without a text of its own the property would show the getter's
    // generated signature as its documentation.
    if (!doc) nb::setattr(prop, "__doc__", nb::none());
    nb::setattr(cls, name, prop);
}

}  // namespace detail

// An fset of None makes assignment raise the property's own AttributeError.
void def_prop_ro(nb::handle cls, const char* name, std::function<nb::object(nb::handle)> getter, const char* doc) {
    nb::object fget = nb::cpp_function(
        [getter = std::move(getter)](nb::handle self) -> nb::object {
            return getter(self);
        },
        nb::name(name));
    detail::install_property(cls, name, fget, nb::none(), doc);
}

// ------------------------------------------------------------ waiting



ReleaseGil::ReleaseGil() { state_ = PyEval_SaveThread(); }

ReleaseGil::~ReleaseGil() {
    // Before re-taking the lock: once exit has begun, any thread but the exiting one stops here
    // for good and never touches the interpreter again.
    park_if_interpreter_exiting();
#if defined(__GLIBCXX__)
    // A wait that ends just before the interpreter finalizes blocks here
    // re-taking the lock, and the interpreter then ends the thread with
    // pthread_exit. Its forced unwind cannot pass this destructor (nor
    // should it run our frames' clean-ups without the lock), so the thread
    // stops here instead, as the interpreter itself would have it: holding
    // nothing, until the process is gone.
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        park_for_ever();
    }
#else
    PyEval_RestoreThread(state_);
#endif
}

namespace {
// Threads in a released slice of wait_interruptible, until they hold the
// interpreter lock again.
std::atomic<int> g_waiting{0};
}  // namespace

bool others_waiting() { return g_waiting.load(std::memory_order_relaxed) > 0; }

bool wait_interruptible(const std::function<bool(std::chrono::steady_clock::time_point)>& wait_slice,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(50);
    // A deadline already passed still gets one check, made at once without releasing the lock.
    if (deadline && *deadline <= Clock::now()) return wait_slice(Clock::now());
    for (;;) {
        auto now = Clock::now();
        auto slice_end = now + kSlice;
        // Slices last 50 ms, the last one cut at the deadline: a 120 ms wait runs slices ending at
        // about 50, 100 and 120 ms, then one final check with the lock held.
        if (deadline && *deadline < slice_end) slice_end = *deadline;
        bool done;
        {
            // Counted for exactly the time the lock is released: Count is built before ReleaseGil
            // and destroyed after it, once the lock is held again.
            struct Count {
                Count() { g_waiting.fetch_add(1, std::memory_order_relaxed); }
                ~Count() { g_waiting.fetch_sub(1, std::memory_order_relaxed); }
            } counted;
            ReleaseGil release;
            done = wait_slice(slice_end);
        }
        if (done) return true;
        // Between slices pending signals run their Python handlers, so Ctrl-C raises
        // KeyboardInterrupt out of the wait as a python_error.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        // The final check's result is the wait's result, so a condition met just at the deadline
        // still counts.
        if (deadline && Clock::now() >= *deadline) return wait_slice(Clock::now());
    }
}

void sleep_interruptible(std::chrono::nanoseconds d) {
    // The slice never reports done, so the call returns only at the deadline or through an
    // exception from a signal handler.
    auto deadline = deadline_after(d);
    wait_interruptible(
        [](std::chrono::steady_clock::time_point until) {
            std::this_thread::sleep_until(until);
            return false;
        },
        deadline);
}

const Waiter& waiter() {
    // One Waiter for the process: wait and sleep go through the interruptible loop, and the third
    // entry runs a step with the lock released for its whole length, without slices or signal
    // checks.
    static const Waiter w{
        [](const Waiter::Slice& slice, std::optional<Waiter::Clock::time_point> deadline) {
            return wait_interruptible(slice, deadline);
        },
        [](std::chrono::nanoseconds d) { sleep_interruptible(d); },
        [](const std::function<void()>& step) {
            ReleaseGil release;
            step();
        },
    };
    return w;
}

}  // namespace tarvik::py
