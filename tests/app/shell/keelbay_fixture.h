#pragma once
// Calls the "keelbay" plugin the way the hub's web UI does: from a page of the hub's origin in "main-0", through
// the framework's permission check, on the headless backend. Replies are kept as the exact text the page
// receives, so that key orders and number forms can be compared.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/role_store.h"
#include "shell_fixture.h"

namespace ostrel::testing {

inline constexpr auto kTestHub = "http://127.0.0.1:8000";

// What the page got back: the answer's exact text, or the rejection text.
struct Reply {
    bool ok = false;
    std::string text;
};

// The shell with a stored server role. start() runs it with AppState registered (unless told otherwise), grants
// all eleven commands to hub pages in "main-" windows (so that the commands no production capability grants go
// through the same road) and opens "main-0" on the hub.
class KeelbayCommandsTest : public ShellWithServerRoleTest {
protected:
    struct Options {
        ShellOptions shell;
        std::optional<RoleConfig> app_state = default_role_config();
    };

    void start(Options options);
    void start() { start(Options{}); }
    void stop() { shell_.reset(); }

    Reply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
               const std::string& window = "main-0");

    framework::AppHandle app() { return shell_->app(); }
    framework::headless::HeadlessBackend& backend() { return shell_->backend(); }

    std::optional<HeadlessShell> shell_;
};

// "invalid args `KEY` for command `COMMAND`: REASON", and the reason of a missing key.
std::string args_error(const std::string& key, const std::string& command, const std::string& reason);
std::string missing_key(const std::string& key, const std::string& command);

}  // namespace ostrel::testing
