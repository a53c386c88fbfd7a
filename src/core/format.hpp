#pragma once
// A small "{}" formatter: the toolchain we target has no <format>, and the
// log and error texts only ever need positional "{}" holes.
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

namespace detail {

template <class T>
void put(std::ostringstream& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out << (value ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
        out << static_cast<int>(value);  // bytes are numbers, not characters
    } else {
        out << value;
    }
}

inline void format_rest(std::ostringstream& out, std::string_view fmt) {
    for (size_t i = 0; i < fmt.size(); ++i) {
        if ((fmt[i] == '{' || fmt[i] == '}') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i]) ++i;
        out << fmt[i];
    }
}

template <class First, class... Rest>
void format_rest(std::ostringstream& out, std::string_view fmt, const First& first, const Rest&... rest) {
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if ((c == '{' || c == '}') && i + 1 < fmt.size() && fmt[i + 1] == c) {
            out << c;
            ++i;
        } else if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
            put(out, first);
            format_rest(out, fmt.substr(i + 2), rest...);
            return;
        } else {
            out << c;
        }
    }
}

}  // namespace detail

// format("a {} b {}", 1, "x") -> "a 1 b x"; "{{" and "}}" give literal braces.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::ostringstream out;
    detail::format_rest(out, fmt, args...);
    return out.str();
}

}  // namespace tarvik
