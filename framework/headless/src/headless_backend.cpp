// The in-memory backend. Its loop is a plain work queue on the thread that calls run().

#include "framework/headless/headless_backend.h"

#include <cmath>
#include <future>

#include <fmt/format.h>

namespace ostrel::framework::headless {
namespace {

// The one error every window call returns for a label it does not know.
std::unexpected<ChainedError> missing(const std::string& label) {
    return failf("window {} not found", label);
}

// Rounds logical units times scale to the nearest integer, halves away from zero: 800 at scale
// 1.25 gives 1000, and 0.5 at scale 1 gives 1.
std::int32_t to_physical(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

}  // namespace

// Default options: no monitors, pages load on their own, dialogs wait for answer_dialog(), and a
// tray host exists.
HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options{}) {}
HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)) {}
HeadlessBackend::~HeadlessBackend() = default;

// ---- loop ---------------------------------------------------------------------------------------------------

int HeadlessBackend::run(BackendHost& host) {
    host_ = &host;
    // The loop thread id is stored before running_ turns true, so any call that finds the loop
    // running can already tell this thread from the test's.
    loop_thread_.store(std::this_thread::get_id());
    {
        std::lock_guard lock(queue_mutex_);
        running_ = true;
    }
    host.on_loop_started();
    int code = 0;
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(queue_mutex_);
            // A quit request is checked before the queue, so once quit_loop() has been called,
            // work still queued is never run, even if it was posted earlier.
            queue_changed_.wait(lock, [&] { return quit_code_.has_value() || !queue_.empty(); });
            if (quit_code_) {
                code = *quit_code_;
                break;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
    // From here post() refuses work. Queued work is destroyed unrun, which breaks the promise of
    // each on_loop() caller waiting on it, so their future.get() throws and they return false.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        ended_ = true;
        dropped.swap(queue_);
    }
    dropped.clear();  // destroyed unrun, outside the lock: waiters learn the loop has ended
    // Dialogs still open when the loop ends count as dismissed.
    auto callbacks = std::move(dialog_callbacks_);
    // The moved-out copy is what gets called; the member is emptied so it holds no stale
    // callbacks.
    dialog_callbacks_.clear();
    // Slots of dialogs already answered were nulled by answer_dialog() and are skipped, so no
    // callback receives a second answer.
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
        if (callbacks[i]) callbacks[i](false);
    }
    return code;
}

void HeadlessBackend::quit_loop(int exit_code) {
    std::lock_guard lock(queue_mutex_);
    // Only the first quit request sets the code; later calls just wake the loop again.
    if (!quit_code_) quit_code_ = exit_code;
    queue_changed_.notify_all();
}

bool HeadlessBackend::post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex_);
    // Work posted before run() waits in the queue and runs once the loop starts; after the loop
    // has ended it is refused.
    if (ended_) return false;
    queue_.push_back(std::move(work));
    queue_changed_.notify_all();
    return true;
}

bool HeadlessBackend::is_main_thread() const {
    // Before run() stores its id, loop_thread_ holds a default id that matches no running thread,
    // so every caller gets false.
    return loop_thread_.load() == std::this_thread::get_id();
}

bool HeadlessBackend::on_loop(std::function<void()> work) {
    {
        std::unique_lock lock(queue_mutex_);
        if (!running_ || ended_) {
            // No loop to race with: before run() or after it returned.
            lock.unlock();
            work();
            return true;
        }
    }
    // Posting and waiting on the loop thread itself would deadlock: the loop cannot take new work
    // while it is running this call.
    if (is_main_thread()) {
        work();
        return true;
    }
    // The promise is shared into the posted work; if the loop drops that work unrun, destroying
    // the last copy breaks the promise and future.get() throws future_error.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!post([work = std::move(work), done] {
            work();
            done->set_value();
        })) {
        return false;
    }
    try {
        future.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // dropped unrun: the loop ended first
    }
}

void HeadlessBackend::sync() {
    // The queue is first in, first out, so an empty task finishing means everything posted earlier
    // has run; on the loop thread it returns at once.
    on_loop([] {});
}

// ---- windows ------------------------------------------------------------------------------------------------

