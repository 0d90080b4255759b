// The behavioural suite on the headless backend, and what only the headless backend can show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/page_request.h"

#include "behaviour_suite.h"
#include "headless_driver.h"

namespace ostrel::framework::testing {
namespace {

// Runs the shared FrameworkBehaviour suite once on the headless driver; the name generator turns
// the parameter's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Headless, FrameworkBehaviour,
                         ::testing::Values(BackendUnderTest{"headless",
                                                            [] { return std::make_unique<HeadlessDriver>(); }}),
                         [](const auto& test) { return test.param.name; });

// Same fixture, direct access to the headless backend.
class HeadlessOnly : public FrameworkBehaviour {
protected:
    // The downcast is sound only because this fixture's sole instantiation, at the end of this
    // file, builds a HeadlessDriver.
    HeadlessDriver& headless() { return static_cast<HeadlessDriver&>(driver()); }
};

// The monitors come from the driver's default options, so the first one must match the first
// scripted monitor field for field; fail_monitors then makes the same query return an error
// carrying exactly the given text.
TEST_P(HeadlessOnly, MonitorsAreReportedAsScripted) {
    start();
    auto monitors = app().available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0], (Monitor{"first", {0, 0}, {2880, 1800}, 2.0}));
    headless().backend().fail_monitors("no display");
    auto failed = app().available_monitors();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().plain_text(), "no display");
}

TEST_P(HeadlessOnly, OnlyWindowsOfTheApplicationsOwnPagesAreServedAssets) {
    start();
    open_local("first-run");
    // main-0 is opened as a remote page, so its asset request is refused with 403, the same answer
    // a label that names no window gets.
    open_remote("main-0");
    // No asset table in this context: the own page's request reaches the table and finds nothing.
    EXPECT_EQ(headless().backend().request_asset("first-run", "/index.html").status, 404);
    EXPECT_EQ(headless().backend().request_asset("main-0", "/index.html").status, 403);
    EXPECT_EQ(headless().backend().request_asset("no-such-window", "/index.html").status, 403);
}

TEST_P(HeadlessOnly, AnAnswerForAPageThatWasReplacedIsDropped) {
    // A shared_future lets both the coroutine and the blocking job hold their own copy of the
    // release signal.
    std::promise<void> release;
    auto released = release.get_future().share();
    invoke_handler = [released](Invoke& invoke) {
        invoke.respond_async([released]() -> asio::awaitable<Result<nlohmann::json>> {
            // The job is a named local: g++ 12 destroys a temporary argument inside a co_await expression twice.
            auto wait_for_release = [released] { released.wait(); };
            // The coroutine waits here until release is set, so the answer to the first call stays
            // pending across the page reload below.
            co_await Runtime::shared().run_blocking(std::move(wait_for_release));
            co_return nlohmann::json("late");
        });
        return true;
    };
    start();
    open_local("main-0");
    headless().backend().send_page_message("main-0", R"({"id": 1, "cmd": "slow", "args": {}})");
    // The reload replaces the page that sent id 1 while that call's answer is still held back.
    ASSERT_TRUE(headless().backend().load_page("main-0", "app://localhost/index.html"));
    // Only now may the first answer finish; by then its page has been replaced.
    release.set_value();
    // The answer goes to a page that never asked: it must not arrive. A later call still gets its own answer.
    headless().backend().send_page_message("main-0", R"({"id": 1, "cmd": "slow", "args": {}})");
    // A limit far above what the delivery takes on a loaded machine under the sanitizers: it only ends a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The poll runs in 2 ms steps until any reply has been delivered, or until the deadline
    // passes.
    std::vector<nlohmann::json> delivered;
    while (std::chrono::steady_clock::now() < deadline) {
        delivered = headless().backend().window("main-0")->delivered;
        if (!delivered.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The extra 20 ms gives a stray answer for the replaced page time to arrive, so that a second
    // delivery would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delivered = headless().backend().window("main-0")->delivered;
    // Both calls use id 1 and both answer "late", so the two replies can be told apart only by
    // their count: exactly one is allowed.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]["payload"], "late");
}

TEST_P(HeadlessOnly, EveryPageMessageThatNamesAnIdIsAnswered) {
    std::atomic<int> handled{0};
    invoke_handler = [&](Invoke& invoke) {
        ++handled;
        invoke.resolve(true);
        return true;
    };
    start();
    open_local("main-0");
    // Nobody can be answered: no id, or one that is not a request id.
    for (const char* text : {"", "not json", "[]", R"({"cmd": "x"})", R"({"id": -1, "cmd": "x"})",
                             R"({"id": "1", "cmd": "x"})", R"({"cmd": "x", "id": 1, "args": "\ud800"})"}) {
        headless().backend().send_page_message("main-0", text);
    }
    // Each check of delivered follows a sync, so the messages sent before it are included.
    headless().backend().sync();
    EXPECT_TRUE(headless().backend().window("main-0")->delivered.empty());

    // An id, but nothing the native side can act on: a rejection that says why.
    std::string deep = R"({"id": 5, "cmd": "x", "args": )";
    // Each loop runs kMaxRequestDepth + 1 times, so with the message object around it the text
    // nests kMaxRequestDepth + 2 levels, past the limit.
    for (int level = 0; level <= kMaxRequestDepth; ++level) deep += "[";
    for (int level = 0; level <= kMaxRequestDepth; ++level) deep += "]";
    deep += "}";
    // The list is in id order, 1 to 5, because the check below pairs the i-th reply with id i + 1.
    const std::pair<std::string, std::string> answered[] = {
        {R"({"id": 1, "cmd": 5})", "the message cannot be read: it names no command (`cmd` must be a string)"},
        {R"({"id": 2, "args": {}})", "the message cannot be read: it names no command (`cmd` must be a string)"},
        {R"({"id":3,"cmd":"x","args":{"text":"a\ud800b"}})",
         "the message cannot be read: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {R"({ "id" : 4 , "cmd": "x", "args": "\udc00"})",
         "the message cannot be read: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {deep, "the message cannot be read: it nests deeper than 128 levels"},
    };
    // All five are sent before a single sync; the replies must come back in the same order.
    for (const auto& [text, reason] : answered) headless().backend().send_page_message("main-0", text);
    headless().backend().sync();
    const auto delivered = headless().backend().window("main-0")->delivered;
    ASSERT_EQ(delivered.size(), std::size(answered));
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i],
                  (nlohmann::json{{"kind", "reply"}, {"id", i + 1}, {"ok", false}, {"payload", answered[i].second}}));
    }
    // None of these messages ever reaches the handler: each is rejected before dispatch.
    EXPECT_EQ(handled.load(), 0);

    // Just inside the limit is an ordinary request.
    std::string nested;
    // Here the loops run kMaxRequestDepth - 1 times, so together with the message object the text
    // nests exactly kMaxRequestDepth levels.
    for (int level = 1; level < kMaxRequestDepth; ++level) nested += "[";
    for (int level = 1; level < kMaxRequestDepth; ++level) nested += "]";
    headless().backend().send_page_message("main-0", R"({"id": 9, "cmd": "x", "args": )" + nested + "}");
    headless().backend().sync();
    // The handler resolves with true, so the reply to id 9 carries ok true and payload true.
    EXPECT_EQ(headless().backend().window("main-0")->delivered.back(),
              (nlohmann::json{{"kind", "reply"}, {"id", 9}, {"ok", true}, {"payload", true}}));
}

