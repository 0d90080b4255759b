// Hostile pages against the page bridge in real WebKitGTK: documents replaced mid-conversation, loads that
// never commit, requests the native side cannot read, forged replies, and what views of remote pages can
// fetch from the application's scheme. Remote pages are served by a loopback server and report back to it.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_runner.h"
#include "framework/gtk/gtk_backend.h"
#include "report_server.h"
#include "test_assets.h"

namespace ostrel::framework::gtk::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Helpers every remote page of this file starts with: report(name, value) to the page's own server, and
// settle(promise), which never waits longer than five seconds.
const std::string kPageHelpers = R"JS(
const params = new URLSearchParams(location.search);
const report = (name, value) => fetch(location.origin + '/report',
    {method: 'POST', body: JSON.stringify({tag: params.get('tag') || 'page', name, value, href: location.href})});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) => Promise.race([
  promise.then((value) => 'ok: ' + JSON.stringify(value), (error) => 'refused: ' + error),
  sleep(5000).then(() => 'no answer')]);
)JS";

// Wraps a script in a full page after kPageHelpers, so every remote page can use report, sleep and
// settle.
std::string remote_page(const std::string& script) {
    return "<!doctype html><html><head><title>remote</title></head><body><h1>remote</h1><script>" + kPageHelpers +
           script + "</script></body></html>";
}

