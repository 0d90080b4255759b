#pragma once
// The agent's command line and the environment that `run` reads.
//
//   keelbay-v2-agent register --hub URL [--pairing-code CODE] [--name NAME] --type TYPE
//   keelbay-v2-agent run
//
// `register` takes the pairing code from KEELBAY_V2_PAIRING_CODE when --pairing-code is not given: the desktop
// application hands it over that way, since a command line is readable by every local user while the program
// runs. Both read the config path from KEELBAY_V2_AGENT_CONFIG. `run` checks in with KEELBAY_V2_API_URL (or, when
// that is unset, the hub it registered with) every KEELBAY_V2_AGENT_INTERVAL_SECS seconds (default 30).

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/env_setting.h"
#include "base/error.h"

namespace ostrel::agent {

struct RegisterOptions {
    std::string hub;
    std::string pairing_code;
    std::optional<std::string> name;  // the host name when absent
    std::string type;
};
struct RunOptions {};
struct HelpRequest {};

using Command = std::variant<RegisterOptions, RunOptions, HelpRequest>;

// `args` excludes the program name. Options take "--key value" or "--key=value". `env` supplies the pairing code
// that --pairing-code does not (a blank value counts as unset).
Result<Command> parse_command_line(std::span<const std::string> args, const EnvLookup& env);

std::string usage_text();

inline constexpr std::chrono::seconds kDefaultCheckinInterval{30};

struct RunSettings {
    std::filesystem::path config_path;
    std::optional<std::string> api_url;
    std::chrono::seconds interval = kDefaultCheckinInterval;
};

// The config path is required; blank values count as unset; the interval must be 1 to 3600 seconds.
Result<std::filesystem::path> config_path_from_env(const EnvLookup& env);
Result<RunSettings> run_settings_from_env(const EnvLookup& env);

}  // namespace ostrel::agent
