#pragma once
// The platform backend: what a platform (GTK/WebKitGTK, the in-memory headless backend, later AppKit) must
// provide to the platform-neutral core.
//
// Design:
// - One thread owns the platform: the "main thread", the one that calls run(). Every Backend method except
//   post() and is_main_thread() is called by the core on that thread only. The core carries requests from other
//   threads with post() and hands the result back to the waiting thread, so a backend never locks for the core.
// - The core decides; the backend reports and performs. The backend reports what happened (a close button,
//   a page message, a page load, a scheme request, a tray click) to the BackendHost and performs what the core
//   asks (create, show, destroy, deliver a message). Policy (refusable events, permissions, what to serve,
//   where a view may navigate) lives in the core, so every backend behaves the same.
// - Identity: a page message is reported with the label of the web view that delivered it (each web view has
//   its own message channel, reachable from its top frame only) and that view's URL at delivery, both known
//   natively. Nothing the page says about itself is used to decide who it is.
// - Wire format between the page API script (page_api.h) and the core is JSON text; the backend only carries
//   it: page -> core through BackendHost::on_page_message, core -> page through Backend::deliver_to_page.
// - Windows are addressed by label. A label names one window and its one web view.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/events.h"
#include "framework/geometry.h"
#include "framework/ui.h"
#include "framework/window_spec.h"

namespace ostrel::framework {

// A request to the application's own scheme, e.g. "app://localhost/splash.html".
struct AssetRequest {
    std::string window_label;  // the web view that asked
    std::string url;           // the full request URL
    std::string path;          // its path, still percent-encoded, without query and fragment
};

struct AssetResponse {
    int status = 200;  // 200, or 403 / 404 with an empty body
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The core's side, called by the backend on the main thread.
class BackendHost {
public:
    virtual ~BackendHost() = default;

    // The loop is running: the core runs the setup hook and the ready event.
    virtual void on_loop_started() = 0;

    // The user (or the platform) asked to close the window. The core decides and may ask destroy_window().
    virtual void on_close_requested(const std::string& label) = 0;
    // The window is gone, whoever destroyed it. The backend forgets the label before calling this.
    virtual void on_window_destroyed(const std::string& label) = 0;
    // Focus, move and resize notifications.
    virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;

    // A web view started or finished loading a page (top frame only).
    virtual void on_page_load(const std::string& label, const PageLoadEvent& event) = 0;
    // The web view's top frame now shows a new document (between the start and the end of a load; a load that
    // ends without a document, such as a 204 answer or a download, has none and leaves the old one in place).
    virtual void on_page_committed(const std::string& label) = 0;
    // A web view asks to navigate its top frame to `url`; false: the backend must block the navigation.
    virtual bool allow_navigation(const std::string& label, std::string_view url) = 0;
    // A message from the page API script of a web view's top frame; `url` is the view's current URL.
    virtual void on_page_message(const std::string& label, const std::string& url, std::string_view message) = 0;
    // A request to the application's scheme. The core refuses views that do not show the application's pages.
    virtual AssetResponse on_asset_request(const AssetRequest& request) = 0;

    virtual void on_tray_menu_event(const MenuEvent& event) = 0;
    virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;

    // The platform ends the application (a Quit menu item, the session ending): the core runs the exit event
    // only and then calls quit_loop().
    virtual void on_platform_quit() = 0;
    // The process was asked to stop by a signal (TERM, INT, HUP): the core turns it into an ordinary exit with code
    // 0, so the exit request and the exit event run as for any other way out.
    virtual void on_stop_signal() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // ---- loop ------------------------------------------------------------------------------------------
    // Runs the platform loop on the calling thread, which becomes the main thread, until quit_loop(). Calls
    // host.on_loop_started() once the loop runs. Returns the code given to quit_loop().
    virtual int run(BackendHost& host) = 0;
    // Ends the loop; run() returns `exit_code` once the call stack unwinds to the loop.
    virtual void quit_loop(int exit_code) = 0;
    // Any thread. Queues `work` to run on the main thread. Returns false, dropping `work` unrun, when the loop
    // has ended; work still queued when the loop ends is dropped unrun too (destroyed, never called).
    virtual bool post(std::function<void()> work) = 0;
    // Any thread.
    [[nodiscard]] virtual bool is_main_thread() const = 0;

    // ---- windows ---------------------------------------------------------------------------------------
    // The application's scheme (e.g. "app"), set once before run(): requests to "SCHEME://localhost/..." go
    // to BackendHost::on_asset_request. Register it as secure.
    virtual void set_app_scheme(const std::string& scheme) = 0;
    // Creates the window and its web view and starts loading spec.resolved_url. Fails on a duplicate label.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual Result<void> show(const std::string& label) = 0;
    virtual Result<void> hide(const std::string& label) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    // Destroys the window without a close request; on_window_destroyed() follows.
    virtual Result<void> destroy_window(const std::string& label) = 0;
    virtual Result<void> set_inner_size(const std::string& label, LogicalSize size) = 0;
    virtual Result<void> set_position(const std::string& label, LogicalPosition position) = 0;
    virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
    virtual Result<void> set_title(const std::string& label, const std::string& title) = 0;
    virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
    virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
    virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
    virtual Result<double> scale_factor(const std::string& label) = 0;
    virtual Result<bool> is_visible(const std::string& label) = 0;
    virtual Result<bool> is_fullscreen(const std::string& label) = 0;
    // The current URL of the window's web view.
    virtual Result<std::string> url(const std::string& label) = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;

    // ---- pages -----------------------------------------------------------------------------------------
    // Hands a JSON message to the page API script of the web view's top frame (it calls its receive
    // function with the text). Silently dropped when the page has no page API (yet).
    virtual Result<void> deliver_to_page(const std::string& label, const std::string& message) = 0;
    // The script put into the top frame of every page before the page's own scripts (page_api.h).
    virtual void set_page_api_script(const std::string& script) = 0;

    // ---- facilities ------------------------------------------------------------------------------------
    // Shows the dialog and returns at once; `on_answer(true)` when the OK button was pressed, false for any
    // other way of dismissing it. Called on the main thread; on_answer is called on the main thread, exactly
    // once (with false when the loop ends before the user answered).
    virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_answer) = 0;
    virtual Result<void> show_notification(const Notification& notification) = 0;
    virtual Result<void> create_tray(const TraySpec& spec) = 0;
    // Whether a tray icon exists and something on the desktop shows it (a tray host). Main thread.
    [[nodiscard]] virtual bool tray_is_shown() = 0;
    virtual Result<void> set_autostart(bool enabled) = 0;
    virtual Result<bool> autostart_enabled() = 0;

    // ---- exit and restart ------------------------------------------------------------------------------
    // Called after the exit event ran, on the main thread: starts the executable again with `argv` and ends
    // this process. Returns only on failure (the core then ends the loop with the restart code) or on a
    // backend that cannot replace the process (headless: it records the request and returns).
    virtual Result<void> relaunch(const std::vector<std::string>& argv) = 0;
};

}  // namespace ostrel::framework
