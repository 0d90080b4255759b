// Boot progress: the stage names, both payload forms on "boot://progress", the log line, and the splash's removal.

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shell/shell_fixture.h"
#include "boot/splash_progress.h"
#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell/main_windows.h"
#include "sidecars/health.h"

namespace ostrel {
namespace {

using testing::HeadlessShell;

TEST(BootProgressPayloadTest, StagesHaveOneLowerCaseNameOnTheWire) {
    const std::pair<BootStage, const char*> cases[] = {
        {BootStage::Services, R"({"stage":"services"})"}, {BootStage::Database, R"({"stage":"database"})"},
        {BootStage::Api, R"({"stage":"api"})"},           {BootStage::Workspace, R"({"stage":"workspace"})"},
        {BootStage::Ready, R"({"stage":"ready"})"},
    };
    for (const auto& [stage, text] : cases) EXPECT_EQ(boot_progress_payload(stage), text);
}

TEST(BootProgressPayloadTest, FailureFormCarriesTheFullTextEscaped) {
    const auto error = ChainedError("database \"keel\" missing\nsee log").context("starting hub-api");
    const auto text = boot_failure_payload(error);
    EXPECT_EQ(text, R"({"error":"Startup failed — starting hub-api: database \"keel\" missing\nsee log"})");
    EXPECT_EQ(nlohmann::json::parse(text)["error"],
              "Startup failed — starting hub-api: database \"keel\" missing\nsee log");
    // A tool's bytes that are not UTF-8 are replaced: the failure must still be one JSON value the splash reads.
    const auto garbled = boot_failure_payload(ChainedError("initdb said \xC3\x28"));
    EXPECT_TRUE(framework::check_json_text(garbled)) << garbled;
    EXPECT_EQ(nlohmann::json::parse(garbled)["error"], "Startup failed — initdb said \xEF\xBF\xBD(");
}

class EmitBootStageTest : public testing::ShellWithServerRoleTest {};

TEST_F(EmitBootStageTest, ReachesListenersAndLogsEvenWithoutASplash) {
    HeadlessShell shell;
    std::mutex mutex;
    std::vector<nlohmann::json> received;
    shell.app().listen("boot://progress", [&](const std::string&, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        received.push_back(payload);
    });
    emit_boot_stage(shell.app(), BootStage::Api);
    emit_boot_failure(shell.app(), ChainedError("no \"db\""));

    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], nlohmann::json::parse(R"({"stage":"api"})"));
    EXPECT_EQ(received[1], nlohmann::json::parse(R"({"error":"Startup failed — no \"db\""})"));
    EXPECT_TRUE(logs.contains("info boot stage → api"));
    EXPECT_EQ(logs.count("info boot stage → api"), 1);  // the failure form has no log line of its own
}

TEST_F(EmitBootStageTest, SplashPageReceivesEachStageAndFailureAsItsCompactJsonPayload) {
    HeadlessShell shell;
    ASSERT_TRUE(framework::WindowBuilder(shell.app(), "splash", framework::WindowUrl::app("splash.html")).build());
    auto listening = shell.backend().invoke("splash", "plugin:event|listen", {{"event", "boot://progress"}});
    ASSERT_TRUE(listening) << listening.error().full_text();

    emit_boot_stage(shell.app(), BootStage::Database);
    emit_boot_failure(shell.app(), ChainedError("cause").context("outer"));
    shell.backend().sync();
    const auto delivered = shell.backend().page_event_texts("splash");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_THAT(delivered[0], ::testing::EndsWith(R"("payload":{"stage":"database"}})"));
    EXPECT_THAT(delivered[1], ::testing::EndsWith(R"("payload":{"error":"Startup failed — outer: cause"}})"));
}

TEST_F(EmitBootStageTest, SidecarEmitterSendsHealthTextAsIs) {
    HeadlessShell shell;
    ASSERT_TRUE(framework::WindowBuilder(shell.app(), "splash", framework::WindowUrl::app("splash.html")).build());
    ASSERT_TRUE(shell.backend().invoke("splash", "plugin:event|listen", {{"event", "sidecar://health"}}));
    std::vector<nlohmann::json> native;
    std::mutex mutex;
    shell.app().listen("sidecar://health", [&](const std::string&, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        native.push_back(payload);
    });

    const auto emit = sidecars::app_event_emitter(shell.app());
    const std::string health = R"([{"kind":"postgres","state":"failed","detail":"exit 1"}])";
    emit("sidecar://health", health);
    emit("sidecar://health", "[{");  // not JSON: dropped, nothing reaches anyone
    shell.backend().sync();

    const auto delivered = shell.backend().page_event_texts("splash");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_THAT(delivered[0], ::testing::EndsWith(R"("payload":)" + health + "}"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(native.size(), 1u);
    EXPECT_EQ(native[0][0]["kind"], "postgres");
}

TEST_F(EmitBootStageTest, CloseSplashDestroysWithoutACloseRequestAndIsHarmlessTwice) {
    HeadlessShell shell;
    ASSERT_TRUE(framework::WindowBuilder(shell.app(), "splash", framework::WindowUrl::app("splash.html")).build());
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "main-0", framework::WindowUrl::external("http://127.0.0.1:8000/"))
            .build());
    close_splash_window(shell.app());
    close_splash_window(shell.app());
    EXPECT_EQ(shell.backend().window_labels(), std::vector<std::string>{"main-0"});
    emit_boot_stage(shell.app(), BootStage::Ready);  // after the splash is gone: nothing fails
    EXPECT_TRUE(logs.contains("info boot stage → ready"));
}

// The credentials panel opens before the main windows are shown; the hand-off must not bury it under them.
TEST_F(EmitBootStageTest, HandOffShowsTheMainWindowsAndKeepsTheFirstRunWindowInFront) {
    HeadlessShell shell;
    ASSERT_TRUE(framework::WindowBuilder(shell.app(), "splash", framework::WindowUrl::app("splash.html")).build());
    for (const char* label : {"main-0", "main-1"}) {
        ASSERT_TRUE(
            framework::WindowBuilder(shell.app(), label, framework::WindowUrl::external("http://127.0.0.1:8000/"))
                .visible(false)
                .build());
    }
    ASSERT_TRUE(open_first_run_window(shell.app(), FirstRunMode{FirstRunMode::Credentials{"admin", "pw"}}, 560, 460));

    for (int round = 0; round < 2; ++round) {  // a later page load of "main-0" hands off again
        hand_off_splash_to_main(shell.app());
        for (const char* label : {"main-0", "main-1", "first-run"}) {
            const auto window = shell.backend().window(label);
            ASSERT_TRUE(window) << label;
            EXPECT_TRUE(window->visible) << label;
        }
        EXPECT_TRUE(shell.backend().window("first-run")->focused);
        EXPECT_FALSE(shell.backend().window("splash"));
    }

    // Without a first-run window the first main window keeps the focus.
    close_first_run_window(shell.app());
    hand_off_splash_to_main(shell.app());
    EXPECT_TRUE(shell.backend().window("main-1")->focused || shell.backend().window("main-0")->focused);
}

}  // namespace
}  // namespace ostrel
