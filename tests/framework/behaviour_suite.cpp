// Behaviour of the framework that every backend must show: windows, run and window events, exit and restart,
// commands, permissions and events, all driven from a thread other than the loop's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "behaviour_suite.h"

namespace ostrel::framework::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string error_text(const Result<nlohmann::json>& result) {
    // On an unexpected success the answer's JSON is shown instead, so comparing with an expected
    // error message fails with readable output.
    return result ? "(answered " + result->dump() + ")" : result.error().plain_text();
}

TEST_P(FrameworkBehaviour, WindowsBuiltFromOtherThreadsAreRegisteredByLabel) {
    start();
    std::vector<std::thread> builders;
    std::atomic<int> built = 0;
    for (int i = 0; i < 6; ++i) {
        // Six threads build hidden windows at once, each with a distinct label, to show that
        // building from any thread registers every window.
        builders.emplace_back([&, i] {
            auto window =
                WindowBuilder(app(), fmt::format("w-{}", i), WindowUrl::app("index.html")).visible(false).build();
            // Atomic because the builder threads count at the same time.
            if (window) ++built;
        });
    }
    for (auto& thread : builders) thread.join();
    EXPECT_EQ(built, 6);
    EXPECT_EQ(app().windows().size(), 6u);
    ASSERT_TRUE(app().get_window("w-3"));
    // Labels run from w-0 to w-5, so w-6 was never built.
    EXPECT_FALSE(app().get_window("w-6"));

    // Labels are unique: building again with a taken label fails and names it.
    auto duplicate = WindowBuilder(app(), "w-0", WindowUrl::app("index.html")).build();
    ASSERT_FALSE(duplicate);
    EXPECT_THAT(duplicate.error().plain_text(), HasSubstr("w-0 already exists"));

    auto window = *app().get_window("w-2");
    // visible(false) keeps the window hidden at first; show and hide are reflected as soon as they
    // return.
    EXPECT_EQ(window.is_visible(), Result<bool>(false));
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible(), Result<bool>(true));
    ASSERT_TRUE(window.hide());
    EXPECT_EQ(window.is_visible(), Result<bool>(false));
}

TEST_P(FrameworkBehaviour, WindowGeometryIsReportedInPhysicalUnits) {
    start();
    auto window =
        WindowBuilder(app(), "geo", WindowUrl::app("index.html")).inner_size(640, 480).position(100, 60).build();
    ASSERT_TRUE(window) << window.error().full_text();
    auto scale = window->scale_factor();
    ASSERT_TRUE(scale);
    EXPECT_GT(*scale, 0);
    auto size = window->inner_size();
    ASSERT_TRUE(size);
    // Sizes are given in logical units and read back as logical times scale, truncated by the
    // cast; at scale 1.5, 640 by 480 reads as 960 by 720.
    EXPECT_EQ(size->width, static_cast<std::uint32_t>(640 * *scale));
    EXPECT_EQ(size->height, static_cast<std::uint32_t>(480 * *scale));
    // The position is checked exactly only when the monitors are scripted.
    if (driver().scripted_monitors()) {
        EXPECT_EQ(window->outer_position(), Result<PhysicalPosition>(PhysicalPosition{static_cast<int>(100 * *scale),
                                                                                      static_cast<int>(60 * *scale)}));
    }
    ASSERT_TRUE(window->set_size({800, 500}));
    // A real display server applies a resize when it confirms it, shortly after the call returns.
    const auto resized = static_cast<std::uint32_t>(800 * *scale);
    // A failed read counts as width 0, so the loop keeps waiting instead of taking the error as a
    // size.
    auto width = [&] { return window->inner_size().value_or(PhysicalSize{}).width; };
    // Polls up to 500 times at 10 ms, about five seconds; the EXPECT after it then shows the last
    // width seen.
    for (int i = 0; i < 500 && width() != resized; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(width(), resized);
    EXPECT_EQ(window->is_fullscreen(), Result<bool>(false));
    ASSERT_TRUE(window->set_fullscreen(true));
    EXPECT_EQ(window->is_fullscreen(), Result<bool>(true));
}

TEST_P(FrameworkBehaviour, RefusedCloseKeepsTheWindowAndAcceptedCloseDestroysIt) {
    // Closing a window whose label starts with "main-" only hides it; other windows close
    // normally.
    window_handler = [](Window& window, WindowEvent& event) {
        if (auto* close = std::get_if<CloseRequested>(&event); close && window.label().starts_with("main-")) {
            (void)window.hide();
            close->prevent_close();
        }
    };
    run_handler = [](const AppHandle&, RunEvent& event) {
        // Refuses only exit requests without a code, the kind sent when the last window goes, so
        // the loop keeps running.
        if (auto* exit = std::get_if<ExitRequested>(&event); exit && !exit->code()) exit->prevent_exit();
    };
    start();
    auto main = open_local("main-0");
    auto other = open_local("other");

    // The user's close reaches the handler above, so main-0 stays registered but hidden.
    driver().user_close("main-0");
    ASSERT_TRUE(app().get_window("main-0"));
    EXPECT_EQ(main.is_visible(), Result<bool>(false));

    // close() also sends a close request, logged before the destroy, and "other" is not protected.
    ASSERT_TRUE(other.close());
    EXPECT_FALSE(app().get_window("other"));
    // The handle outlives its window; calls through it fail by label.
    auto gone = other.show();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().plain_text(), "window other not found");

    // A destroy skips the close request altogether.
    ASSERT_TRUE(main.destroy());
    EXPECT_FALSE(app().get_window("main-0"));
    // Once main-0, the last window, is destroyed, an exit request without a code is logged and
    // refused, so no "exit" follows.
    EXPECT_THAT(run_log(), ElementsAre("ready", "window:main-0:close-requested", "window:other:close-requested",
                                       "window:other:destroyed", "window:main-0:destroyed", "exit-requested:none"));
}

