// The hub-origin grant in real WebKitGTK: a hub page in a "main-" window may call a granted command; the same page
// in another window, and a page of another port or host in a "main-" window, may not.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_permissions.h"
#include "boot/hub_origin_grant.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "report_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using framework::gtk::testing::ReportServer;
using nlohmann::json;

const char* const kHubPage = R"HTML(<!doctype html><html><body><h1>hub</h1><script>
const tag = new URLSearchParams(location.search).get('tag');
const report = (name, value) => fetch(location.origin + '/report',
    {method: 'POST', body: JSON.stringify({tag, name, value})});
const attempt = async (command) => {
  if (!window.__NATIVE__) return 'no-api';
  try { return 'ok: ' + JSON.stringify(await window.__NATIVE__.invoke(command, {})); }
  catch (e) { return 'refused: ' + e; }
};
(async () => {
  await report('app_version', await attempt('plugin:keelbay|app_version'));
  await report('cmd_get_role', await attempt('plugin:keelbay|cmd_get_role'));
})();
</script></body></html>)HTML";

framework::Context test_context() {
    framework::Context context;
    context.configuration.product_name = "Acl Test";
    context.configuration.version = "1.0.0";
    context.configuration.identifier = "org.example.acl-test";
    context.permissions = app_permission_data().value();
    return context;
}

TEST(HubOriginGrantInWebKit, OnlyMainWindowsOfTheHubOriginMayCall) {
    ReportServer hub(std::map<std::string, std::string>{{"/index.html", kHubPage}});
    ReportServer other_port(std::map<std::string, std::string>{{"/index.html", kHubPage}});
    const std::string hub_url = fmt::format("http://127.0.0.1:{}", hub.port());
    const auto page = [](const std::string& base, const std::string& tag) {
        return fmt::format("{}/index.html?tag={}", base, tag);
    };
    struct Case {
        std::string label;
        std::string url;
        std::string tag;
        const ReportServer* server;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"main-0", page(hub_url, "main-on-hub"), "main-on-hub", &hub, true},
        {"desktop-1", page(hub_url, "desktop-on-hub"), "desktop-on-hub", &hub, false},
        {"main-1", page(fmt::format("http://127.0.0.1:{}", other_port.port()), "other-port"), "other-port", &other_port,
         false},
        {"main-2", page(fmt::format("http://localhost:{}", hub.port()), "other-host"), "other-host", &hub, false},
    };

    std::mutex mutex;
    std::vector<std::string> callers;
    framework::AppBuilder builder;
    builder.backend(framework::gtk::make_gtk_backend({.application_name = "Acl Test", .identifier = "org.example.acl"}))
        .context(test_context())
        .plugin(framework::Plugin{.name = "keelbay", .handler = [&](framework::Invoke& invoke) {
                                      std::lock_guard lock(mutex);
                                      callers.push_back(invoke.caller().window_label + " " + invoke.command());
                                      invoke.resolve(json("9.9.9"));
                                      return true;
                                  }});
    std::thread driver;
    auto app = builder
                   .setup([&](framework::AppHandle& handle) -> Result<void> {
                       // The grant comes before any window exists, as at boot.
                       TRY(grant_updater_to_hub_origin(handle, hub_url + "/"));
                       for (const auto& c : cases) {
                           TRY(framework::WindowBuilder(handle, c.label, framework::WindowUrl::external(c.url))
                                   .inner_size(360, 240)
                                   .build());
                       }
                       driver = std::thread([&, handle] {
                           for (const auto& c : cases) {
                               c.server->wait_for(
                                   [&](const json& r) {
                                       return r.value("tag", "") == c.tag && r.value("name", "") == "cmd_get_role";
                                   },
                                   30s);
                           }
                           handle.exit(0);
                       });
                       return {};
                   })
                   .build();
    ASSERT_TRUE(app.has_value()) << app.error().full_text();
    const auto code = app->run();
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code.has_value()) << code.error().full_text();

    std::vector<json> reports = hub.reports();
    for (const auto& r : other_port.reports()) reports.push_back(r);
    const auto value_of = [&](const std::string& tag, const std::string& name) -> std::string {
        for (const auto& r : reports) {
            if (r.value("tag", "") == tag && r.value("name", "") == name) return r.value("value", "");
        }
        return "no report";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.granted) {
            EXPECT_EQ(value_of(c.tag, "app_version"), R"(ok: "9.9.9")");
        } else {
            EXPECT_EQ(value_of(c.tag, "app_version").rfind("refused: ", 0), 0u) << value_of(c.tag, "app_version");
            EXPECT_NE(value_of(c.tag, "app_version").find("not allowed by ACL"), std::string::npos);
        }
        // Commands outside the grant stay refused even for the granted window.
        EXPECT_EQ(value_of(c.tag, "cmd_get_role").rfind("refused: ", 0), 0u) << value_of(c.tag, "cmd_get_role");
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(callers, std::vector<std::string>{"main-0 app_version"});
}

}  // namespace
}  // namespace ostrel