// Builds an application on the GTK backend whose plugin "test" records every call with its caller
// and answers it with {"ok":true}, at once for every command except "slow". By default the policy
// allows only scripts from the application's own origin.
AppBuilder gtk_app(const AssetTable* assets, Calls& calls,
                   std::string policy = "default-src 'self'; script-src 'self'") {
    AppBuilder builder;
    builder.backend(make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-test"}))
        .context(test_context(assets, std::move(policy)))
        .plugin(Plugin{.name = "test", .handler = [&calls](Invoke& invoke) {
                           calls.add(invoke.command(), invoke.caller());
                           if (invoke.command() == "slow") {
                               // Answered later, from another thread, as a long native job would.
                               std::thread([responder = invoke.responder()] {
                                   // 1500 ms is long enough that the answer arrives after the
                                   // calling page has started a navigation.
                                   std::this_thread::sleep_for(1500ms);
                                   responder.resolve(json{{"ok", true}});
                               }).detach();
                               return true;
                           }
                           invoke.resolve(json{{"ok", true}});
                           return true;
                       }});
    return builder;
}

// Grants the hub's pages the listed permissions and nothing else, in windows whose labels are
// "main-" followed by a suffix.
Capability hub_grant(const std::string& hub_origin, std::vector<std::string> permissions) {
    return Capability{.identifier = "hub-grant",
                      .description = "the test hub's pages in main windows",
                      .local = false,
                      .remote_urls = {hub_origin + "/*"},
                      .windows = {"main-*"},
                      .webviews = {},
                      .permissions = std::move(permissions)};
}

// Returns the value of the first report with this tag and name, or null when there is none.
// Callers detect null with is_number, is_array or is_object.
json value_of(const std::vector<json>& reports, const std::string& tag, const std::string& name) {
    for (const auto& r : reports) {
        if (has_report(r, tag, name)) return r["value"];
    }
    return nullptr;
}

// A minimal page for the application's own scheme, with no script, for tests whose pages are all
// remote.
const TestPage kOwnPage{.key = "/index.html",
                        .content_type = "text/html; charset=utf-8",
                        .body = "<!doctype html><p>own</p>",
                        .hashed_scripts = {}};

// ---- documents replaced while they talk ----------------------------------------------------------------------

TEST(GtkBridge, ADocumentOfAnotherOriginAfterARedirectGetsNoEventsOfThePageBefore) {
    // The granted page listens, then leaves through a slow redirect of its own origin to another origin,
    // listening again and again while the redirect is under way.
    const std::string listener = R"JS(
(async () => {
  let leaving = false;
  await __NATIVE__.event.listen('tick', async (event) => {
    if (leaving) return;
    leaving = true;
    // WebKit cancels the document's own requests once a navigation starts: the report has to land first.
    await report('tick-before', event.payload).catch(() => {});
    location.href = '/slow-redirect';
    setInterval(() => __NATIVE__.event.listen('tick', () => {}), 30);
  });
  report('listening', '');
})();
)JS";
    // The page it lands on reads everything the bridge hands to its document.
    const std::string landing = R"JS(
const leaked = [];
document.addEventListener('__native:ipc-deliver', (event) => leaked.push(event.detail));
setTimeout(() => report('leaked', leaked), 1500);
)JS";
    // Filled in after the server starts, because its port is known only then. The redirect handler
    // reads it by reference on each request.
    std::string landing_url;
    ReportServer hub({{"/listen.html", remote_page(listener)}, {"/landing.html", remote_page(landing)}},
                     [&](httplib::Server& server) {
                         // Holding the redirect for 1500 ms keeps the page calling listen for that
                         // long while the view is leaving it.
                         server.Get("/slow-redirect", [&](const httplib::Request&, httplib::Response& response) {
                             std::this_thread::sleep_for(1500ms);
                             response.set_redirect(landing_url);
                         });
                     });
    // The grant below covers this origin only.
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    landing_url = fmt::format("http://localhost:{}/landing.html?tag=landing", hub.port());

    TestAssets assets({kOwnPage});
    Calls calls;
    // Stops the ticker thread once the landing page has reported.
    std::atomic<bool> done{false};
    run_app(
        gtk_app(assets.table(), calls),
        [&](AppHandle& app) -> Result<void> {
            TRY(app.add_capability(hub_grant(hub_origin, {"core:event:allow-listen"})));
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(hub_origin + "/listen.html?tag=before")).build());
            return {};
        },
        [&](AppHandle app) {
            // Emits tick every 50 ms until done, so events are in flight before, during and after
            // the redirect.
            std::thread ticker([&] {
                for (int tick = 0; !done; ++tick) {
                    (void)app.emit("tick", tick);
                    std::this_thread::sleep_for(50ms);
                }
            });
            // The landing page reports 1500 ms after it loads, and 30 s covers the slow redirect
            // and a slow engine.
            hub.wait_for([](const json& r) { return has_report(r, "landing", "leaked"); }, 30s);
            done = true;
            ticker.join();
        });

    const auto reports = hub.reports();
    // A number here shows the granted page did hear a tick, so an empty leak list below is not
    // just the result of no ticks at all.
    EXPECT_TRUE(value_of(reports, "before", "tick-before").is_number()) << "the granted page never heard a tick";
    const json leaked = value_of(reports, "landing", "leaked");
    ASSERT_TRUE(leaked.is_array()) << "the landing page never reported";
    std::vector<std::string> events;
    // Only messages of kind "event" count as leaks. Replies or other messages reaching the landing
    // page are not what this case checks.
    for (const auto& text : leaked) {
        const auto message = json::parse(text.get<std::string>(), nullptr, false);
        if (message.value("kind", "") == "event") events.push_back(text.get<std::string>());
    }
    EXPECT_TRUE(events.empty()) << "the other origin received " << events.size() << " events, the first "
                                << (events.empty() ? std::string() : events.front());
}

