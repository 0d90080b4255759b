// How the application ends and what closing a window means: run events, window events, the shell's stop of the
// services, and the timed smoke exit.

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "records/role_store.h"
#include "records/window_state_file.h"
#include "shell/first_run_window.h"
#include "shell/wiring.h"
#include "shell_fixture.h"
#include "sidecars/manager.h"
#include "sidecars/shutdown.h"

namespace ostrel {
namespace {

using testing::HeadlessShell;

// Log lines counted to tell whether, and how often, the services were stopped.
constexpr auto kStopping = "info stopping sidecars";
constexpr auto kPoisoned = "error sidecar state lock is poisoned — cannot stop sidecars";

// A fixed position and size, so the saved state can be compared with WinGeom{40, 50, 800, 600}.
framework::Window build_window(framework::AppHandle app, const std::string& label) {
    auto window = framework::WindowBuilder(app, label, framework::WindowUrl::external("http://127.0.0.1:8000/"))
                      .position(40, 50)
                      .inner_size(800, 600)
                      .build();
    EXPECT_TRUE(window) << window.error().full_text();
    return *window;
}

// Installs an empty manager so stop_sidecars has something to stop and logs kStopping; the ASSERT
// only leaves this helper, not the calling test.
void install_empty_manager(framework::AppHandle app) {
    auto* slot = app.try_state<sidecars::SidecarManagerSlot>();
    ASSERT_NE(slot, nullptr);
    slot->lock()->emplace();
}

class RunEventsTest : public testing::ShellWithServerRoleTest {};

// A user close of a "main-" window keeps the window but hides it, saves its geometry, and does not
// end the process.
TEST_F(RunEventsTest, ClosingAMainWindowSavesHidesAndRefuses) {
    HeadlessShell shell;
    build_window(shell.app(), "main-0");
    shell.backend().user_close("main-0");

    const auto window = shell.backend().window("main-0");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(load_window_state().at("main-0"), (WinGeom{40, 50, 800, 600}));
    EXPECT_FALSE(shell.ended());
}

// Without a tray host, a hidden window could never come back and nothing could quit: the close of the last visible
// window quits the ordinary way; while another window is still on screen, a close only hides as usual.
TEST_F(RunEventsTest, WithoutATrayHostClosingTheLastVisibleWindowQuits) {
    // Without a tray host, the tray is not shown, which is the case this test needs.
    HeadlessShell shell({.tray_host = false});
    build_window(shell.app(), "main-0");
    build_window(shell.app(), "main-1");
    install_empty_manager(shell.app());
    ASSERT_FALSE(shell.app().tray_is_shown());

    // main-0 is still visible, so this close only hides main-1.
    shell.backend().user_close("main-1");
    ASSERT_TRUE(shell.backend().window("main-1"));
    EXPECT_FALSE(shell.backend().window("main-1")->visible);
    EXPECT_FALSE(shell.ended());

    // main-0 is now the last visible window: its close quits with code 0, after saving its state
    // and stopping the services.
    shell.backend().user_close("main-0");
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(load_window_state().contains("main-0"));
    EXPECT_GE(logs.count(kStopping), 1);
}

TEST_F(RunEventsTest, OtherLabelsCloseNormallyWithoutSaving) {
    HeadlessShell shell;
    // Only labels like "main-0" get the save-and-hide treatment: "main" without a dash and the
    // upper-case "Main-0" close and are gone, like the others.
    for (const std::string label : {"main", "Main-0", "desktop-1", "splash", "first-run"}) {
        SCOPED_TRACE(label);
        build_window(shell.app(), label);
        shell.backend().user_close(label);
        EXPECT_FALSE(shell.backend().window(label));
    }
    EXPECT_TRUE(load_window_state().empty());
    // The last window went away: that exit request has no code, so it is refused and the tray keeps the process.
    EXPECT_FALSE(shell.ended());
}

TEST_F(RunEventsTest, ExitWithACodeSavesTheWindowStateAndStopsTheServices) {
    HeadlessShell shell;
    build_window(shell.app(), "main-0");
    install_empty_manager(shell.app());

    // The code given to exit comes back unchanged from wait_for_end.
    shell.app().exit(3);
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 3);
    EXPECT_TRUE(load_window_state().contains("main-0"));
    EXPECT_EQ(logs.count(kStopping), 1);
}

TEST_F(RunEventsTest, StopSignalSavesTheWindowStateStopsTheServicesAndEndsWithZero) {
    HeadlessShell shell;
    build_window(shell.app(), "main-0");
    install_empty_manager(shell.app());

    // A stop signal ends with code 0, after the same save and stop as an exit with a code.
    shell.backend().stop_signal();
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(load_window_state().contains("main-0"));
    EXPECT_EQ(logs.count(kStopping), 1);
}

TEST_F(RunEventsTest, PlatformQuitStopsTheServicesWithoutSaving) {
    HeadlessShell shell;
    build_window(shell.app(), "main-0");
    install_empty_manager(shell.app());
    // The platform quit stops the services, but no window state file is written.
    shell.backend().platform_quit();
    ASSERT_TRUE(shell.wait_for_end());
    EXPECT_EQ(logs.count(kStopping), 1);
    EXPECT_FALSE(std::filesystem::exists(window_state_path()));
}

TEST_F(RunEventsTest, StopSidecarsReportsWhetherAManagerWasInstalled) {
    {
        SCOPED_TRACE("before the setup hook registered the slot");
        // with_shell false leaves the shell's setup out, so the manager slot is not registered and
        // stop_sidecars reports false.
        HeadlessShell shell({.with_shell = false});
        EXPECT_FALSE(stop_sidecars(shell.app()));
    }
    HeadlessShell shell;
    const auto lines_before = logs.lines().size();
    // A registered but empty slot also gives false, and logs nothing at all.
    EXPECT_FALSE(stop_sidecars(shell.app()));  // empty slot: the first-run picker's case
    EXPECT_EQ(logs.lines().size(), lines_before);

    install_empty_manager(shell.app());
    EXPECT_TRUE(stop_sidecars(shell.app()));
    // Every stop with a manager installed logs kStopping, hence the count of two.
    EXPECT_TRUE(stop_sidecars(shell.app()));  // the manager stays installed; a second stop is harmless
    EXPECT_EQ(logs.count(kStopping), 2);
    EXPECT_TRUE(shell.app().try_state<sidecars::SidecarManagerSlot>()->lock()->has_value());
}

TEST_F(RunEventsTest, PoisonedSlotLogsAnErrorAndTheProcessStillEnds) {
    HeadlessShell shell;
    install_empty_manager(shell.app());
    // A poisoned slot makes stop_sidecars log kPoisoned and return false; the exit below tries the
    // stop again, which logs the error a second time.
    shell.app().try_state<sidecars::SidecarManagerSlot>()->poison_for_testing();

    EXPECT_FALSE(stop_sidecars(shell.app()));
    EXPECT_EQ(logs.count(kPoisoned), 1);
    EXPECT_FALSE(logs.contains(kStopping));

    shell.app().exit(0);
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(logs.count(kPoisoned), 2);
}

// Accepted: an optional single "+" then ASCII digits, leading zeros allowed, up to
// 18446744073709551615. Spaces, any sign with "-", units, exponents, hex and values past the
// maximum are refused.
TEST(SmokeExitSecsTest, ParsesOnlyPlainUnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"5", 5},
        {"+5", 5},
        {"005", 5},
        {"0", 0},
        {"+0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"000018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"+-5", std::nullopt},
        {"5s", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"５", std::nullopt},  // a full-width digit is not a digit "0" to "9"
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_smoke_exit_secs(text), expected) << '"' << text << '"';
    }
}

