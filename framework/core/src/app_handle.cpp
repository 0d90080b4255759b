// AppHandle, Window, WindowBuilder, App and AppBuilder: thin fronts over the AppCore that carry platform calls
// to the main thread.

#include <fstream>
#include <future>
#include <iterator>

#include "app_core.h"
#include "framework/app.h"

namespace ostrel::framework {
namespace {

// Flattens the Result<Result<T>> of run_on_main around a backend call.
template <typename T>
Result<T> flatten(Result<Result<T>> nested) {
    // When the work never ran on the main thread, the outer error is returned. Otherwise the
    // backend call's own Result passes through unchanged, so callers see a single Result<T>.
    if (!nested) return std::unexpected(std::move(nested.error()));
    return std::move(*nested);
}

// Reads the process's own arguments from /proc/self/cmdline, where they are separated by NUL
// bytes. AppBuilder::build uses this only when no command line was given. If the file cannot be
// opened, the string stays empty and so does the vector.
std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < all.size()) {
        // For "app\0--x\0" this yields "app" and "--x". The final NUL moves start to the size, so
        // no empty trailing argument is added. A last argument with no NUL is taken up to the end.
        // An empty argument between two NULs becomes an empty string.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

}  // namespace

// ---- Window -------------------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

// A Window holds only the shared core and a label, so each call makes a fresh AppHandle over that
// same core.
AppHandle Window::app() const {
    return AppHandle(core_);
}

namespace {
// Runs `call(backend)` on the main thread for a window that must still exist.
template <typename F>
auto window_call(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F call) {
    using R = std::invoke_result_t<F&, Backend&>;
    // The existence check runs inside the posted task on the main thread, not here. A window that
    // goes away between this call and the task therefore yields "not found" rather than a backend
    // call on a missing label.
    AppHandle app(core);
    // The core is captured by shared_ptr copy and the label by value, so both outlive this call
    // until the task runs. R is the backend call's result type, such as Result<bool> for
    // is_visible. run_on_main wraps it once more, and flatten removes that layer.
    return flatten(app.run_on_main([core, label, call]() mutable -> R {
        if (!core->has_window(label)) return std::unexpected(ChainedError::format("window {} not found", label));
        return call(*core->backend);
    }));
}
}  // namespace

Result<void> Window::show() const {
    // Every window lambda captures the label by value because it runs later, on the main thread.
    return window_call(core_, label_, [label = label_](Backend& b) { return b.show(label); });
}
Result<void> Window::hide() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.hide(label); });
}
Result<void> Window::set_focus() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.focus(label); });
}
Result<void> Window::close() const {
    // Copies are taken so that the task owns its data and does not depend on this Window still
    // existing.
    auto core = core_;
    auto label = label_;
    // Unlike destroy, close goes to core->request_close rather than straight to the backend, and
    // it skips window_call's existence check. What an unknown label yields is therefore up to
    // request_close.
    return flatten(AppHandle(core_).run_on_main([core, label] { return core->request_close(label); }));
}
Result<void> Window::destroy() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.destroy_window(label); });
}
Result<void> Window::set_size(LogicalSize size) const {
    return window_call(core_, label_, [label = label_, size](Backend& b) { return b.set_inner_size(label, size); });
}
Result<void> Window::set_position(LogicalPosition position) const {
    return window_call(core_, label_,
                       [label = label_, position](Backend& b) { return b.set_position(label, position); });
}
Result<void> Window::set_fullscreen(bool fullscreen) const {
    return window_call(core_, label_,
                       [label = label_, fullscreen](Backend& b) { return b.set_fullscreen(label, fullscreen); });
}
Result<void> Window::navigate(const std::string& url) const {
    auto core = core_;
    // The core is captured for the navigation check, which runs on the main thread just before the
    // backend call. A refused URL returns a failure and the backend is never asked to navigate.
    return window_call(core_, label_, [core, label = label_, url](Backend& b) -> Result<void> {
        // The same rule as for links the page follows: a window stays on its side of the origin line.
        if (!core->allow_navigation(label, url)) return failf("window {} may not navigate to {}", label, url);
        return b.navigate(label, url);
    });
}
Result<PhysicalPosition> Window::outer_position() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.outer_position(label); });
}
Result<PhysicalSize> Window::inner_size() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.inner_size(label); });
}
Result<double> Window::scale_factor() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.scale_factor(label); });
}
Result<bool> Window::is_visible() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.is_visible(label); });
}
Result<bool> Window::is_fullscreen() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.is_fullscreen(label); });
}
Result<std::string> Window::url() const {
    return window_call(core_, label_, [label = label_](Backend& b) { return b.url(label); });
}
Result<std::vector<Monitor>> Window::available_monitors() const {
    // Every window reports the same list, since it is the application's monitor list and the label
    // plays no part.
    return app().available_monitors();
}

