#pragma once
// The GTK 3 + WebKitGTK backend of the web-view framework.
//
// One GtkWindow holding one WebKitWebView per window label, each view with its own WebKitUserContentManager so
// that the view a message came from is known natively. The application's scheme is registered as secure and
// served by the core; every navigation of a view is put to the core's allowlist first. Tray: Ayatana
// AppIndicator; notifications: libnotify; start at login: an XDG autostart entry.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/backend.h"

namespace ostrel::framework::gtk {

struct GtkBackendOptions {
    // Names the application in notifications and in the autostart entry.
    std::string application_name = "Application";
    // Names the autostart entry file and the tray icon file; a reverse-DNS identifier fits.
    std::string identifier = "application";
};

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options = {});

// ---- test support (main thread only) ------------------------------------------------------------------------
// Fires a tray menu item as if the user chose it: tests have no StatusNotifier host to click.
bool activate_tray_menu_item(Backend& backend, const std::string& id);
// Answers every open message dialog (OK when `accept`, else dismissed); returns how many it answered.
int answer_message_dialogs(bool accept);
// Emits the window's delete event, as the window manager does when the user presses the close button; false
// when there is no such window.
bool request_user_close(Backend& backend, const std::string& label);
// Whether the window is mapped on the display right now (a shown window may still wait for its page); false when
// there is no such window.
bool window_mapped(Backend& backend, const std::string& label);
// Runs `body` as the body of an async function in the page's own world of the window's top frame, each entry
// of `arguments` bound to a parameter of that name. `done` gets what the function returned as JSON text, or the
// exception it threw; it is called on the main thread, at once when there is no such window.
void run_page_script(Backend& backend, const std::string& label, const std::string& body,
                     const std::map<std::string, std::string>& arguments,
                     std::function<void(Result<std::string>)> done);

}  // namespace ostrel::framework::gtk
