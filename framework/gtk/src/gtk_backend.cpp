/*
 * Implements the Backend on GTK and WebKitGTK. run initialises GTK, creates the shared web
 * context, registers the application scheme and then runs gtk_main; the other threads hand work to
 * the main thread through a mutex-guarded queue that a one-shot idle source drains. Windows are
 * kept by label, with views_ mapping each view back to its label so that scheme requests can be
 * attributed. WindowObserver callbacks and scheme requests are forwarded to the BackendHost.
 * set_app_scheme must come before run, create_window only works once run has made the context, and
 * the page script is taken when a window is built.
 */
#include "framework/gtk/gtk_backend.h"

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "autostart.h"
#include "base/log.h"
#include "dialogs.h"
#include "framework/origin.h"
#include "framework/page_request.h"
#include "main_thread.h"
#include "native_window.h"
#include "notifications.h"
#include "page_bridge.h"
#include "page_script.h"
#include "relaunch.h"
#include "tray.h"
#include "web_data_folders.h"
#include "web_tuning.h"

namespace ostrel::framework::gtk {
namespace {

auto logger() {
    return log::get("framework::gtk");
}

// The shared web context. Its data and caches go under the user's data and cache folders, as the engine places
// them, unless one of those cannot be taken as text: then nothing is kept between runs, rather than written to the
// working folder.
WebKitWebContext* new_web_context() {
    const char* data = g_get_user_data_dir();
    const char* cache = g_get_user_cache_dir();
    // Both folders must pass; a null folder is tested as an empty string.
    if (usable_web_data_folder(data != nullptr ? data : "") && usable_web_data_folder(cache != nullptr ? cache : "")) {
        return webkit_web_context_new();
    }
    logger()->warn(
        "the web pages' data folder {} or cache folder {} is not an absolute UTF-8 path: pages keep nothing "
        "between runs (sign-ins included)",
        data != nullptr ? data : "", cache != nullptr ? cache : "");
    return webkit_web_context_new_ephemeral();
}

// "scheme://host/path?query#fragment" -> "/path", still percent-encoded.
std::string request_path(std::string_view uri) {
    auto authority = uri.find("://");
    if (authority == std::string_view::npos) {
        return "/";
    }
    auto path_start = uri.find('/', authority + 3);
    if (path_start == std::string_view::npos) {
        return "/";
    }
    auto path = uri.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
}

std::filesystem::path runtime_folder(const std::string& identifier) {
    // Falls back to /tmp when GLib gives no runtime folder; the tray builds its files under this
    // path.
    const char* runtime_dir = g_get_user_runtime_dir();
    return std::filesystem::path(runtime_dir != nullptr ? runtime_dir : "/tmp") / identifier;
}

class GtkBackend final : public Backend, private WindowObserver {
public:
    explicit GtkBackend(GtkBackendOptions options) : options_(std::move(options)) {
        // Runs before any web context exists. If the executable cannot be found, executable_ stays
        // empty and relaunch refuses.
        tune_web_environment();
        if (auto executable = current_executable()) {
            executable_ = std::move(*executable);
        }
    }

    ~GtkBackend() override {
        // Windows still open at destruction are detached from this observer; they are not
        // destroyed here.
        for (auto& [label, window] : windows_) {
            detach_native_window(*window);
        }
    }

    // ---- loop ----------------------------------------------------------------------------------------------
    int run(BackendHost& host) override {
        // host_ is set first because every callback below reaches the host through it.
        host_ = &host;
        mark_main_thread();
        if (!gtk_init_check(nullptr, nullptr)) {
            logger()->error("cannot open the display");
            // Ends the queue so that later posts return false and work already queued is dropped
            // without running.
            end_queue();
            return 1;
        }
        context_ = new_web_context();
        // Pages come over the network (the hub's web client): their web processes run inside WebKit's
        // bubblewrap sandbox. It must be on before the first web process starts.
        webkit_web_context_set_sandbox_enabled(context_, TRUE);
        // The scheme is registered only when set_app_scheme ran before run; one set later never
        // reaches the context.
        if (!scheme_.empty()) {
            webkit_web_context_register_uri_scheme(context_, scheme_.c_str(), on_scheme_request, this, nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
        }
        {
            std::lock_guard lock(queue_mutex_);
            // Before this, post only queues. The post below is the first to schedule a wake, so
            // work queued before run drains first, then on_loop_started.
            running_ = true;
        }
        post([this] { host_->on_loop_started(); });
        // A stop signal is handled on the loop like any other event, so the exit path runs on the main thread.
        std::vector<guint> signal_sources;
        // Handlers are removed after gtk_main returns, so no signal reaches the host once the loop
        // is gone.
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(signal_number, on_stop_signal, this));
        }
        gtk_main();
        for (guint source : signal_sources) g_source_remove(source);
        // From here on post returns false; the tray is released before run returns.
        end_queue();
        tray_.reset();
        return exit_code_;
    }

