/*
 * Drives the shared behaviour suite on the real GTK backend. make_backend wraps that backend in
 * ObservedBackend, whose ObservingHost passes every host callback on to the core and records page
 * loads and navigation decisions in the shared Observations. The driver's waits read those records
 * under their mutex and condition variable, each limited to 20 s. Work on windows is posted to the
 * GTK loop and answered through promises, and scripts in a page reach the framework through
 * window.__NATIVE__. Relaunch requests are recorded rather than carried out, and a loopback server
 * gives the suite a remote origin with two pages.
 */
#include "gtk_driver.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "framework/gtk/gtk_backend.h"
#include "process_main_thread.h"

namespace ostrel::framework::gtk::testing {
namespace {

using namespace std::chrono_literals;

// Generous: a software-rendered WebKit on a loaded two-core machine can be slow to start its web process.
constexpr auto kPageTimeout = 20s;
constexpr auto kCallTimeout = 20s;

// Served at both /page and /other, giving the suite two distinct remote URLs with the same
// content.
const char* const kRemotePage =
    "<!doctype html><html><head><title>remote</title></head><body><h1>remote page</h1></body></html>";

// Reports to the core's host as the GTK backend would, and records what the driver needs to wait for.
class ObservingHost final : public BackendHost {
public:
    // Wraps the core's host. seen is shared with the driver, which waits on it.
    ObservingHost(BackendHost& host, std::shared_ptr<Observations> seen) : host_(host), seen_(std::move(seen)) {}

    // Marks that the loop actually began, which ObservedBackend::run checks once the loop has
    // returned.
    void on_loop_started() override {
        started = true;
        host_.on_loop_started();
    }
    void on_close_requested(const std::string& label) override { host_.on_close_requested(label); }
    void on_window_destroyed(const std::string& label) override { host_.on_window_destroyed(label); }
    void on_window_event(const std::string& label, const WindowEvent& event) override {
        host_.on_window_event(label, event);
    }
    // The core hears the load first; then it is recorded and every waiter is woken.
    void on_page_load(const std::string& label, const PageLoadEvent& event) override {
        host_.on_page_load(label, event);
        std::lock_guard lock(seen_->mutex);
        seen_->loads[label].push_back(event);
        seen_->changed.notify_all();
    }
    void on_page_committed(const std::string& label) override { host_.on_page_committed(label); }
    // Records each decision, with the URL as asked and the core's answer, in order for each
    // window, so load_page can find the first decision after its own navigation.
    bool allow_navigation(const std::string& label, std::string_view url) override {
        const bool allowed = host_.allow_navigation(label, url);
        std::lock_guard lock(seen_->mutex);
        seen_->decisions[label].push_back({std::string(url), allowed});
        seen_->changed.notify_all();
        return allowed;
    }
    void on_page_message(const std::string& label, const std::string& url, std::string_view message) override {
        host_.on_page_message(label, url, message);
    }
    AssetResponse on_asset_request(const AssetRequest& request) override { return host_.on_asset_request(request); }
    void on_tray_menu_event(const MenuEvent& event) override { host_.on_tray_menu_event(event); }
    void on_tray_icon_event(const TrayIconEvent& event) override { host_.on_tray_icon_event(event); }
    void on_platform_quit() override { host_.on_platform_quit(); }
    void on_stop_signal() override { host_.on_stop_signal(); }

    bool started = false;  // main thread only

private:
    BackendHost& host_;
    std::shared_ptr<Observations> seen_;
};

// The GTK backend with its host observed. Everything is passed on except relaunch, which is recorded.
class ObservedBackend final : public Backend {
public:
    ObservedBackend(std::unique_ptr<Backend> inner, std::shared_ptr<Observations> seen)
        : inner_(std::move(inner)), seen_(std::move(seen)) {}

