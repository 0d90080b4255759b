#include "base/error.h"

#include <cstring>

namespace ostrel {

std::string ChainedError::os_error_text(int error_number) {
    // strerror may hand back a buffer shared between threads; the GNU strerror_r fills ours (or returns a static
    // text) instead.
    char buffer[256];
    return ::strerror_r(error_number, buffer, sizeof buffer);
}

ChainedError ChainedError::from_errno(int error_number) {
    return ChainedError(fmt::format("{} (os error {})", os_error_text(error_number), error_number));
}

std::string ChainedError::full_text() const {
    std::string text;
    for (const auto& message : chain_) {
        if (!text.empty()) {
            text += ": ";
        }
        text += message;
    }
    return text;
}

}  // namespace ostrel
