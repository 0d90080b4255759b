/*
 * Answers the role commands: reading the role in effect, writing a new record to role.json, and
 * removing it.
 */
#include "shell/role_commands.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "records/role_store.h"

namespace ostrel {

Result<framework::Answer> cmd_get_role(const framework::Invoke& invoke) {
    RoleConfig config;
    if (const auto* state = invoke.app().try_state<AppState>()) {
        config = state->role_config;
    } else {
        // Without AppState, the command reads the file; a missing or unreadable file yields the
        // default record, so this command cannot fail.
        config = load_role_config().value_or(default_role_config());
    }
    // nlohmann keeps object keys sorted, which is the order this answer is documented with.
    return framework::Answer(nlohmann::json{
        {"role", config.role == Role::Client ? "client" : "server"},
        {"hub_api_url", config.hub_api_url},
        {"api_port", config.api_port},
    });
}

Result<framework::Answer> cmd_set_role(const framework::Invoke& invoke) {
    auto role = TRY(framework::arg<std::string>(invoke, "role"));
    auto hub_api_url = TRY(framework::arg<std::string>(invoke, "hubApiUrl"));
    // The arguments are read in order. The first one that is missing or has the wrong type ends
    // the command before anything is written.
    auto api_port = TRY(framework::arg<std::uint16_t>(invoke, "apiPort"));
    TRY(write_role_config(role, hub_api_url, api_port));
    return framework::Answer(nullptr);
}

Result<framework::Answer> cmd_reset_role(const framework::Invoke&) {
    TRY(remove_role_config());
    return framework::Answer(nullptr);
}

}  // namespace ostrel
