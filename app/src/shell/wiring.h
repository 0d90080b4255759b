#pragma once
// The shell's wiring: the setup hook that runs once the event loop is ready, the run- and window-event handlers
// that decide how the application ends and what closing a window means, and the timed exit of smoke tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

inline constexpr std::string_view kSmokeExitVariable = "KEELBAY_V2_SMOKE_EXIT_SECS";

// Installs the shell on a builder: the first-run commands as the invoke handler, the setup hook, the window-event
// handler and the tray handlers. main adds the backend and the context.
framework::AppBuilder& install_shell(framework::AppBuilder& builder);

// A role.json that other accounts may read and that holds an external database URL: one warning line that names
// the file (never its content), and the file is made readable by its owner only.
void tighten_exposed_role_file_with_warning();

// Tightens an exposed role.json (above), registers the empty sidecar slot, builds the tray (fatal on failure), shows
// the first-run picker or starts the boot, registers the "keelbay" plugin and arms the smoke exit. Main thread, once.
Result<void> setup_hook(framework::AppHandle& app);

// An exit request with a code saves the window state and goes ahead; one without a code (the last window went
// away) is refused, so the application lives on in the tray. The exit event stops the services. A later launch's
// request to come forward shows every window, as the tray's "Show Ostrel" does.
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event);

// Closing a "main-" window saves the window state and hides it instead; every other window closes normally.
void on_window_event(framework::Window& window, framework::WindowEvent& event);

// KEELBAY_V2_SMOKE_EXIT_SECS as an unsigned 64-bit decimal: one optional leading "+", then at least one digit and
// nothing else (no white space, no "-"), at most 18446744073709551615. Anything else: none.
std::optional<std::uint64_t> parse_smoke_exit_secs(std::string_view text);

// The wait for a number of seconds, saturated at the clock's limit instead of overflowing.
std::chrono::steady_clock::duration smoke_exit_delay(std::uint64_t seconds);

// Waits, logs "smoke-exit hook firing after {}s" and asks the application to exit with code 0.
asio::awaitable<void> smoke_exit_task(framework::AppHandle app, std::uint64_t seconds);

}  // namespace ostrel