// ---- WindowBuilder ------------------------------------------------------------------------------------------

WindowBuilder::WindowBuilder(const AppHandle& app, std::string label, WindowUrl url) : core_(app.core()) {
    spec_.label = std::move(label);
    spec_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
    spec_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    spec_.inner_size = LogicalSize{width, height};
    return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    spec_.min_inner_size = LogicalSize{width, height};
    return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
    // position and center exclude each other, so the last one called wins. For example,
    // position(10, 20).center() leaves center set and no position.
    spec_.position = LogicalPosition{x, y};
    spec_.center = false;
    return *this;
}
WindowBuilder& WindowBuilder::center() {
    spec_.center = true;
    spec_.position.reset();
    return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
    spec_.decorations = on;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
    spec_.resizable = on;
    return *this;
}
WindowBuilder& WindowBuilder::minimizable(bool on) {
    spec_.minimizable = on;
    return *this;
}
WindowBuilder& WindowBuilder::maximizable(bool on) {
    spec_.maximizable = on;
    return *this;
}
WindowBuilder& WindowBuilder::closable(bool on) {
    spec_.closable = on;
    return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool on) {
    spec_.always_on_top = on;
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
    spec_.visible = on;
    return *this;
}
WindowBuilder& WindowBuilder::focused(bool on) {
    spec_.focus = on;
    return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool on) {
    spec_.fullscreen = on;
    return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
    spec_.on_page_load = std::move(handler);
    return *this;
}

Result<Window> WindowBuilder::build() {
    // Copies go into the task so that the builder can be reused or destroyed while the window is
    // created on the main thread.
    auto core = core_;
    auto spec = spec_;
    // TRY returns create_window's error as it is. Only the copy of spec is moved, so spec_.label
    // is still intact for the returned Window.
    TRY(flatten(AppHandle(core).run_on_main([core, spec]() mutable { return core->create_window(std::move(spec)); })));
    return Window(core_, spec_.label);
}

// ---- AppHandle ----------------------------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

// The reference points into the shared core and stays valid only as long as some owner of that
// core lives.
StateRegistry& AppHandle::state() const {
    return core_->state;
}
bool AppHandle::post_to_main(std::function<void()> work) const {
    return core_->post(std::move(work));
}
bool AppHandle::on_main_thread() const {
    return core_->is_main_thread();
}

// This is a snapshot: the window may close before the returned Window is used. Its methods then
// fail with "not found".
std::optional<Window> AppHandle::get_window(const std::string& label) const {
    if (!core_->has_window(label)) return std::nullopt;
    return Window(core_, label);
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    // The labels are taken once, so windows created or closed afterwards are not reflected in the
    // vector.
    for (auto& label : core_->window_labels()) out.emplace_back(core_, std::move(label));
    return out;
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const {
    auto core = core_;
    return flatten(run_on_main([core] { return core->backend->monitors(); }));
}

Result<void> AppHandle::register_plugin(Plugin plugin) const {
    return core_->register_plugin(std::move(plugin));
}
Result<void> AppHandle::add_capability(Capability capability) const {
    return core_->add_capability(std::move(capability));
}
Result<void> AppHandle::check_permission(std::string_view command, const Caller& caller) const {
    return core_->check_permission(command, caller);
}

Result<void> AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
    return core_->emit(event, payload);
}
Result<void> AppHandle::emit(const std::string& event, const JsonText& payload) const {
    return core_->emit(event, payload);
}
std::uint64_t AppHandle::listen(const std::string& event, EventCallback callback) const {
    return core_->listen(event, std::move(callback));
}
void AppHandle::unlisten(std::uint64_t id) const {
    core_->unlisten(id);
}