TEST_P(FrameworkBehaviour, LastWindowGoneAsksToExitWithoutCodeAndMayBeRefused) {
    run_handler = [](const AppHandle&, RunEvent& event) {
        if (auto* exit = std::get_if<ExitRequested>(&event); exit && !exit->code()) exit->prevent_exit();
    };
    start();
    open_local("only");
    driver().user_close("only");
    EXPECT_FALSE(app().get_window("only"));
    // Still running: windows can be built and the next exit with a code goes ahead.
    ASSERT_TRUE(WindowBuilder(app(), "again", WindowUrl::app("index.html")).build());
    // An exit with a code passes the handler, though the window "again" is still open.
    app().exit(5);
    EXPECT_EQ(wait_for_exit(), Result<int>(5));
    EXPECT_THAT(run_log(), ElementsAre("ready", "window:only:close-requested", "window:only:destroyed",
                                       "exit-requested:none", "exit-requested:5", "exit"));
}

TEST_P(FrameworkBehaviour, LastWindowGoneEndsTheApplicationWhenNotRefused) {
    start();
    open_local("only");
    driver().user_close("only");
    // Without a run handler nothing refuses the request, so the run ends with code 0.
    EXPECT_EQ(wait_for_exit(), Result<int>(0));
    EXPECT_THAT(run_log(), ElementsAre("ready", "window:only:close-requested", "window:only:destroyed",
                                       "exit-requested:none", "exit"));
}

TEST_P(FrameworkBehaviour, ExitWithCodeRunsTheExitEventsAndMayBeRefusedOnce) {
    std::atomic<int> requests = 0;
    run_handler = [&](const AppHandle&, RunEvent& event) {
        // Only the first exit request is refused, since requests is 0 just that once.
        if (auto* exit = std::get_if<ExitRequested>(&event); exit && requests++ == 0) exit->prevent_exit();
    };
    start();
    app().exit(7);
    // The refused request leaves the loop running: a window can still be built.
    ASSERT_TRUE(WindowBuilder(app(), "still-here", WindowUrl::app("index.html")).build());
    app().exit(7);
    EXPECT_EQ(wait_for_exit(), Result<int>(7));
    // Both requests are logged but the loop exits once.
    EXPECT_THAT(run_log(), ElementsAre("ready", "exit-requested:7", "exit-requested:7", "exit"));

    // After the loop has ended, work for the main thread fails instead of waiting forever.
    auto late = WindowBuilder(app(), "late", WindowUrl::app("index.html")).build();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().plain_text(), "the event loop is not running");
    // Listing monitors also needs the loop, so it fails now too instead of blocking.
    EXPECT_FALSE(app().available_monitors());
}

// A stop signal takes the ordinary way out: an exit request with code 0 (where the window state is saved), then the
// exit event (where the services are stopped).
TEST_P(FrameworkBehaviour, StopSignalIsAnOrdinaryExitWithCodeZero) {
    start();
    // SIGHUP stands in for any of the three stop signals the driver accepts.
    driver().stop_signal(SIGHUP);
    EXPECT_EQ(wait_for_exit(), Result<int>(0));
    EXPECT_THAT(run_log(), ElementsAre("ready", "exit-requested:0", "exit"));
}

