// The hub's web client in real WebKitGTK under Xvfb, talking to the application's real "keelbay" commands
// through the real hub-origin grant. A loopback server plays the hub: it serves the web client's files under the
// hub's strict page policy and answers the hub's read routes. In "main-0" the client lists the monitors and opens
// "desktop-1"; the same client in "desktop-1" has every command refused and falls back to the browser.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "acl.h"
#include "app_config/app_config.h"
#include "app_permissions.h"
#include "base/content_type.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "roles.h"
#include "web_ui_commands.h"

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

private:
    framework::Backend* backend_;
};

TEST(WebClientInWebKit, MainWindowListsMonitorsAndOpensADesktopWindowWhoseCallsAreAllRefused) {
    HubStandIn hub(WEB_CLIENT_DIR);
    const std::string hub_url = hub.url();

    std::mutex mutex;
    std::vector<std::string> dispatched;  // "window command", for each call that reached the commands
    auto backend = framework::gtk::make_gtk_backend({.application_name = "Ostrel", .identifier = "org.example.webui"});
    Pages pages(backend.get());
    framework::AppBuilder builder;
    builder.backend(std::move(backend))
        .context(shell_context())
        .plugin(framework::Plugin{.name = std::string(kKeelbayPlugin), .handler = [&](framework::Invoke& invoke) {
                                      {
                                          std::lock_guard lock(mutex);
                                          dispatched.push_back(invoke.caller().window_label + " " + invoke.command());
                                      }
                                      return main_command_dispatcher(invoke);
                                  }});

    struct Seen {
        std::string main_frame, main_source, open_result, main_update;
        std::string desktop_url, desktop_source, desktop_open_result, desktop_update_step, desktop_update;
        std::vector<std::string> windows_after;
    } seen;
    std::thread driver;
    auto app =
        builder
            .setup([&](framework::AppHandle& handle) -> Result<void> {
                // As at boot: the role in AppState, the grant, then the main window.
                handle.manage(AppState{RoleConfig{Role::Server, hub_url, 8000, std::nullopt}});
                TRY(grant_updater_to_hub_origin(handle, hub_url));
                TRY(framework::WindowBuilder(handle, "main-0", framework::WindowUrl::external(hub_url + "/?monitor=0"))
                        .inner_size(900, 700)
                        .build());
                driver = std::thread([&, handle] {
                    const auto ready = "document.body && document.body.dataset.ready === 'true'";
                    const auto source = "document.getElementById('screen-frame').dataset.source";
                    const auto update_step = "document.getElementById('update-result').dataset.step";
                    if (pages.wait_until("main-0", ready)) {
                        seen.main_frame = pages.text("main-0", "screen-frame");
                        seen.main_source = pages.string("main-0", source);
                        pages.click("main-0", "open-desktop");
                        (void)pages.wait_until("main-0", "document.getElementById('open-result').textContent");
                        seen.open_result = pages.text("main-0", "open-result");
                        pages.click("main-0", "check-update");
                        (void)pages.wait_until("main-0", fmt::format("{} === 'check-failed'", update_step));
                        seen.main_update = pages.text("main-0", "update-result");
                    }
                    if (handle.get_window("desktop-1") && pages.wait_until("desktop-1", ready)) {
                        seen.desktop_url = pages.string("desktop-1", "location.href");
                        seen.desktop_source = pages.string("desktop-1", source);
                        pages.click("desktop-1", "open-desktop");
                        (void)pages.wait_until("desktop-1", "document.getElementById('open-result').textContent");
                        seen.desktop_open_result = pages.text("desktop-1", "open-result");
                        pages.click("desktop-1", "check-update");
                        (void)pages.wait_until("desktop-1", update_step);
                        seen.desktop_update_step = pages.string("desktop-1", update_step);
                        seen.desktop_update = pages.text("desktop-1", "update-result");
                    }
                    for (const auto& window : handle.windows()) seen.windows_after.push_back(window.label());
                    handle.exit(0);
                });
                return {};
            })
            .build();
    ASSERT_TRUE(app.has_value()) << app.error().full_text();
    const auto code = app->run([](const framework::AppHandle&, framework::RunEvent& event) {
        if (auto* exit = std::get_if<framework::ExitRequested>(&event); exit != nullptr && !exit->code()) {
            exit->prevent_exit();
        }
    });
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code.has_value()) << code.error().full_text();

    // main-0: the shell's monitor list (Xvfb's one screen) and a desktop window of the shell.
    EXPECT_EQ(seen.main_source, "shell");
    EXPECT_EQ(seen.main_frame, "1280 × 800 at 0, 0 · scale 1 (monitor 0)");
    EXPECT_EQ(seen.open_result, "Opened desktop-1.");
    // The update command reached the application, which has no update client in this test.
    EXPECT_EQ(seen.main_update, "Could not check for updates: this application has no update client");

    // desktop-1: the hub URL with its label, and every command refused.
    EXPECT_EQ(seen.desktop_url, hub_url + "/?desktop=desktop-1");
    EXPECT_EQ(seen.desktop_source, "browser");
    EXPECT_EQ(seen.desktop_open_result, "Opened the desktop in a browser tab.");
    EXPECT_EQ(seen.desktop_update_step, "check-failed");
    EXPECT_NE(seen.desktop_update.find("not allowed by ACL"), std::string::npos) << seen.desktop_update;
    std::sort(seen.windows_after.begin(), seen.windows_after.end());
    EXPECT_EQ(seen.windows_after, (std::vector<std::string>{"desktop-1", "main-0"}));

    std::lock_guard lock(mutex);
    EXPECT_EQ(dispatched,
              (std::vector<std::string>{"main-0 list_monitors", "main-0 open_desktop_window", "main-0 check_update"}));
}

}  // namespace
}  // namespace ostrel
