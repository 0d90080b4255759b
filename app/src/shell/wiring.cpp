/*
 * Connects the shell to the framework's lifecycle. install_shell registers the handlers on the
 * builder, and setup_hook then runs once to prepare the shared state, the tray, the first-run
 * window or the boot, and the keelbay plugin. The run- and window-event handlers decide when exit
 * requests go through, keep closed main windows as hidden ones with their frames saved, and stop
 * the sidecars on the way out. An environment variable can arm a timed exit; its value is parsed
 * strictly and clamped to the clock's range before the sleep.
 */
#include "shell/wiring.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/env_setting.h"
#include "base/log.h"
#include "boot/bring_up.h"
#include "records/role_store.h"
#include "shell/end_process.h"
#include "shell/first_run_window.h"
#include "shell/tray.h"
#include "shell/updater.h"
#include "shell/web_ui_commands.h"
#include "shell/window_frames.h"
#include "sidecars/manager.h"
#include "sidecars/shutdown.h"

namespace ostrel {
namespace {

auto logger() {
    return log::get("keel_bay_v2");
}

// An unset variable does nothing; a value that parse_smoke_exit_secs rejects is dropped without a
// log line.
void arm_smoke_exit(const framework::AppHandle& app) {
    auto value = env_value(kSmokeExitVariable.data());
    if (!value) return;
    // Digits and "+" only, so text that is not valid UTF-8 never parses either.
    if (auto seconds = parse_smoke_exit_secs(*value)) {
        app.runtime().spawn(smoke_exit_task(app, *seconds));
    }
}

}  // namespace

// The builder's invoke handler is the first-run dispatcher; the main commands arrive through the
// keelbay plugin that setup_hook registers.
framework::AppBuilder& install_shell(framework::AppBuilder& builder) {
    return builder.invoke_handler(first_run_command_dispatcher)
        .setup(setup_hook)
        .on_window_event(on_window_event)
        .on_tray_menu_event(on_tray_menu_event)
        .on_tray_icon_event(on_tray_icon_event);
}

void tighten_exposed_role_file_with_warning() {
    if (auto tightened = tighten_exposed_role_file()) {
        logger()->warn(
            "{} holds an external database URL and could be read by other accounts; it is now readable by its owner "
            "only",
            tightened->native());
    }
}

// The sidecar slot is emplaced before the boot starts and before the plugin is registered, so the
// boot and cmd_sidecar_health find it present. A tray failure ends the process instead of
// returning, while the TRY steps return their error from setup. The periodic update check is
// spawned only on the path where a role already exists.
Result<void> setup_hook(framework::AppHandle& app) {
    // Before anything reads the role.
    tighten_exposed_role_file_with_warning();
    app.state().emplace<sidecars::SidecarManagerSlot>();

    if (auto tray = build_tray(app); !tray) end_process_now("tray setup failed", tray.error().full_text());

    if (!load_role_config()) {
        logger()->info("no role chosen yet — showing the first-run picker");
        TRY(open_first_run_window(app, FirstRunMode{FirstRunMode::Picker{}}, kPickerWidth, kPickerHeight));
    } else {
        // The boot reads role.json itself; what was read here only told us that a role exists.
        start_boot(app);
        app.runtime().spawn(periodic_update_check(app));
    }

    TRY(app.register_plugin(framework::Plugin{std::string(kKeelbayPlugin), main_command_dispatcher}));

    arm_smoke_exit(app);
    return {};
}

// The failed-start test runs first, so an exit requested with code 0 after a failed start is
// replaced by exit code 1.
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
    if (auto* request = std::get_if<framework::ExitRequested>(&event)) {
        if (request->code() == 0 && start_failed(app)) {
            // A failed start ends non-zero however its dialog goes (a stop signal while it is shown, say).
            request->prevent_exit();
            app.exit(1);
        } else if (request->code()) {
            save_window_state(app);
        } else {
            request->prevent_exit();
        }
    } else if (std::holds_alternative<framework::RunExit>(event)) {
        (void)stop_sidecars(app);
    } else if (std::holds_alternative<framework::ActivationRequested>(event)) {
        show_all_windows(app);
    }
}

namespace {

// The window being closed is excluded by its label, since it is still visible at this point; a
// window whose visibility query fails counts as hidden.
bool another_window_is_visible(const framework::AppHandle& app, const std::string& label) {
    return std::ranges::any_of(app.windows(), [&label](const framework::Window& other) {
        return other.label() != label && other.is_visible().value_or(false);
    });
}

}  // namespace

// Frames are saved on every main-window close, before the window is hidden or the application
// exits, so the file holds the frame from the moment of closing.
void on_window_event(framework::Window& window, framework::WindowEvent& event) {
    auto* close = std::get_if<framework::CloseRequested>(&event);
    if (close == nullptr || !window.label().starts_with(kMainWindowPrefix)) return;
    const auto app = window.app();
    save_window_state(app);
    close->prevent_close();
    // A hidden window comes back, and the application quits, through the tray icon. A desktop that shows no tray
    // icon would leave no way to do either: there the last visible window's close quits, as the tray's Quit does.
    if (!app.tray_is_shown() && !another_window_is_visible(app, window.label())) {
        logger()->info("the last window was closed and no tray icon is shown — quitting");
        (void)stop_sidecars(app);
        app.exit(0);
        return;
    }
    (void)window.hide();
}

// Overflow is caught before it happens. With value 1844674407370955161, digit 5 passes because
// (max-5)/10 equals value, giving exactly 18446744073709551615. Digit 6 gives (max-6)/10 =
// 1844674407370955160, which is less than value, so the text is rejected. A lone "+" is empty
// after the prefix is removed and gives none.
std::optional<std::uint64_t> parse_smoke_exit_secs(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// kLimit is the largest whole number of seconds the clock's duration can hold; any count at or
// above it becomes Duration::max(), so the cast and the conversion below stay in range.
std::chrono::steady_clock::duration smoke_exit_delay(std::uint64_t seconds) {
    using Duration = std::chrono::steady_clock::duration;
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    if (seconds >= static_cast<std::uint64_t>(kLimit)) return Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

asio::awaitable<void> smoke_exit_task(framework::AppHandle app, std::uint64_t seconds) {
    co_await app.runtime().sleep(smoke_exit_delay(seconds));
    logger()->info("smoke-exit hook firing after {}s", seconds);
    app.exit(0);
}

}  // namespace ostrel