    static gboolean on_stop_signal(gpointer self) {
        static_cast<GtkBackend*>(self)->host_->on_stop_signal();
        // Kept installed, so every later signal also reaches the host, which decides whether to
        // quit.
        return G_SOURCE_CONTINUE;
    }

    void quit_loop(int exit_code) override {
        // The code is stored even when no loop is running; run returns it after gtk_main ends.
        exit_code_ = exit_code;
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }

    bool post(std::function<void()> work) override {
        // Fails once the queue has ended. A wake is scheduled only when none is pending and the
        // loop runs, so three posts before a drain share one idle source and run in their order.
        std::lock_guard lock(queue_mutex_);
        if (ended_) {
            return false;
        }
        queue_.push_back(std::move(work));
        if (wake_source_ == nullptr && running_) {
            schedule_wake_locked();
        }
        return true;
    }

    [[nodiscard]] bool is_main_thread() const override { return on_main_thread(); }

    // ---- windows -------------------------------------------------------------------------------------------
    void set_app_scheme(const std::string& scheme) override { scheme_ = scheme; }

    Result<void> create_window(const WindowSpec& spec) override {
        // context_ is created by run, so windows can only be made while the loop runs; a repeated
        // label is refused.
        if (context_ == nullptr) {
            return fail("the event loop is not running");
        }
        if (windows_.contains(spec.label)) {
            return failf("a window labelled {} already exists", spec.label);
        }
        auto window = build_native_window(spec, context_, page_api_script_, *this);
        // views_ lets serve map a scheme request back to this label.
        views_[window->view] = spec.label;
        windows_.emplace(spec.label, std::move(window));
        return {};
    }

    Result<void> show(const std::string& label) override {
        auto* window = TRY(find(label));
        // Returns without showing because the pending reveal will show the window itself.
        if (window->reveal_pending) return {};  // already on its way: its page's load or the bound shows it
        gtk_widget_show(window->window);
        return {};
    }

    Result<void> hide(const std::string& label) override {
        auto* window = TRY(find(label));
        // Cancelled first, so a reveal still pending cannot show the window again after it was
        // hidden.
        cancel_native_window_reveal(*window);
        gtk_widget_hide(window->window);
        return {};
    }

    Result<void> focus(const std::string& label) override {
        auto* window = TRY(find(label));
        if (window->reveal_pending) {
            // Remembered, so that focusing a window still waiting for its page does not show it
            // early.
            window->focus_on_show = true;  // presented with the focus when its page has loaded
            return {};
        }
        gtk_window_present(GTK_WINDOW(window->window));
        gtk_widget_grab_focus(GTK_WIDGET(window->view));
        return {};
    }

    Result<void> destroy_window(const std::string& label) override {
        auto* window = TRY(find(label));
        // windows_ is not changed here; window_destroyed removes the entry when GTK reports the
        // destruction.
        gtk_widget_destroy(window->window);  // "destroy" reports it through window_destroyed()
        return {};
    }

    Result<void> set_inner_size(const std::string& label, LogicalSize size) override {
        auto* window = TRY(find(label));
        // Logical sizes are truncated to whole pixels.
        gtk_window_resize(GTK_WINDOW(window->window), static_cast<int>(size.width), static_cast<int>(size.height));
        return {};
    }

    Result<void> set_position(const std::string& label, LogicalPosition position) override {
        auto* window = TRY(find(label));
        gtk_window_move(GTK_WINDOW(window->window), static_cast<int>(position.x), static_cast<int>(position.y));
        return {};
    }

    Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
        auto* window = TRY(find(label));
        // The flag records the request; is_fullscreen reports it, not what the window manager has
        // done.
        window->fullscreen = fullscreen;
        if (fullscreen) {
            gtk_window_fullscreen(GTK_WINDOW(window->window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window->window));
        }
        return {};
    }

    Result<void> set_title(const std::string& label, const std::string& title) override {
        auto* window = TRY(find(label));
        gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
        return {};
    }

    Result<void> navigate(const std::string& label, const std::string& url) override {
        auto* window = TRY(find(label));
        webkit_web_view_load_uri(window->view, url.c_str());
        return {};
    }

