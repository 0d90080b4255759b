/*
 * Implements the keelbay command fixture. start builds the headless shell, optionally registers
 * AppState, and adds a capability that grants each listed keelbay command to hub-origin pages in
 * "main-*" windows. It then opens "main-0" on the hub. call sends a command through the backend as
 * that page would and turns the raw reply into a Reply. args_error and missing_key build the
 * rejection texts tests compare against.
 */
#include "keelbay_fixture.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::testing {

// shell_ is optional and is only filled here, so app(), backend() and call are usable only after
// start.
void KeelbayCommandsTest::start(Options options) {
    shell_.emplace(std::move(options.shell));
    if (options.app_state) {
        ASSERT_TRUE(app().manage(AppState{*options.app_state}));
    }
    // local is false and remote_urls covers only pages under kTestHub, so the grant reaches hub
    // pages and not the app's own pages.
    framework::Capability grant{.identifier = "test-every-keelbay-command",
                                .description = "",
                                .local = false,
                                .remote_urls = {fmt::format("{}/*", kTestHub)},
                                .windows = {"main-*"},
                                .webviews = {},
                                .permissions = {}};
    for (const auto* command : {"app_version", "check_update", "install_update", "cmd_get_role", "cmd_set_role",
                                "cmd_reset_role", "cmd_sidecar_health", "list_monitors", "open_desktop_window",
                                "close_desktop_window", "list_desktop_windows"}) {
        std::string name = command;
        // Underscores become hyphens in permission names: "cmd_get_role" becomes
        // "keelbay:allow-cmd-get-role".
        std::ranges::replace(name, '_', '-');
        grant.permissions.push_back("keelbay:allow-" + name);
    }
    ASSERT_TRUE(app().add_capability(std::move(grant)));
    ASSERT_TRUE(framework::WindowBuilder(app(), "main-0",
                                         framework::WindowUrl::external(fmt::format("{}/?monitor=0", kTestHub)))
                    .build());
}

Reply KeelbayCommandsTest::call(const std::string& command, const nlohmann::json& args, const std::string& window) {
    auto raw = shell_->backend().invoke_raw(window, "plugin:keelbay|" + command, args);
    // A failed invoke becomes a not-ok Reply whose text starts with "no reply: ".
    if (!raw) return Reply{false, "no reply: " + raw.error().full_text()};
    auto reply = nlohmann::json::parse(*raw);
    // A reply without "ok" counts as a rejection.
    if (!reply.value("ok", false)) {
        const auto& payload = reply["payload"];
        // A string payload is returned as it is; any other payload as its compact JSON text.
        return Reply{false, payload.is_string() ? payload.get<std::string>() : payload.dump()};
    }
    // The payload is the reply's last member: its text runs from after "payload": to the final brace.
    const auto start = raw->find("\"payload\":") + 10;
    return Reply{true, raw->substr(start, raw->size() - start - 1)};
}

std::string args_error(const std::string& key, const std::string& command, const std::string& reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Example: missing_key("url", "cmd_set_role") gives "invalid args `url` for command
// `cmd_set_role`: command cmd_set_role missing required key url".
std::string missing_key(const std::string& key, const std::string& command) {
    return args_error(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace ostrel::testing
