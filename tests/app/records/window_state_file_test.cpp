/*
 * Tests the window-state record, a map from window labels to frames (x, y, w, h) kept as
 * window-state.json in the data folder. format_window_state writes JSON sorted by label with whole
 * numbers shown as ".0", and it drops frames holding NaN or infinity. parse_window_state and
 * load_window_state accept each frame as an object or a four-number array, and any defect gives an
 * empty map. The geometry helpers turn physical pixels into logical ones by the scale, and
 * frame_if_visible keeps a saved frame only if it overlaps one monitor by enough.
 */
#include "records/window_state_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// NaN and infinity cannot be written as JSON numbers; they test both writing and the visibility
// check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test::read_all;

// Binary mode keeps the bytes exact; the parent folder is created first because a fresh TempHome
// has no data folder.
void put_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Computing the path creates nothing: the data folder still does not exist afterwards.
TEST(WindowStateFile, PathIsInTheDataFolderWithTheTmpFallback) {
    test::TempHome home;
    EXPECT_EQ(window_state_path(), home.data_dir() / "window-state.json");
    EXPECT_FALSE(fs::exists(home.data_dir()));
}

TEST(WindowStateFile, WritesThePrettyFormByteExact) {
    // The map is given out of order, but the output is ordered by label, main-0 before main-1.
    WindowStateMap map = {
        {"main-1", {-1920.0, 0.5, 1440.25, 850.0}},
        {"main-0", {50.0, 30.0, 1440.0, 850.0}},
    };
    // Keys come in the order x, y, w, h, with four-space indentation inside each entry. Whole
    // numbers end in ".0", a fraction keeps only the digits it needs (1440.25), and there is no
    // trailing newline.
    EXPECT_EQ(format_window_state(map),
              "{\n"
              "  \"main-0\": {\n"
              "    \"x\": 50.0,\n"
              "    \"y\": 30.0,\n"
              "    \"w\": 1440.0,\n"
              "    \"h\": 850.0\n"
              "  },\n"
              "  \"main-1\": {\n"
              "    \"x\": -1920.0,\n"
              "    \"y\": 0.5,\n"
              "    \"w\": 1440.25,\n"
              "    \"h\": 850.0\n"
              "  }\n"
              "}");
    // An empty map is written as {} with no line breaks.
    EXPECT_EQ(format_window_state({}), "{}");
}

TEST(WindowStateFile, LeavesOutFramesThatJsonCannotHold) {
    // main-0 has a NaN x and main-1 an infinite w; both entries are dropped whole, so the text
    // still parses and only main-2 comes back.
    WindowStateMap map = {{"main-0", {kNaN, 0, 1, 1}}, {"main-1", {0, 0, kInf, 1}}, {"main-2", {1, 2, 3, 4}}};
    std::string text = format_window_state(map);
    auto back = parse_window_state(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, (WindowStateMap{{"main-2", {1, 2, 3, 4}}}));
}

// Keys may come in any order and extra keys are ignored. Exponents such as 1e2 are read, an array
// is taken in the order x, y, w, h, and integers at the unsigned and signed 64-bit limits are read
// as doubles.
TEST(WindowStateFile, ReadsEntriesAsObjectsOrArraysAndKeepsEveryLabel) {
    auto map = parse_window_state(
        " {\"main-0\": {\"h\": 4, \"w\": 3.5, \"extra\": null, \"y\": -2, \"x\": 1e2},\r\n"
        "  \"custom\": [1, 2, 3, 4],\n"
        "  \"main-0\": {\"x\": 9, \"y\": 9, \"w\": 9, \"h\": 9},\n"
        "  \"big\": [18446744073709551615, -9223372036854775808, 0.1, 1e300]}\t\n");
    ASSERT_TRUE(map) << map.error().full_text();
    // Four entries give three labels because the two main-0 entries collapse into one.
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(map->at("main-0"), (WinGeom{9, 9, 9, 9}));  // the later entry of a repeated label wins
    EXPECT_EQ(map->at("custom"), (WinGeom{1, 2, 3, 4}));
    EXPECT_EQ(map->at("big"), (WinGeom{18446744073709551615.0, -9223372036854775808.0, 0.1, 1e300}));
}

// One bad entry empties the whole map, not just that entry. Bad entries include null or string
// coordinates, a missing or repeated key, arrays of three or five, a bare number, an empty object,
// 1e999 (beyond a double), trailing text, bytes before the brace and a label with a raw 0xFF byte.
TEST(WindowStateFile, EveryProblemGivesAnEmptyMap) {
    const std::string cases[] = {
        "",
        "[]",
        "null",
        R"({"main-0": {"x": null, "y": 0, "w": 1, "h": 1}})",
        R"({"main-0": {"y": 0, "w": 1, "h": 1}})",
        R"({"main-0": {"x": 0, "x": 0, "y": 0, "w": 1, "h": 1}})",
        R"({"main-0": {"x": "0", "y": 0, "w": 1, "h": 1}})",
        R"({"main-0": [0, 0, 1]})",
        R"({"main-0": [0, 0, 1, 1, 1]})",
        R"({"main-0": 5})",
        R"({"main-0": {"x": 0, "y": 0, "w": 1, "h": 1}, "main-1": {}})",
        R"({"main-0": {"x": 1e999, "y": 0, "w": 1, "h": 1}})",
        R"({"main-0": {"x": 0, "y": 0, "w": 1, "h": 1}} {})",
        "\xEF\xBB\xBF{}",
        "{\"main-\xFF\": [0, 0, 1, 1]}",
    };
    test::TempHome home;
    for (const auto& text : cases) {
        put_file(window_state_path(), text);
        // load_window_state reports no error, only an empty map; the last check shows that a
        // missing file gives the same answer.
        EXPECT_TRUE(load_window_state().empty()) << text;
    }
    fs::remove(window_state_path());
    EXPECT_TRUE(load_window_state().empty());
}