void HeadlessBackend::set_app_scheme(const std::string& scheme) {
    // Used to build the URL that request_asset() hands to the host.
    scheme_ = scheme;
}
void HeadlessBackend::set_page_api_script(const std::string& script) {
    page_api_script_ = script;
}

Result<void> HeadlessBackend::create_window(const WindowSpec& spec) {
    // A one-shot failure for the next window takes precedence over one planned for this label,
    // which then stays planned for a later creation.
    if (next_window_error_) {
        auto error = std::move(*next_window_error_);
        next_window_error_.reset();
        return fail(error);
    }
    // extract() removes the planned error, so it fails only one creation of that label.
    if (auto planned = window_errors_.extract(spec.label)) return fail(std::move(planned.mapped()));
    if (windows_.contains(spec.label)) return failf("a window labelled {} already exists", spec.label);
    HeadlessWindow window;
    window.spec = spec;
    // The stored copy drops the handler; page loads are reported through host_ instead.
    window.spec.on_page_load = nullptr;
    window.url = spec.resolved_url;
    window.visible = spec.visible;
    // A window only takes focus when it is both shown and asked to focus.
    window.focused = spec.visible && spec.focus;
    window.fullscreen = spec.fullscreen;
    window.size = spec.inner_size.value_or(LogicalSize{800, 600});
    const Monitor* first = options_.monitors.empty() ? nullptr : &options_.monitors.front();
    // The scale factor comes from the first monitor at creation; later set_monitors() calls do not
    // change it.
    window.scale_factor = first ? first->scale_factor : 1.0;
    if (spec.position) {
        window.position = *spec.position;
    } else if (first) {
        // Centred on the first monitor (also when nothing was asked: a platform puts new windows somewhere).
        const double scale = first->scale_factor;
        // Monitor position and size are divided by its scale first. Example: a 1920x1080 monitor
        // at 0,0 with scale 2 is 960x540, so an 800x600 window lands at x 80, y -30. With no
        // monitors and no position, the position keeps its default value.
        window.position = {first->position.x / scale + (first->size.width / scale - window.size.width) / 2,
                           first->position.y / scale + (first->size.height / scale - window.size.height) / 2};
    }
    windows_[spec.label] = std::move(window);
    // Posted rather than fired here, so create_window() returns before any page-load event reaches
    // the host.
    if (options_.auto_load_pages) {
        // Like a real web view, the page loads after the window exists, not during its creation.
        post([this, label = spec.label, url = spec.resolved_url] { fire_page_load(label, url); });
    }
    return {};
}

void HeadlessBackend::fire_page_load(const std::string& label, const std::string& url) {
    // Each host callback may destroy the window, so the label is looked up again before the next
    // one and the iterator is not reused.
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    found->second.url = url;
    // A new page starts with no delivered messages, so page_events() reports only what this load
    // received.
    found->second.delivered.clear();
    found->second.delivered_text.clear();
    host_->on_page_load(label, PageLoadEvent{PageLoadEvent::Stage::Started, url});
    if (windows_.contains(label)) host_->on_page_committed(label);
    if (windows_.contains(label)) host_->on_page_load(label, PageLoadEvent{PageLoadEvent::Stage::Finished, url});
}

Result<void> HeadlessBackend::show(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    found->second.visible = true;
    return {};
}

Result<void> HeadlessBackend::hide(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    found->second.visible = false;
    // Hiding also drops focus.
    found->second.focused = false;
    return {};
}

Result<void> HeadlessBackend::focus(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    // Focus is exclusive: every other window loses it, and a hidden window does not gain it, which
    // leaves no window focused.
    for (auto& [other, window] : windows_) window.focused = false;
    found->second.focused = found->second.visible;
    return {};
}

Result<void> HeadlessBackend::destroy_window(const std::string& label) {
    // The window is gone before the host hears of it, so a host that queries it gets the not-found
    // error.
    if (windows_.erase(label) == 0) return missing(label);
    host_->on_window_destroyed(label);
    return {};
}

Result<void> HeadlessBackend::set_inner_size(const std::string& label, LogicalSize size) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    // Size and position are kept in logical units and converted only when read back as physical
    // values.
    found->second.size = size;
    return {};
}

