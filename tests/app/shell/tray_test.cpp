// The tray: its fixed description, and what its menu items and icon clicks do.

#include <gtest/gtest.h>

#include "app_config/app_config.h"
#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"
#include "sidecars/manager.h"

namespace ostrel {
namespace {

using framework::TrayIconEvent;
using testing::HeadlessShell;
using testing::LogCapture;
using testing::TempHome;

class TrayTest : public ::testing::Test {
protected:
    // Every test starts after first run with a server role, so no picker window mixes in with the
    // windows the tray acts on.
    void SetUp() override {
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
    }

    // Two hidden main windows, as after the user closed both.
    static void open_hidden_main_windows(framework::AppHandle app) {
        for (const std::string label : {"main-0", "main-1"}) {
            // The windows are built hidden through the plain WindowBuilder, so the tray alone can
            // make them visible later.
            auto window = framework::WindowBuilder(app, label, framework::WindowUrl::external("http://127.0.0.1:8000/"))
                              .visible(false)
                              .build();
            ASSERT_TRUE(window) << window.error().full_text();
        }
    }

    // Every window visible, and one of them holding the focus (only one window can have it at a time).
    static bool all_shown_and_focused(HeadlessShell& shell) {
        bool any_focused = false;
        for (const auto& label : shell.backend().window_labels()) {
            auto window = shell.backend().window(label);
            // A missing or hidden window fails at once. With no windows at all the result is
            // false, because none holds the focus.
            if (!window || !window->visible) return false;
            any_focused = any_focused || window->focused;
        }
        return any_focused;
    }

    TempHome home;
    LogCapture logs;
};

TEST_F(TrayTest, DescriptionHasTheThreeItemsTheIconAndTheTooltip) {
    HeadlessShell shell;
    const auto tray = shell.backend().tray();
    ASSERT_TRUE(tray);
    // Both are optionals, and the tray leaves them unset.
    EXPECT_FALSE(tray->id);
    EXPECT_FALSE(tray->title);
    EXPECT_EQ(tray->tooltip, "Ostrel — AI Command Center");
    EXPECT_TRUE(tray->menu_on_left_click);
    ASSERT_EQ(tray->menu.size(), 3u);
    // Order matters: the menu is compared position by position, along with each item's id and
    // label.
    const std::pair<const char*, const char*> expected[] = {
        {"show", "Show Ostrel"}, {"update", "Check for Update"}, {"quit", "Quit Ostrel"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tray->menu[i].id, expected[i].first);
        EXPECT_EQ(tray->menu[i].text, expected[i].second);
        EXPECT_TRUE(tray->menu[i].enabled);
    }
    ASSERT_TRUE(tray->icon);
    const auto icon = default_window_icon();
    EXPECT_EQ(tray->icon->width, icon.width);
    EXPECT_EQ(tray->icon->height, icon.height);
    // Compares the pixel bytes, so the tray shows the same image as the default window icon.
    EXPECT_TRUE(std::ranges::equal(tray->icon->rgba, icon.rgba));
}

TEST_F(TrayTest, ShowItemAndLeftReleaseBringBackEveryWindow) {
    HeadlessShell shell;
    open_hidden_main_windows(shell.app());
    // Checks the starting state, so a helper that returned true unconditionally would fail here.
    ASSERT_FALSE(all_shown_and_focused(shell));
    shell.backend().click_tray_item("show");
    EXPECT_TRUE(all_shown_and_focused(shell));

    // Hides every window through the app's handle, so the left-button release below is what must
    // bring them back.
    for (const auto& label : shell.backend().window_labels()) ASSERT_TRUE(shell.app().get_window(label)->hide());
    shell.backend().tray_icon_event(
        {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
    EXPECT_TRUE(all_shown_and_focused(shell));
}

TEST_F(TrayTest, OtherIconEventsAndUnknownItemsShowNothing) {
    HeadlessShell shell;
    open_hidden_main_windows(shell.app());
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::ButtonState;
    // Only a left click on release shows the windows. Each event here differs from that in the
    // kind, the button or the button state.
    const TrayIconEvent ignored[] = {
        {K::Click, B::Left, S::Down},     {K::Click, B::Right, S::Up}, {K::Click, B::Middle, S::Up},
        {K::DoubleClick, B::Left, S::Up}, {K::Enter, B::Left, S::Up},  {K::Move, B::Left, S::Up},
        {K::Leave, B::Left, S::Up},
    };
    for (const auto& event : ignored) shell.backend().tray_icon_event(event);
    shell.backend().click_tray_item("Show");  // ids match exactly
    // An empty id must be ignored as well.
    shell.backend().click_tray_item("");
    for (const auto& label : shell.backend().window_labels()) EXPECT_FALSE(shell.backend().window(label)->visible);
    // Unknown items must not quit the application either.
    EXPECT_FALSE(shell.ended());
}

TEST_F(TrayTest, ShowWithNoWindowDoesNothing) {
    HeadlessShell shell;
    shell.backend().click_tray_item("show");
    // With no window to show, Show creates none and the application keeps running.
    EXPECT_TRUE(shell.backend().window_labels().empty());
    EXPECT_FALSE(shell.ended());
}

TEST_F(TrayTest, CheckForUpdateRunsOnTheRuntimeEachTimeItIsChosen) {
    HeadlessShell shell;
    shell.backend().click_tray_item("update");
    shell.backend().click_tray_item("update");
    // This shell registers no update client, so each check fails the same way.
    const std::string line = "warning tray update check failed: this application has no update client";
    // Limits far above what the checks take on a loaded machine under the sanitizers: they only end a hang.
    ASSERT_TRUE(logs.wait_for(line, std::chrono::minutes(2)));
    // wait_for returns at the first line. This loop then polls every 5 ms, until the same
    // two-minute limit, for the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (logs.count(line) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(logs.count(line), 2);
    EXPECT_FALSE(shell.ended());
}

TEST_F(TrayTest, QuitStopsTheServicesThenExitsWithZero) {
    HeadlessShell shell;
    // Putting a manager into the slot gives Quit services to stop; the later test without one
    // expects no such log line.
    shell.app().try_state<sidecars::SidecarManagerSlot>()->lock()->emplace();
    shell.backend().click_tray_item("quit");
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    // Once by the item, once more at the exit event.
    EXPECT_EQ(logs.count("info stopping sidecars"), 2);
}

TEST_F(TrayTest, QuitWithoutServicesLogsNothingAboutThem) {
    // Removes the role SetUp wrote, so this shell starts on the picker path with an empty sidecar
    // slot.
    std::filesystem::remove(*role_config_path());
    HeadlessShell shell;
    shell.backend().click_tray_item("quit");
    auto code = shell.wait_for_end();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(logs.contains("info stopping sidecars"));
}

}  // namespace
}  // namespace ostrel