    // The loop runs on the process's main thread, whichever thread the suite calls this on.
    int run(BackendHost& host) override {
        // The observing host is built here inside this object, so it outlives the loop that calls
        // it.
        host_.emplace(host, seen_);
        int code = 1;
        run_on_process_main_thread([&] { code = inner_->run(*host_); });
        if (!host_->started) {
            // The suite would wait for the setup hook for ever: end the case now, with the reason.
            std::fprintf(stderr, "the GTK loop ended before it started (exit code %d): is there a display?\n", code);
            std::abort();
        }
        return code;
    }
    void quit_loop(int exit_code) override { inner_->quit_loop(exit_code); }
    bool post(std::function<void()> work) override { return inner_->post(std::move(work)); }
    [[nodiscard]] bool is_main_thread() const override { return inner_->is_main_thread(); }

    void set_app_scheme(const std::string& scheme) override { inner_->set_app_scheme(scheme); }
    Result<void> create_window(const WindowSpec& spec) override { return inner_->create_window(spec); }
    Result<void> show(const std::string& label) override { return inner_->show(label); }
    Result<void> hide(const std::string& label) override { return inner_->hide(label); }
    Result<void> focus(const std::string& label) override { return inner_->focus(label); }
    Result<void> destroy_window(const std::string& label) override { return inner_->destroy_window(label); }
    Result<void> set_inner_size(const std::string& label, LogicalSize size) override {
        return inner_->set_inner_size(label, size);
    }
    Result<void> set_position(const std::string& label, LogicalPosition position) override {
        return inner_->set_position(label, position);
    }
    Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
        return inner_->set_fullscreen(label, fullscreen);
    }
    Result<void> set_title(const std::string& label, const std::string& title) override {
        return inner_->set_title(label, title);
    }
    Result<void> navigate(const std::string& label, const std::string& url) override {
        return inner_->navigate(label, url);
    }
    Result<PhysicalPosition> outer_position(const std::string& label) override { return inner_->outer_position(label); }
    Result<PhysicalSize> inner_size(const std::string& label) override { return inner_->inner_size(label); }
    Result<double> scale_factor(const std::string& label) override { return inner_->scale_factor(label); }
    Result<bool> is_visible(const std::string& label) override { return inner_->is_visible(label); }
    Result<bool> is_fullscreen(const std::string& label) override { return inner_->is_fullscreen(label); }
    Result<std::string> url(const std::string& label) override { return inner_->url(label); }
    Result<std::vector<Monitor>> monitors() override { return inner_->monitors(); }

    Result<void> deliver_to_page(const std::string& label, const std::string& message) override {
        return inner_->deliver_to_page(label, message);
    }
    void set_page_api_script(const std::string& script) override { inner_->set_page_api_script(script); }

    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_answer) override {
        inner_->show_message_dialog(dialog, std::move(on_answer));
    }
    Result<void> show_notification(const Notification& notification) override {
        return inner_->show_notification(notification);
    }
    Result<void> create_tray(const TraySpec& spec) override { return inner_->create_tray(spec); }
    bool tray_is_shown() override { return inner_->tray_is_shown(); }
    Result<void> set_autostart(bool enabled) override { return inner_->set_autostart(enabled); }
    Result<bool> autostart_enabled() override { return inner_->autostart_enabled(); }

    // The real relaunch starts the test binary again and ends this process: record the request instead, as a
    // backend that cannot replace the process does.
    Result<void> relaunch(const std::vector<std::string>& argv) override {
        // The argument list is kept under the shared mutex for relaunches() to read.
        std::lock_guard lock(seen_->mutex);
        seen_->relaunches.push_back(argv);
        return {};
    }

private:
    std::unique_ptr<Backend> inner_;
    std::shared_ptr<Observations> seen_;
    std::optional<ObservingHost> host_;
};

// A rejection that is a string is used as it is; any other value is written out as JSON.
std::string rejection_text(const nlohmann::json& error) {
    return error.is_string() ? error.get<std::string>() : error.dump();
}

}  // namespace

// The two pages are served from a loopback server whose port gives remote_origin.
GtkDriver::GtkDriver() : server_({{"/page", kRemotePage}, {"/other", kRemotePage}}) {}

