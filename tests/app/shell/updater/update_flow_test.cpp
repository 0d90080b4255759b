// The update flow around the client: when the periodic check runs (scripted clock), what the prompt, the tray
// check and a failed install show and log (scripted dialog answers), with a scripted update client.

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "records/window_state_file.h"
#include "shell/first_run_tasks.h"
#include "shell/updater.h"
#include "sidecars/manager.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "update_app.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// A client whose answers the test scripts, on a virtual clock shared with the periodic check's sleeps.
struct Script {
    std::mutex mutex;
    Seconds now{0};
    Seconds check_takes{7};
    std::vector<Seconds> check_started;
    std::vector<std::pair<Seconds, Seconds>> sleeps;  // (virtual time when asked, duration)
    Result<std::optional<framework::UpdateOffer>> check_answer = std::optional<framework::UpdateOffer>();
    Result<void> install_answer = {};
    int installs = 0;
};

class ScriptedClient final : public framework::UpdateClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    Result<std::optional<framework::UpdateOffer>> check() override {
        std::lock_guard lock(script_->mutex);
        script_->check_started.push_back(script_->now);
        script_->now += script_->check_takes;
        return script_->check_answer;
    }
    Result<void> download_and_install(const framework::UpdateOffer&) override {
        std::lock_guard lock(script_->mutex);
        ++script_->installs;
        return script_->install_answer;
    }

private:
    std::shared_ptr<Script> script_;
};

framework::UpdateOffer offer(std::optional<std::string> notes) {
    return {.version = "0.3.0", .notes = std::move(notes), .package_url = "https://x/p", .signature = "s", .size = 1};
}

class UpdateFlow : public ::testing::Test {
protected:
    framework::UpdateClientFacility facility() {
        return {.build = [script = script_](
                             const framework::UpdateClientSetup&) -> Result<std::unique_ptr<framework::UpdateClient>> {
            return std::make_unique<ScriptedClient>(script);
        }};
    }
    std::unique_ptr<UpdateApp> start(const std::function<void(const framework::AppHandle&)>& before_run = {}) {
        return std::make_unique<UpdateApp>("https://127.0.0.1:9/updates/latest.json", "/nonexistent/keel-bay-v2",
                                           facility(), before_run);
    }
    // Declines every prompt still open and waits until each answer was taken, so that no thread waiting for an
    // answer outlives the test.
    void decline_open_prompts(UpdateApp& app, std::size_t already_deferred = 0) {
        std::size_t declined = 0;
        while (app.backend().answer_dialog(false)) ++declined;
        const auto expected = already_deferred + declined;
        EXPECT_TRUE(eventually([&] { return logs.count("info user deferred the update") == expected; }));
    }
    // Waits until `done` holds, polling; false only after a limit far above what a loaded machine takes.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 2min;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    LogCapture logs{"keel_bay_v2", "keel_bay_v2::updater"};
};

TEST_F(UpdateFlow, PeriodicCheckRunsAfter90sThenSixHoursAfterEachCheckEnds) {
    script_->check_answer = std::optional<framework::UpdateOffer>(offer("Notes"));
    auto app = start([script = script_](const framework::AppHandle& handle) {
        handle.manage(UpdateCheckClock{
            .sleep = [script, handle](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
                bool park = false;
                {
                    std::lock_guard lock(script->mutex);
                    const auto asked = std::chrono::duration_cast<Seconds>(duration);
                    script->sleeps.emplace_back(script->now, asked);
                    script->now += asked;
                    park = script->sleeps.size() >= 4;
                }
                // After three rounds the loop waits for real, so the test can look at what happened.
                if (park) co_await handle.runtime().sleep(24h);
            }});
    });
    app->app().runtime().spawn(periodic_update_check(app->app()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script_->mutex);
        return script_->sleeps.size() >= 4;
    }));
    std::lock_guard lock(script_->mutex);
    // 90 s, then each check 7 s long, then 21,600 s counted from the end of the check.
    EXPECT_EQ(script_->check_started, (std::vector<Seconds>{90s, 90s + 7s + 21600s, 2 * (7s + 21600s) + 90s}));
    ASSERT_EQ(script_->sleeps.size(), 4u);
    EXPECT_EQ(script_->sleeps[0], std::make_pair(0s, Seconds(90)));
    EXPECT_EQ(script_->sleeps[1], std::make_pair(97s, Seconds(21600)));
    // Each check posted its prompt without waiting for an answer (declining does not pause the loop).
    EXPECT_EQ(app->backend().dialogs().size(), 3u);
    EXPECT_EQ(app->backend().notifications().size(), 3u);
    decline_open_prompts(*app);
}

