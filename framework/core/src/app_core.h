/*
 * AppCore is always owned by a shared_ptr, because handles, windows and responders are built from
 * shared_from_this or weak_from_this. The builder fills the public configuration fields before
 * run(); the backend then drives the BackendHost overrides on the main thread. The mutex guards
 * the window registry, plugins, permission authority, native listeners and the listener id
 * counter, while the loop flags are atomics and `exiting_` is touched only on the main thread.
 * Each WindowRecord ties a page generation to its listeners, so replies and events meant for a
 * replaced document are dropped.
 */
#pragma once
// The shared heart of an application: everything an AppHandle reaches. Private to the framework core.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/backend.h"

namespace ostrel::framework::detail {

// Registry entry per window label: the URL kind fixed at creation decides navigation and asset
// access for the window's whole life.
struct WindowRecord {
    WindowUrl::Kind kind = WindowUrl::Kind::App;
    PageLoadHandler on_page_load;
    std::uint64_t page_generation = 0;  // bumped when a new document commits; answers to an older one are dropped
    // Page listeners of the current page: listener id -> event name.
    std::map<std::uint64_t, std::string> listeners;
};

// A listener registered from native code; it receives the parsed payload value, not its text.
struct NativeListener {
    std::string event;
    EventCallback callback;
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
public:
    AppCore();

    // ---- configuration (set by the builder before run) -----------------------------------------------------
    std::unique_ptr<Backend> backend;
    Context context;
    std::string scheme = "app";
    CommandHandler invoke_handler;
    SetupHook setup_hook;
    WindowEventHandler window_event_handler;
    TrayMenuHandler tray_menu_handler;
    TrayIconHandler tray_icon_handler;
    RunEventHandler run_event_handler;
    // Null means the process-wide Runtime::shared() is used.
    Runtime* runtime_ptr = nullptr;
    UpdateClientFacility update_client;
    std::shared_ptr<Mdns> mdns;
    std::shared_ptr<const PortOwners> port_owners;
    std::unique_ptr<InstanceChannel> instance_channel;
    std::vector<std::string> command_line;
    std::filesystem::path executable;
    StateRegistry state;

    Runtime& runtime() { return runtime_ptr != nullptr ? *runtime_ptr : Runtime::shared(); }
    [[nodiscard]] std::string app_origin() const { return scheme + "://localhost"; }
    // Calling this before the core is owned by a shared_ptr throws std::bad_weak_ptr.
    AppHandle handle() { return AppHandle(shared_from_this()); }

    Result<void> install_permissions();
    Result<void> register_plugin(Plugin plugin);
    Result<void> add_capability(Capability capability);
    Result<void> check_permission(std::string_view command, const Caller& caller);

    Result<int> run(RunEventHandler on_run_event);
    // True only between the start and the end of run(); it stays false before and after the loop.
    [[nodiscard]] bool loop_running() const { return loop_running_.load(); }

    // ---- main thread only ----------------------------------------------------------------------------------
    Result<void> create_window(WindowSpec spec);
    Result<void> request_close(const std::string& label);
    // Asks to exit: ExitRequested, then (unless refused) the exit event, then the loop ends. Returns whether
    // the exit goes ahead.
    bool request_exit(std::optional<int> code, bool restart);
    void deliver_reply(const std::string& label, std::uint64_t generation, std::uint64_t id, Result<Answer> result);

    // ---- any thread ----------------------------------------------------------------------------------------
    bool has_window(const std::string& label);
    std::vector<std::string> window_labels();
    Result<void> emit(const std::string& event, const nlohmann::json& payload);
    Result<void> emit(const std::string& event, const JsonText& payload);
    std::uint64_t listen(const std::string& event, EventCallback callback);
    void unlisten(std::uint64_t id);
    bool post(std::function<void()> work);
    [[nodiscard]] bool is_main_thread() const;

    // ---- BackendHost ---------------------------------------------------------------------------------------
    void on_loop_started() override;
    void on_close_requested(const std::string& label) override;
    void on_window_destroyed(const std::string& label) override;
    void on_window_event(const std::string& label, const WindowEvent& event) override;
    void on_page_load(const std::string& label, const PageLoadEvent& event) override;
    void on_page_committed(const std::string& label) override;
    bool allow_navigation(const std::string& label, std::string_view url) override;
    void on_page_message(const std::string& label, const std::string& url, std::string_view message) override;
    AssetResponse on_asset_request(const AssetRequest& request) override;
    void on_tray_menu_event(const MenuEvent& event) override;
    void on_tray_icon_event(const TrayIconEvent& event) override;
    void on_platform_quit() override;
    void on_stop_signal() override;

private:
    void run_event(RunEvent& event);
    void dispatch(const std::string& label, const Caller& caller, std::uint64_t generation, std::uint64_t id,
                  const std::string& command, nlohmann::json args);
    Result<nlohmann::json> handle_event_plugin(const std::string& label, const std::string& command,
                                               const nlohmann::json& args);
    void send_to_page(const std::string& label, const nlohmann::json& message);
    void send_text_to_page(const std::string& label, const std::string& message);
    // Hands checked payload text to native listeners (parsed, unless `payload` is the value already) and to
    // every listening page.
    Result<void> deliver_event(const std::string& event, std::string payload_text,
                               std::optional<nlohmann::json> payload);
    void finish_exit(int code, bool restart);
    void listen_for_later_launches();

    std::mutex mutex_;  // guards everything below
    std::map<std::string, WindowRecord> windows_;
    std::map<std::string, CommandHandler> plugins_;
    std::optional<PermissionAuthority> authority_;
    std::map<std::uint64_t, NativeListener> native_listeners_;
    // One counter for both page and native listeners, so an id never names two listeners; it
    // starts at 1.
    std::uint64_t next_listener_id_ = 1;

    // The exchange on this flag in run() refuses a second concurrent call.
    std::atomic<bool> loop_running_{false};
    // Once set, post() refuses work and run() refuses a second start.
    std::atomic<bool> loop_ended_{false};
    bool exiting_ = false;  // main thread only
    // Set when the setup hook fails; run() returns it as its error instead of the exit code.
    std::optional<ChainedError> setup_error_;
};

}  // namespace ostrel::framework::detail
