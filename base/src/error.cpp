#include "base/error.h"

#include <cstring>

namespace ostrel {

ChainedError ChainedError::from_errno(int error_number) {
    return ChainedError(fmt::format("{} (os error {})", std::strerror(error_number), error_number));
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