    Result<PhysicalPosition> outer_position(const std::string& label) override {
        auto* window = TRY(find(label));
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window->window), &x, &y);
        // GTK gives logical coordinates; the integer scale factor turns them into physical ones:
        // 100,50 at scale 2 gives 200,100.
        const int scale = gtk_widget_get_scale_factor(window->window);
        return PhysicalPosition{x * scale, y * scale};
    }

    Result<PhysicalSize> inner_size(const std::string& label) override {
        auto* window = TRY(find(label));
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
        const int scale = gtk_widget_get_scale_factor(window->window);
        // Physical size is the logical size times the scale: 800x600 at scale 2 gives 1600x1200.
        return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    }

    Result<double> scale_factor(const std::string& label) override {
        auto* window = TRY(find(label));
        return static_cast<double>(gtk_widget_get_scale_factor(window->window));
    }

    Result<bool> is_visible(const std::string& label) override {
        auto* window = TRY(find(label));
        // A window waiting for its page to be shown counts as shown: it was asked to be, and will be.
        return window->reveal_pending || static_cast<bool>(gtk_widget_get_visible(window->window));
    }

    Result<bool> is_fullscreen(const std::string& label) override {
        auto* window = TRY(find(label));
        return window->fullscreen;
    }

    Result<std::string> url(const std::string& label) override {
        auto* window = TRY(find(label));
        const char* uri = webkit_web_view_get_uri(window->view);
        // A view that has loaded nothing gives an empty string.
        return std::string(uri != nullptr ? uri : "");
    }

    Result<std::vector<Monitor>> monitors() override {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
            return fail("no display");
        }
        std::vector<Monitor> list;
        const int count = gdk_display_get_n_monitors(display);
        for (int index = 0; index < count; ++index) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, index);
            GdkRectangle frame{};
            gdk_monitor_get_geometry(monitor, &frame);  // logical ("application") pixels
            // Geometry is logical, so position and size are multiplied by the monitor's scale:
            // 1920x1080 at scale 2 gives 3840x2160.
            const int scale = gdk_monitor_get_scale_factor(monitor);
            Monitor entry;
            if (const char* model = gdk_monitor_get_model(monitor); model != nullptr) {
                entry.name = model;
            }
            entry.position = {frame.x * scale, frame.y * scale};
            entry.size = {static_cast<std::uint32_t>(frame.width * scale),
                          static_cast<std::uint32_t>(frame.height * scale)};
            entry.scale_factor = scale;
            list.push_back(std::move(entry));
        }
        return list;
    }

    // ---- pages ---------------------------------------------------------------------------------------------
    Result<void> deliver_to_page(const std::string& label, const std::string& message) override {
        auto* window = TRY(find(label));
        // Runs in the bridge's world rather than the page's own; the result is ignored, so success
        // means only that the script was handed to the view.
        const std::string statement = delivery_statement(message);
        webkit_web_view_evaluate_javascript(window->view, statement.c_str(), static_cast<gssize>(statement.size()),
                                            kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
        return {};
    }

    // Used when a window is built, so only windows created afterwards get a changed script.
    void set_page_api_script(const std::string& script) override { page_api_script_ = script; }

    // ---- facilities ----------------------------------------------------------------------------------------
    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_answer) override {
        gtk::show_message_dialog(dialog, std::move(on_answer));
    }

    Result<void> show_notification(const Notification& notification) override {
        return gtk::show_notification(options_.application_name, notification);
    }

    Result<void> create_tray(const TraySpec& spec) override {
        TrayHandlers handlers{
            .on_menu = [this](const MenuEvent& event) { host_->on_tray_menu_event(event); },
            .on_icon = [this](const TrayIconEvent& event) { host_->on_tray_icon_event(event); },
        };
        // Assigning replaces any earlier tray, which is destroyed in the process.
        tray_ = TRY(Tray::build(spec, std::move(handlers), runtime_folder(options_.identifier)));
        return {};
    }

    Result<void> set_autostart(bool enabled) override {
        auto entry = autostart_entry();
        return enabled ? entry.enable() : entry.disable();
    }

    Result<bool> autostart_enabled() override { return autostart_entry().is_enabled(); }

    // ---- exit and restart ----------------------------------------------------------------------------------
    Result<void> relaunch(const std::vector<std::string>& argv) override {
        // The new process gets executable_ and argv without its first entry: argv {"app","--x"}
        // launches executable_ --x.
        if (executable_.empty()) {
            return fail("relaunch: the executable is unknown");
        }
        LaunchCommand command{.executable = executable_, .arguments = {}};
        if (argv.size() > 1) {
            command.arguments.assign(argv.begin() + 1, argv.end());
        }
        TRY(spawn_detached(command));
        // Runs only after the spawn succeeded; a failed spawn leaves the tray and process as they
        // were.
        tray_.reset();  // its icon file would outlive the process otherwise
        // The exit events have run; end at once rather than unwind statics under threads that still run.
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
        (void)std::fflush(nullptr);
        // _Exit runs no atexit handlers and flushes no streams, so logs and stdio were flushed
        // just above.
        std::_Exit(kRestartExitCode);
    }

    // Test support: fires a tray menu item without a StatusNotifier host.
    bool tray_is_shown() override { return tray_ != nullptr && tray_->has_host(); }

    // False when there is no tray or no item with that id.
    bool activate_tray_item(const std::string& id) { return tray_ != nullptr && tray_->activate_menu_item(id); }
    // Test support: the native window of a label, or null.
    NativeWindow* native_window(const std::string& label) {
        auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second.get();
    }