GtkDriver::~GtkDriver() = default;

std::unique_ptr<Backend> GtkDriver::make_backend() {
    auto gtk = make_gtk_backend({.application_name = "Demo", .identifier = "org.example.framework-behaviour"});
    // Kept as a plain pointer before ownership moves into ObservedBackend, so the driver can post
    // to the loop and call the backend's test helpers directly.
    gtk_ = gtk.get();
    return std::make_unique<ObservedBackend>(std::move(gtk), seen_);
}

std::string GtkDriver::remote_origin() const {
    return fmt::format("http://127.0.0.1:{}", server_.port());
}

// Posts work to the GTK loop and waits up to kCallTimeout for it to finish. Returns false when the
// loop refuses the post or the work does not end in time.
bool GtkDriver::on_main(std::function<void()> work) {
    // Shared with the posted closure, so a promise fulfilled after a timeout still exists.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!gtk_->post([work = std::move(work), done] {
            work();
            done->set_value();
        })) {
        return false;
    }
    return finished.wait_for(kCallTimeout) == std::future_status::ready;
}

// Runs body in the page of window label, with each entry of arguments visible as a string variable
// of that name, and parses the text it answers as JSON. Fails when the loop is not running or no
// answer comes within 20 s.
Result<nlohmann::json> GtkDriver::run_script(const std::string& label, const std::string& body,
                                             const std::map<std::string, std::string>& arguments) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto answered = answer->get_future();
    // run_page_script is called on the loop thread; its callback fulfils the promise on whatever
    // thread it runs.
    const bool posted = gtk_->post([this, label, body, arguments, answer] {
        run_page_script(*gtk_, label, body, arguments,
                        [answer](Result<std::string> result) { answer->set_value(std::move(result)); });
    });
    if (!posted) return fail("the event loop is not running");
    if (answered.wait_for(kCallTimeout) != std::future_status::ready) {
        return failf("the script in window {} gave no answer", label);
    }
    // A failed script passes its error on; a successful one answers JSON text.
    auto text = TRY(answered.get());
    return nlohmann::json::parse(text);
}

// Waits for the window's latest load event to be Finished, then checks that the page API is
// present. Each problem is reported as a test failure, not as a return value.
void GtkDriver::wait_for_page(const std::string& label) {
    {
        std::unique_lock lock(seen_->mutex);
        const bool loaded = seen_->changed.wait_for(lock, kPageTimeout, [&] {
            // Only the last event counts: a page that finished once and then started another load
            // is not ready.
            auto& loads = seen_->loads[label];
            return !loads.empty() && loads.back().stage == PageLoadEvent::Stage::Finished;
        });
        if (!loaded) {
            ADD_FAILURE() << "the page of window " << label << " never finished loading";
            return;
        }
    }
    // The page API is put in before the page's own scripts, so a loaded page has it.
    auto has_api = run_script(label, "return typeof window.__NATIVE__ === 'object';");
    if (!has_api || *has_api != true) {
        ADD_FAILURE() << "the page of window " << label << " has no page API";
    }
}

// Navigates the window from its own page, as a link would. Returns whether the core allowed the
// navigation and the new page then finished loading.
bool GtkDriver::load_page(const std::string& label, const std::string& url) {
    // These counts are taken before navigating, so only decisions and loads that come afterwards
    // are looked at.
    std::size_t decisions_before = 0;
    std::size_t loads_before = 0;
    {
        std::lock_guard lock(seen_->mutex);
        decisions_before = seen_->decisions[label].size();
        loads_before = seen_->loads[label].size();
    }
    // The answer may never come back: the document that ran the script is going away.
    (void)run_script(label, "location.href = url; return true;", {{"url", url}});

    std::unique_lock lock(seen_->mutex);
    const bool decided =
        seen_->changed.wait_for(lock, kPageTimeout, [&] { return seen_->decisions[label].size() > decisions_before; });
    if (!decided) {
        ADD_FAILURE() << "no navigation of window " << label << " to " << url << " was asked for";
        return false;
    }
    // The first decision after the count belongs to this navigation, and its URL must be the one
    // asked for.
    const auto decision = seen_->decisions[label][decisions_before];
    EXPECT_EQ(decision.url, url);
    // A refused navigation loads nothing, so there is nothing more to wait for.
    if (!decision.allowed) return false;
    const bool loaded = seen_->changed.wait_for(lock, kPageTimeout, [&] {
        const auto& loads = seen_->loads[label];
        // Any Finished load from index loads_before on will do.
        for (std::size_t i = loads_before; i < loads.size(); ++i) {
            if (loads[i].stage == PageLoadEvent::Stage::Finished) return true;
        }
        return false;
    });
    EXPECT_TRUE(loaded) << "window " << label << " never finished loading " << url;
    return loaded;
}

