/*
 * Maps each HspoError kind to the fixed message that what() returns.
 */
#include "hspo/error.hpp"

namespace tarvik::hspo {

const char* HspoError::text() const noexcept {
    switch (kind_) {
        case Kind::NotInitialized:
            return "HSPO server not initialized. Please initialize the server before creating a driver.";
        case Kind::InvalidListenOn: return "Invalid SocketAddr format for listen_on";
    }
    // Reached only when kind_ holds a value outside the listed enumerators.
    return "";
}

}  // namespace tarvik::hspo
