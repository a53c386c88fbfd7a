#pragma once
// The one error type of HSPO, with a fixed text per variant. It becomes a
// built-in Python exception only at the boundary (hspo/py/error.cpp).
#include <exception>

namespace tarvik::hspo {

class HspoError : public std::exception {
public:
    enum class Kind {
        NotInitialized,   // no broker is running
        InvalidListenOn,  // the listen address is not "ip:port"
    };

    explicit HspoError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* text() const noexcept;
    const char* what() const noexcept override { return text(); }

private:
    Kind kind_;
};

}  // namespace tarvik::hspo
