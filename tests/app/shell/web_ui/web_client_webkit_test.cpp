// The hub's web client in real WebKitGTK under Xvfb, talking to the application's real "keelbay" commands
// through the real hub-origin grant. A loopback server plays the hub: it serves the web client's files under the
// hub's strict page policy and answers the hub's read routes. In "main-0" the client lists the monitors and opens
// "desktop-1"; the same client in "desktop-1" has every command refused and says so in plain words. The desktop
// windows are then listed, read back after a full-screen change made from outside the application (as a window
// manager makes it), and closed, all through the main window's page.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app_config/app_config.h"
#include "app_permissions.h"
#include "base/content_type.h"
#include "boot/hub_origin_grant.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "records/role_store.h"
#include "shell/web_ui_commands.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The policy hub-api sends with its pages: no inline script or style, no eval.
constexpr auto kHubPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Serves the web client's folder at "/" and small answers for the hub's read routes.
class HubStandIn {
public:
    explicit HubStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
        server_.Get("/api/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"ok":true,"service":"hub-api","version":"0.2.33"})", "application/json");
        });
        server_.Get("/api/hub", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"name":"webkit-hub","service":"hub-api","version":"0.2.33"})", "application/json");
        });
        server_.Get("/api/version", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"commit":"abc","branch":"main"})", "application/json");
        });
        server_.Get("/api/nodes", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"nodes":[]})", "application/json");
        });
        server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
            if (name.find("..") != std::string::npos || !std::filesystem::is_regular_file(folder_ / name)) {
                response.status = 404;
                return;
            }
            std::ifstream file(folder_ / name, std::ios::binary);
            std::stringstream body;
            body << file.rdbuf();
            response.set_header("Content-Security-Policy", kHubPagePolicy);
            response.set_content(body.str(), std::string(content_type_for(name)));
        });
        // One request per connection: an idle keep-alive connection of WebKit's would hold stop() for seconds.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HubStandIn() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    std::filesystem::path folder_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

framework::Context shell_context() {
    framework::Context context;
    context.configuration = app_configuration();
    context.package = package_identity();
    context.permissions = app_permission_data().value();
    return context;
}

// Runs a script in a window's page from the test's thread and waits for what it returned.
class Pages {
public:
    explicit Pages(framework::Backend* backend) : backend_(backend) {}

    Result<json> run(const std::string& label, const std::string& body) {
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        auto answered = answer->get_future();
        const bool posted = backend_->post([this, label, body, answer] {
            framework::gtk::run_page_script(*backend_, label, body, {}, [answer](Result<std::string> result) {
                answer->set_value(std::move(result));
            });
        });
        if (!posted) return fail("the event loop is not running");
        if (answered.wait_for(10s) != std::future_status::ready) return failf("no answer from window {}", label);
        auto text = TRY(answered.get());
        return json::parse(text);
    }