Result<void> HeadlessBackend::set_position(const std::string& label, LogicalPosition position) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    found->second.position = position;
    return {};
}

Result<void> HeadlessBackend::set_fullscreen(const std::string& label, bool fullscreen) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    found->second.fullscreen = fullscreen;
    return {};
}

Result<void> HeadlessBackend::set_title(const std::string& label, const std::string& title) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    found->second.spec.title = title;
    return {};
}

Result<void> HeadlessBackend::navigate(const std::string& label, const std::string& url) {
    // Only existence is checked: allow_navigation() is not consulted, unlike load_page(), and the
    // load runs later from the queue, doing nothing if the window is gone by then.
    if (!windows_.contains(label)) return missing(label);
    post([this, label, url] { fire_page_load(label, url); });
    return {};
}

Result<PhysicalPosition> HeadlessBackend::outer_position(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    const auto& window = found->second;
    // Stored logical position times the window's scale: x 80 at scale 2 gives 160.
    return PhysicalPosition{to_physical(window.position.x, window.scale_factor),
                            to_physical(window.position.y, window.scale_factor)};
}

Result<PhysicalSize> HeadlessBackend::inner_size(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    const auto& window = found->second;
    // Negative products are clamped to zero before the cast to unsigned.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, to_physical(window.size.width, window.scale_factor))),
                        static_cast<std::uint32_t>(std::max(0, to_physical(window.size.height, window.scale_factor)))};
}

Result<double> HeadlessBackend::scale_factor(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    return found->second.scale_factor;
}

Result<bool> HeadlessBackend::is_visible(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    return found->second.visible;
}

Result<bool> HeadlessBackend::is_fullscreen(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    return found->second.fullscreen;
}

Result<std::string> HeadlessBackend::url(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    return found->second.url;
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() {
    // A set error wins over the monitor list.
    if (monitor_error_) return fail(*monitor_error_);
    return options_.monitors;
}

// ---- pages --------------------------------------------------------------------------------------------------

Result<void> HeadlessBackend::deliver_to_page(const std::string& label, const std::string& message) {
    auto found = windows_.find(label);
    if (found == windows_.end()) return missing(label);
    // Parsed without exceptions; text that is not JSON is rejected and not recorded.
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded()) return failf("message to {} is not JSON", label);
    found->second.delivered.push_back(parsed);
    // Both vectors are appended together, so index i names the same message in each;
    // page_event_texts() relies on this.
    found->second.delivered_text.push_back(message);
    // Only a message of kind "reply" with an unsigned numeric id is stored, keyed by window and
    // id, which is what invoke_raw() waits on; a later reply with the same key overwrites it.
    if (parsed.value("kind", "") == "reply" && parsed.contains("id") && parsed["id"].is_number_unsigned()) {
        std::lock_guard lock(reply_mutex_);
        replies_[{label, parsed["id"].get<std::uint64_t>()}] = message;
        reply_arrived_.notify_all();
    }
    return {};
}

// ---- facilities ---------------------------------------------------------------------------------------------

void HeadlessBackend::show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_answer) {
    // dialogs_ and dialog_callbacks_ grow together, so index i in one matches index i in the
    // other.
    dialogs_.push_back(ShownDialog{dialog, std::nullopt});
    dialog_callbacks_.push_back(std::move(on_answer));
    if (options_.dialog_answer) {
        const bool answer = *options_.dialog_answer;
        // Posted, so on_answer never runs inside this call; answer_dialog() takes the oldest
        // waiting dialog, so posted answers go out in the order dialogs were shown.
        post([this, answer] { answer_dialog(answer); });
    }
}

Result<void> HeadlessBackend::show_notification(const Notification& notification) {
    notifications_.push_back(notification);
    return {};
}

Result<void> HeadlessBackend::create_tray(const TraySpec& spec) {
    // Only one tray can exist; a second call fails and keeps the first spec.
    if (tray_) return fail("a tray icon exists already");
    tray_ = spec;
    return {};
}

Result<void> HeadlessBackend::set_autostart(bool enabled) {
    autostart_ = enabled;
    return {};
}

