#include "shell/web_ui_commands.h"

#include <string>

#include "framework/app.h"
#include "shell/desktop_windows.h"
#include "shell/monitor_list.h"
#include "shell/role_commands.h"
#include "shell/updater.h"
#include "sidecars/health.h"
#include "sidecars/manager.h"

namespace ostrel {
namespace {

// The package version written as text: the same text an update check reports as the running version.
Result<framework::Answer> app_version(const framework::Invoke& invoke) {
    return framework::Answer(invoke.app().package_info().version.to_string());
}

// A feed that could not be asked is a failed check, not "no update": the page shows the rejection as such.
asio::awaitable<Result<framework::Answer>> check_update_body(framework::AppHandle app) {
    auto check = co_await check_feed(std::move(app));
    if (!check) co_return std::unexpected(std::move(check.error()));
    if (check->failure) co_return failf("could not reach the update feed: {}", *check->failure);
    co_return framework::Answer(update_status_json_text(check->status));
}

// A successful install restarts the application, so its null answer is never delivered.
asio::awaitable<Result<framework::Answer>> install_update_body(framework::AppHandle app) {
    auto installed = co_await install_update_flow(std::move(app));  // NOLINT(clang-analyzer-core.CallAndMessage)
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return framework::Answer(nullptr);
}

using TaskCommand = asio::awaitable<Result<framework::Answer>> (*)(framework::AppHandle);

struct NamedTask {
    std::string_view name;
    TaskCommand body;
};

// These wait on the network: they run on the shared runtime and answer when they end.
constexpr NamedTask kTaskCommands[] = {
    {"check_update", check_update_body},
    {"install_update", install_update_body},
};

using SyncCommand = Result<framework::Answer> (*)(const framework::Invoke&);

struct NamedCommand {
    std::string_view name;
    SyncCommand body;
};

constexpr NamedCommand kMainThreadCommands[] = {
    {"app_version", app_version},
    {"cmd_get_role", cmd_get_role},
    {"cmd_set_role", cmd_set_role},
    {"cmd_reset_role", cmd_reset_role},
    {"cmd_sidecar_health", cmd_sidecar_health},
    {"list_monitors", list_monitors},
    {"open_desktop_window", open_desktop_window},
    {"close_desktop_window", close_desktop_window},
    {"list_desktop_windows", list_desktop_windows},
};

}  // namespace

Result<framework::Answer> cmd_sidecar_health(const framework::Invoke& invoke) {
    std::vector<sidecars::SidecarHealth> entries;
    // The slot stays locked while the records are read one at a time (slot first, then one record), so the list
    // cannot change under the reader; every way of not reaching the services reads as no services.
    (void)sidecars::with_installed_manager(invoke.app().try_state<sidecars::SidecarManagerSlot>(),
                                           [&](sidecars::SidecarManager& manager) -> Result<void> {
                                               entries = sidecars::sidecar_health_entries(manager.sidecars);
                                               return {};
                                           });
    return framework::JsonText(sidecars::sidecar_health_json(entries));
}

bool main_command_dispatcher(framework::Invoke& invoke) {
    for (const auto& command : kMainThreadCommands) {
        if (invoke.command() == command.name) {
            invoke.respond(command.body(invoke));
            return true;
        }
    }
    for (const auto& command : kTaskCommands) {
        if (invoke.command() == command.name) {
            invoke.respond_async(
                framework::AsyncAnswerBody([app = invoke.app(), body = command.body] { return body(app); }));
            return true;
        }
    }
    return false;
}

}  // namespace ostrel