// A navigation answered with 204 No Content never replaces the document. The page must therefore
// keep its listeners and still get the answer to a call it made before trying to leave.
TEST(GtkBridge, ALoadThatNeverCommitsLeavesThePageItsListenersAndAnswers) {
    const std::string page = R"JS(
(async () => {
  let ticks = 0;
  await __NATIVE__.event.listen('tick', () => { ticks += 1; });
  const slow = settle(__NATIVE__.invoke('plugin:test|slow', {}));
  location.href = '/no-content';
  await sleep(1000);
  const before = ticks;
  await sleep(1000);
  await report('ticks-after', ticks - before);
  await report('slow', await slow);
  await report('still-here', location.href);
})();
)JS";
    // The page calls slow, navigates to /no-content, then measures the ticks it hears across two
    // one-second sleeps.
    ReportServer hub({{"/stay.html", remote_page(page)}}, [](httplib::Server& server) {
        // A 204 with no body makes the engine abandon the navigation, and the old document stays.
        server.Get("/no-content", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    });
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    const std::string page_url = hub_origin + "/stay.html?tag=stay";

    TestAssets assets({kOwnPage});
    Calls calls;
    std::atomic<bool> done{false};
    run_app(
        gtk_app(assets.table(), calls),
        [&](AppHandle& app) -> Result<void> {
            // Both permissions are needed: listen for the ticks, and the plugin's slow command.
            TRY(app.add_capability(hub_grant(hub_origin, {"core:event:allow-listen", "test:allow-slow"})));
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(page_url)).build());
            return {};
        },
        [&](AppHandle app) {
            std::thread ticker([&] {
                for (int tick = 0; !done; ++tick) {
                    (void)app.emit("tick", tick);
                    std::this_thread::sleep_for(50ms);
                }
            });
            // still-here is the page's last report, sent after ticks-after and slow.
            hub.wait_for([](const json& r) { return has_report(r, "stay", "still-here"); }, 30s);
            done = true;
            ticker.join();
        });

    const auto reports = hub.reports();
    const json ticks = value_of(reports, "stay", "ticks-after");
    ASSERT_TRUE(ticks.is_number()) << "the page never reported";
    // ticks-after counts the ticks heard in the second one-second sleep, after the navigation was
    // tried. At one tick per 50 ms it is about 20 when nothing was lost.
    EXPECT_GT(ticks.get<int>(), 0) << "the page stopped hearing its events";
    // The slow call was made before the navigation and still resolved once its 1500 ms answer
    // came.
    EXPECT_EQ(value_of(reports, "stay", "slow"), R"(ok: {"ok":true})");
    // The document never changed, so location.href is still the URL the window opened with.
    EXPECT_EQ(value_of(reports, "stay", "still-here"), page_url);
}

// ---- requests that cannot be read ------------------------------------------------------------------------------

TEST(GtkBridge, EveryRequestIsAnsweredEvenWhenItCannotBeRead) {
    const std::string page = R"JS(
// A request written straight to the bridge, answered (or not) as the page sees it.
const raw = (detail, id) => new Promise((resolve) => {
  const seen = (event) => {
    const message = JSON.parse(event.detail);
    if (message.kind !== 'reply' || message.id !== id) return;
    document.removeEventListener('__native:ipc-deliver', seen);
    resolve(message);
  };
  document.addEventListener('__native:ipc-deliver', seen);
  document.dispatchEvent(new CustomEvent('__native:ipc-request', {detail}));
  setTimeout(() => resolve('no answer'), 5000);
});
const nested = (depth) => { let value = []; for (let i = 0; i < depth; i += 1) value = [value]; return value; };
(async () => {
  const results = {};
  results.surrogate = await settle(__NATIVE__.invoke('plugin:test|granted', {text: 'a\ud800b'}));
  results.deep = await settle(__NATIVE__.invoke('plugin:test|granted', {value: nested(200)}));
  results.deeper = await settle(__NATIVE__.invoke('plugin:test|granted', {value: nested(100000)}));
  results.noCommand = await raw('{"id": 4242, "args": {}}', 4242);
  results.broken = await raw('{"id": 4243, "cmd": "plugin:test|granted", "args": ', 4243);
  results.fine = await settle(__NATIVE__.invoke('plugin:test|granted', {text: 'fine'}));
  report('results', results);
})();
)JS";
    ReportServer hub({{"/unreadable.html", remote_page(page)}});
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    TestAssets assets({kOwnPage});
    Calls calls;
    run_app(
        gtk_app(assets.table(), calls),
        [&](AppHandle& app) -> Result<void> {
            // Only test:allow-granted is given, so every refusal below comes from reading the
            // message, not from the grant.
            TRY(app.add_capability(hub_grant(hub_origin, {"test:allow-granted"})));
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(hub_origin + "/unreadable.html?tag=unreadable"))
                    .build());
            return {};
        },
        [&](AppHandle) { hub.wait_for([](const json& r) { return has_report(r, "unreadable", "results"); }, 40s); });

    const json results = value_of(hub.reports(), "unreadable", "results");
    ASSERT_TRUE(results.is_object()) << "the page never reported";
    // A lone high surrogate in the argument text is refused with the reader's own reason.
    EXPECT_EQ(results["surrogate"],
              "refused: the message cannot be read: invalid string: surrogate U+D800..U+DBFF must be followed by "
              "U+DC00..U+DFFF");
    // nested(200) puts 200 levels of arrays in the arguments, past the reader's limit of 128.
    EXPECT_EQ(results["deep"], "refused: the message cannot be read: it nests deeper than 128 levels");
    // nested(100000) must also be refused; only the prefix is checked, not the reason.
    EXPECT_TRUE(results["deeper"].get<std::string>().starts_with("refused: ")) << results["deeper"];
    // This request was written straight to the bridge with no cmd. The reply still carries id
    // 4242, which is how raw() picks it out, and ok is false.
    EXPECT_EQ(results["noCommand"],
              (json{{"kind", "reply"},
                    {"id", 4242},
                    {"ok", false},
                    {"payload", "the message cannot be read: it names no command (`cmd` must be a string)"}}));
    // Truncated JSON is still answered under its id 4243; the parser's wording is not checked.
    ASSERT_TRUE(results["broken"].is_object()) << results["broken"];
    EXPECT_EQ(results["broken"]["ok"], false);
    EXPECT_TRUE(results["broken"]["payload"].get<std::string>().starts_with("the message cannot be read: "));
    // A well-formed call after all the bad ones still works.
    EXPECT_EQ(results["fine"], R"(ok: {"ok":true})");
    // Only the readable request reached the plugin.
    EXPECT_EQ(calls.snapshot().size(), 1u);
}