void GtkDriver::user_close(const std::string& label) {
    // Shared so the closure can still write it if on_main gives up waiting.
    auto delivered = std::make_shared<bool>(false);
    // The core decides within the delete event's handler: once it has run, the close is settled.
    const bool ran = on_main([this, label, delivered] { *delivered = request_user_close(*gtk_, label); });
    EXPECT_TRUE(ran && *delivered) << "no close button to press on window " << label;
}

Result<nlohmann::json> GtkDriver::invoke(const std::string& label, const std::string& command,
                                         const nlohmann::json& args) {
    // The page catches its own rejection and answers {ok, error}, so a refused call comes back as
    // a failure carrying the rejection's text rather than as a script error.
    auto outcome = TRY(run_script(label,
                                  "try { return {ok: true, value: await window.__NATIVE__.invoke(command, "
                                  "JSON.parse(args))}; } catch (error) { return {ok: false, error}; }",
                                  {{"command", command}, {"args", args.dump()}}));
    if (!outcome.value("ok", false)) return fail(rejection_text(outcome.value("error", nlohmann::json())));
    return outcome.value("value", nlohmann::json());
}

Result<void> GtkDriver::page_listen(const std::string& label, const std::string& event) {
    // Each event a listener hears is appended to window.__receivedEvents with its name, payload
    // and id. That array is created on first use and shared by all listeners of the page.
    auto outcome = TRY(run_script(label,
                                  "const seen = window.__receivedEvents || (window.__receivedEvents = []);"
                                  "try { await window.__NATIVE__.event.listen(event, (received) => seen.push("
                                  "{event: received.event, payload: received.payload, id: received.id}));"
                                  " return {ok: true}; } catch (error) { return {ok: false, error}; }",
                                  {{"event", event}}));
    if (!outcome.value("ok", false)) return fail(rejection_text(outcome.value("error", nlohmann::json())));
    return {};
}

std::vector<nlohmann::json> GtkDriver::page_events(const std::string& label) {
    // Runs after every delivery the core has handed to the view so far: the view runs scripts in order.
    auto events = run_script(label, "return window.__receivedEvents || [];");
    // Covers both a script that failed and an answer that is not an array.
    if (!events || !events->is_array()) {
        ADD_FAILURE() << "cannot read the events of window " << label;
        return {};
    }
    return events->get<std::vector<nlohmann::json>>();
}

// A real signal to the whole process: the backend's handler takes it on the loop, whichever thread it reaches.
void GtkDriver::stop_signal(int signal_number) {
    (void)::kill(::getpid(), signal_number);
}

bool GtkDriver::answer_dialog(bool accepted) {
    // The number of dialogs answered, written on the loop; zero means there was no dialog to
    // answer.
    auto answered = std::make_shared<int>(0);
    if (!on_main([accepted, answered] { *answered = answer_message_dialogs(accepted); })) return false;
    // Read only after on_main has returned true, when the closure has finished.
    return *answered > 0;
}

std::optional<std::vector<std::vector<std::string>>> GtkDriver::relaunches() {
    // A copy, taken under the lock, of every relaunch request recorded so far.
    std::lock_guard lock(seen_->mutex);
    return seen_->relaunches;
}

}  // namespace ostrel::framework::gtk::testing