Result<bool> HeadlessBackend::autostart_enabled() {
    return autostart_;
}

Result<void> HeadlessBackend::relaunch(const std::vector<std::string>& argv) {
    relaunches_.push_back(argv);
    return {};
}

// ---- test side ----------------------------------------------------------------------------------------------

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
    // Capturing by reference works because on_loop() waits until the work has run or been dropped.
    on_loop([&] { options_.monitors = std::move(monitors); });
}

void HeadlessBackend::fail_monitors(std::optional<std::string> error) {
    on_loop([&] { monitor_error_ = std::move(error); });
}

void HeadlessBackend::fail_next_window_creation(std::string error) {
    on_loop([&] { next_window_error_ = std::move(error); });
}

void HeadlessBackend::fail_window_creation(std::string label, std::string error) {
    // A second call for the same label replaces the planned error rather than adding another.
    on_loop([&] { window_errors_[std::move(label)] = std::move(error); });
}

std::vector<std::string> HeadlessBackend::window_labels() {
    std::vector<std::string> labels;
    on_loop([&] {
        for (const auto& [label, window] : windows_) labels.push_back(label);
    });
    return labels;
}

std::optional<HeadlessWindow> HeadlessBackend::window(const std::string& label) {
    std::optional<HeadlessWindow> copy;
    on_loop([&] {
        if (auto found = windows_.find(label); found != windows_.end()) copy = found->second;
    });
    return copy;
}

bool HeadlessBackend::load_page(const std::string& label, const std::string& url) {
    bool loaded = false;
    on_loop([&] {
        // Unlike navigate(), the host's navigation rule applies and the load fires inside this
        // call, so its events have run when it returns.
        if (!windows_.contains(label) || !host_->allow_navigation(label, url)) return;
        fire_page_load(label, url);
        loaded = true;
    });
    return loaded;
}

bool HeadlessBackend::start_page_load(const std::string& label, const std::string& url) {
    bool started = false;
    on_loop([&] {
        auto found = windows_.find(label);
        if (found == windows_.end() || !host_->allow_navigation(label, url)) return;
        // Only the URL changes and only Started fires; delivered messages are not cleared, unlike
        // in fire_page_load().
        found->second.url = url;
        host_->on_page_load(label, PageLoadEvent{PageLoadEvent::Stage::Started, url});
        started = true;
    });
    return started;
}

void HeadlessBackend::user_close(const std::string& label) {
    on_loop([&] {
        // Only asks the host; whether the window closes is up to it.
        if (windows_.contains(label)) host_->on_close_requested(label);
    });
}

void HeadlessBackend::send_page_message(const std::string& label, const std::string& text) {
    on_loop([&] {
        if (auto found = windows_.find(label); found != windows_.end()) {
            host_->on_page_message(label, found->second.url, text);
        }
    });
}

Result<std::string> HeadlessBackend::invoke_raw(const std::string& label, const std::string& command,
                                                const nlohmann::json& args, std::chrono::milliseconds timeout) {
    // Ids come from one atomic counter starting at 1, so concurrent invokes get distinct reply
    // keys.
    const auto id = next_call_id_.fetch_add(1);
    bool sent = false;
    on_loop([&] {
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        nlohmann::json message = {{"id", id}, {"cmd", command}, {"args", args}};
        host_->on_page_message(label, found->second.url, message.dump());
        sent = true;
    });
    if (!sent) return failf("window {} not found", label);
    // The wait is outside on_loop(), so the loop stays free to deliver the reply; a reply
    // delivered during on_page_message() is already stored, and the predicate sees it before any
    // wait.
    std::unique_lock lock(reply_mutex_);
    const auto key = std::make_pair(label, id);
    // A reply arriving after the time-out stays in replies_.
    if (!reply_arrived_.wait_for(lock, timeout, [&] { return replies_.contains(key); })) {
        return failf("no answer to {} within {} ms", command, timeout.count());
    }
    auto reply = std::move(replies_[key]);
    // The reply is taken out of the map, so it is returned once.
    replies_.erase(key);
    return reply;
}