TEST_P(FrameworkBehaviour, RestartExitsWithTheRestartCodeAndRelaunchesTheSameCommandLine) {
    start();
    app().restart();
    EXPECT_EQ(wait_for_exit(), Result<int>(kRestartExitCode));
    // The restart code appears in the log as its decimal value.
    EXPECT_THAT(run_log(), ElementsAre("ready", "exit-requested:2147483647", "exit"));
    // Checked only with drivers that record relaunches; "two words" must stay one argument, not be
    // split at the space.
    if (auto relaunches = driver().relaunches()) {
        EXPECT_THAT(*relaunches, ElementsAre(std::vector<std::string>{"demo-app", "--flag", "two words"}));
    }
}

TEST_P(FrameworkBehaviour, FailedSetupHookEndsTheRunWithItsError) {
    // The hook's error is wrapped as "setup hook failed" with its own context chain underneath.
    setup_hook = [](AppHandle&) -> Result<void> { return fail(ChainedError("disk on fire").context("tray setup")); };
    start();
    auto result = wait_for_exit();
    ASSERT_FALSE(result);
    // plain_text is only the outermost message; full_text joins the chain with ": ", outermost
    // first.
    EXPECT_EQ(result.error().plain_text(), "setup hook failed");
    EXPECT_EQ(result.error().full_text(), "setup hook failed: tray setup: disk on fire");
    // Nothing is logged, not even "ready", because the run ends before any run event.
    EXPECT_THAT(run_log(), ::testing::IsEmpty());
}

TEST_P(FrameworkBehaviour, ApplicationCommandsAnswerSynchronouslyAsynchronouslyOrWithTheirError) {
    // Returning true claims the command; returning false lets the framework answer that it was not
    // found.
    invoke_handler = [](Invoke& invoke) {
        if (invoke.command() == "echo") {
            invoke.resolve(invoke.args());
        } else if (invoke.command() == "later") {
            // The coroutine answers later, after a 5 ms sleep on the shared runtime, while invoke
            // waits for it.
            invoke.respond_async([]() -> asio::awaitable<Result<nlohmann::json>> {
                co_await Runtime::shared().sleep(std::chrono::milliseconds(5));
                co_return nlohmann::json(42);
            });
        } else if (invoke.command() == "fails") {
            // The page hears only the outermost text, the context "writing role.json", not the
            // inner message.
            invoke.respond(fail(ChainedError("writing role.json: disk full").context("writing role.json")));
        } else if (invoke.command() == "throws") {
            // A thrown exception becomes a rejection carrying its what() text.
            throw std::runtime_error("kaboom");
        } else if (invoke.command() == "forgets") {
            // Handled, but never answered: the page must still hear back.
        } else {
            return false;
        }
        return true;
    };
    start();
    open_local("main-0");
    const nlohmann::json args = {{"a", 1}, {"b", "two"}};
    EXPECT_EQ(driver().invoke("main-0", "echo", args), Result<nlohmann::json>(args));
    EXPECT_EQ(driver().invoke("main-0", "later", {}), Result<nlohmann::json>(42));
    EXPECT_EQ(error_text(driver().invoke("main-0", "fails", {})), "writing role.json");
    EXPECT_EQ(error_text(driver().invoke("main-0", "throws", {})), "kaboom");
    EXPECT_EQ(error_text(driver().invoke("main-0", "forgets", {})), "the command gave no answer");
    EXPECT_EQ(error_text(driver().invoke("main-0", "nope", {})), "command nope not found");
    // Command names match exactly, letter case included.
    EXPECT_EQ(error_text(driver().invoke("main-0", "Echo", {})), "command Echo not found");
}

TEST_P(FrameworkBehaviour, ArgumentErrorsReachThePageWithTheCommandAndKey) {
    invoke_handler = [](Invoke& invoke) {
        if (invoke.command() != "set_port") return false;
        auto respond = [&]() -> Result<nlohmann::json> {
            // TRY returns the argument error at once; the reply names both the key and the
            // command.
            auto name = TRY(arg<std::string>(invoke, "hubApiUrl"));
            auto port = TRY(arg<std::uint16_t>(invoke, "apiPort"));
            return nlohmann::json{{"url", name}, {"port", port}};
        };
        invoke.respond(respond());
        return true;
    };
    start();
    open_local("main-0");
    EXPECT_EQ(error_text(driver().invoke("main-0", "set_port", {{"apiPort", 1}})),
              "invalid args `hubApiUrl` for command `set_port`: command set_port missing required key hubApiUrl");
    // 8000.5 is no integer, so reading it as uint16 fails; only the prefix is checked, since the
    // rest comes from the JSON conversion.
    EXPECT_THAT(error_text(driver().invoke("main-0", "set_port", {{"hubApiUrl", "x"}, {"apiPort", 8000.5}})),
                ::testing::StartsWith("invalid args `apiPort` for command `set_port`: "));
    // 65535 is the largest uint16 and is accepted.
    EXPECT_EQ(driver().invoke("main-0", "set_port", {{"hubApiUrl", "x"}, {"apiPort", 65535}}),
              Result<nlohmann::json>(nlohmann::json{{"url", "x"}, {"port", 65535}}));
}

