// The framework in real WebKitGTK: what pages of the application's own origin and of a remote origin can and
// cannot reach. Remote pages are served by a loopback server and report what happened to it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app_runner.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "report_server.h"
#include "test_assets.h"

namespace ostrel::framework::gtk::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the application's own pages: CSP ------------------------------------------------------------------------

TEST(GtkPageSecurity, OnlyInlineScriptsWithAListedHashRunUnderThePolicy) {
    // Only this script and `late` are listed in `hashed_scripts`, so the page's policy should let
    // these two run and block `unhashed`.
    const std::string hashed = "__NATIVE__.invoke('report', {what: 'hashed'});";
    const std::string unhashed = "__NATIVE__.invoke('report', {what: 'unhashed'});";
    // The 300 ms delay gives the earlier inline scripts their chance to report before "done" ends
    // the wait, so a missing "unhashed" report means it was blocked and not merely slow.
    const std::string late = "setTimeout(() => __NATIVE__.invoke('report', {what: 'done'}), 300);";
    TestAssets assets(
        {TestPage{.key = "/csp.html",
                  .content_type = "text/html; charset=utf-8",
                  .body = "<!doctype html><html><head><script>" + hashed + "</script><script>" + unhashed +
                          "</script><script>" + late + "</script></head><body><h1>policy</h1></body></html>",
                  .hashed_scripts = {hashed, late}}});
    // `calls` collects each report with its caller. `done` is atomic because the invoke handler
    // sets it while the test body's polling loop reads it.
    Calls calls;
    std::atomic<bool> done{false};
    AppBuilder builder;
    builder.backend(make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-test"}))
        .context(test_context(assets.table()))
        .invoke_handler([&](Invoke& invoke) {
            // Returning false leaves every command other than "report" unclaimed by this handler.
            if (invoke.command() != "report") return false;
            calls.add(invoke.args().value("what", ""), invoke.caller());
            if (invoke.args().value("what", "") == "done") done = true;
            invoke.resolve(nullptr);
            return true;
        });
    run_app(
        std::move(builder),
        [](AppHandle& app) -> Result<void> {
            TRY(WindowBuilder(app, "own", WindowUrl::app("csp.html")).title("policy").build());
            return {};
        },
        [&](AppHandle) {
            // Polls up to 300 times at 100 ms, about 30 s, for the "done" report.
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
        });

    // If `done` is still false here, the late script never reported, and the order check below
    // would be meaningless.
    ASSERT_TRUE(done) << "the page's hashed scripts never reported";
    std::vector<std::string> seen;
    // Every report must come from window "own" at the app origin, and from no other view or URL.
    for (const auto& [what, caller] : calls.snapshot()) {
        seen.push_back(what);
        EXPECT_EQ(caller.window_label, "own");
        EXPECT_EQ(caller.url, "app://localhost/csp.html");
    }
    // The exact sequence proves the hashed script ran, the unhashed one did not, and the late one
    // ran after. A duplicate report would also fail here.
    EXPECT_EQ(seen, (std::vector<std::string>{"hashed", "done"}));
}

// ---- remote pages under a run-time capability ----------------------------------------------------------------

const char* const kProbePage = R"HTML(<!doctype html><html><head><title>probe</title></head><body>
<h1 id="title">remote probe</h1>
<script>
const params = new URLSearchParams(location.search);
const tag = params.get('tag') || 'none';
// location.origin, not a relative URL: a URL with credentials (the userinfo lookalike) cannot be fetched.
const report = (name, value) => fetch(location.origin + '/report', {method: 'POST', body: JSON.stringify({tag, name, value, href: location.href})});
const attempt = async (command) => {
  if (!window.__NATIVE__) return 'no-api';
  try { await window.__NATIVE__.invoke(command, {}); return 'ok'; } catch (e) { return 'refused: ' + e; }
};
(async () => {
  await report('granted', await attempt('plugin:test|granted'));
  await report('secret', await attempt('plugin:test|secret'));
  let own;
  try { const answer = await fetch('app://localhost/csp.html'); own = 'status ' + answer.status; }
  catch (e) { own = 'blocked'; }
  await report('fetch-own', own);
  if (params.get('frame')) {
    const frame = document.createElement('iframe');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
  if (params.get('next')) { location.href = params.get('next'); return; }
  if (params.get('own')) {
    location.href = 'app://localhost/csp.html';
    setTimeout(() => report('still-here', location.href), 1000);
  }
  await report('done', '');
})();
</script></body></html>)HTML";

// A frame of another origin tries every road to the native side.
const char* const kFramePage = R"HTML(<!doctype html><html><body><script>
const found = {};
found.api = typeof window.__NATIVE__;
found.handlers = typeof (window.webkit && window.webkit.messageHandlers);
try { found.parentApi = typeof parent.__NATIVE__; } catch (e) { found.parentApi = 'blocked'; }
try {
  parent.document.dispatchEvent(new CustomEvent('__native:ipc-request',
      {detail: JSON.stringify({id: 1, cmd: 'plugin:test|granted', args: {}})}));
  found.dispatch = 'sent';
} catch (e) { found.dispatch = 'blocked'; }
try { parent.__NATIVE__.invoke('plugin:test|granted', {}); found.invoke = 'sent'; } catch (e) { found.invoke = 'blocked'; }
try { parent.postMessage({id: 1, cmd: 'plugin:test|granted', args: {}}, '*'); } catch (e) {}
fetch('/report', {method: 'POST', body: JSON.stringify({tag: 'frame', name: 'frame', value: found})});
</script></body></html>)HTML";

