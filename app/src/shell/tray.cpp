/*
 * Describes and builds the tray icon and handles its events. The menu item ids set in `tray_spec`
 * are the strings `on_tray_menu_event` dispatches on. Both the "show" item and a left click on the
 * icon lead to `show_all_windows`.
 */
#include "shell/tray.h"

#include "shell/end_process.h"
#include "shell/updater.h"
#include "sidecars/shutdown.h"

namespace ostrel {

framework::TraySpec tray_spec(const framework::AppHandle& app) {
    const auto& icon = app.context().default_window_icon;
    // A missing icon ends the process here rather than returning an error to `build_tray`.
    if (!icon) end_process_now("tray setup failed", "the configuration provides no default window icon");
    framework::TraySpec spec;
    spec.id = std::nullopt;  // the framework generates one
    spec.icon = *icon;       // the framework copies the pixels; not a template image, so it keeps its colours
    spec.tooltip = std::string(kTrayTooltip);
    spec.title = std::nullopt;
    spec.menu = {
        framework::MenuItem{"show", "Show Ostrel", true},
        framework::MenuItem{"update", "Check for Update", true},
        framework::MenuItem{"quit", "Quit Ostrel", true},
    };
    // The menu opens on a left click as well, not only on a right click.
    spec.menu_on_left_click = true;
    return spec;
}

Result<void> build_tray(const framework::AppHandle& app) {
    return app.create_tray(tray_spec(app));
}

void on_tray_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event) {
    if (event.id == "update") {
        // The update check is spawned on the runtime, so the menu handler returns at once.
        app.runtime().spawn(tray_update_check(app));
    } else if (event.id == "show") {
        show_all_windows(app);
    } else if (event.id == "quit") {
        (void)stop_sidecars(app);
        app.exit(0);
    }
}

void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
    using Event = framework::TrayIconEvent;
    // Only the release of a left click counts, so one click shows the windows once rather than on
    // both press and release.
    if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
        event.button_state == Event::ButtonState::Up) {
        show_all_windows(app);
    }
}

void show_all_windows(const framework::AppHandle& app) {
    // A failed show or focus is ignored, so one window that refuses does not stop the others.
    for (const auto& window : app.windows()) {
        (void)window.show();
        (void)window.set_focus();
    }
}

}  // namespace ostrel