private:
    // ---- WindowObserver ----------------------------------------------------------------------------------
    void window_close_requested(const std::string& label) override { host_->on_close_requested(label); }

    void window_destroyed(const std::string& label) override {
        // An unknown label is ignored, so a second report for the same window does nothing.
        auto found = windows_.find(label);
        if (found == windows_.end()) {
            return;
        }
        // Ownership is moved out and the maps are cleaned before the host is told, so the host
        // already sees the window gone; the window's reference to its content is dropped here.
        std::unique_ptr<NativeWindow> window = std::move(found->second);
        windows_.erase(found);
        views_.erase(window->view);
        detach_native_window(*window);
        g_object_unref(window->content);
        host_->on_window_destroyed(label);
    }

    void window_event(const std::string& label, const WindowEvent& event) override {
        host_->on_window_event(label, event);
    }

    void page_load(const std::string& label, const PageLoadEvent& event) override { host_->on_page_load(label, event); }

    void page_committed(const std::string& label) override { host_->on_page_committed(label); }

    bool navigation_allowed(const std::string& label, const std::string& url) override {
        return host_->allow_navigation(label, url);
    }

    void page_message(const std::string& label, const std::string& view_url, const std::string& href,
                      const std::string& message) override {
        // The document that sent the message must still be the one the view shows: a message that raced a
        // navigation would otherwise be judged by the next page's URL.
        auto sender = parse_origin(href);
        auto current = parse_origin(view_url);
        if (!sender || !current || !(*sender == *current)) {
            logger()->warn("dropped a message from {}: the view now shows {}", href, view_url);
            // A message carrying a request id is answered with a rejection, so the page's pending
            // request does not wait forever.
            if (auto id = page_request_id(message)) {
                (void)deliver_to_page(label, rejection_reply(*id, "the page changed before its message arrived"));
            }
            return;
        }
        host_->on_page_message(label, view_url, message);
    }

    // ---- scheme --------------------------------------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        // Starts as 403 with an empty body; that is what a view not created here gets.
        AssetResponse response;
        response.status = 403;
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto owner = views_.find(view);
        // Only views created by create_window are served; the host picks the response from the
        // label, the full URI and its path.
        if (view != nullptr && owner != views_.end()) {
            const std::string uri = webkit_uri_scheme_request_get_uri(request);
            response = host_->on_asset_request(
                AssetRequest{.window_label = owner->second, .url = uri, .path = request_path(uri)});
        } else {
            logger()->warn("refused a request of the application scheme from a view that is not ours");
        }
        finish(request, std::move(response));
    }

    static void finish(WebKitURISchemeRequest* request, AssetResponse response) {
        const auto size = response.body.size();
        // The body is copied because the response is destroyed when this returns; the stream frees
        // the copy with g_free.
        GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(response.body.data(), size),
                                                                   static_cast<gssize>(size), g_free);
        WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        if (!response.content_type.empty()) {
            webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership of the headers
        webkit_uri_scheme_request_finish_with_response(request, reply);
        // Drops this function's own references to the response and the stream.
        g_object_unref(reply);
        g_object_unref(stream);
    }

    // ---- helpers -------------------------------------------------------------------------------------------
    Result<NativeWindow*> find(const std::string& label) {
        auto found = windows_.find(label);
        if (found == windows_.end()) {
            return failf("window {} not found", label);
        }
        return found->second.get();
    }

    // The entry starts the executable with no arguments.
    AutostartEntry autostart_entry() const {
        return AutostartEntry(options_.identifier, options_.application_name, executable_, {});
    }

    static gboolean on_wake(gpointer data) {
        static_cast<GtkBackend*>(data)->drain();
        // One-shot: the next post after a drain schedules a fresh source.
        return G_SOURCE_REMOVE;
    }

    // Wakes the loop through a source attached to the default context, which is safe from any thread and never
    // runs the work on the posting thread (g_main_context_invoke would, whenever the poster can acquire the
    // context).
    void schedule_wake_locked() {
        // Caller holds queue_mutex_; wake_source_ keeps this function's reference until drain or
        // end_queue drops it.
        wake_source_ = g_idle_source_new();
        g_source_set_priority(wake_source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(wake_source_, on_wake, this, nullptr);
        g_source_attach(wake_source_, g_main_context_default());
    }

    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(queue_mutex_);
            // The batch is taken under the lock and run outside it, so work may post again;
            // wake_source_ is cleared first, so such a post schedules a new wake.
            batch.swap(queue_);
            g_source_unref(wake_source_);
            wake_source_ = nullptr;
        }
        for (auto& work : batch) {
            work();
        }
    }

    void end_queue() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(queue_mutex_);
            ended_ = true;
            running_ = false;
            dropped.swap(queue_);
            // Destroyed so that on_wake cannot run after the queue has ended.
            if (wake_source_ != nullptr) {
                g_source_destroy(wake_source_);
                g_source_unref(wake_source_);
                wake_source_ = nullptr;
            }
        }
        // `dropped` goes out of scope here, outside the lock: queued work is destroyed, never run.
    }

    GtkBackendOptions options_;
    std::filesystem::path executable_;
    BackendHost* host_ = nullptr;
    int exit_code_ = 0;
    std::string scheme_;
    std::string page_api_script_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
    // Reverse of windows_ for scheme requests; both are updated together in create_window and
    // window_destroyed.
    std::map<WebKitWebView*, std::string> views_;
    std::unique_ptr<Tray> tray_;

    // Guards queue_, wake_source_, running_ and ended_; the rest of the state is touched on the
    // main thread only.
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    GSource* wake_source_ = nullptr;
    bool running_ = false;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options) {
    return std::make_unique<GtkBackend>(std::move(options));
}

