// The window-facing half of window-state.json: the visibility check against scripted monitors, and saving the
// frames of the open main windows.

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell/window_frames.h"
#include "shell_fixture.h"

namespace ostrel {
namespace {

using framework::Monitor;
using testing::HeadlessShell;
using testing::LogCapture;

// The exact line that a rejected saved frame logs; the tests compare whole lines, so the logged
// wording must match this text character for character.
std::string off_display_line(const std::string& label) {
    return fmt::format("info saved frame for {} is off every current display — using default", label);
}

// The `logs` used by the later tests is not declared here, so it comes from
// ShellWithServerRoleTest.
class WindowStateTest : public testing::ShellWithServerRoleTest {};

// A frame is used only if its overlap with some monitor's logical frame is at least 120 wide and
// 40 tall. For example, at (1800, 1040) on the 1920 x 1080 monitor the overlap is 1920 - 1800 =
// 120 by 1080 - 1040 = 40, so it is used; moving to x 1801 gives 119, and to y 1041 gives 39.
TEST_F(WindowStateTest, SavedFrameIsUsedOnlyWhenItOverlapsAMonitorBy120x40) {
    const Monitor left{"left", {0, 0}, {1920, 1080}, 1.0};
    // The physical origin and size are divided by the scale 2, so this monitor spans x 1920 to
    // 3840. A frame at x 3721 then overlaps only 3840 - 3721 = 119 and is rejected.
    const Monitor right_retina{"right", {3840, 0}, {3840, 2160}, 2.0};  // logical 1920 x 1080 at (1920, 0)
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        WinGeom frame;
        bool used;
    };
    const Case cases[] = {
        {"119 x 500 overlap", {left}, {1801, 0, 500, 500}, false},
        {"120 x 40 overlap, mostly off the display", {left}, {1800, 1040, 1000, 1000}, true},
        {"120 x 39 overlap", {left}, {1800, 1041, 1000, 1000}, false},
        {"entirely left of the display", {left}, {-900, 100, 800, 600}, false},
        {"on the second monitor, whose frame is divided by its own scale",
         {left, right_retina},
         {3000, 500, 800, 600},
         true},
        {"beyond the second monitor's logical frame", {left, right_retina}, {3721, 500, 800, 600}, false},
        {"no monitor at all", {}, {0, 0, 800, 600}, false},
    };
    // Each case writes its own file and starts a fresh shell with that case's monitors, so no case
    // sees another case's state.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A capture per case, so the count of exactly one below covers only this lookup and not
        // earlier cases logged into the fixture's `logs`.
        LogCapture case_logs;  // this case's lines only
        ASSERT_TRUE(write_window_state({{"main-0", test.frame}}));
        HeadlessShell shell({.monitors = test.monitors});
        const auto seen = saved_frame_if_visible(shell.app(), "main-0");
        if (test.used) {
            EXPECT_EQ(seen, test.frame);
            EXPECT_FALSE(case_logs.contains(off_display_line("main-0")));
        } else {
            EXPECT_FALSE(seen);
            EXPECT_EQ(case_logs.count(off_display_line("main-0")), 1);
        }
        // Leaves no file behind for the next case's shell.
        std::filesystem::remove(window_state_path());
    }
}

// Unlike an off-display frame, a missing file or a missing label logs nothing about a saved frame.
TEST_F(WindowStateTest, UnknownLabelOrMissingFileGivesNoneSilently) {
    HeadlessShell shell;
    EXPECT_FALSE(saved_frame_if_visible(shell.app(), "main-0"));
    ASSERT_TRUE(write_window_state({{"main-1", {0, 0, 800, 600}}}));
    EXPECT_FALSE(saved_frame_if_visible(shell.app(), "main-0"));
    // Checks every captured line, so no variant of a saved-frame message slips through.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("saved frame"), std::string::npos) << line;
}

TEST_F(WindowStateTest, FailedMonitorQueryCountsAsNoMonitor) {
    ASSERT_TRUE(write_window_state({{"main-0", {0, 0, 800, 600}}}));
    HeadlessShell shell;
    // The failure is scripted after the shell is up, so only the lookup sees it, and it is treated
    // like an empty monitor list.
    shell.backend().fail_monitors("display server gone");
    EXPECT_FALSE(saved_frame_if_visible(shell.app(), "main-0"));
    EXPECT_TRUE(logs.contains(off_display_line("main-0")));
}