TEST_F(UpdateFlow, PromptShowsTheNotesAndLaterDefers) {
    auto app = start();
    const UpdateStatus status{.available = true, .current = "0.2.33", .version = "0.3.0", .notes = "  Faster sync.\n"};
    show_update_available_prompt(app->app(), status);
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 1; }));
    const auto dialog = app->backend().dialogs().front().dialog;
    EXPECT_EQ(dialog.title, "Update Ostrel");
    EXPECT_EQ(dialog.message,
              "Ostrel 0.3.0 is available (you have 0.2.33).\n\nFaster sync.\n\nUpdating restarts Ostrel. Your work is "
              "saved on the hub and reopens automatically.");
    EXPECT_EQ(dialog.kind, framework::MessageDialog::Kind::Info);
    EXPECT_EQ(dialog.ok_label, "Update now");
    EXPECT_EQ(dialog.cancel_label, "Later");
    const auto notifications = app->backend().notifications();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].title, "Ostrel update available");
    EXPECT_EQ(notifications[0].body, "Version 0.3.0 is ready to install. Open Ostrel to update.");

    ASSERT_TRUE(app->backend().answer_dialog(false));
    ASSERT_TRUE(logs.wait_for("info user deferred the update", 2min));
    EXPECT_EQ(script_->installs, 0);
}

TEST_F(UpdateFlow, BlankNotesDropTheNotesParagraphAndNoVersionShowsNothing) {
    auto app = start();
    for (const char* blank : {"", " \t\r\n ", "\u00a0\u3000\n"}) {
        show_update_available_prompt(app->app(),
                                     {.available = true, .current = "0.2.33", .version = "0.3.0", .notes = blank});
    }
    show_update_available_prompt(app->app(), {.available = true, .current = "0.2.33", .version = "0.3.0"});
    show_update_available_prompt(app->app(), {.available = true, .current = "0.2.33"});
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 4; }));
    for (const auto& shown : app->backend().dialogs()) {
        EXPECT_EQ(shown.dialog.message,
                  "Ostrel 0.3.0 is available (you have 0.2.33).\n\nUpdating restarts Ostrel. Your "
                  "work is saved on the hub and reopens automatically.");
    }
    EXPECT_EQ(app->backend().notifications().size(), 4u);
    decline_open_prompts(*app);
}

TEST_F(UpdateFlow, UpdateNowWithAFailingInstallShowsUpdateFailed) {
    script_->check_answer = std::optional<framework::UpdateOffer>(offer(std::nullopt));
    script_->install_answer = fail("downloading the package: boom");
    auto app = start();
    show_update_available_prompt(app->app(), {.available = true, .current = "0.2.33", .version = "0.3.0"});
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 1; }));
    ASSERT_TRUE(app->backend().answer_dialog(true));
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 2; }));
    const auto failed = app->backend().dialogs()[1].dialog;
    EXPECT_EQ(failed.title, "Update failed");
    EXPECT_EQ(failed.kind, framework::MessageDialog::Kind::Error);
    EXPECT_FALSE(failed.cancel_label);
    EXPECT_EQ(failed.message,
              "Ostrel could not install the update.\n\nupdate 0.3.0 failed to install: downloading the package: "
              "boom\n\nThe running version is unchanged — nothing was lost.");
    EXPECT_TRUE(logs.contains("error update failed: update 0.3.0 failed to install: downloading the package: boom"));
    EXPECT_TRUE(logs.contains("info installing update 0.3.0"));
    EXPECT_TRUE(app->running());
    app->backend().answer_dialog(true);
    EXPECT_TRUE(eventually([&] { return !app->backend().dialogs().back().answer.has_value() ? false : true; }));
}