bool activate_tray_menu_item(Backend& backend, const std::string& id) {
    // A backend of another kind gives false.
    auto* gtk_backend = dynamic_cast<GtkBackend*>(&backend);
    return gtk_backend != nullptr && gtk_backend->activate_tray_item(id);
}

int answer_message_dialogs(bool accept) {
    return answer_open_dialogs(accept);
}

bool request_user_close(Backend& backend, const std::string& label) {
    auto* gtk_backend = dynamic_cast<GtkBackend*>(&backend);
    NativeWindow* window = gtk_backend != nullptr ? gtk_backend->native_window(label) : nullptr;
    if (window == nullptr) {
        return false;
    }
    // What GTK does with a WM_DELETE_WINDOW message; emitted directly so that it works on unmapped windows too.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // Marked as sent rather than generated by GTK; the handlers' answer is ignored and true means
    // only that the window existed.
    event->any.send_event = TRUE;
    gboolean handled = FALSE;
    g_signal_emit_by_name(window->window, "delete-event", event, &handled);
    gdk_event_free(event);
    return true;
}

bool window_mapped(Backend& backend, const std::string& label) {
    auto* gtk_backend = dynamic_cast<GtkBackend*>(&backend);
    NativeWindow* window = gtk_backend != nullptr ? gtk_backend->native_window(label) : nullptr;
    // False for an unknown label, and for a shown window the display has not mapped yet.
    return window != nullptr && gtk_widget_get_mapped(window->window) != FALSE;
}

void run_page_script(Backend& backend, const std::string& label, const std::string& body,
                     const std::map<std::string, std::string>& arguments,
                     std::function<void(Result<std::string>)> done) {
    auto* gtk_backend = dynamic_cast<GtkBackend*>(&backend);
    NativeWindow* window = gtk_backend != nullptr ? gtk_backend->native_window(label) : nullptr;
    // Without such a window, done runs at once with the failure instead of waiting on the page.
    if (window == nullptr) {
        done(failf("window {} not found", label));
        return;
    }
    run_script_in_view(window->view, body, arguments, std::move(done));
}

}  // namespace ostrel::framework::gtk