// The page makes one slow call and keeps every message delivered to its document.
TEST(GtkBridge, RepliesAndEventsTheBridgeIsNotWaitingForNeverReachThePage) {
    // The page's first call has id 1 in the page API; a reply forged with that id, or any other id the
    // bridge did not hand out, must not settle it. Nor does an event for a listener the page never had.
    const std::string page = R"JS(
const delivered = [];
document.addEventListener('__native:ipc-deliver', (event) => delivered.push(event.detail));
(async () => {
  await report('result', await settle(__NATIVE__.invoke('plugin:test|slow', {})));
  await report('delivered', delivered);
})();
)JS";
    ReportServer hub({{"/replies.html", remote_page(page)}});
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    TestAssets assets({kOwnPage});
    Calls calls;
    // Guards held, which is written on the thread that runs the plugin's handler and read on the
    // test's thread.
    std::mutex slot_mutex;
    // The responder of the page's one call, kept unanswered until the forged messages have been
    // sent.
    std::optional<Responder> held;
    auto backend = make_gtk_backend({.application_name = "Gtk Test", .identifier = "org.example.gtk-test"});
    // Kept before the backend is moved into the builder, so the test can hand the page messages
    // the core never sent.
    Backend* raw_backend = backend.get();
    AppBuilder builder;
    builder.backend(std::move(backend))
        .context(test_context(assets.table()))
        .plugin(Plugin{.name = "test", .handler = [&](Invoke& invoke) {
                           std::lock_guard lock(slot_mutex);
                           // Storing the responder and returning true leaves the call pending
                           // until the end of the hook answers it.
                           held = invoke.responder();
                           return true;
                       }});
    run_app(
        std::move(builder),
        [&](AppHandle& app) -> Result<void> {
            TRY(app.add_capability(hub_grant(hub_origin, {"test:allow-slow"})));
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(hub_origin + "/replies.html?tag=replies")).build());
            return {};
        },
        [&](AppHandle app) {
            // Waits up to 300 × 50 ms = 15 s for the page's call to reach the handler.
            for (int i = 0; i < 300; ++i) {
                std::lock_guard lock(slot_mutex);
                if (held) break;
                std::this_thread::sleep_for(50ms);
            }
            // Three forged replies (with the page's first id, with id 0 and with no id) and two
            // events for listener ids the page never registered. Each is delivered on the loop
            // thread.
            for (const char* forged : {R"({"kind":"reply","id":1,"ok":true,"payload":"forged"})",
                                       R"({"kind":"reply","id":0,"ok":true,"payload":"forged"})",
                                       R"({"kind":"reply","ok":true,"payload":"forged"})",
                                       R"({"kind":"event","event":"tick","id":1,"payload":"forged"})",
                                       R"({"kind":"event","event":"tick","id":7,"payload":"forged"})"}) {
                (void)app.run_on_main([&] { return raw_backend->deliver_to_page("main-0", forged); });
            }
            // Gives the forged messages time to reach the page before the genuine reply, so a
            // forged one that settled the call would show up as "forged" in result.
            std::this_thread::sleep_for(500ms);
            {
                std::lock_guard lock(slot_mutex);
                ASSERT_TRUE(held) << "the page never called";
                held->resolve("genuine");
            }
            hub.wait_for([](const json& r) { return has_report(r, "replies", "delivered"); }, 10s);
        });
    // settle turns the resolved string into 'ok: "genuine"'.
    EXPECT_EQ(value_of(hub.reports(), "replies", "result"), R"(ok: "genuine")");
    // The genuine reply is the only message the page's document ever saw.
    const json delivered = value_of(hub.reports(), "replies", "delivered");
    ASSERT_TRUE(delivered.is_array()) << "the page never reported";
    // Exactly one message: none of the five forged ones reached the document's listener.
    ASSERT_EQ(delivered.size(), 1u) << delivered;
    EXPECT_EQ(json::parse(delivered[0].get<std::string>()).value("payload", ""), "genuine");
}