// A feed that cannot be asked is a failed check for the people who asked (tray, first-run window), while the web
// UI's status still reads "no update".
TEST_F(UpdateFlow, TraySaysWhetherTheCheckFailedOrTheVersionIsTheLatest) {
    const std::string refused = "error sending request for url (https://127.0.0.1:9/updates/latest.json): refused";
    struct Case {
        const char* name;
        Result<std::optional<framework::UpdateOffer>> answer;
        framework::MessageDialog shown;
    };
    const Case cases[] = {
        {"feed unreachable",
         fail(refused),
         {.title = "Update check failed",
          .message = "Ostrel could not check for an update.\n\n" + refused,
          .kind = framework::MessageDialog::Kind::Error}},
        {"nothing newer",
         std::optional<framework::UpdateOffer>(),
         {.title = "No update available",
          .message = "Ostrel 0.2.33 is the latest version.",
          .kind = framework::MessageDialog::Kind::Info}},
    };
    for (const auto& [name, answer, shown] : cases) {
        SCOPED_TRACE(name);
        script_->check_answer = answer;
        auto app = start();
        app->app().runtime().spawn(tray_update_check(app->app()));
        ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 1; }));
        const auto dialog = app->backend().dialogs().front().dialog;
        EXPECT_EQ(dialog.title, shown.title);
        EXPECT_EQ(dialog.message, shown.message);
        EXPECT_EQ(dialog.kind, shown.kind);
        EXPECT_FALSE(dialog.cancel_label);
        ASSERT_TRUE(app->backend().answer_dialog(true));
    }
    EXPECT_TRUE(logs.contains("warning update check failed (treated as no-update): " + refused));
}

TEST_F(UpdateFlow, FirstRunCheckRejectsWhenTheFeedCannotBeAsked) {
    auto app = start();
    script_->check_answer = fail("refused");
    auto failed = app->runtime().block_on(check_update_for_first_run(app->app()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().plain_text(), "could not check for an update: refused");
    // The web UI's status for the same feed: no update, as before.
    auto status = app->runtime().block_on(check_for_update(app->app()));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));

    script_->check_answer = std::optional<framework::UpdateOffer>();
    auto nothing = app->runtime().block_on(check_update_for_first_run(app->app()));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(std::get<nlohmann::json>(*nothing), nlohmann::json(false));
}

// Dialogs waiting for the user hold no thread of the shared runtime: with more of them open than the runtime has
// workers, a check still gets its answer.
TEST_F(UpdateFlow, OpenDialogsLeaveTheRuntimeFree) {
    script_->check_answer = std::optional<framework::UpdateOffer>();
    auto app = start();  // two workers
    // Four dialogs that wait for the user: "No update available" twice, "Update failed" twice.
    app->app().runtime().spawn(tray_update_check(app->app()));
    app->app().runtime().spawn(tray_update_check(app->app()));
    app->app().runtime().spawn(prompted_update_install(app->app()));
    app->app().runtime().spawn(first_run_update_install(app->app()));
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 4; }));

    auto answered = asio::co_spawn(app->runtime().executor(), check_for_update(app->app()), asio::use_future);
    const bool in_time = answered.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "a check waited behind the open dialogs";
    // Whatever happened, answer them all so that nothing waits when the test ends.
    while (app->backend().answer_dialog(true)) {
    }
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answered.get().value(), (UpdateStatus{.available = false, .current = "0.2.33"}));
}

