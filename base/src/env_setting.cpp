#include "base/env_setting.h"

#include <cstdlib>
#include <string_view>

namespace ostrel {

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> read_env_setting(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value) return std::nullopt;
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = value->find_first_not_of(blanks);
    if (first == std::string::npos) return std::nullopt;
    return value->substr(first, value->find_last_not_of(blanks) - first + 1);
}

}  // namespace ostrel
