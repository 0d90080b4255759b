#pragma once
// An in-memory backend: windows, web views and platform facilities without a display, so that application
// logic runs in fast tests. Monitors, page loads, page invokes, close buttons, dialog answers and tray clicks
// are scripted by the test through the "test side" calls below, which are safe from any thread other than the
// loop's and wait until the loop has carried them out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/backend.h"

namespace ostrel::framework::headless {

struct HeadlessWindow {
    WindowSpec spec;  // as created (the page-load handler is not kept)
    std::string url;  // current URL
    bool visible = false;
    bool focused = false;
    bool fullscreen = false;
    LogicalPosition position;
    LogicalSize size;
    double scale_factor = 1.0;
    std::vector<nlohmann::json> delivered;    // every message delivered to the current page, in order
    std::vector<std::string> delivered_text;  // the same messages as the exact text the page received
};

struct ShownDialog {
    MessageDialog dialog;
    std::optional<bool> answer;  // none while it waits for an answer
};

class HeadlessBackend final : public Backend {
public:
    struct Options {
        std::vector<Monitor> monitors;
        // Fire "started" and "finished" page loads for a new window's URL right after it is created.
        bool auto_load_pages = true;
        // Answer every dialog at once with this; none: dialogs wait for answer_dialog().
        std::optional<bool> dialog_answer;
        // Whether the desktop has a tray host that shows a tray icon once one is built.
        bool tray_host = true;
    };

    HeadlessBackend();
    explicit HeadlessBackend(Options options);
    ~HeadlessBackend() override;

    // ---- Backend -------------------------------------------------------------------------------------------
    int run(BackendHost& host) override;
    void quit_loop(int exit_code) override;
    bool post(std::function<void()> work) override;
    [[nodiscard]] bool is_main_thread() const override;
    void set_app_scheme(const std::string& scheme) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show(const std::string& label) override;
    Result<void> hide(const std::string& label) override;
    Result<void> focus(const std::string& label) override;
    Result<void> destroy_window(const std::string& label) override;
    Result<void> set_inner_size(const std::string& label, LogicalSize size) override;
    Result<void> set_position(const std::string& label, LogicalPosition position) override;
    Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
    Result<void> set_title(const std::string& label, const std::string& title) override;
    Result<void> navigate(const std::string& label, const std::string& url) override;
    Result<PhysicalPosition> outer_position(const std::string& label) override;
    Result<PhysicalSize> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Result<bool> is_visible(const std::string& label) override;
    Result<bool> is_fullscreen(const std::string& label) override;
    Result<std::string> url(const std::string& label) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> deliver_to_page(const std::string& label, const std::string& message) override;
    void set_page_api_script(const std::string& script) override;
    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_answer) override;
    Result<void> show_notification(const Notification& notification) override;
    Result<void> create_tray(const TraySpec& spec) override;
    [[nodiscard]] bool tray_is_shown() override;
    Result<void> set_autostart(bool enabled) override;
    Result<bool> autostart_enabled() override;
    Result<void> relaunch(const std::vector<std::string>& argv) override;

    // ---- test side (any thread but the loop's; each call waits until the loop has done it) ------------------
    void set_monitors(std::vector<Monitor> monitors);
    void fail_monitors(std::optional<std::string> error);  // none: monitors answer again
    void fail_next_window_creation(std::string error);
    // The next creation of a window labelled `label` fails with `error`; others are built as usual.
    void fail_window_creation(std::string label, std::string error);

    [[nodiscard]] std::vector<std::string> window_labels();
    [[nodiscard]] std::optional<HeadlessWindow> window(const std::string& label);

    // Loads `url` in the window as if the page navigated there (the core's navigation rule applies): fires the
    // page-load events. Returns false when the navigation was refused or the window does not exist.
    bool load_page(const std::string& label, const std::string& url);
    // Only the start of such a load: the page began loading and has not finished (a slow or stalled page).
    bool start_page_load(const std::string& label, const std::string& url);
    // The user presses the window's close button.
    void user_close(const std::string& label);
    // The page of the window invokes a command; waits for the answer (an error holds the rejection text).
    Result<nlohmann::json> invoke(const std::string& label, const std::string& command,
                                  const nlohmann::json& args = nlohmann::json::object(),
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, answering with the exact text of the reply message the page received.
    Result<std::string> invoke_raw(const std::string& label, const std::string& command,
                                   const nlohmann::json& args = nlohmann::json::object(),
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends raw message text as the window's page, without waiting.
    void send_page_message(const std::string& label, const std::string& text);
    // Event messages delivered to the window's current page.
    [[nodiscard]] std::vector<nlohmann::json> page_events(const std::string& label);
    // The same event messages as the exact text the page received.
    [[nodiscard]] std::vector<std::string> page_event_texts(const std::string& label);
    // A request to the application's scheme from the window's web view.
    AssetResponse request_asset(const std::string& label, const std::string& path);

    [[nodiscard]] std::vector<ShownDialog> dialogs();
    // Answers the oldest dialog still waiting. Returns false when none waits.
    bool answer_dialog(bool accepted);
    [[nodiscard]] std::vector<Notification> notifications();
    [[nodiscard]] std::optional<TraySpec> tray();
    void click_tray_item(const std::string& id);
    void tray_icon_event(const TrayIconEvent& event);
    void platform_quit();
    // The process receives a stop signal (TERM, INT or HUP).
    void stop_signal();
    [[nodiscard]] std::vector<std::vector<std::string>> relaunches();
    [[nodiscard]] const std::string& page_api_script() const { return page_api_script_; }

    // Waits until the loop has run everything queued before this call.
    void sync();

private:
    // Runs `work` on the loop and waits; returns false when the loop is not running.
    bool on_loop(std::function<void()> work);
    void fire_page_load(const std::string& label, const std::string& url);

    Options options_;
    std::string scheme_ = "app";
    std::string page_api_script_;
    BackendHost* host_ = nullptr;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool ended_ = false;
    std::optional<int> quit_code_;
    std::atomic<std::thread::id> loop_thread_{};

    std::mutex reply_mutex_;
    std::condition_variable reply_arrived_;
    std::map<std::pair<std::string, std::uint64_t>, std::string> replies_;  // reply message texts
    std::atomic<std::uint64_t> next_call_id_{1};

    // Loop thread only (read by the test side through on_loop).
    std::map<std::string, HeadlessWindow> windows_;
    std::optional<std::string> monitor_error_;
    std::optional<std::string> next_window_error_;
    std::map<std::string, std::string> window_errors_;  // by label
    std::vector<ShownDialog> dialogs_;
    std::vector<std::function<void(bool)>> dialog_callbacks_;
    std::vector<Notification> notifications_;
    std::optional<TraySpec> tray_;
    bool autostart_ = false;
    std::vector<std::vector<std::string>> relaunches_;
};

}  // namespace ostrel::framework::headless