TEST_F(UpdateFlow, InstallTextsAndStatusJson) {
    auto app = start();
    script_->check_answer = fail("refused");
    auto unreachable = app->runtime().block_on(install_update_flow(app->app()));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().plain_text(), "could not reach the update feed: refused");
    script_->check_answer = std::optional<framework::UpdateOffer>();
    auto nothing = app->runtime().block_on(install_update_flow(app->app()));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().plain_text(), "no update available");

    script_->check_answer = std::optional<framework::UpdateOffer>(offer(" \n"));
    auto status = app->runtime().block_on(check_for_update(app->app()));
    ASSERT_TRUE(status);
    // check_update answers the notes as the feed gave them.
    EXPECT_EQ(update_status_json_text(*status).text,
              R"({"available":true,"current":"0.2.33","version":"0.3.0","notes":" \n"})");
    EXPECT_TRUE(logs.contains("info update available: 0.2.33 -> 0.3.0"));
    EXPECT_EQ(update_status_json_text({.current = "0.2.33"}).text,
              R"({"available":false,"current":"0.2.33","version":null,"notes":null})");
}

// After a good install the services are stopped before the restart is asked for; the exit then stops them once
// more (harmless on stopped services), and the loop ends with the restart code.
TEST_F(UpdateFlow, SuccessfulInstallStopsTheServicesThenRestarts) {
    test::TempHome home;
    script_->check_answer = std::optional<framework::UpdateOffer>(offer(std::nullopt));
    auto app = start([](const framework::AppHandle& handle) {
        handle.state().emplace<sidecars::SidecarManagerSlot>();
        handle.try_state<sidecars::SidecarManagerSlot>()->lock()->emplace();
    });
    auto flow = app->runtime().block_on(install_update_flow(app->app()));
    ASSERT_FALSE(flow);  // the headless backend records the restart instead of replacing the process
    EXPECT_EQ(app->wait_for_exit(), framework::kRestartExitCode);
    EXPECT_EQ(script_->installs, 1);
    const auto lines = logs.lines();
    const auto installed =
        std::find(lines.begin(), lines.end(), "info update 0.3.0 installed — stopping sidecars before restart");
    ASSERT_NE(installed, lines.end());
    EXPECT_EQ(std::count(installed, lines.end(), "info stopping sidecars"), 1)
        << "the flow's own stop (the exit event has no run-event handler here)";
    // Nor does an exit request save the window state here: the file is the flow's own save.
    EXPECT_TRUE(std::filesystem::exists(window_state_path())) << window_state_path();
}

// The first-run page said "Update downloading"; a failed install must not leave the user with only a log line.
TEST_F(UpdateFlow, FirstRunInstallShowsItsFailure) {
    script_->check_answer = std::optional<framework::UpdateOffer>(offer(std::nullopt));
    script_->install_answer = fail("downloading the package: boom");
    auto app = start();
    app->app().runtime().spawn(first_run_update_install(app->app()));
    ASSERT_TRUE(logs.wait_for(
        "error first-run update install failed: update 0.3.0 failed to install: downloading the package: boom"));
    ASSERT_TRUE(eventually([&] { return app->backend().dialogs().size() == 1; }));
    const auto dialog = app->backend().dialogs().front().dialog;
    EXPECT_EQ(dialog.title, "Update failed");
    EXPECT_EQ(dialog.kind, framework::MessageDialog::Kind::Error);
    EXPECT_EQ(dialog.message,
              "Ostrel could not install the update.\n\nupdate 0.3.0 failed to install: downloading the package: "
              "boom\n\nThe running version is unchanged — nothing was lost.");
    EXPECT_TRUE(app->running());
    ASSERT_TRUE(app->backend().answer_dialog(true));
}

}  // namespace
}  // namespace ostrel::test