// ---- the checks that carry the weight --------------------------------------------------------------------------

TEST(GtkBridge, APageThatLeavesForTheGrantedOriginCannotCallAsIt) {
    // A refused page calls in a loop while the view follows a redirect of its own origin to a page of the
    // granted origin that answers slowly: meanwhile the view's URL is already the granted one, but the
    // messages still come from the old page.
    const std::string flood = R"JS(
let stop = false;
const loop = async () => { while (!stop) { try { await __NATIVE__.invoke('plugin:test|granted', {}); } catch (e) {} await sleep(10); } };
loop(); loop(); loop();
setTimeout(() => { location.href = params.get('next'); }, 300);
)JS";
    // The granted page makes one call and reports how it settled.
    const std::string arrived = R"JS(
(async () => { report('arrived', await settle(__NATIVE__.invoke('plugin:test|granted', {}))); })();
)JS";
    // The hub serves the flooding page, a redirect to whatever next names, and a granted page that
    // takes 2 s to answer.
    ReportServer hub({{"/flood.html", remote_page(flood)}}, [&](httplib::Server& server) {
        server.Get("/to-granted", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("next"));
        });
        server.Get("/slow.html", [&](const httplib::Request&, httplib::Response& response) {
            // During this 2 s delay the view's URL is already the granted page while the refused
            // page's loops still run.
            std::this_thread::sleep_for(2000ms);
            response.set_content(remote_page(arrived), "text/html; charset=utf-8");
        });
    });
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    // The flood page is on localhost, outside the grant. Its next parameter reads
    // /to-granted?next=<hub origin>/slow.html%3Ftag%3Dslow, and the redirect handler decodes that
    // to <hub origin>/slow.html?tag=slow.
    const std::string flood_url =
        fmt::format("http://localhost:{}/flood.html?tag=flood&next=/to-granted%3Fnext%3D{}/slow.html%253Ftag%253Dslow",
                    hub.port(), hub_origin);
    TestAssets assets({kOwnPage});
    Calls calls;
    run_app(
        gtk_app(assets.table(), calls),
        [&](AppHandle& app) -> Result<void> {
            TRY(app.add_capability(hub_grant(hub_origin, {"test:allow-granted"})));
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(flood_url)).build());
            return {};
        },
        [&](AppHandle) { hub.wait_for([](const json& r) { return has_report(r, "slow", "arrived"); }, 30s); });

    EXPECT_EQ(value_of(hub.reports(), "slow", "arrived"), R"(ok: {"ok":true})");
    // Exactly the granted page's own call got through.
    const auto seen = calls.snapshot();
    EXPECT_EQ(seen.size(), 1u) << "calls of the refused page were judged as the granted one";
}

