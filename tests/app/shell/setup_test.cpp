// The setup hook, both ways: without a role it shows the first-run picker; with one it starts the boot. Either
// way the sidecar slot, the tray and the "keelbay" plugin are in place afterwards.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "records/role_store.h"
#include "shell/end_process.h"
#include "shell/first_run_window.h"
#include "shell/updater.h"
#include "shell/web_ui_commands.h"
#include "shell_fixture.h"
#include "sidecars/manager.h"

namespace ostrel {
namespace {

using testing::HeadlessShell;
using testing::LogCapture;
using testing::TempHome;

// The setup hook logs this line only on the no-role path. Tests check whether it appears, and how
// many times, to tell which path each shell took.
constexpr auto kPickerLine = "info no role chosen yet — showing the first-run picker";

class SetupHookTest : public ::testing::Test {
protected:
    // Each test starts in the "done" mode, so a mode left behind by an earlier test in the same
    // process cannot decide the outcome. The picker path must switch to "picker" by itself.
    void SetUp() override { set_first_run_mode(FirstRunMode{FirstRunMode::Done{}}); }
    // A fixture member is destroyed only after the test body's shells, so the throwaway HOME
    // exists for as long as any shell reads role.json from it.
    TempHome home;
    LogCapture logs;
};

TEST_F(SetupHookTest, WithoutRoleOpensThePickerWindowWithItsExactSettings) {
    HeadlessShell shell;
    EXPECT_TRUE(logs.contains(kPickerLine));
    // With no role, the counting boot launcher the fixture installs is never called.
    EXPECT_EQ(shell.boot_launches(), 0);

    // The picker must be the only window: the list holds exactly one label.
    EXPECT_EQ(shell.backend().window_labels(), std::vector<std::string>{"first-run"});
    const auto window = shell.backend().window("first-run");
    ASSERT_TRUE(window);
    const auto& spec = window->spec;
    EXPECT_EQ(spec.url.kind, framework::WindowUrl::Kind::App);
    EXPECT_EQ(spec.url.value, "first-run.html");
    EXPECT_EQ(spec.title, "Ostrel");
    EXPECT_EQ(spec.inner_size, (framework::LogicalSize{620, 640}));
    EXPECT_TRUE(spec.center);
    // No explicit position is set; the window is placed only by centring.
    EXPECT_FALSE(spec.position);
    EXPECT_FALSE(spec.decorations);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.minimizable);
    EXPECT_FALSE(spec.maximizable);
    EXPECT_TRUE(spec.closable);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.visible);
    EXPECT_TRUE(spec.focus);
    EXPECT_FALSE(spec.fullscreen);

    // The page finds the mode its window was opened for.
    auto state = shell.backend().invoke("first-run", "firstrun_state");
    ASSERT_TRUE(state) << state.error().full_text();
    EXPECT_EQ(*state, nlohmann::json::parse(R"({"mode":"picker"})"));
}

TEST_F(SetupHookTest, EitherWayRegistersTheEmptySlotTheTrayAndTheKeelbayPlugin) {
    // Both passes share one HOME. The role is written only on the second pass, so the first shell
    // sees none.
    for (const bool with_role : {false, true}) {
        SCOPED_TRACE(with_role ? "with a role" : "without a role");
        if (with_role) {
            ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
        }
        HeadlessShell shell;

        auto* slot = shell.app().try_state<sidecars::SidecarManagerSlot>();
        ASSERT_NE(slot, nullptr);
        // The slot exists but holds no manager yet. The setup hook only registers it, with or
        // without a role.
        EXPECT_FALSE(slot->lock()->has_value());
        EXPECT_TRUE(shell.backend().tray());

        // A second plugin under the same name must be refused. The refusal proves the setup hook
        // already registered "keelbay".
        auto again =
            shell.app().register_plugin(framework::Plugin{"keelbay", [](framework::Invoke&) { return false; }});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().plain_text(), "plugin keelbay is already registered");
    }
}

TEST_F(SetupHookTest, WithRoleOpensNoWindowAndStartsTheBootInstead) {
    ASSERT_TRUE(write_role_config("client", "http://office-mac:8000", 8000));
    HeadlessShell shell;
    EXPECT_TRUE(shell.backend().window_labels().empty());
    // The fixture's counting launcher takes the boot's place, so a count of exactly one means the
    // hook started the boot once.
    EXPECT_EQ(shell.boot_launches(), 1);
    EXPECT_FALSE(logs.contains(kPickerLine));
    EXPECT_EQ(first_run_mode_name(current_first_run_mode()), "done");
    EXPECT_FALSE(shell.ended());  // no window, yet the application lives on in the tray
}