void AppHandle::show_message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) const {
    auto core = core_;
    // On the main thread the backend is called directly; only other threads go through the posted
    // task.
    if (on_main_thread()) {
        core->backend->show_message_dialog(dialog, std::move(on_answer));
        return;
    }
    // If the loop cannot take the dialog, the caller still hears back: a dialog never shown counts as declined.
    struct Pending {
        // Pending's destructor answers false if the posted task is destroyed without having run.
        // That covers a post that is refused and a loop that drops its queue.
        explicit Pending(std::function<void(bool)> callback) : on_answer(std::move(callback)) {}
        std::function<void(bool)> on_answer;
        bool handed_over = false;
        ~Pending() {
            // The on_answer check also covers a caller that passed an empty callback.
            if (!handed_over && on_answer) on_answer(false);
        }
    };
    // A shared_ptr is used so the flag survives however many copies std::function makes of the
    // task. The destructor runs once, when the last copy goes.
    auto pending = std::make_shared<Pending>(std::move(on_answer));
    core->post([core, dialog = std::move(dialog), pending] {
        // Set before the call because on_answer is moved out next. Without the flag, the
        // destructor would still fire and answer a second time.
        pending->handed_over = true;
        core->backend->show_message_dialog(dialog, std::move(pending->on_answer));
    });
}

Result<bool> AppHandle::show_message_dialog_blocking(MessageDialog dialog) const {
    // Refused here because waiting on the main thread would block the very loop that has to show
    // the dialog.
    if (on_main_thread()) return fail("a dialog cannot be waited for on the main thread");
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    show_message_dialog(std::move(dialog), [answer](bool accepted) { answer->set_value(accepted); });
    // The wait ends on a real answer or on the false from Pending's destructor, so a dialog that
    // is never shown does not block forever.
    return future.get();
}

Result<void> AppHandle::notify(Notification notification) const {
    auto core = core_;
    return flatten(run_on_main(
        [core, notification = std::move(notification)] { return core->backend->show_notification(notification); }));
}
Result<void> AppHandle::create_tray(TraySpec spec) const {
    auto core = core_;
    return flatten(run_on_main([core, spec = std::move(spec)] { return core->backend->create_tray(spec); }));
}
bool AppHandle::tray_is_shown() const {
    auto core = core_;
    // On the main thread the backend is asked directly. Elsewhere the call hops to the main
    // thread, and a failure to run there reads as not shown.
    if (on_main_thread()) return core->backend->tray_is_shown();
    return run_on_main([core] { return core->backend->tray_is_shown(); }).value_or(false);
}
Result<void> AppHandle::set_autostart(bool enabled) const {
    auto core = core_;
    return flatten(run_on_main([core, enabled] { return core->backend->set_autostart(enabled); }));
}
Result<bool> AppHandle::autostart_enabled() const {
    auto core = core_;
    return flatten(run_on_main([core] { return core->backend->autostart_enabled(); }));
}

const Context& AppHandle::context() const {
    return core_->context;
}
std::string AppHandle::app_origin() const {
    return core_->app_origin();
}
Result<std::filesystem::path> AppHandle::resource_dir() const {
    // This uses the executable path fixed at build, which falls back to /proc/self/exe.
    return resource_dir_for(core_->executable);
}
Result<std::unique_ptr<UpdateClient>> AppHandle::update_client() const {
    // This fails when no build function was supplied. Otherwise every call builds a new client
    // from the updater settings, the package version and the executable path.
    if (!core_->update_client.build) return fail("this application has no update client");
    UpdateClientSetup setup{
        .settings = config().updater, .current_version = package_info().version, .executable = core_->executable};
    return core_->update_client.build(setup);
}
Mdns& AppHandle::mdns() const {
    // Set before the application runs and never changed, so any thread may read it.
    if (core_->mdns) return *core_->mdns;
    // With no facility given to the builder, the object from no_mdns() is returned instead.
    return no_mdns();
}
const PortOwners& AppHandle::port_owners() const {
    // Set before the application runs and never changed, as the mDNS facility.
    if (core_->port_owners) return *core_->port_owners;
    return no_port_owners();
}
Runtime& AppHandle::runtime() const {
    return core_->runtime();
}

void AppHandle::exit(int code) const {
    auto core = core_;
    // Always through the loop, also from the main thread, so an exit asked inside a handler runs after it.
    core->post([core, code] { core->request_exit(code, false); });
}