TEST_P(FrameworkBehaviour, PluginCommandsNeedACapabilityForThatWindowAndOrigin) {
    // The plugin answers both commands with the caller's window label, so the ACL alone decides
    // which ones get through.
    plugins.push_back(Plugin{"demo", [](Invoke& invoke) {
                                 if (invoke.command() == "greet" || invoke.command() == "secret") {
                                     invoke.resolve(
                                         fmt::format("{} from {}", invoke.command(), invoke.caller().window_label));
                                     return true;
                                 }
                                 return false;
                             }});
    invoke_handler = [](Invoke& invoke) {
        invoke.resolve("app");
        return true;
    };
    start();
    open_local("main-0");
    open_remote("main-1");
    open_remote("desktop-1");

    // Nothing grants the plugin yet.
    EXPECT_EQ(error_text(driver().invoke("main-1", "plugin:demo|greet", {})),
              "Command plugin:demo|greet not allowed by ACL");

    // Grants only allow-greet, for remote pages of the driver's origin in windows matching main-*.
    Capability grant{.identifier = "remote-demo",
                     .local = false,
                     .remote_urls = {driver().remote_origin() + "/*"},
                     .windows = {"main-*"},
                     .permissions = {"demo:allow-greet"}};
    ASSERT_TRUE(app().add_capability(grant));
    // Capability identifiers are unique; a second add with the same one fails.
    auto again = app().add_capability(grant);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().plain_text(), HasSubstr("already exists"));
    Capability unknown{.identifier = "bad", .windows = {"*"}, .permissions = {"demo:allow-nothing"}};
    // Refused because the demo plugin has no permission of that name.
    EXPECT_FALSE(app().add_capability(unknown));

    // main-1 is remote at the granted origin and matches main-*, so greet passes.
    EXPECT_EQ(driver().invoke("main-1", "plugin:demo|greet", {}), Result<nlohmann::json>("greet from main-1"));
    EXPECT_EQ(error_text(driver().invoke("main-1", "plugin:demo|secret", {})),
              "Command plugin:demo|secret not allowed by ACL");
    // Same origin, window not covered; covered window, but a local page.
    EXPECT_EQ(error_text(driver().invoke("desktop-1", "plugin:demo|greet", {})),
              "Command plugin:demo|greet not allowed by ACL");
    EXPECT_EQ(error_text(driver().invoke("main-0", "plugin:demo|greet", {})),
              "Command plugin:demo|greet not allowed by ACL");
    // Application commands are for the application's own pages only.
    EXPECT_EQ(driver().invoke("main-0", "anything", {}), Result<nlohmann::json>("app"));
    // A local page may call application commands without any capability; a remote page is refused.
    EXPECT_EQ(error_text(driver().invoke("main-1", "anything", {})), "Command anything not allowed by ACL");
}

