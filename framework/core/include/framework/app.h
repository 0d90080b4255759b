#pragma once
// The application: built once with AppBuilder, run on the main thread, reached from anywhere through
// AppHandle (a cheap copy of a shared pointer, usable from any thread).
//
//   auto app = AppBuilder()
//                  .backend(std::move(backend))
//                  .context(std::move(context))
//                  .invoke_handler(first_run_commands)
//                  .setup([](AppHandle& app) -> Result<void> { ... })
//                  .on_window_event(handle_window_event)
//                  .build();
//   int code = TRY(app->run(handle_run_event));
//
// Calls that touch windows or other platform objects are carried to the main thread and the result is handed
// back to the caller; on the main thread they run directly. They fail with "the event loop is not running"
// once the loop has ended.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/assets.h"
#include "framework/backend.h"
#include "framework/commands.h"
#include "framework/config.h"
#include "framework/events.h"
#include "framework/geometry.h"
#include "framework/instance.h"
#include "framework/mdns.h"
#include "framework/permissions.h"
#include "framework/port_owners.h"
#include "framework/runtime.h"
#include "framework/state.h"
#include "framework/ui.h"
#include "framework/update_client.h"
#include "framework/window_spec.h"

namespace ostrel::framework {

namespace detail {
class AppCore;
}

class AppHandle;

// The compiled-in context of an application.
struct Context {
    Configuration configuration;
    PackageIdentity package;
    std::optional<WindowIcon> default_window_icon;
    PermissionData permissions;
    const AssetTable* assets = nullptr;  // static data; none: the scheme serves nothing
};

// A window of the application, by label. A handle stays valid after the window is gone: its operations then
// fail with "window {label} not found".
class Window {
public:
    Window(std::shared_ptr<detail::AppCore> core, std::string label);

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] AppHandle app() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    // Asks to close: the window-event handler sees CloseRequested and may refuse it.
    Result<void> close() const;
    // Destroys the window at once; no close request.
    Result<void> destroy() const;
    Result<void> set_size(LogicalSize size) const;
    Result<void> set_position(LogicalPosition position) const;
    Result<void> set_fullscreen(bool fullscreen) const;
    Result<void> navigate(const std::string& url) const;
    [[nodiscard]] Result<PhysicalPosition> outer_position() const;
    [[nodiscard]] Result<PhysicalSize> inner_size() const;
    [[nodiscard]] Result<double> scale_factor() const;
    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_fullscreen() const;
    [[nodiscard]] Result<std::string> url() const;
    // The monitor list, for convenience (same as the application's).
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;

private:
    std::shared_ptr<detail::AppCore> core_;
    std::string label_;
};

class WindowBuilder {
public:
    WindowBuilder(const AppHandle& app, std::string label, WindowUrl url);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& position(double x, double y);
    WindowBuilder& center();
    WindowBuilder& decorations(bool on);
    WindowBuilder& resizable(bool on);
    WindowBuilder& minimizable(bool on);
    WindowBuilder& maximizable(bool on);
    WindowBuilder& closable(bool on);
    WindowBuilder& always_on_top(bool on);
    WindowBuilder& visible(bool on);
    WindowBuilder& focused(bool on);
    WindowBuilder& fullscreen(bool on);
    WindowBuilder& on_page_load(PageLoadHandler handler);

    [[nodiscard]] const WindowSpec& spec() const { return spec_; }

    // Builds the window on the main thread (from any thread). Fails on a label already in use, an external URL
    // that does not parse, or a platform failure.
    Result<Window> build();

private:
    std::shared_ptr<detail::AppCore> core_;
    WindowSpec spec_;
};