void AppHandle::restart() const {
    auto core = core_;
    if (on_main_thread()) {
        // Unlike exit, a restart asked on the main thread runs at once rather than through the
        // loop. From other threads it waits for the main thread, and the result is discarded.
        core->request_exit(kRestartExitCode, true);
        return;
    }
    (void)run_on_main([core] { core->request_exit(kRestartExitCode, true); });
}

// ---- App and AppBuilder -------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::~App() = default;
App::App(App&&) noexcept = default;

AppHandle App::handle() const {
    return AppHandle(core_);
}
Result<int> App::run(RunEventHandler on_run_event) {
    // The core runs the application, and its Result<int> comes back unchanged.
    return core_->run(std::move(on_run_event));
}

// Each builder makes one new core, which every App, AppHandle and Window built from it then
// shares.
AppBuilder::AppBuilder() : core_(std::make_shared<detail::AppCore>()) {}

AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
    core_->backend = std::move(backend);
    return *this;
}
AppBuilder& AppBuilder::context(Context context) {
    core_->context = std::move(context);
    return *this;
}
AppBuilder& AppBuilder::app_scheme(std::string scheme) {
    core_->scheme = std::move(scheme);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    core_->invoke_handler = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::plugin(Plugin plugin) {
    // Plugins are only queued here. build registers them after the permissions are installed.
    pending_plugins_.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    core_->setup_hook = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    core_->window_event_handler = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_tray_menu_event(TrayMenuHandler handler) {
    core_->tray_menu_handler = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_tray_icon_event(TrayIconHandler handler) {
    core_->tray_icon_handler = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::runtime(Runtime* runtime) {
    // Stored as a raw pointer, so the core does not own the runtime.
    core_->runtime_ptr = runtime;
    return *this;
}
AppBuilder& AppBuilder::update_client(UpdateClientFacility facility) {
    core_->update_client = std::move(facility);
    return *this;
}
AppBuilder& AppBuilder::mdns(std::shared_ptr<Mdns> facility) {
    core_->mdns = std::move(facility);
    return *this;
}
AppBuilder& AppBuilder::port_owners(std::shared_ptr<const PortOwners> facility) {
    core_->port_owners = std::move(facility);
    return *this;
}
AppBuilder& AppBuilder::instance_channel(std::unique_ptr<InstanceChannel> channel) {
    core_->instance_channel = std::move(channel);
    return *this;
}
AppBuilder& AppBuilder::command_line(std::vector<std::string> argv) {
    core_->command_line = std::move(argv);
    return *this;
}
AppBuilder& AppBuilder::executable_path(std::filesystem::path path) {
    core_->executable = std::move(path);
    return *this;
}

Result<App> AppBuilder::build() {
    // A backend and a non-empty scheme are required before anything else happens.
    if (!core_->backend) return fail("the application has no backend");
    if (core_->scheme.empty()) return fail("the application scheme is empty");
    // Permissions are installed before the queued plugins register. The first plugin that fails
    // stops build with its error.
    TRY(core_->install_permissions());
    for (auto& plugin : pending_plugins_) TRY(core_->register_plugin(std::move(plugin)));
    pending_plugins_.clear();
    // Only an empty command line is replaced with the process's own arguments.
    if (core_->command_line.empty()) core_->command_line = own_command_line();
    if (core_->executable.empty()) {
        std::error_code error;
        // A read_symlink error is ignored and leaves the path empty, so resource_dir later fails
        // with "path unknown".
        core_->executable = std::filesystem::read_symlink("/proc/self/exe", error);
    }
    return App(core_);
}

// This tries "resources" beside the executable, then one folder up. For /opt/app/bin/app it checks
// /opt/app/bin/resources, then /opt/app/bin/../resources, which is returned as /opt/app/resources.
// An error from is_directory counts as "not a directory".
Result<std::filesystem::path> resource_dir_for(const std::filesystem::path& executable) {
    if (executable.empty()) return fail("the executable's path is unknown");
    const auto folder = executable.parent_path();
    std::error_code error;
    for (const auto& candidate : {folder / "resources", folder / ".." / "resources"}) {
        if (std::filesystem::is_directory(candidate, error)) return candidate.lexically_normal();
    }
    return failf("no resources folder beside {}", executable.string());
}

}  // namespace ostrel::framework