// What a page probes on the application's scheme; `report(results)` is defined by the page around it.
const std::string kSchemeProbe = R"JS(
(async () => {
  const results = {};
  try {
    const request = new XMLHttpRequest();
    request.open('GET', 'app://localhost/data.txt', false);
    request.send();
    results.xhr = request.status + ' ' + request.responseText;
  } catch (error) { results.xhr = 'error'; }
  results.script = await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'app://localhost/probe.js';
    script.onload = () => resolve(window.probeRan ? 'ran' : 'loaded');
    script.onerror = () => resolve('error');
    document.head.appendChild(script);
  });
  results.img = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('loaded ' + image.naturalWidth);
    image.onerror = () => resolve('error');
    image.src = 'app://localhost/pixel.svg';
  });
  results.frame = await new Promise((resolve) => {
    window.addEventListener('message', (event) => { if (event.data === 'frame-ran') resolve('ran'); });
    const frame = document.createElement('iframe');
    frame.src = 'app://localhost/frame.html';
    document.body.appendChild(frame);
    setTimeout(() => resolve('not run'), 3000);
  });
  await reportResults(results);
})();
)JS";

TEST(GtkBridge, ViewsOfRemotePagesGetNothingFromTheApplicationsScheme) {
    // The application's own page reports through the bridge's report command rather than to the
    // hub.
    const std::string own_reporter = "const reportResults = (results) => __NATIVE__.invoke('report', results);";
    const std::string own_script = own_reporter + kSchemeProbe;
    // Run by the iframe. It is listed in hashed_scripts like the index page's script, so the
    // served policy lets it run.
    const std::string frame_script = "parent.postMessage('frame-ran', '*');";
    TestAssets assets(
        {TestPage{.key = "/index.html",
                  .content_type = "text/html; charset=utf-8",
                  .body = "<!doctype html><html><head></head><body><script>" + own_script + "</script></body></html>",
                  .hashed_scripts = {own_script}},
         TestPage{.key = "/data.txt", .content_type = "text/plain", .body = "secret-data", .hashed_scripts = {}},
         TestPage{.key = "/probe.js",
                  .content_type = "text/javascript",
                  .body = "window.probeRan = true;",
                  .hashed_scripts = {}},
         TestPage{.key = "/pixel.svg",
                  .content_type = "image/svg+xml",
                  .body = R"(<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2"></svg>)",
                  .hashed_scripts = {}},
         TestPage{.key = "/frame.html",
                  .content_type = "text/html; charset=utf-8",
                  .body = "<!doctype html><script>" + frame_script + "</script>",
                  .hashed_scripts = {frame_script}}});
    // The same probes on a remote page, reporting to the hub; this test gives it no capability at
    // all.
    const std::string remote_script = "const reportResults = (results) => report('results', results);" + kSchemeProbe;
    ReportServer hub({{"/probe.html", remote_page(remote_script)}});
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());

    Calls calls;
    std::mutex own_mutex;
    json own_results;
    auto builder = gtk_app(assets.table(), calls);
    // Takes only the report command, returning false for every other one, and keeps the own page's
    // results.
    builder.invoke_handler([&](Invoke& invoke) {
        if (invoke.command() != "report") return false;
        std::lock_guard lock(own_mutex);
        own_results = invoke.args();
        invoke.resolve(nullptr);
        return true;
    });
    run_app(
        std::move(builder),
        [&](AppHandle& app) -> Result<void> {
            // The own page opens on the application's scheme; the remote one opens in a main-
            // window with no grant.
            TRY(WindowBuilder(app, "own", WindowUrl::app("index.html")).build());
            TRY(WindowBuilder(app, "main-0", WindowUrl::external(hub_origin + "/probe.html?tag=remote")).build());
            return {};
        },
        [&](AppHandle) {
            hub.wait_for([](const json& r) { return has_report(r, "remote", "results"); }, 30s);
            // Then waits up to 200 × 50 ms = 10 s more for the own page, whose report may come
            // after the remote one.
            for (int i = 0; i < 200; ++i) {
                std::lock_guard lock(own_mutex);
                if (!own_results.is_null()) break;
                std::this_thread::sleep_for(50ms);
            }
        });

    // The application's own page reaches all of it: the probes work.
    {
        std::lock_guard lock(own_mutex);
        ASSERT_TRUE(own_results.is_object()) << "the application's page never reported";
        // Each probe shows success its own way: the request's status and body, the script's flag,
        // the width of 3 from the SVG, and the frame's message.
        EXPECT_EQ(own_results["xhr"], "200 secret-data");
        EXPECT_EQ(own_results["script"], "ran");
        EXPECT_EQ(own_results["img"], "loaded 3");
        EXPECT_EQ(own_results["frame"], "ran");
    }
    // The remote page reaches none of it.
    const json remote = value_of(hub.reports(), "remote", "results");
    ASSERT_TRUE(remote.is_object()) << "the remote page never reported";
    // The request may fail in any way; only the asset's content must not come back.
    EXPECT_EQ(remote["xhr"].get<std::string>().find("secret-data"), std::string::npos) << remote["xhr"];
    // The script may error or load without effect, but it must not run.
    EXPECT_NE(remote["script"], "ran");
    EXPECT_EQ(remote["img"], "error");
    // "not run" is the answer after 3 s without the frame's message.
    EXPECT_EQ(remote["frame"], "not run");
}

