#pragma once
// The agent's config.json: {"hub_url", "node_id", "node_token"}, written once by `register` and read by `run`
// (and by the desktop application, which treats the node as paired when all three are non-empty strings).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::agent {

struct AgentConfig {
    std::string hub_url;
    std::string node_id;
    std::string node_token;
};

// Other keys are ignored; a missing, empty or non-string key of the three is an error naming the key.
Result<AgentConfig> parse_agent_config(std::string_view text);
// Pretty-printed JSON with a two-space indent and a final line break.
std::string serialize_agent_config(const AgentConfig& config);

Result<AgentConfig> read_agent_config(const std::filesystem::path& path);
// Writes atomically with mode 0600: the token is a credential.
Result<void> write_agent_config(const std::filesystem::path& path, const AgentConfig& config);

}  // namespace ostrel::agent
