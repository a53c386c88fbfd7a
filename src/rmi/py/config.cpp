// RmiDriverConfig: validated when built and whenever a property is set.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "py/runtime.hpp"
#include "py/toolkit.hpp"
#include "rmi/py/py.hpp"

namespace tarvik::rmi::py {

namespace tpy = tarvik::py;

namespace {

using proto::SoftwareOption;

// An absent handle or None gives an empty list. A str is refused even though it is a sequence, so
// its characters are never read as options. Any other sequence goes through PySequence_Fast, and
// each item becomes a SoftwareOption through enum_from, with `name` used in the errors.
std::vector<SoftwareOption> options_arg(nb::handle obj, const char* name) {
    std::vector<SoftwareOption> out;
    if (!obj.ptr() || obj.ptr() == Py_None) return out;
    if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
        tpy::raise_arg_type_error(name, "'" + nb::cast<std::string>(obj.type().attr("__name__")) +
                                            "' object cannot be converted to a list of SoftwareOptions");
    }
    // PySequence_Fast returns a new reference, hence steal; a null result means a Python error is
    // already set, which is rethrown.
    nb::object seq = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.push_back(tpy::enum_from<SoftwareOption>(PySequence_Fast_GET_ITEM(seq.ptr(), i), name));
    }
    return out;
}

// `!(secs > 0)` also catches NaN along with zero and negatives. from_secs yields nothing for
// values it cannot hold, which get the second message.
Timeout timeout_or_raise(double secs, const char* not_positive, const char* too_large) {
    if (!(secs > 0)) throw RmiError::packet_structure(not_positive);
    auto t = Timeout::from_secs(secs);
    if (!t) throw RmiError::packet_structure(too_large);
    return *t;
}

// The defaults shown here are the ones make_config applies when an argument is not given.
const tpy::Signature kConfigSig("RmiDriverConfig",
                                {"address", "expected_major_version=7", "software_options=None", "buffer_cnt=8",
                                 "timeout_secs=2.0"},
                                "", tpy::Signature::Receiver::None, tpy::ArgStyle::Signature);

// Optional fields keep the RmiDriverConfig defaults unless given; timeout_secs falls back to 2.0.
// buffer_cnt is converted first, then checked for zero before the timeout, so a zero buffer count
// is reported even when the timeout is also bad.
RmiDriverConfig make_config(nb::handle args, nb::handle kwargs) {
    tpy::ArgParser p(kConfigSig, args, kwargs);
    RmiDriverConfig c;
    c.address = tpy::ip_address_arg(p[0]);
    if (p.given(1)) c.expected_major_version = tpy::to_int<uint8_t>(p[1], "expected_major_version");
    c.software_options = options_arg(p[2], "software_options");
    if (p.given(3)) c.buffer_cnt = tpy::to_int<uint8_t>(p[3], "buffer_cnt");
    double secs = p.given(4) ? tpy::to_f64(p[4], "timeout_secs") : 2.0;
    if (c.buffer_cnt == 0) throw RmiError::packet_structure("buffer_cnt must be at least 1");
    c.timeout = timeout_or_raise(secs, "timeout_secs must be positive", "timeout_secs must be below 2^64 seconds");
    return c;
}

RmiDriverConfig& self(nb::handle h) { return tpy::self_ref<RmiDriverConfig>(h); }

// A setter takes any value (None included) and converts it itself.
const auto kSetter = nb::arg("self");
// The value may be None so that each setter's own conversion, not the binding layer, reports the
// type error.
const auto kValue = nb::arg("value").none();

}  // namespace

// Requires an RmiDriverConfig instance; conversion errors name the argument `name`.
RmiDriverConfig config_arg(nb::handle obj, const char* name) { return tpy::to_instance<RmiDriverConfig>(obj, name); }

void add_config_class(nb::handle m) {
    nb::class_<RmiDriverConfig> cls(m, "RmiDriverConfig", kConfigSig.doc(), nb::is_final(),
                                    nb::type_slots(tpy::init_slots<RmiDriverConfig, &make_config>()));

    tpy::def_property(
        cls, "address", nb::cpp_function([](nb::handle h) { return self(h).address.ip_string(); }),
        nb::cpp_function([](nb::handle h, nb::handle value) {
            std::string text = tpy::to_str(value, "address");
            // Text with an embedded NUL is refused before parsing; parse is given port 0, and a
            // failure raises the same error as a malformed address.
            auto parsed = text.find('\0') == std::string::npos ? platform::SocketAddr::parse(text, 0) : std::nullopt;
            if (!parsed) throw RmiError::packet_structure("Invalid IP address: invalid IP address syntax");
            self(h).address = *parsed;
        }, kSetter, kValue));
    tpy::def_property(
        cls, "expected_major_version",
        nb::cpp_function([](nb::handle h) { return nb::int_(self(h).expected_major_version); }),
        nb::cpp_function([](nb::handle h, nb::handle value) {
            self(h).expected_major_version = tpy::to_int<uint8_t>(value, "expected_major_version");
        }, kSetter, kValue));
    tpy::def_property(
        cls, "software_options",
        nb::cpp_function([](nb::handle h) {
            nb::list out;
            // Builds a fresh list on every read, so changing the returned list leaves the config
            // untouched.
            for (auto option : self(h).software_options) out.append(tpy::enum_object(option));
            return out;
        }),
        nb::cpp_function([](nb::handle h, nb::handle value) {
            auto options = options_arg(value, "software_options");
            self(h).software_options = std::move(options);
        }, kSetter, kValue));
    tpy::def_property(cls, "buffer_cnt", nb::cpp_function([](nb::handle h) { return nb::int_(self(h).buffer_cnt); }),
                      nb::cpp_function([](nb::handle h, nb::handle value) {
                          // Applies the same rule as the constructor: a uint8_t conversion, then
                          // zero refused.
                          auto n = tpy::to_int<uint8_t>(value, "buffer_cnt");
                          if (n == 0) throw RmiError::packet_structure("buffer_cnt must be at least 1");
                          self(h).buffer_cnt = n;
                      }, kSetter, kValue));
    tpy::def_property(
        cls, "timeout_secs", nb::cpp_function([](nb::handle h) { return nb::float_(self(h).timeout.as_secs()); }),
        nb::cpp_function([](nb::handle h, nb::handle value) {
            double secs = tpy::to_f64(value, "timeout_secs");
            // Same checks as the constructor, though with "Timeout" wording in its messages.
            self(h).timeout = timeout_or_raise(secs, "Timeout must be positive", "Timeout must be below 2^64 seconds");
        }, kSetter, kValue));
    tpy::finish_class(cls, "RmiDriverConfig");
    tpy::add(m, "RmiDriverConfig", cls);
}

}  // namespace tarvik::rmi::py
