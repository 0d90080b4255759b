#pragma once
// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu. Without a StatusNotifier host
// on the session bus the indicator is simply not shown; building it does not fail.
//
// AppIndicator reports no clicks on the icon itself (the host opens the menu), so icon events are limited to
// the secondary activation (a middle click on most hosts), reported as a middle-button click.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "framework/ui.h"

namespace ostrel::framework::gtk {

struct TrayHandlers {
    std::function<void(const MenuEvent&)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
public:
    // Main thread only. `icon_folder` receives the icon as a PNG file, since the indicator takes a file name;
    // the tray removes that file when it is destroyed.
    static Result<std::unique_ptr<Tray>> build(const TraySpec& spec, TrayHandlers handlers,
                                               const std::filesystem::path& icon_folder);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    [[nodiscard]] const std::string& id() const { return id_; }
    // The icon file written for the indicator; empty when the spec had no icon.
    [[nodiscard]] const std::filesystem::path& icon_file() const { return icon_file_; }
    // Whether a StatusNotifier host has taken the icon (main thread). The indicator learns it from the session
    // bus a moment after it is built, and again whenever a host comes or goes.
    [[nodiscard]] bool has_host() const;
    // Fires a menu item as if it had been chosen (main thread). Returns false for an unknown id.
    bool activate_menu_item(const std::string& item_id);

    struct Parts;

private:
    Tray() = default;
    std::string id_;
    std::filesystem::path icon_file_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace ostrel::framework::gtk