using EventCallback = std::function<void(const std::string& event, const nlohmann::json& payload)>;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    // ---- state -------------------------------------------------------------------------------------------
    template <typename T>
    bool manage(T value) const {
        return state().template manage<T>(std::move(value));
    }
    template <typename T>
    T* try_state() const {
        return state().template try_get<T>();
    }
    [[nodiscard]] StateRegistry& state() const;

    // ---- windows -----------------------------------------------------------------------------------------
    [[nodiscard]] std::optional<Window> get_window(const std::string& label) const;
    [[nodiscard]] std::vector<Window> windows() const;  // every window with its web view, in no set order
    [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;

    // ---- commands and permissions --------------------------------------------------------------------------
    // Registers a plugin on the running application. Fails when a plugin of that name exists.
    Result<void> register_plugin(Plugin plugin) const;
    Result<void> add_capability(Capability capability) const;
    [[nodiscard]] Result<void> check_permission(std::string_view command, const Caller& caller) const;

    // ---- events ------------------------------------------------------------------------------------------
    // Sends the event to every page that listens to it and to every native listener. Fails only when the
    // payload cannot be written (then nothing is sent).
    Result<void> emit(const std::string& event, const nlohmann::json& payload) const;
    // The same with the payload's bytes kept as they are (native listeners get them parsed). Fails, sending
    // nothing, when the text is not exactly one JSON value in strict UTF-8.
    Result<void> emit(const std::string& event, const JsonText& payload) const;
    // A native listener; returns its id for unlisten().
    std::uint64_t listen(const std::string& event, EventCallback callback) const;
    void unlisten(std::uint64_t id) const;

    // ---- facilities --------------------------------------------------------------------------------------
    // Shows the dialog and returns at once; `on_answer` runs on the main thread.
    void show_message_dialog(MessageDialog dialog, std::function<void(bool accepted)> on_answer) const;
    // Shows the dialog and waits for the answer. Not on the main thread (it would wait for itself).
    Result<bool> show_message_dialog_blocking(MessageDialog dialog) const;
    Result<void> notify(Notification notification) const;
    Result<void> create_tray(TraySpec spec) const;
    // Whether the tray icon is on screen: built, and shown by a tray host of the desktop (many desktops have
    // none). False when the question cannot be asked. Any thread.
    [[nodiscard]] bool tray_is_shown() const;
    Result<void> set_autostart(bool enabled) const;
    Result<bool> autostart_enabled() const;
    // A fresh update client built from the configuration's update settings, the package version and the running
    // executable. Fails when no update facility is registered or the settings are unusable.
    [[nodiscard]] Result<std::unique_ptr<UpdateClient>> update_client() const;
    // The platform's mDNS responder and querier; without one registered, every start fails with "this
    // application has no mDNS facility". Any thread.
    [[nodiscard]] Mdns& mdns() const;
    // Who owns the sockets listening on local ports; without one registered, every question fails. Any thread.
    [[nodiscard]] const PortOwners& port_owners() const;

    // ---- context and paths -------------------------------------------------------------------------------
    [[nodiscard]] const Context& context() const;
    [[nodiscard]] const Configuration& config() const { return context().configuration; }
    [[nodiscard]] const PackageIdentity& package_info() const { return context().package; }
    [[nodiscard]] std::string app_origin() const;  // "SCHEME://localhost"
    [[nodiscard]] Result<std::filesystem::path> resource_dir() const;
    [[nodiscard]] Runtime& runtime() const;

    // ---- exit and restart --------------------------------------------------------------------------------
    // Asks to exit with a code: the run-event handler sees ExitRequested with the code (and may refuse), then
    // the exit event, then the loop ends and run() returns the code. Returns at once; any thread.
    void exit(int code) const;
    // Exits with kRestartExitCode and starts the executable again with the same arguments, after the exit
    // events ran. Does not return, unless the exit was refused or the backend cannot relaunch (headless).
    void restart() const;

    // Runs `work` on the main thread and waits for its result (directly when already there).
    template <typename F>
    auto run_on_main(F work) const -> Result<std::invoke_result_t<F&>>;

    [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
    bool post_to_main(std::function<void()> work) const;
    [[nodiscard]] bool on_main_thread() const;
    std::shared_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<Result<void>(AppHandle& app)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using TrayMenuHandler = std::function<void(const AppHandle& app, const MenuEvent& event)>;
using TrayIconHandler = std::function<void(const AppHandle& app, const TrayIconEvent& event)>;

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    ~App();
    App(App&&) noexcept;

    [[nodiscard]] AppHandle handle() const;
    // Runs the loop on the calling thread (which becomes the main thread) until the application exits.
    // Returns the exit code; fails when the setup hook failed ("setup hook failed", with its error as cause).
    Result<int> run(RunEventHandler on_run_event = {});

private:
    std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
public:
    AppBuilder();
    AppBuilder& backend(std::unique_ptr<Backend> backend);
    AppBuilder& context(Context context);
    AppBuilder& app_scheme(std::string scheme);  // default "app"
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& plugin(Plugin plugin);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& on_tray_menu_event(TrayMenuHandler handler);
    AppBuilder& on_tray_icon_event(TrayIconHandler handler);
    AppBuilder& runtime(Runtime* runtime);  // default: Runtime::shared()
    // The platform's update client; none: update_client() fails.
    AppBuilder& update_client(UpdateClientFacility facility);
    // The platform's mDNS facility; none: mdns() refuses every start.
    AppBuilder& mdns(std::shared_ptr<Mdns> facility);
    // The platform's view of who listens on a port; none: port_owners() fails every question.
    AppBuilder& port_owners(std::shared_ptr<const PortOwners> facility);
    // The channel through which later launches reach this instance (this process is the running one): once the
    // setup hook has returned, their requests reach the run-event handler as ActivationRequested. None: a later
    // launch has no way in.
    AppBuilder& instance_channel(std::unique_ptr<InstanceChannel> channel);
    // The command line that restart() uses; default: this process's own (/proc/self/cmdline).
    AppBuilder& command_line(std::vector<std::string> argv);
    // The executable whose folder resource_dir() starts from; default: /proc/self/exe.
    AppBuilder& executable_path(std::filesystem::path path);

    // Fails without a backend, or when the permission data does not resolve.
    Result<App> build();

private:
    std::shared_ptr<detail::AppCore> core_;
    std::vector<Plugin> pending_plugins_;
};

// The folder "resources" beside the executable, else "../resources" relative to it.
Result<std::filesystem::path> resource_dir_for(const std::filesystem::path& executable);

}  // namespace ostrel::framework

#include "framework/detail/run_on_main.h"