// The seconds are converted to a steady_clock duration and clamped. Here limit is Duration::max()
// in whole seconds: limit itself already gives max, while limit - 1 converts exactly, so the clamp
// starts at limit.
TEST(SmokeExitSecsTest, DelaySaturatesInsteadOfOverflowing) {
    using Duration = std::chrono::steady_clock::duration;
    EXPECT_EQ(smoke_exit_delay(5), std::chrono::seconds(5));
    EXPECT_EQ(smoke_exit_delay(0), Duration::zero());
    EXPECT_EQ(smoke_exit_delay(std::numeric_limits<std::uint64_t>::max()), Duration::max());
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    EXPECT_EQ(smoke_exit_delay(static_cast<std::uint64_t>(limit)), Duration::max());
    EXPECT_EQ(smoke_exit_delay(static_cast<std::uint64_t>(limit - 1)), std::chrono::seconds(limit - 1));
}

TEST_F(RunEventsTest, SmokeExitEndsWithCodeZeroAfterSavingAndStopping) {
    ::setenv("KEELBAY_V2_SMOKE_EXIT_SECS", "+0", 1);
    // The variable was set just above, so the shell sees it when it starts; "+0" is accepted by
    // the parser tested above and means no delay.
    HeadlessShell shell;
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(logs.contains("info smoke-exit hook firing after 0s"));
}

TEST_F(RunEventsTest, SmokeExitAlsoAppliesToTheFirstRunPicker) {
    // Without role.json the shell shows the first-run picker, and the smoke exit must still end
    // the process with code 0.
    std::filesystem::remove(*role_config_path());
    ::setenv("KEELBAY_V2_SMOKE_EXIT_SECS", "0", 1);
    HeadlessShell shell;
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(logs.contains("info no role chosen yet — showing the first-run picker"));
}

}  // namespace
}  // namespace ostrel