TEST_P(HeadlessOnly, TrayAndPlatformQuitReachTheirHandlers) {
    start();
    // A tray with two menu items is created; the backend's tray must then show both items.
    ASSERT_TRUE(app().create_tray(TraySpec{.tooltip = "Demo", .menu = {{"show", "Show"}, {"quit", "Quit"}}}));
    ASSERT_TRUE(headless().backend().tray());
    EXPECT_EQ(headless().backend().tray()->menu.size(), 2u);
    // A second create_tray, with an empty spec, is expected to fail once the first tray exists.
    EXPECT_FALSE(app().create_tray(TraySpec{}));
    // The quit comes from the platform side rather than from app().exit, and the run still ends
    // with code 0.
    headless().backend().platform_quit();
    EXPECT_EQ(wait_for_exit(), Result<int>(0));
    // Only the exit event: a platform quit is not a request that could be refused.
    EXPECT_THAT(run_log(), ::testing::ElementsAre("ready", "exit"));
}

TEST_P(HeadlessOnly, DialogsStillOpenWhenTheLoopEndsCountAsDismissed) {
    start();
    // The blocking dialog call runs on its own thread, since it returns only once the dialog is
    // answered or the loop ends.
    auto blocking = std::async(std::launch::async, [&] {
        return app().show_message_dialog_blocking(MessageDialog{.title = "t", .message = "m"});
    });
    while (headless().backend().dialogs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app().exit(0);
    EXPECT_EQ(wait_for_exit(), Result<int>(0));
    // The dialog was never answered, so the blocking call yields false.
    EXPECT_EQ(blocking.get(), Result<bool>(false));
}

TEST_P(HeadlessOnly, EmitsInvokesAndWindowChurnFromManyThreadsAtOnce) {
    // ping is answered at once, every other command through a coroutine, so the invokes below
    // exercise both ways of answering.
    invoke_handler = [](Invoke& invoke) {
        if (invoke.command() == "ping") {
            invoke.resolve("pong");
        } else {
            invoke.respond_async(
                []() -> asio::awaitable<Result<nlohmann::json>> { co_return nlohmann::json("later"); });
        }
        return true;
    };
    start();
    open_local("main-0");
    ASSERT_TRUE(driver().page_listen("main-0", "tick://n"));
    std::vector<std::thread> threads;
    std::atomic<int> answered = 0;
    // Each round t starts three threads: 30 emits, 15 invokes and 10 window create/destroy cycles,
    // which totals 90 events, 45 invokes and 30 windows over the three rounds.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) ASSERT_TRUE(app().emit("tick://n", {{"thread", t}, {"i", i}}));
        });
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Odd i sends ping and even i sends slow; a call counts as answered only if its
                // result is a success.
                if (driver().invoke("main-0", i % 2 ? "ping" : "slow", {})) ++answered;
            }
        });
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto label = fmt::format("churn-{}-{}", t, i);
                // Each churn window is destroyed right after it is built, so once every thread has
                // joined only main-0 may remain.
                auto window = WindowBuilder(app(), label, WindowUrl::app("index.html")).visible(false).build();
                ASSERT_TRUE(window);
                ASSERT_TRUE(window->destroy());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    headless().backend().sync();
    // 45 = 3 threads × 15 invokes: every invoke is answered, whether it was resolved at once or
    // through the coroutine.
    EXPECT_EQ(answered, 45);
    // 90 = 3 threads × 30 emits, all received through the listen registered before the threads
    // started.
    EXPECT_EQ(driver().page_events("main-0").size(), 90u);
    EXPECT_EQ(app().windows().size(), 1u);
}

// The headless-only fixture gets its own instantiation, and its driver is a HeadlessDriver, which
// the headless() downcast depends on.
INSTANTIATE_TEST_SUITE_P(Headless, HeadlessOnly,
                         ::testing::Values(BackendUnderTest{"headless",
                                                            [] { return std::make_unique<HeadlessDriver>(); }}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace ostrel::framework::testing