// One capability grants "test:allow-granted" to windows matching "main-*" only on pages of the
// hub's exact scheme, host and port. Each case below changes one of these.
TEST(GtkPageSecurity, ARunTimeCapabilityCoversOnlyItsWindowsAndExactOrigin) {
    TestAssets assets({TestPage{.key = "/csp.html",
                                .content_type = "text/html; charset=utf-8",
                                .body = "<!doctype html><p>own</p>",
                                .hashed_scripts = {}}});
    // `hub` serves the probe and the cross-origin frame. `elsewhere` serves the same probe on a
    // second port, for the other-port case.
    ReportServer hub(std::map<std::string, std::string>{{"/probe.html", kProbePage}, {"/frame.html", kFramePage}});
    ReportServer elsewhere(std::map<std::string, std::string>{{"/probe.html", kProbePage}});
    const int port = hub.port();
    const std::string hub_url = fmt::format("http://127.0.0.1:{}", port);
    const auto probe = [](const std::string& base, const std::string& tag, const std::string& extra = "") {
        return fmt::format("{}/probe.html?tag={}{}", base, tag, extra);
    };

    struct Case {
        std::string label;
        std::string url;
        std::string tag;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"main-0", probe(hub_url, "covered", fmt::format("&frame=http://localhost:{}/frame.html", port)), "covered",
         true},
        {"other-0", probe(hub_url, "other-window"), "other-window", false},
        {"main-1", probe(fmt::format("http://127.0.0.1:{}", elsewhere.port()), "other-port"), "other-port", false},
        {"main-2", probe(fmt::format("http://localhost:{}", port), "other-host"), "other-host", false},
        {"main-3", probe(fmt::format("http://127.0.0.1.localhost:{}", port), "lookalike-host"), "lookalike-host",
         false},
        {"main-4", probe(fmt::format("http://127.0.0.1:{}@localhost:{}", port, port), "userinfo"), "userinfo", false},
        {"main-5",
         probe(hub_url, "before-away", fmt::format("&next=http://localhost:{}/probe.html%3Ftag%3Daway", port)), "away",
         false},
        {"main-6", probe(hub_url, "to-own", "&own=1"), "to-own", true},
    };

    // Records every command that reaches plugin "test", with its caller, and resolves each one
    // with {"ok": true}.
    Calls calls;
    AppBuilder builder;
    builder.backend(make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-test"}))
        .context(test_context(assets.table()))
        .plugin(Plugin{.name = "test", .handler = [&](Invoke& invoke) {
                           calls.add(invoke.command(), invoke.caller());
                           invoke.resolve(json{{"ok", true}});
                           return true;
                       }});
    run_app(
        std::move(builder),
        [&](AppHandle& app) -> Result<void> {
            // `local = false` together with the remote URL pattern limits the grant to the hub's
            // remote pages. Only "allow-granted" is listed, so "secret" stays refused for every
            // page.
            TRY(app.add_capability(Capability{.identifier = "hub-grant",
                                              .description = "the hub's pages in main windows",
                                              .local = false,
                                              .remote_urls = {hub_url + "/*"},
                                              .windows = {"main-*"},
                                              .webviews = {},
                                              .permissions = {"test:allow-granted"}}));
            // All windows are built during setup. TRY stops setup at the first window that fails
            // to build.
            for (const auto& c : cases) {
                TRY(WindowBuilder(app, c.label, WindowUrl::external(c.url))
                        .title(c.label)
                        .inner_size(420, 300)
                        .build());
            }
            return {};
        },
        [&](AppHandle app) {
            // "secret" is the probe's second report, so waiting for it ensures "granted" has
            // arrived. The other-port probe reports to the server that served it.
            for (const auto& c : cases) {
                const ReportServer& server = c.tag == "other-port" ? elsewhere : hub;
                server.wait_for([&](const json& r) { return has_report(r, c.tag, "secret"); }, 30s);
            }
            // The frame reports once, after its attempts. "still-here" is sent 1 s after main-6
            // tries to navigate to the app's own page.
            hub.wait_for([](const json& r) { return has_report(r, "frame", "frame"); }, 20s);
            hub.wait_for([](const json& r) { return has_report(r, "to-own", "still-here"); }, 10s);
            // Captures the whole screen with ImageMagick's `import` when OSTREL_GTK_SCREENSHOT
            // names a file.
            if (const char* shot = std::getenv("OSTREL_GTK_SCREENSHOT"); shot != nullptr && *shot != '\0') {
                std::system(fmt::format("import -window root '{}'", shot).c_str());
            }
            // Let a late message of the frame arrive, if one got through.
            std::this_thread::sleep_for(500ms);
            auto url = app.get_window("main-6")->url();
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(*url, probe(hub_url, "to-own", "&own=1"));
        });

    // Both servers' reports are searched together. `value_of` returns the first matching report's
    // value, or JSON null when there is none.
    auto reports = hub.reports();
    for (auto& extra : elsewhere.reports()) reports.push_back(extra);
    auto value_of = [&](const std::string& tag, const std::string& name) -> json {
        for (const auto& r : reports) {
            if (has_report(r, tag, name)) return r["value"];
        }
        return nullptr;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // A null here means that page never sent its "granted" report at all.
        const json granted = value_of(c.tag, "granted");
        ASSERT_TRUE(granted.is_string()) << "no report from " << c.url;
        if (c.granted) {
            EXPECT_EQ(granted, "ok");
        } else {
            // `rfind(..., 0) == 0` checks the prefix. "no-api" or "ok" fails it, so the page must
            // have had the API and been refused by it.
            EXPECT_EQ(granted.get<std::string>().rfind("refused", 0), 0u) << granted;
        }
        // Nothing grants "secret", to anybody.
        EXPECT_EQ(value_of(c.tag, "secret").get<std::string>().rfind("refused", 0), 0u);
        // A remote page cannot read the application's own origin.
        EXPECT_NE(value_of(c.tag, "fetch-own"), "status 200");
    }
    // The page before the navigation was covered; the page it went to is not.
    EXPECT_EQ(value_of("before-away", "granted"), "ok");

    // The remote page's attempt to open the application's own page was refused: it is still there.
    EXPECT_EQ(value_of("to-own", "still-here"), probe(hub_url, "to-own", "&own=1"));

    // The frame is on localhost, a different origin from its hub parent, so it must find no API of
    // its own and no route through the parent.
    const json frame = value_of("frame", "frame");
    ASSERT_TRUE(frame.is_object()) << "the cross-origin frame never reported";
    EXPECT_EQ(frame["api"], "undefined");
    EXPECT_EQ(frame["handlers"], "undefined");
    EXPECT_EQ(frame["parentApi"], "blocked");
    EXPECT_EQ(frame["dispatch"], "blocked");
    EXPECT_EQ(frame["invoke"], "blocked");

    // Exactly the covered pages' own calls reached the plugin, each judged by its view's label and URL.
    std::vector<std::string> granted_callers;
    // Every call that reached the plugin must be "granted" from a hub probe URL. A refused command
    // is not recorded here, because only permitted calls reach the plugin.
    for (const auto& [command, caller] : calls.snapshot()) {
        EXPECT_EQ(command, "granted");
        EXPECT_TRUE(caller.url.starts_with(hub_url + "/probe.html")) << caller.url;
        granted_callers.push_back(caller.window_label);
    }
    // The windows load concurrently, so the calls arrive in no fixed order. main-5 appears through
    // its hub page before it navigated away.
    std::sort(granted_callers.begin(), granted_callers.end());
    EXPECT_EQ(granted_callers, (std::vector<std::string>{"main-0", "main-5", "main-6"}));
}

}  // namespace
}  // namespace ostrel::framework::gtk::testing