    // Polls `expression` in the page until it is true; false after `timeout`.
    bool wait_until(const std::string& label, const std::string& expression, std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto value = run(label, fmt::format("return Boolean({});", expression));
            if (value && *value == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The value of a JavaScript expression that should be text.
    std::string string(const std::string& label, const std::string& expression) {
        auto value = run(label, fmt::format("return {};", expression));
        return value && value->is_string() ? value->get<std::string>() : "(not text)";
    }
    std::string text(const std::string& label, const std::string& id) {
        return string(label, fmt::format("document.getElementById('{}').textContent", id));
    }
    void click(const std::string& label, const std::string& id) {
        (void)run(label, fmt::format("document.getElementById('{}').click(); return true;", id));
    }
    // Invokes a command through the page API of the window's page: {"ok": answer} or {"error": rejection}.
    json invoke(const std::string& label, const std::string& command, const json& args = json::object()) {
        auto value = run(label, fmt::format("try {{ return {{ok: await window.__NATIVE__.invoke({}, {})}}; }}"
                                            " catch (e) {{ return {{error: String(e)}}; }}",
                                            json(command).dump(), args.dump()));
        return value ? *value : json{{"error", value.error().full_text()}};
    }

private:
    framework::Backend* backend_;
};

// Runs a shell whose "main-0" shows the hub at `hub_url` with the real grant and the real commands; `drive`
// runs on a thread of its own once the setup is done, and the application exits when it returns. `dispatched`
// collects "window command" for each call that reached the commands.
struct ShellRun {
    std::mutex mutex;
    std::vector<std::string> dispatched;
};

Result<int> run_shell(const std::string& hub_url, ShellRun& run,
                      const std::function<void(Pages&, const framework::AppHandle&)>& drive) {
    auto backend = framework::gtk::make_gtk_backend({.application_name = "Ostrel", .identifier = "org.example.webui"});
    Pages pages(backend.get());
    framework::AppBuilder builder;
    builder.backend(std::move(backend))
        .context(shell_context())
        .plugin(framework::Plugin{.name = std::string(kKeelbayPlugin), .handler = [&](framework::Invoke& invoke) {
                                      {
                                          std::lock_guard lock(run.mutex);
                                          run.dispatched.push_back(invoke.caller().window_label + " " +
                                                                   invoke.command());
                                      }
                                      return main_command_dispatcher(invoke);
                                  }});
    std::thread driver;
    auto app =
        builder
            .setup([&](framework::AppHandle& handle) -> Result<void> {
                // As at boot: the role in AppState, the grant, then the main window.
                handle.manage(AppState{RoleConfig{Role::Server, hub_url, 8000, std::nullopt}});
                TRY(grant_updater_to_hub_origin(handle, hub_url));
                TRY(framework::WindowBuilder(handle, "main-0", framework::WindowUrl::external(hub_url + "/?monitor=0"))
                        .title("hub main window")
                        .inner_size(900, 700)
                        .build());
                driver = std::thread([&, handle] {
                    drive(pages, handle);
                    handle.exit(0);
                });
                return {};
            })
            .build();
    if (!app) return std::unexpected(std::move(app.error()));
    auto code = app->run([](const framework::AppHandle&, framework::RunEvent& event) {
        if (auto* exit = std::get_if<framework::ExitRequested>(&event); exit != nullptr && !exit->code()) {
            exit->prevent_exit();
        }
    });
    if (driver.joinable()) driver.join();
    return code;
}

constexpr auto kReady = "document.body && document.body.dataset.ready === 'true'";

TEST(WebClientInWebKit, MainWindowListsMonitorsAndOpensADesktopWindowWhoseCallsAreAllRefused) {
    HubStandIn hub(WEB_CLIENT_DIR);
    const std::string hub_url = hub.url();

    struct Seen {
        std::string main_role, main_frame, main_source, open_result, main_update;
        std::string desktop_url, desktop_role, desktop_source, desktop_open_result, desktop_update_step, desktop_update,
            desktop_page_text;
        bool desktop_update_disabled = false;
        bool desktop_open_disabled = false;
        std::vector<std::string> windows_after;
    } seen;
    ShellRun run;
    const auto code = run_shell(hub_url, run, [&](Pages& pages, const framework::AppHandle& handle) {
        const auto source = "document.getElementById('screen-frame').dataset.source";
        const auto update_step = "document.getElementById('update-result').dataset.step";
        if (pages.wait_until("main-0", kReady)) {
            seen.main_role = pages.text("main-0", "screen-role");
            seen.main_frame = pages.text("main-0", "screen-frame");
            seen.main_source = pages.string("main-0", source);
            pages.click("main-0", "open-desktop");
            (void)pages.wait_until("main-0", "document.getElementById('open-result').textContent");
            seen.open_result = pages.text("main-0", "open-result");
            pages.click("main-0", "check-update");
            (void)pages.wait_until("main-0", fmt::format("{} === 'check-failed'", update_step));
            seen.main_update = pages.text("main-0", "update-result");
        }
        if (handle.get_window("desktop-1") && pages.wait_until("desktop-1", kReady)) {
            seen.desktop_url = pages.string("desktop-1", "location.href");
            seen.desktop_role = pages.text("desktop-1", "screen-role");
            seen.desktop_source = pages.string("desktop-1", source);
            // No desktop window and no browser tab can open from here: the page says so at once, with its button
            // disabled, and a click asks nothing.
            pages.click("desktop-1", "open-desktop");
            seen.desktop_open_result = pages.text("desktop-1", "open-result");
            auto open_disabled = pages.run("desktop-1", "return document.getElementById('open-desktop').disabled;");
            seen.desktop_open_disabled = open_disabled && *open_disabled == true;
            seen.desktop_update_step = pages.string("desktop-1", update_step);
            seen.desktop_update = pages.text("desktop-1", "update-result");
            auto disabled = pages.run("desktop-1", "return document.getElementById('check-update').disabled;");
            seen.desktop_update_disabled = disabled && *disabled == true;
            seen.desktop_page_text = pages.string("desktop-1", "document.body.innerText");
        }
        for (const auto& window : handle.windows()) seen.windows_after.push_back(window.label());
    });
    ASSERT_TRUE(code.has_value()) << code.error().full_text();

    // main-0: the shell's monitor list (Xvfb's one screen) and a desktop window of the shell.
    EXPECT_EQ(seen.main_role, "Main screen");
    EXPECT_EQ(seen.main_source, "shell");
    EXPECT_EQ(seen.main_frame, "1280 × 800 at 0, 0 · scale 1 (monitor 0)");
    EXPECT_EQ(seen.open_result, "Opened desktop-1.");
    // The update command reached the application, which has no update client in this test.
    EXPECT_EQ(seen.main_update, "Could not check for updates: this application has no update client");

    // desktop-1: the hub URL with its label, every command refused, and nothing claimed that did not happen.
    EXPECT_EQ(seen.desktop_url, hub_url + "/?desktop=desktop-1");
    EXPECT_EQ(seen.desktop_role, "Desktop window");
    EXPECT_EQ(seen.desktop_source, "browser");
    EXPECT_EQ(seen.desktop_open_result,
              "Desktops are opened from the main window of the Ostrel desktop app, not from this window.");
    EXPECT_TRUE(seen.desktop_open_disabled);
    EXPECT_EQ(seen.desktop_update_step, "desktop-window");
    EXPECT_TRUE(seen.desktop_update_disabled);
    EXPECT_EQ(seen.desktop_update,
              "Updates are checked from the main window of the Ostrel desktop app, not from this window.");
    EXPECT_EQ(seen.desktop_page_text.find("ACL"), std::string::npos) << seen.desktop_page_text;
    std::sort(seen.windows_after.begin(), seen.windows_after.end());
    EXPECT_EQ(seen.windows_after, (std::vector<std::string>{"desktop-1", "main-0"}));

    std::lock_guard lock(run.mutex);
    EXPECT_EQ(run.dispatched,
              (std::vector<std::string>{"main-0 list_monitors", "main-0 open_desktop_window", "main-0 check_update"}));
}

// The visible X windows titled `title`.
std::set<unsigned long> x_windows_titled(const std::string& title) {
    const std::string command = fmt::format("xdotool search --onlyvisible --name '^{}$' 2>/dev/null", title);
    std::set<unsigned long> ids;
    if (std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose); pipe) {
        unsigned long id = 0;
        while (fscanf(pipe.get(), "%lu", &id) == 1) ids.insert(id);
    }
    return ids;
}

// The one visible window titled `title` that is not among `before`, once it shows; 0 when none comes. Windows
// of an earlier test in this process may still carry the same title.
unsigned long new_x_window_titled(const std::string& title, const std::set<unsigned long>& before) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<unsigned long> fresh;
        for (const auto id : x_windows_titled(title)) {
            if (!before.contains(id)) fresh.push_back(id);
        }
        if (fresh.size() == 1) return fresh.front();
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

TEST(WebClientInWebKit, DesktopWindowsAreListedWithTheirFullScreenStateReadBackAndClosed) {
    HubStandIn hub(WEB_CLIENT_DIR);
    const std::string hub_url = hub.url();
    const json entry_1 = {{"label", "desktop-1"}, {"visible", true}, {"fullscreen", false}};
    const json entry_1_full = {{"label", "desktop-1"}, {"visible", true}, {"fullscreen", true}};
    const json entry_2_full = {{"label", "desktop-2"}, {"visible", true}, {"fullscreen", true}};

    struct Seen {
        json opened_1, opened_2, first_list, after_user_full_screen, after_user_left_full_screen, closed, after_close,
            close_main, close_gone;
        bool user_full_screen_seen = false, user_left_full_screen_seen = false, close_took_effect = false;
        bool main_still_open = false;
        unsigned long desktop_1_x_window = 0;
    } seen;
    ShellRun run;
    const auto code = run_shell(hub_url, run, [&](Pages& pages, const framework::AppHandle& handle) {
        if (!pages.wait_until("main-0", kReady)) return;
        const auto list = [&] { return pages.invoke("main-0", "plugin:keelbay|list_desktop_windows"); };
        // Polls the list until it is `wanted`; the last list seen goes to `last`.
        const auto list_becomes = [&](const json& wanted, json& last) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                last = list();
                if (last == json{{"ok", wanted}}) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        };

        const auto titled_before = x_windows_titled("Ostrel");
        seen.opened_1 = pages.invoke("main-0", "plugin:keelbay|open_desktop_window");
        seen.first_list = list();

        // The user puts desktop-1 into full screen: the window manager sets the window's state property, as
        // here, and the application learns of it from the window system alone.
        seen.desktop_1_x_window = new_x_window_titled("Ostrel", titled_before);
        if (seen.desktop_1_x_window != 0) {
            const auto id = seen.desktop_1_x_window;
            (void)std::system(
                fmt::format("xprop -id {} -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_FULLSCREEN", id)
                    .c_str());
            seen.user_full_screen_seen = list_becomes(json::array({entry_1_full}), seen.after_user_full_screen);
            (void)std::system(fmt::format("xprop -id {} -remove _NET_WM_STATE", id).c_str());
            seen.user_left_full_screen_seen = list_becomes(json::array({entry_1}), seen.after_user_left_full_screen);
        }

        seen.opened_2 = pages.invoke("main-0", "plugin:keelbay|open_desktop_window", {{"fullscreen", true}});
        seen.closed = pages.invoke("main-0", "plugin:keelbay|close_desktop_window", {{"label", "desktop-1"}});
        seen.close_took_effect = list_becomes(json::array({entry_2_full}), seen.after_close);
        seen.close_main = pages.invoke("main-0", "plugin:keelbay|close_desktop_window", {{"label", "main-0"}});
        seen.close_gone = pages.invoke("main-0", "plugin:keelbay|close_desktop_window", {{"label", "desktop-1"}});
        seen.main_still_open = handle.get_window("main-0").has_value();
    });
    ASSERT_TRUE(code.has_value()) << code.error().full_text();

    EXPECT_EQ(seen.opened_1, (json{{"ok", {{"label", "desktop-1"}, {"fullscreen", false}}}}));
    EXPECT_EQ(seen.first_list, (json{{"ok", json::array({entry_1})}}));
    EXPECT_NE(seen.desktop_1_x_window, 0u) << "no new visible window titled Ostrel";
    EXPECT_TRUE(seen.user_full_screen_seen) << seen.after_user_full_screen.dump();
    EXPECT_TRUE(seen.user_left_full_screen_seen) << seen.after_user_left_full_screen.dump();
    EXPECT_EQ(seen.opened_2, (json{{"ok", {{"label", "desktop-2"}, {"fullscreen", true}}}}));
    EXPECT_EQ(seen.closed, (json{{"ok", nullptr}}));
    EXPECT_TRUE(seen.close_took_effect) << seen.after_close.dump();
    EXPECT_EQ(seen.close_main, (json{{"error", "only desktop windows can be closed here"}}));
    EXPECT_EQ(seen.close_gone, (json{{"ok", nullptr}}));
    EXPECT_TRUE(seen.main_still_open);
}

}  // namespace
}  // namespace ostrel