// The expected map also shows that the open desktop-3 window is not written, while the entries of
// windows that are not open are kept.
TEST_F(WindowStateTest, SaveDividesByTheScaleAndKeepsEntriesOfWindowsNotOpen) {
    ASSERT_TRUE(write_window_state({{"main-1", {1920, 0, 1000, 700}}, {"desktop-2", {5, 6, 7, 8}}}));
    HeadlessShell shell({.monitors = {Monitor{"retina", {0, 0}, {5120, 2880}, 2.0}}});
    // Outer position (100, 60) and inner size 2880 x 1700 in physical pixels at scale 2.
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "main-0", framework::WindowUrl::external("http://127.0.0.1:8000/"))
            .position(50, 30)
            .inner_size(1440, 850)
            .visible(false)  // hidden windows are saved too
            .build());
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "desktop-3", framework::WindowUrl::external("http://127.0.0.1:8000/"))
            .build());
    // The backend holds the physical position (100, 60), double the logical one. So the halving in
    // the saved entry comes from the save itself.
    const auto physical = shell.app().get_window("main-0")->outer_position();
    ASSERT_TRUE(physical);
    ASSERT_EQ(*physical, (framework::PhysicalPosition{100, 60}));

    save_window_state(shell.app());
    const WindowStateMap expected = {
        {"main-0", {50, 30, 1440, 850}}, {"main-1", {1920, 0, 1000, 700}}, {"desktop-2", {5, 6, 7, 8}}};
    EXPECT_EQ(load_window_state(), expected);
}

// A scale of 0 cannot be divided by, so the save leaves this window's existing entry in place.
TEST_F(WindowStateTest, AWindowWithoutAUsableScaleKeepsItsEarlierEntry) {
    // A display that reports a scale of 0 (seen while a monitor is being unplugged).
    ASSERT_TRUE(write_window_state({{"main-0", {40, 50, 1000, 700}}}));
    HeadlessShell shell({.monitors = {Monitor{"unplugging", {0, 0}, {1920, 1080}, 0.0}}});
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "main-0", framework::WindowUrl::external("http://127.0.0.1:8000/"))
            .position(10, 20)
            .inner_size(800, 600)
            .build());
    // value_or(-1) tells a missing scale apart from a reported 0.
    ASSERT_EQ(shell.app().get_window("main-0")->scale_factor().value_or(-1), 0.0);
    save_window_state(shell.app());
    EXPECT_EQ(load_window_state(), (WindowStateMap{{"main-0", {40, 50, 1000, 700}}}));
}

TEST_F(WindowStateTest, UnreadableFileIsReplacedByTheOpenWindowsOnly) {
    std::filesystem::create_directories(window_state_path().parent_path());
    // A null "x" makes the whole file unreadable. The lookup of main-1 gives none, and the save
    // keeps none of the file's old entries.
    std::ofstream(window_state_path()) << R"({"main-1":{"x":null,"y":0,"w":800,"h":600}})";
    HeadlessShell shell;
    ASSERT_TRUE(
        framework::WindowBuilder(shell.app(), "main-0", framework::WindowUrl::external("http://127.0.0.1:8000/"))
            .position(10, 20)
            .inner_size(800, 600)
            .build());
    EXPECT_FALSE(saved_frame_if_visible(shell.app(), "main-1"));
    save_window_state(shell.app());
    EXPECT_EQ(load_window_state(), (WindowStateMap{{"main-0", {10, 20, 800, 600}}}));
}

TEST_F(WindowStateTest, FailedWriteIsAWarningWithTheSystemsText) {
    // A folder where the file should be: the file cannot be replaced.
    std::filesystem::create_directories(window_state_path());
    HeadlessShell shell;
    save_window_state(shell.app());
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        if (line.starts_with("warning could not persist window state: ")) warnings.push_back(line);
    }
    // On failure, prints every captured line to help diagnose it.
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    EXPECT_EQ(warnings[0], "warning could not persist window state: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ostrel