Result<nlohmann::json> HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                               const nlohmann::json& args, std::chrono::milliseconds timeout) {
    auto text = TRY(invoke_raw(label, command, args, timeout));
    auto reply = nlohmann::json::parse(text);  // delivery kept only messages that parse
    // With ok true the payload is the result; otherwise the payload becomes the error text:
    // "denied" gives denied, {"code":3} gives its JSON text.
    if (reply.value("ok", false)) return reply["payload"];
    const auto& payload = reply["payload"];
    return fail(payload.is_string() ? payload.get<std::string>() : payload.dump());
}

std::vector<nlohmann::json> HeadlessBackend::page_events(const std::string& label) {
    std::vector<nlohmann::json> events;
    on_loop([&] {
        if (auto found = windows_.find(label); found != windows_.end()) {
            for (const auto& message : found->second.delivered) {
                if (message.value("kind", "") == "event") events.push_back(message);
            }
        }
    });
    return events;
}

std::vector<std::string> HeadlessBackend::page_event_texts(const std::string& label) {
    std::vector<std::string> events;
    on_loop([&] {
        if (auto found = windows_.find(label); found != windows_.end()) {
            for (std::size_t i = 0; i < found->second.delivered.size(); ++i) {
                if (found->second.delivered[i].value("kind", "") == "event") {
                    events.push_back(found->second.delivered_text[i]);
                }
            }
        }
    });
    return events;
}

AssetResponse HeadlessBackend::request_asset(const std::string& label, const std::string& path) {
    AssetResponse response;
    // Stays 404 if the work is dropped because the loop ended first.
    response.status = 404;
    on_loop([&] {
        response = host_->on_asset_request(AssetRequest{label, fmt::format("{}://localhost{}", scheme_, path), path});
    });
    return response;
}

std::vector<ShownDialog> HeadlessBackend::dialogs() {
    std::vector<ShownDialog> copy;
    on_loop([&] { copy = dialogs_; });
    return copy;
}

bool HeadlessBackend::answer_dialog(bool accepted) {
    bool answered = false;
    on_loop([&] {
        for (std::size_t i = 0; i < dialogs_.size(); ++i) {
            // Answered dialogs are skipped, so the first waiting one in show order gets the
            // answer.
            if (dialogs_[i].answer) continue;
            dialogs_[i].answer = accepted;
            // Moved out and nulled before the call: run() skips this slot at shutdown, and a
            // callback that shows another dialog can grow the vector without invalidating what is
            // being called.
            auto callback = std::move(dialog_callbacks_[i]);
            dialog_callbacks_[i] = nullptr;
            if (callback) callback(accepted);
            answered = true;
            return;
        }
    });
    return answered;
}

std::vector<Notification> HeadlessBackend::notifications() {
    std::vector<Notification> copy;
    on_loop([&] { copy = notifications_; });
    return copy;
}

bool HeadlessBackend::tray_is_shown() {
    // A built tray counts as shown only when the options say a tray host exists.
    return tray_.has_value() && options_.tray_host;
}

std::optional<TraySpec> HeadlessBackend::tray() {
    std::optional<TraySpec> copy;
    on_loop([&] { copy = tray_; });
    return copy;
}

void HeadlessBackend::click_tray_item(const std::string& id) {
    on_loop([&] {
        // Ignored until create_tray() has succeeded; with a tray built, events reach the host even
        // without a tray host.
        if (tray_) host_->on_tray_menu_event(MenuEvent{id});
    });
}

void HeadlessBackend::tray_icon_event(const TrayIconEvent& event) {
    on_loop([&] {
        if (tray_) host_->on_tray_icon_event(event);
    });
}

void HeadlessBackend::platform_quit() {
    // Passed straight to the host on the loop; quitting or not is the host's decision.
    on_loop([&] { host_->on_platform_quit(); });
}

void HeadlessBackend::stop_signal() {
    on_loop([&] { host_->on_stop_signal(); });
}

std::vector<std::vector<std::string>> HeadlessBackend::relaunches() {
    std::vector<std::vector<std::string>> copy;
    on_loop([&] { copy = relaunches_; });
    return copy;
}

}  // namespace ostrel::framework::headless
