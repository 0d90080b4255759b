/*
 * Converts the agent's three-field config between JSON text and AgentConfig, and reads or writes
 * it as a file. Reading wraps any parse error with the file's path. Writing creates missing parent
 * folders before the atomic private write.
 */
#include "agent_config.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"

namespace ostrel::agent {
namespace {

Result<std::string> required_text(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return failf("\"{}\" is missing", key);
    if (!found->is_string()) return failf("\"{}\" is not a string", key);
    auto text = found->get<std::string>();
    if (text.empty()) return failf("\"{}\" is empty", key);
    return text;
}

}  // namespace

Result<AgentConfig> parse_agent_config(std::string_view text) {
    // Invalid JSON yields a discarded value instead of an exception.
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return fail("not valid JSON");
    if (!json.is_object()) return fail("not a JSON object");
    AgentConfig config;
    config.hub_url = TRY(required_text(json, "hub_url"));
    config.node_id = TRY(required_text(json, "node_id"));
    config.node_token = TRY(required_text(json, "node_token"));
    return config;
}

std::string serialize_agent_config(const AgentConfig& config) {
    nlohmann::ordered_json json;
    json["hub_url"] = config.hub_url;
    json["node_id"] = config.node_id;
    json["node_token"] = config.node_token;
    // With ensure_ascii off, non-ASCII text stays as UTF-8, and invalid UTF-8 in a field is
    // replaced with U+FFFD instead of throwing.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<AgentConfig> read_agent_config(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("cannot read {}", path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return with_context(parse_agent_config(text.str()), fmt::format("{} is not a usable node config", path.string()));
}

Result<void> write_agent_config(const std::filesystem::path& path, const AgentConfig& config) {
    // A bare file name has no parent, so no folder is created.
    if (path.has_parent_path()) {
        std::error_code ignored;
        // A failure here is not reported on its own; the result returned is that of the write.
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    return write_private_file_atomically(path, serialize_agent_config(config));
}

}  // namespace ostrel::agent