TEST(WindowStateFile, WriteCreatesTheDataFolderAndReadsBack) {
    test::TempHome home;
    // The write creates the data folder, and the file holds exactly format_window_state's text, so
    // even 1e-7 reads back equal.
    WindowStateMap map = {{"main-0", {50, 30, 1440, 850}}, {"desktop-notes", {0.1, 0.2, 0.3, 1e-7}}};
    ASSERT_TRUE(write_window_state(map));
    EXPECT_EQ(read_all(window_state_path()), format_window_state(map));
    EXPECT_EQ(load_window_state(), map);
}

TEST(WindowStateFile, AnUnwritableDataFolderReportsTheSystemText) {
    test::TempHome home;
    // A file in the folder's place makes the write fail; the last entry of the error chain is the
    // system's message.
    put_file(home.data_dir(), "a file where the folder should be");
    auto written = write_window_state({{"main-0", {0, 0, 1, 1}}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain().back(), "Not a directory (os error 20)");
}

TEST(WindowStateFile, PhysicalFramesBecomeLogicalByTheScale) {
    // Physical values are divided by the scale: 100/2 = 50, 60/2 = 30, 2880/2 = 1440, 1700/2 =
    // 850; at scale 1 a negative x passes through unchanged.
    EXPECT_EQ(logical_window_frame(100, 60, 2880, 1700, 2.0), (WinGeom{50.0, 30.0, 1440.0, 850.0}));
    EXPECT_EQ(logical_window_frame(-100, 60, 2880, 1700, 1.0), (WinGeom{-100.0, 60.0, 2880.0, 1700.0}));
    // Converted frames are written in the same ".0" form.
    EXPECT_NE(format_window_state({{"main-0", logical_window_frame(100, 60, 2880, 1700, 2.0)}})
                  .find("\"x\": 50.0,\n    \"y\": 30.0,\n    \"w\": 1440.0,\n    \"h\": 850.0\n"),
              std::string::npos);
    // A monitor is scaled the same way: 3840/2 = 1920, 5120/2 = 2560, 2880/2 = 1440.
    MonitorFrame monitor = logical_monitor_frame(3840, 0, 5120, 2880, 2.0);
    EXPECT_EQ(monitor.x, 1920.0);
    EXPECT_EQ(monitor.width, 2560.0);
    EXPECT_EQ(monitor.height, 1440.0);
}

// A frame is visible when it overlaps one monitor by at least 120 wide and 40 high. At x 1800 on a
// 1920-wide display the overlap is 120 and the frame is kept, while 1801 gives 119; at y 1040 on
// 1080 high the overlap is 40, while 1041 gives 39. Overlaps are not summed, so a frame from 1850
// to 1950 gets 70 and 30 and is dropped.
TEST(WindowStateFile, VisibleOnlyWithEnoughOverlapOnSomeMonitor) {
    const std::vector<MonitorFrame> one = {{0, 0, 1920, 1080}};
    const std::vector<MonitorFrame> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 800}};
    struct Case {
        const char* what;
        WinGeom frame;
        // A reference to one of the monitor vectors declared above, which outlive the cases array.
        const std::vector<MonitorFrame>& monitors;
        bool visible;
    };
    const std::vector<MonitorFrame> none;
    const std::vector<MonitorFrame> nan_monitor = {{kNaN, 0, 1920, 1080}};
    const Case cases[] = {
        {"fully inside", {100, 100, 800, 600}, one, true},
        {"overlap 119 x 500", {1801, 100, 800, 500}, one, false},
        {"overlap 120 x 40 exactly", {1800, 1040, 800, 600}, one, true},
        {"overlap 120 x 39", {1800, 1041, 800, 600}, one, false},
        {"sticks out left and top by most of it", {-680, -560, 800, 600}, one, true},
        {"overlap 119.9 wide", {1800.1, 0, 800, 600}, one, false},
        {"off every display", {5000, 5000, 800, 600}, two, false},
        {"on the second monitor only", {3000, 700, 800, 600}, two, true},
        {"spanning both without enough on either", {1850, 0, 100, 600}, two, false},
        {"no monitors", {100, 100, 800, 600}, none, false},
        {"zero size", {100, 100, 0, 0}, one, false},
        {"NaN x", {kNaN, 100, 800, 600}, one, false},
        {"NaN width", {100, 100, kNaN, 600}, one, false},
        {"NaN height", {100, 100, 800, kNaN}, one, false},
        {"NaN monitor", {100, 100, 800, 600}, nan_monitor, false},
        {"infinite left edge", {-kInf, 100, kInf, 600}, one, false},
    };
    for (const auto& c : cases) {
        auto result = frame_if_visible(c.frame, c.monitors);
        EXPECT_EQ(result.has_value(), c.visible) << c.what;
        // A visible frame comes back exactly as given, neither moved nor clamped; NaN frames are
        // skipped here because NaN never compares equal.
        if (result && !std::isnan(c.frame.x)) {
            EXPECT_EQ(*result, c.frame) << c.what << ": the frame is used unchanged";
        }
    }
}

}  // namespace
}  // namespace ostrel
