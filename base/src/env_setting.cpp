#include "base/env_setting.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace ostrel {

std::optional<std::string> env_value(const char* name) {
    // Nothing in these programs sets or removes environment variables, so reading it from any thread is safe; the
    // value is copied at once so that callers never hold a pointer into the environment.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the environment is never modified
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

EnvLookup process_environment() {
    return [](const char* name) { return env_value(name); };
}

std::optional<std::string> read_env_setting(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value) return std::nullopt;
    const auto trimmed = trim_ascii(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace ostrel