// ---- the served policy in the engine ---------------------------------------------------------------------------

TEST(GtkBridge, InlineScriptWithoutAHashNeverRunsEvenWhenThePolicyAllowsUnsafeInline) {
    // An inline script comes before an external one, with no hashes listed. late.js reports "done"
    // 300 ms after it runs.
    TestAssets assets({TestPage{.key = "/index.html",
                                .content_type = "text/html; charset=utf-8",
                                .body = "<!doctype html><html><head><script>__NATIVE__.invoke('report', {what: "
                                        "'inline'});</script><script src='/late.js'></script></head></html>",
                                .hashed_scripts = {}},
                       TestPage{.key = "/late.js",
                                .content_type = "text/javascript",
                                .body = "setTimeout(() => __NATIVE__.invoke('report', {what: 'done'}), 300);",
                                .hashed_scripts = {}}});
    Calls calls;
    std::atomic<bool> done{false};
    // The policy names unsafe-inline, yet the unhashed inline script must still not run.
    auto builder = gtk_app(assets.table(), calls, "default-src 'self'; script-src 'self' 'unsafe-inline'");
    builder.invoke_handler([&](Invoke& invoke) {
        if (invoke.command() != "report") return false;
        // Records the report's what value in place of a command name, so the sequence of reports
        // can be compared.
        calls.add(invoke.args().value("what", ""), invoke.caller());
        if (invoke.args().value("what", "") == "done") done = true;
        invoke.resolve(nullptr);
        return true;
    });
    run_app(
        std::move(builder),
        [](AppHandle& app) -> Result<void> {
            TRY(WindowBuilder(app, "own", WindowUrl::app("index.html")).build());
            return {};
        },
        [&](AppHandle) {
            // Waits up to 300 × 100 ms = 30 s for the done report.
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
        });
    ASSERT_TRUE(done) << "the page's own script never reported";
    std::vector<std::string> seen;
    for (const auto& [what, caller] : calls.snapshot()) seen.push_back(what);
    // Scripts run in document order, so by the time done arrives the inline script would already
    // have reported had it run.
    EXPECT_EQ(seen, (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace ostrel::framework::gtk::testing