TEST_P(FrameworkBehaviour, EventsReachListeningPagesUntilTheyUnlistenOrReload) {
    start();
    open_local("main-0");
    open_local("splash");
    open_local("first-run");
    open_remote("main-1");

    ASSERT_TRUE(driver().page_listen("main-0", "boot://progress"));
    ASSERT_TRUE(driver().page_listen("splash", "other://event"));
    // Listening is itself a plugin command: main-0 and splash may, but first-run and the remote
    // main-1 are refused.
    auto refused_local = driver().page_listen("first-run", "boot://progress");
    ASSERT_FALSE(refused_local);
    EXPECT_EQ(refused_local.error().plain_text(), "Command plugin:event|listen not allowed by ACL");
    EXPECT_FALSE(driver().page_listen("main-1", "boot://progress"));

    std::vector<nlohmann::json> native;
    std::mutex native_mutex;
    // A native listener gets the same events as pages; the mutex is there because the callback may
    // run on another thread.
    auto native_id = app().listen("boot://progress", [&](const std::string&, const nlohmann::json& payload) {
        std::lock_guard lock(native_mutex);
        native.push_back(payload);
    });

    ASSERT_TRUE(app().emit("boot://progress", {{"stage", "services"}}));
    // A payload with non-ASCII text, quotes and a newline must reach the page unchanged.
    ASSERT_TRUE(app().emit("boot://progress", {{"error", "Startup failed — \"quoted\"\nline"}}));
    auto received = driver().page_events("main-0");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["event"], "boot://progress");
    EXPECT_EQ(received[0]["payload"], (nlohmann::json{{"stage", "services"}}));
    EXPECT_EQ(received[1]["payload"]["error"], "Startup failed — \"quoted\"\nline");
    // splash listens for another event, so it receives nothing.
    EXPECT_TRUE(driver().page_events("splash").empty());
    {
        std::lock_guard lock(native_mutex);
        EXPECT_EQ(native.size(), 2u);
    }
    app().unlisten(native_id);

    // A new page starts without listeners: nothing is queued or replayed.
    ASSERT_TRUE(driver().load_page("main-0", app().app_origin() + "/index.html"));
    driver().wait_for_page("main-0");
    ASSERT_TRUE(app().emit("boot://progress", {{"stage", "api"}}));
    EXPECT_TRUE(driver().page_events("main-0").empty());
    {
        std::lock_guard lock(native_mutex);
        EXPECT_EQ(native.size(), 2u);
    }
}

TEST_P(FrameworkBehaviour, PageLoadHandlerSeesEveryLoadOfItsWindow) {
    std::mutex mutex;
    std::vector<std::string> loads;
    start();
    auto window = WindowBuilder(app(), "main-0", WindowUrl::app("/index.html"))
                      .on_page_load([&](Window& loaded, const PageLoadEvent& event) {
                          std::lock_guard lock(mutex);
                          loads.push_back(fmt::format(
                              "{} {} {}", loaded.label(),
                              event.stage == PageLoadEvent::Stage::Started ? "started" : "finished", event.url));
                      })
                      .build();
    ASSERT_TRUE(window);
    driver().wait_for_page("main-0");
    ASSERT_TRUE(driver().load_page("main-0", "app://localhost/index.html"));
    driver().wait_for_page("main-0");
    // The lock is held while reading because the handler may still run on another thread.
    std::lock_guard lock(mutex);
    EXPECT_THAT(loads,
                ElementsAre("main-0 started app://localhost/index.html", "main-0 finished app://localhost/index.html",
                            "main-0 started app://localhost/index.html", "main-0 finished app://localhost/index.html"));
}

TEST_P(FrameworkBehaviour, WindowsStayOnTheirSideOfTheApplicationOrigin) {
    start();
    auto local = open_local("main-0");
    auto remote = open_remote("main-1");
    // A local window cannot go to a remote origin, and a remote one cannot come back to the app
    // origin, but may move between remote pages; navigate() follows the same rule.
    EXPECT_FALSE(driver().load_page("main-0", driver().remote_origin() + "/page"));
    EXPECT_FALSE(driver().load_page("main-1", "app://localhost/index.html"));
    EXPECT_TRUE(driver().load_page("main-1", driver().remote_origin() + "/other"));
    EXPECT_FALSE(remote.navigate("app://localhost/index.html"));
    EXPECT_FALSE(local.navigate(driver().remote_origin() + "/page"));
    // External windows load web pages only.
    EXPECT_FALSE(WindowBuilder(app(), "file", WindowUrl::external("file:///etc/passwd")).build());
    EXPECT_FALSE(WindowBuilder(app(), "own", WindowUrl::external("app://localhost/index.html")).build());
}

TEST_P(FrameworkBehaviour, DialogsAnswerTheirCallerOnAnyThread) {
    start();
    // The blocking call runs on its own thread and returns only once the dialog is answered.
    auto blocking = std::async(std::launch::async, [&] {
        return app().show_message_dialog_blocking(MessageDialog{.title = "Update failed", .message = "m"});
    });
    // The dialog opens asynchronously; answer it once it is there.
    while (!driver().answer_dialog(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(blocking.get(), Result<bool>(true));

    std::promise<bool> answer;
    // The callback form hands the answer to the promise; answering false arrives as a cancel.
    app().show_message_dialog(
        MessageDialog{.title = "Update Ostrel", .ok_label = "Update now", .cancel_label = "Later"},
        [&](bool accepted) { answer.set_value(accepted); });
    while (!driver().answer_dialog(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(answer.get_future().get());
}

}  // namespace
}  // namespace ostrel::framework::testing