TEST_F(SetupHookTest, MalformedRoleFileCountsAsNoRole) {
    const auto path = role_config_path();
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    // A role spelled with different case ("Server") is not accepted, so the file counts as if it
    // were missing.
    std::ofstream(*path) << R"({"role":"Server"})";
    HeadlessShell shell;
    EXPECT_TRUE(logs.contains(kPickerLine));
    EXPECT_TRUE(shell.backend().window("first-run"));
}

// What a restore or another program may leave in role.json's place neither hangs the start nor is read whole.
TEST_F(SetupHookTest, ARoleFileThatIsNoFileOfOursCountsAsNoRoleAtOnce) {
    const auto path = role_config_path();
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // A FIFO with no writer would block a plain open for reading, and /dev/zero never reaches end
    // of file. Each case checks that the start neither waits on the node nor reads it to the end.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", *path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        {
            // The shell is scoped so it is gone before the node is removed and the next case
            // plants its own.
            HeadlessShell shell;
            EXPECT_TRUE(shell.backend().window("first-run"));
        }
        // &c - cases is the case's index. After the first case one picker line is expected, after
        // the second two, so each shell logged it exactly once.
        EXPECT_EQ(logs.count(kPickerLine), static_cast<std::size_t>(&c - cases + 1));
        // mkfifo and create_symlink both fail if the path already exists, so the node must go
        // before the next case.
        std::filesystem::remove(*path);
    }
}

TEST_F(SetupHookTest, FailedPickerWindowEndsTheStartAndKeepsTheMode) {
    // before_run runs before the loop starts, so the next window created, the picker, is the one
    // that fails.
    HeadlessShell shell({.before_run = [](auto& backend) { backend.fail_next_window_creation("no display"); }});
    // A failed setup hook ends run() with an error instead of leaving the application running, and
    // wait_for_end hands that error back.
    auto result = shell.wait_for_end();
    ASSERT_FALSE(result);
    // The chain runs from the outermost context down to the backend's own message.
    EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"setup hook failed", "building first-run window",
                                                                "creating window first-run", "no display"}));
    // The mode the picker path set stays in place even though its window never opened.
    EXPECT_EQ(first_run_mode_name(current_first_run_mode()), "picker");
}

TEST(EndProcessNowDeathTest, WritesMessageAndDetailThenAborts) {
    // The threadsafe style runs the death test in a freshly started child process rather than a
    // fork of this multi-threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(end_process_now("tray setup failed", "a tray icon exists already"),
                 "tray setup failed: a tray icon exists already");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The periodic update check is scheduled only in a process that started with a role; its first wait is 90 s.
TEST_F(SetupHookTest, PeriodicUpdateCheckStartsOnlyWithARole) {
    for (const bool with_role : {false, true}) {
        SCOPED_TRACE(with_role ? "with a role" : "without a role");
        if (with_role) {
            ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
        }
        // Shared ownership lets the copies captured by the clock, which lives in the application's
        // state and runs on its threads, keep the vector and mutex alive on their own.
        auto waits = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
        auto mutex = std::make_shared<std::mutex>();
        // before_setup runs after build but before the setup hook, so the hook finds this clock in
        // place of a real one. Each requested wait is recorded instead of slept.
        HeadlessShell shell(testing::ShellOptions{.before_setup = [waits, mutex](const framework::AppHandle& app) {
            app.manage(UpdateCheckClock{
                .sleep = [waits, mutex, app](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
                    {
                        std::lock_guard lock(*mutex);
                        waits->push_back(duration);
                    }
                    co_await app.runtime().sleep(std::chrono::hours(24));  // parks the loop for the rest of the test
                }});
        }});
        // Polls for up to 2 s for the first wait. Without a role the deadline runs out, and an
        // empty vector afterwards means no check was scheduled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            std::lock_guard lock(*mutex);
            if (!waits->empty()) break;
        }
        std::lock_guard lock(*mutex);
        if (with_role) {
            // Exactly one wait is recorded: the first 90 s sleep. The fake sleep then parks the
            // loop, so no second wait follows.
            EXPECT_EQ(*waits, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(90)}));
        } else {
            EXPECT_TRUE(waits->empty());
        }
    }
}

}  // namespace
}  // namespace ostrel
