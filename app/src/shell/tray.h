#pragma once
// The tray icon and its menu: how the user reaches the application when no window is visible, since closing a
// main window only hides it.

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

inline constexpr std::string_view kTrayTooltip = "Ostrel — AI Command Center";

// The tray's description: items "show", "update", "quit" in that order, the default window icon, the tooltip,
// the menu on left and right clicks. Ends the process at once when the configuration has no window icon.
framework::TraySpec tray_spec(const framework::AppHandle& app);

// Builds the tray icon. The handlers are installed on the application builder (install_shell) because the
// framework routes tray events through the application.
Result<void> build_tray(const framework::AppHandle& app);

void on_tray_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event);
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);

// Shows and focuses every window that has a web view; a window that refuses is skipped.
void show_all_windows(const framework::AppHandle& app);

}  // namespace ostrel
