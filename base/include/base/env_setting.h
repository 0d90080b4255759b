#pragma once
// Settings read from environment variables, as the companion programs (hub-api, keelbay-v2-agent) take them.
// Reading goes through an EnvLookup so that tests can hand in a map instead of the process environment.

#include <functional>
#include <optional>
#include <string>

namespace ostrel {

// Reads one variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// One variable of the process environment, copied; nullopt when unset. Every read of the environment goes through
// here, so that the one place relying on nothing changing the environment while threads run is this one.
std::optional<std::string> env_value(const char* name);

// The process environment as an EnvLookup.
EnvLookup process_environment();

// The variable's value with surrounding white space removed; nullopt when it is unset or blank, so that a variable
// exported empty (or left with a stray newline) means the same as one not exported.
std::optional<std::string> read_env_setting(const EnvLookup& env, const char* name);

}  // namespace ostrel
